#ifndef CRCANARY_PNG_MAKER_H
#define CRCANARY_PNG_MAKER_H

// Test fixtures: PNG images written in memory with libpng, and a plain
// decoder to check what programs produce.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <png.h>

using bytes = std::vector<std::uint8_t>;

struct png_text_spec
{
   int compression = PNG_TEXT_COMPRESSION_NONE; // or _zTXt, PNG_ITXT_COMPRESSION_*
   std::string key;
   std::string text;
   std::string lang;     // iTXt only
   std::string lang_key; // iTXt only
};

struct png_chunk_spec
{
   std::string name; // four letters, e.g. "prVt"
   bytes data;
   int location = PNG_HAVE_IHDR; // PNG_HAVE_IHDR (before PLTE), PNG_HAVE_PLTE or PNG_AFTER_IDAT
};

// Every ancillary chunk libpng writes, each with a fixed, valid value that
// fits the colour type (bKGD, hIST, sBIT and tRNS follow the image format).
struct png_ancillary
{
   bool gAMA = false, cHRM = false, sRGB = false, iCCP = false, sBIT = false, bKGD = false,
        hIST = false, pHYs = false, oFFs = false, pCAL = false, sCAL = false, sPLT = false,
        tIME = false, eXIf = false;
   static png_ancillary all(); // everything except sRGB (which would clash with iCCP)
};

struct png_options
{
   std::uint32_t width = 8;
   std::uint32_t height = 8;
   int color_type = PNG_COLOR_TYPE_RGB;
   int bit_depth = 8;
   int interlace = PNG_INTERLACE_NONE;
   int palette_size = 0; // palette images: entries in PLTE (0: 1 << bit_depth, at most 256)
   bool trns = false;    // palette: alphas for the first half; gray/RGB: one colour
   png_ancillary ancillary;
   std::vector<png_text_spec> texts; // written before the image data
   std::vector<png_chunk_spec> unknowns;
   // Raw image rows exactly as libpng takes them (packed samples, 16-bit
   // big-endian). Empty: the rows come from pattern_sample().
   std::vector<bytes> rows;
   int compression_level = -1;
   int filter = -1; // -1: libpng's default filter choice
};

// The sample the default pattern puts at (x, y) in channel `c` (palette images:
// channel 0 is the index, below palette_size).  Always below 1 << bit_depth.
std::uint32_t pattern_sample(std::uint32_t x, std::uint32_t y, int c, int bit_depth,
                             int palette_size = 256);

// The palette entry `i` of the palette that make_png() writes.
png_color pattern_palette(int i);

int channels_of(int color_type);

// Bytes in one row of the options' image, without the filter byte.
std::size_t rowbytes_of(const png_options &options);

// Rows for `options.rows` of pseudo-random bytes from `seed`, as many and as
// long as the options' size and format need: image data that does not
// compress.
std::vector<bytes> noise_rows(const png_options &options, std::uint32_t seed);

// A colour type with a bit depth it allows.
struct png_format
{
   int color_type;
   int bit_depth;
};

// All 15 valid pairs, gray first.
const std::vector<png_format> &every_png_format();

// Shows a format as "colour type 3, depth 4" in test names and messages.
void PrintTo(const png_format &f, std::ostream *os);

// Options for a `width` x `height` image of format `f`, everything else as
// png_options has it.
png_options format_options(const png_format &f, std::uint32_t width, std::uint32_t height,
                           int interlace = PNG_INTERLACE_NONE);

// The ICC profile that make_png() puts in iCCP (uncompressed bytes): a gray
// profile for gray images, an RGB one otherwise.
bytes fixture_icc_profile(bool gray = false);

// Builds a PNG datastream; throws std::runtime_error with libpng's message if
// libpng rejects the options.
bytes make_png(const png_options &options);

// An image as libpng delivers it with only de-interlacing: rows of packed
// samples in the file's own format (16-bit samples big-endian).
struct decoded_png
{
   bool ok = false;
   std::string error; // libpng's message when !ok
   std::uint32_t width = 0, height = 0;
   int color_type = -1, bit_depth = 0, interlace = 0;
   std::vector<bytes> rows;
   std::vector<png_color> palette;
   std::vector<std::uint8_t> trns_alpha; // palette tRNS
   bool has_trns = false;
   bool has_bkgd = false;
   png_color_16 bkgd = {}; // as stored: index, gray or red/green/blue
   std::vector<png_text_spec> texts;
   std::vector<std::string> unknown_chunks; // unknown chunks libpng kept, by name
   std::uint32_t valid = 0;                 // png_get_valid() bits after png_read_end
   int warnings = 0;                        // libpng warnings seen
   std::string last_warning;

   // Sample c of pixel (x, y) from rows.
   std::uint32_t sample(std::uint32_t x, std::uint32_t y, int c) const;
};

decoded_png decode_png(const bytes &png);

// decode_png() that also lets `inspect` read what decoded_png does not hold
// from libpng's structures, once the whole datastream has been read (not
// called when decoding fails).  `inspect` must not call png_error(): it runs
// where a libpng error would jump over its objects.
using png_inspect = void (*)(png_structp png, png_infop info, void *context);
decoded_png decode_png(const bytes &png, png_inspect inspect, void *context);

// decode_png() through libpng's expansions to 16-bit RGBA (palette, tRNS,
// gray, smaller depths widened): rows of 8 bytes a pixel, big-endian.  The
// other fields are the file's, as decode_png() gives them.
decoded_png decode_png_rgba16(const bytes &png);

// Decodes to 8-bit RGBA through libpng's expansions (palette, tRNS, gray,
// 16-bit stripped), row-major, 4 bytes per pixel.
bool decode_rgba8(const bytes &png, std::uint32_t &width, std::uint32_t &height, bytes &pixels);

#endif
