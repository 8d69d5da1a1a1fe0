// Fixtures for the zmender tests: PNG files put together chunk by chunk,
// zlib streams with chosen windows and headers, and a runner that keeps the
// program's output file.
#ifndef ZMENDER_FIXTURES_H
#define ZMENDER_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "files.h"
#include "png_damage.h"
#include "png_maker.h"
#include "run_program.h"
#include "zlib_stream.h" // deflate_bytes, inflate_bytes, with_window, noise

// A gray 8-bit image whose rows are all the same 1000 random bytes, so that
// a compressor refers back 1001 bytes: it needs a 1024-byte window (10 bits).
png_options far_reference_image();

// Runs zmender on `input` (written as "in.png" in a scratch directory) with
// `args` before the file name; "--out=" is added when `with_output`.
struct zmender_run
{
   run_result result;
   bytes output;
   bool has_output = false;
   std::string file; // the input path, as printed in summary lines
};
zmender_run run_zmender(const bytes &input, const std::vector<std::string> &args,
                        bool with_output = true);

// True when both decode with libpng to identical rows.
bool same_pixels(const bytes &a, const bytes &b);

#endif
