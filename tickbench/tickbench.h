#ifndef TICKBENCH_H
#define TICKBENCH_H

// tickbench: times libpng decoding a set of PNG datastreams kept back to back
// in one assembly file.

#include <cstdio>
#include <ctime>

// Largest number of datastreams an assembly may count.
constexpr int TICKBENCH_MAX_COUNT = 2147483647;

// The PNG_TRANSFORM_ bit selected by an option name (the text after "--"):
// 0 for "by-image", -1 for a name that is not in the table.
int transform_bit(const char *name);

// Reads the options that start at argv[*argi] (arguments beginning with
// "--"), leaving *argi at the first other argument, and returns the transform
// mask: -1 without options, else the bits named.  "--help" and "--version"
// are answered (exit 0); an unknown name prints the usage and exits with
// status 99.
int parse_transforms(int argc, char **argv, int *argi);

// Decodes one datastream from `source`.  `mask` -1 reads row by row into one
// pair of row buffers, otherwise png_read_png with that PNG_TRANSFORM_ mask.
// With a `copy` stream (row-by-row only) every byte libpng reads is written to
// it as well.  Returns 1 on success, 0 on any libpng error (libpng's default
// handler has then printed the message).  The source is left right after the
// datastream's IEND chunk on success.
int decode_one(std::FILE *source, int mask, std::FILE *copy);

// Adds the datastream of the file `name` to `stream` when libpng decodes it
// without error; returns 1 when added.  A rejected file leaves the stream
// positioned where it was, so the next file overwrites the partial copy.
// Problems with `stream` itself end the process with status 1.
int append_png(std::FILE *stream, const char *name);

// Rewinds `stream`, decodes `count` datastreams from it with `mask` under the
// process CPU clock and prints the time as "seconds.nanoseconds".  Returns 1
// on success, 0 (having printed why) on a decode, read, clock or output error.
int time_all(std::FILE *stream, int count, int mask);

// The process CPU time; returns 0 (having printed why) on failure.
int cpu_time_now(struct timespec *time);

// The whole program.
int tickbench_main(int argc, char **argv);

#endif
