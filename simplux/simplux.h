#ifndef SIMPLUX_SIMPLUX_H
#define SIMPLUX_SIMPLUX_H

// simplux: validates libpng's simplified interface (png_image_*).  It writes
// its own images in memory with libpng's ordinary writer, reads each with the
// three png_image_begin_read_* functions, finishes every read into every
// output format libpng accepts (with and without a background, with positive,
// negative and padded row strides), writes every result back with the three
// png_image_write_* functions and reads the written files again, checking
// everything against its own model of the documented rules.
//
// libpng is only ever called through the simplified interface here (which
// returns failure instead of jumping), except in make_png(), whose jump
// point guards plain storage only.

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <png.h>

// How an image states its colour encoding.
enum encoding
{
   ENC_NONE,        // no gAMA, sRGB, cHRM or iCCP
   ENC_GAMA_SRGB,   // gAMA 0.45455
   ENC_GAMA_LINEAR, // gAMA 1.0
   ENC_GAMA_OTHER,  // gAMA 0.8
   ENC_SRGB,        // sRGB chunk (libpng adds nothing else)
   ENC_CHRM,        // gAMA 0.45455 and cHRM with other end points than sRGB's
   ENC_ICCP,        // a minimal ICC profile, no gAMA
   ENC_COUNT
};

const char *encoding_name(int e);

// One test image.
struct image_plan
{
   int color_type;
   int bit_depth;
   bool trns; // tRNS chunk (gray, RGB and palette images)
   int enc;
   int interlace; // PNG_INTERLACE_NONE or PNG_INTERLACE_ADAM7
   png_uint_32 width, height;
};

// "rgb16 tRNS gAMA-1.0 adam7 7x5"
std::string describe(const image_plan &s);

// One pixel of an image as the file holds it: colour samples (palette
// entries expanded) and alpha (tRNS applied, `max` when opaque), in 0..max.
struct file_pixel
{
   unsigned v[3]; // gray in v[0] (and copied to v[1], v[2])
   unsigned a;
   unsigned max;
};

// A generated image: what it is, its pixels and the PNG datastream.
struct source_image
{
   image_plan plan;
   std::vector<file_pixel> pixels; // row by row
   std::vector<png_byte> png;
   int num_palette = 0;
};

// The images of a run: every colour type and depth with and without tRNS,
// under every encoding, interlaced or not, in a few sizes.  `exhaustive`
// gives every combination of sizes and interlace methods with every image
// (otherwise they rotate through the list).
std::vector<image_plan> test_images(bool exhaustive);

// Builds the pixels and writes the PNG datastream with libpng's ordinary
// writer; false (and a message in `error`) when libpng refused.
bool make_image(const image_plan &plan, source_image *out, std::string *error);

// ---- the model of the documented rules (model.cpp) ----

// The sRGB transfer function (encoded 0..1 to linear 0..1) and its inverse.
double srgb_to_linear(double v);
double linear_to_srgb(double l);

// The closed range of output values a sample may take.
struct band
{
   double lo, hi;
};

// What an output format asks for.
struct out_kind
{
   bool color;
   bool linear;
   bool alpha;
};

// The background an alpha channel is removed on (8-bit outputs): a given
// sRGB colour or the buffer's earlier contents (the same value in every
// component here).
struct compose_on
{
   bool given;
   png_color colour;
   png_byte buffer_value;
};

// Luminance coefficients libpng uses for colour to gray: from cHRM when the
// image has one, otherwise sRGB's.
void gray_coefficients(const image_plan &s, double coef[3]);

// The model's band for each output component of pixel `p` (in output order
// R, G, B, A or G, A; `n` set to the count) for output kind `k`.
// Limits (derived in model.cpp and on the manual page) are included.
void expected_pixel(const image_plan &s, const file_pixel &p, const out_kind &k,
                    const compose_on &bg, band out[4], int *n);

// True when every component of every output of this image and kind is defined
// exactly by the documented rules (no gamma change, no colour to gray, no
// partial alpha composition): then expected_pixel()'s bands are one value.
bool exactly_defined(const image_plan &s, const out_kind &k);

// ---- the validation (simplux.cpp) ----

struct settings
{
   bool exhaustive = false;
   bool quiet = false;
   bool test_all = false;   // also check what known libpng defects spoil
   std::string scratch_dir; // for the file readers and writers
   unsigned max_messages = 20;
};

// Counts and the first messages of a run.
struct tally
{
   unsigned long images = 0, reads = 0, writes = 0, checks = 0;
   unsigned long failures = 0;
   unsigned long known = 0; // reads left unchecked for a known libpng defect
   unsigned messages = 0;
   unsigned max_messages = 20;
};

// Reports one failure (printed while under the message limit).
void fail(tally *t, const std::string &where, const std::string &what);

// The files the file and stdio readers and writers use.
struct scratch_files
{
   std::string in;  // a copy of the image being validated
   std::string out; // what the file and stdio writers write
};

// Validates one image (its datastream already copied to files.in): every
// begin_read, finish_read and write.
void validate_image(const source_image &img, const scratch_files &files, const settings &s,
                    tally *t);

// The known libpng 1.6 defect that spoils reading image `s` into format `f`
// (with the background or not), or null.  See
// docs/libpng-findings-simplified.md.
const char *known_defect(const image_plan &s, png_uint_32 f, bool background);

// Known defect "colormap-alpha-by-red": in colour-mapped reads with alpha of
// RGBA images, libpng 1.6 up to 1.6.48 picks the entries of partly
// transparent pixels by their red channel alone.  Spoils the colour
// components of those pixels only, which are then left unchecked (the rest
// of the read is checked).
bool colormap_alpha_defect(const image_plan &s, png_uint_32 f);

// The whole program; returns the exit status (0 pass, 1 failure, 99 bad
// command line or no scratch file).
int simplux_main(int argc, char **argv);

#endif
