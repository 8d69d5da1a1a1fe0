// knobcheck: checks that each setting a program can ask libpng for has its
// documented effect, on images it makes and reads in memory: the quantizer,
// write transforms, filters and compression, CRC actions and benign errors,
// user and chunk limits, consumed signature bytes, pausing the progressive
// reader, and the round trip of every chunk and of thin interlaced images.
//
// libpng may longjmp out of every callback declared here, so they (and every
// function between a jump point and the library) use only plain storage.
#ifndef KNOBCHECK_KNOBCHECK_H
#define KNOBCHECK_KNOBCHECK_H

#include <string>
#include <vector>

#include <png.h>

using png_bytes = std::vector<unsigned char>;

// An image as a PNG file stores it: every row packed, without filter bytes.
struct knob_image
{
   png_uint_32 width = 0, height = 0;
   int depth = 8;
   int colour_type = PNG_COLOR_TYPE_RGB;
   int interlace = PNG_INTERLACE_NONE;
   std::vector<png_bytes> rows;
};

// A setting applied to a libpng structure at a point of a read or a write.
typedef void (*knob_hook)(png_structp png, png_infop info, void *context);

// What libpng said during one read or write.
struct knob_messages
{
   bool failed = false;
   char error[256] = "";
   int warnings = 0;
   char first_warning[256] = "";
};

// How to write an image; the hooks run after png_set_IHDR (`before_info`)
// and after png_write_info (`after_info`).  `rows`, when not empty, are the
// rows handed to libpng instead of the image's own (for write transforms).
struct knob_write
{
   knob_hook before_info = nullptr;
   knob_hook after_info = nullptr;
   void *context = nullptr;
   const std::vector<png_bytes> *rows = nullptr;
   const png_color *palette = nullptr;
   int palette_size = 0;
};

// Writes `image` into `out`; false (with the message) on a libpng error.
bool knob_write_png(const knob_image &image, const knob_write &how, png_bytes *out,
                    knob_messages *messages);

// How to read: `skip` bytes of the datastream are not handed to libpng (the
// caller says so with `before_info`, e.g. png_set_sig_bytes); the hooks run
// after the structures are made (`before_info`), after png_read_info
// (`after_info`, before png_read_update_info) and after png_read_end
// (`at_end`).
struct knob_read
{
   size_t skip = 0;
   knob_hook before_info = nullptr;
   knob_hook after_info = nullptr;
   knob_hook at_end = nullptr;
   void *context = nullptr;
};

// Reads a datastream row by row (with libpng's de-interlacing) into `image`
// (the rows as the transforms set in the hooks deliver them); false (with
// the message) on a libpng error.
bool knob_read_png(const png_bytes &data, const knob_read &how, knob_image *image,
                   knob_messages *messages);

// The run-wide state: every failed check's message goes to standard output.
struct knob_run
{
   bool verbose = false;
   int checks = 0; // cases checked
   int failed = 0;
};

// Counts one case; when `ok` is false prints "knobcheck: CHECK: message".
bool knob_expect(knob_run *run, const char *check, bool ok, const std::string &message);

// One family of checks.
struct knob_check
{
   const char *name;
   const char *what;
   void (*run)(knob_run *run);
};

// The families of info_checks.cpp: a png_set_ function handed what its
// png_get_ function returned, and the palette after png_read_update_info.
void check_setters(knob_run *run);
void check_palette_gamma(knob_run *run);

const std::vector<knob_check> &knob_checks();

// The bytes of the whole zlib stream of a datastream's IDAT chunks, and the
// inflated data (the filter byte and the filtered bytes of every row).
png_bytes knob_idat_stream(const png_bytes &png);
bool knob_inflate(const png_bytes &stream, png_bytes *out);

// The data of every chunk of `type` in a datastream, in file order.
std::vector<png_bytes> knob_chunk_data(const png_bytes &png, const char *type);

// A datastream with one chunk's CRC changed (the first chunk of `type`).
png_bytes with_bad_crc(const png_bytes &png, const char *type);

// A datastream with a chunk inserted before the first IDAT (with its CRC).
png_bytes with_chunk_before_idat(const png_bytes &png, const char *type, const png_bytes &data);

// png_set_quantize's result `out` for `image` (RGB, or palette indices into
// `file_palette`), with `reduced` the palette the indices refer to: "" when
// every rule holds (checks.cpp states them), else what broke first.  `slack`
// is how much farther than the closest entry a chosen one may be (negative:
// distance not checked).
std::string quantize_fault(const knob_image &image, const std::vector<png_color> &file_palette,
                           const knob_image &out, const std::vector<png_color> &reduced, int slack);
// The slack that full quantizing's lookup table allows (42 with 5 bits per
// channel).
int quantize_slack();

int knobcheck_main(int argc, char **argv);

#endif
