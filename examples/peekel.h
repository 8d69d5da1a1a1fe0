#ifndef CRCANARY_PEEKEL_H
#define CRCANARY_PEEKEL_H

#include <cstdio>

#include <png.h>

// Sample `component` of pixel `index` in a row of packed samples of `depth`
// bits with `samples_per_pixel` samples per pixel (16-bit samples big-endian).
// Sets *ok to 0 (and leaves it alone otherwise) when `depth` is not 1, 2, 4, 8
// or 16.
png_uint_32 sample_at(png_const_bytep row, png_uint_32 index, unsigned component, unsigned depth,
                      unsigned samples_per_pixel, int *ok);

// Reads `file` sequentially without transforms and prints the stored samples
// of pixel (x, y) on `out`, one line, or nothing when the pixel is not in the
// image.  Interlaced images are searched pass by pass in the reduced images.
// Returns 1 when the pixel was printed, 0 otherwise (libpng errors are printed
// by libpng's default handler).
int peek_pixel(std::FILE *file, png_uint_32 x, png_uint_32 y, std::FILE *out);

// peekel x y png-file: always exits with status 1.
int peekel_main(int argc, char **argv);

#endif
