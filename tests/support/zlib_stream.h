#ifndef CRCANARY_ZLIB_STREAM_H
#define CRCANARY_ZLIB_STREAM_H

// zlib streams for test fixtures: compressing and inflating whole buffers,
// rewriting the window a stream's header states, and seeded noise (bytes
// that do not compress) to put in them.

#include <cstddef>
#include <cstdint>

#include "files.h" // bytes

// zlib streams.  With a `dictionary` the stream starts from it (FDICT set:
// inflate asks for it by its id).
bytes deflate_bytes(const bytes &raw, int window_bits = 15, int level = 9,
                    const bytes &dictionary = {});
bytes inflate_bytes(const bytes &stream); // throws on any error
// Rewrites CMF to state `window_bits` and sets a valid FLG check value.
bytes with_window(bytes stream, int window_bits);
// The smallest window (8..15) with which the stream, its header rewritten,
// inflates without error; 16 when none does.
int smallest_window(const bytes &stream);

// Bytes of `n` pseudo-random values from a fixed seed.
bytes noise(std::size_t n, std::uint32_t seed = 1);

#endif
