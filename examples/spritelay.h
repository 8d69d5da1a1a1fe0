#ifndef CRCANARY_SPRITELAY_H
#define CRCANARY_SPRITELAY_H

#include <cstdio>

#include <png.h>

// A sprite under construction (pixels) or finished (stream).
struct sprite_record
{
   std::FILE *stream;   // temporary file holding the finished sprite as a PNG; null until written
   png_uint_16p buffer; // 16-bit linear premultiplied RGBA, rows packed; freed once written
   png_uint_32 width;
   png_uint_32 height;
   char name[16]; // at most 15 characters
};

enum
{
   sprite_name_chars = 15,
   max_sprites = 10
};

// Composites `pixels` (16-bit linear premultiplied RGBA, the size of `image`)
// with Porter-Duff Over onto `sprite`; image pixel (column, row) lands on
// sprite pixel (column + x, row + y), clipped to the sprite.
void composite_over(sprite_record *sprite, int x, int y, const png_image *image,
                    const png_uint_16 *pixels);

// Parses "x,y" (two decimal integers, nothing after them).
bool parse_position(const char *text, int *x, int *y);

// Runs the "--sprite=" and "--add=" operations of `argv` (argc entries) on the
// RGB image `buffer` described by `image`.  Returns 1 when every operation
// succeeded (also when there are none), 0 after the first failure, which has
// been reported on stderr.
int run_operations(const png_image *image, png_bytep buffer, int argc, char **argv);

// spritelay background.png [output.png] operations
int spritelay_main(int argc, char **argv);

#endif
