// forgen: command line, image geometry, pixel formulas, palette, gamma and
// the libpng write.
#include "forgen.h"
#include "version.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "output_file.h"

// Null while the image goes to standard output; forgen_fail tests it to decide whether the
// temporary file of named_output has to be discarded.
const char *output_name = nullptr;
std::FILE *output_file = nullptr;
struct output_file named_output;

namespace {

// Printed to stdout before the options text for "--help", and alone on stderr when the colour type
// or bit depth is missing.
const char usage_text[] =
   "usage: forgen [--small] [--sRGB|--linear|--1.8] [--color=...] color-type bit-depth "
   "[file-name]\n"
   "  Make a test PNG file, by default writes to stdout.\n"
   "  Other options are available, UTSL.\n";

// Printed after the usage text by "--help".
const char options_text[] =
   "\n"
   "Arguments, in any order:\n"
   "  color-type     0, 2, 3, 4, 6, or palette, gray, gray alpha, rgb, rgb alpha\n"
   "                 (\"a\" or \"-alpha\" may stand for \"alpha\")\n"
   "  bit-depth      1, 2, 4, 8 or 16\n"
   "  file-name      the output (last argument only); it appears only when it\n"
   "                 is complete and an existing file is kept after a failure\n"
   "Options:\n"
   "  --small        the smallest image that shows every sample value\n"
   "  --tRNS         add a tRNS chunk\n"
   "  --sRGB         sRGB encoding (sRGB chunk)\n"
   "  --linear       linear encoding (gAMA 1.0)\n"
   "  --1.8          encoding for a 1.8 display gamma\n"
   "  --nofilters    write every row unfiltered\n"
   "  --color=V[,V...]\n"
   "                 up to four sample values (or palette entries) to use\n"
   "  --insert CHNK PARAMETERS\n"
   "                 add a chunk: tEXt, zTXt (keyword:text), iTXt\n"
   "                 (keyword:language:translated keyword:text), iCCP\n"
   "                 (name:source), hIST (values), sBIT (values); a parameter\n"
   "                 may be text, <file (the file's bytes) or count*pattern\n"
   "  -h, --help     print this help and exit\n"
   "  --version      print the version and exit\n"
   "\n"
   "Exit status:\n"
   "  0  the image was written\n"
   "  1  a bad command line or a failed write\n";

// The display gamma of the default encoding and the 1.8 display, fixed point.
constexpr png_fixed_point DEFAULT_GAMMA = 45455;
// Used only for "--1.8": write_image turns GAMMA_1_8 into this value before it picks the file
// gamma.
constexpr png_fixed_point GAMMA_18_FILE = 65909;

// Unsigned distance between two values, so the subtraction never wraps below zero.
png_uint_32 absolute_difference(png_uint_32 a, png_uint_32 b) { return a > b ? a - b : b - a; }

// Integer division that yields 0 for a zero divisor instead of trapping.
png_uint_32 divide(png_uint_32 n, png_uint_32 d) { return d == 0 ? 0 : n / d; }

// Colour components go through gamma_table, so they are encoded like 8-bit samples; alpha is
// stored as given. `index` must be below 256, the size of both arrays.
void store_palette_entry(png_colorp palette, png_bytep alpha, int index, unsigned int red,
                         unsigned int green, unsigned int blue, unsigned int a,
                         const png_byte *gamma_table)
{
   palette[index].red = gamma_table[red];
   palette[index].green = gamma_table[green];
   palette[index].blue = gamma_table[blue];
   alpha[index] = static_cast<png_byte>(a);
}

// The small images: raw bytes that show every sample value.
unsigned int generate_small_row(png_bytep row, size_t rowbytes, png_uint_32 y,
                                unsigned int pixel_depth)
{
   // Cases follow the pixel depth, not the bit depth: 16 covers 16-bit gray and 8-bit gray alpha,
   // and the default covers depths 24, 32, 48 and 64. The result is a filter mask that write_image
   // applies only while the full default mask is in force.
   switch (pixel_depth)
   {
   case 1:
      // Small depth-1 and depth-2 images are one row of 2 or 4 pixels, so a single byte holds the
      // whole row.
      row[0] = 0x6C;
      return PNG_FILTER_NONE;
   case 2:
      row[0] = 0x1B;
      return PNG_FILTER_NONE;
   case 4:
      // Sixteen 4-bit pixels in eight bytes, each byte holding the values 2x and 2x + 1; for x = 3
      // the byte is 0x67, so the row reads 0 to 15 in order.
      for (size_t x = 0; x < 8 && x < rowbytes; ++x)
         row[x] = static_cast<png_byte>(((2 * x) << 4) | (2 * x + 1));
      return PNG_FILTER_SUB;
   case 8:
      // 256 one-byte pixels holding 1 to 255 and then 0 (x + 1 truncated), so every value appears
      // exactly once.
      for (size_t x = 0; x < rowbytes; ++x)
         row[x] = static_cast<png_byte>(x + 1);
      return PNG_FILTER_SUB;
   case 16:
      // 256 rows of 256 two-byte pixels: the high byte is the column, the low byte is x + y + 1
      // truncated to 8 bits, so down each column the low byte runs through all 256 values.
      for (size_t x = 0; 2 * x + 1 < rowbytes; ++x)
      {
         row[2 * x] = static_cast<png_byte>(x);
         row[2 * x + 1] = static_cast<png_byte>(x + y + 1);
      }
      break;
   default:
   {
      // Byte b belongs to pixel b / bytes_per_pixel, channel b % bytes_per_pixel. Row 0 gives
      // every channel the pixel number; later rows add 2·c·y + 1, truncated to 8 bits. For 24-bit
      // pixels, row 1, byte 5 is pixel 1, channel 2: 1 + 4 + 1 = 6.
      const size_t bytes_per_pixel = pixel_depth / 8;
      for (size_t b = 0; b < rowbytes; ++b)
      {
         const size_t x = b / bytes_per_pixel;
         const size_t c = b % bytes_per_pixel;
         row[b] = static_cast<png_byte>(y == 0 ? x : x + 2 * c * y + 1);
      }
      break;
   }
   }
   // Reached by the 16-bit and wider cases: the first row may use Sub or Up, every later row Up
   // only.
   return y == 0 ? PNG_FILTER_SUB | PNG_FILTER_UP : PNG_FILTER_UP;
}

// Accepted as the word after "gray" or "rgb" to select the colour type with alpha.
bool is_alpha_suffix(const char *arg)
{
   return std::strcmp(arg, "a") == 0 || std::strcmp(arg, "alpha") == 0 ||
          std::strcmp(arg, "-alpha") == 0;
}

// The leading decimal number of `text` (which starts with a digit).
long leading_number(const char *text)
{
   // errno is cleared so that ERANGE can only come from this call; strtol stops at the first
   // non-digit, so "16bit" gives 16. An out-of-range number gives -1, which both validity tests in
   // forgen_main reject.
   errno = 0;
   const long value = std::strtol(text, nullptr, 10);
   return errno == ERANGE ? -1 : value;
}

} // namespace

void forgen_fail()
{
   // The named output is written through a temporary file: dropping it
   // leaves no partial image and any earlier file of that name intact.
   if (output_name != nullptr)
      output_discard(&named_output);
   std::exit(1);
}

// Palette images have one index sample; otherwise gray or three colour samples plus one for alpha,
// so colour type 6 (rgb alpha) gives 4.
unsigned int samples_per_pixel(int color_type)
{
   if (color_type & PNG_COLOR_MASK_PALETTE)
      return 1;
   return ((color_type & PNG_COLOR_MASK_COLOR) ? 3 : 1) +
          ((color_type & PNG_COLOR_MASK_ALPHA) ? 1 : 0);
}

unsigned int pixel_depth_of(int color_type, int bit_depth)
{
   return static_cast<unsigned int>(bit_depth) * samples_per_pixel(color_type);
}

// With "--color" every image is 16 by 16; "--small" uses 2^depth pixels up to depth 8 (one of each
// value per row) and 256 above; otherwise the width grows with the pixel depth, e.g. 8-bit RGB
// (depth 24) gives 1024.
png_uint_32 image_width_of(int color_type, int bit_depth, const unsigned int *colors, int small)
{
   const unsigned int depth = pixel_depth_of(color_type, bit_depth);
   if (colors[0] > 0)
      return 16;
   if (small)
      return depth <= 8 ? 1U << depth : 256;
   if (depth < 8)
      return 64;
   if (depth <= 16)
      return 256;
   return 1024;
}

// Small images of up to 8 bits per pixel are a single row; every other image is square.
png_uint_32 image_rows_of(int color_type, int bit_depth, const unsigned int *colors, int small)
{
   if (small)
      return pixel_depth_of(color_type, bit_depth) <= 8 ? 1 : 256;
   return image_width_of(color_type, bit_depth, colors, small);
}

void parse_colors(const char *text, unsigned int *colors)
{
   // count is also the index of the last value stored, since values go to colors[1] onwards.
   unsigned int count = 0;
   const char *p = text;
   while (*p != '\0')
   {
      // Checked before parsing, so a fifth value is refused even when it is valid.
      if (count >= MAX_COLORS)
      {
         std::fprintf(stderr, "forgen --color=...'%s': too many values\n", p);
         forgen_fail();
      }
      // Each value must start with a digit, which also rejects a sign, a space or two separators
      // in a row.
      if (!std::isdigit(static_cast<unsigned char>(*p)))
      {
         std::fprintf(stderr, "forgen --color=...'%s': not a valid color\n", p);
         forgen_fail();
      }
      errno = 0;
      char *end = nullptr;
      // Base 0 accepts decimal, "0x" hexadecimal and leading-zero octal. Only the 16-bit ceiling
      // is checked here; forgen_main checks the limit of the chosen colour type later.
      const unsigned long value = std::strtoul(p, &end, 0);
      if (errno == ERANGE || value > 65535)
      {
         std::fprintf(stderr, "forgen --color=...'%s': too big\n", p);
         forgen_fail();
      }
      colors[++count] = static_cast<unsigned int>(value);
      p = end;
      // One character of any kind is skipped after a value, so "1,2", "1 2" and "1/2" parse alike
      // and a trailing separator is ignored.
      if (*p != '\0')
         ++p; // the separator, any one character
   }
   // Stored only after every value parsed; any error has already ended the run.
   colors[0] = count;
}

void store_sample(png_bytep row, size_t rowbytes, png_uint_32 index, int bit_depth,
                  png_uint_32 value, const png_byte *gamma_table, double exponent)
{
   // Largest value for the depth, e.g. 15 for 4 bits; it is also the mask used for packing.
   const png_uint_32 max = (1U << bit_depth) - 1;
   if (value > max)
   {
      std::fputs("forgen: component overflow (internal error)\n", stderr);
      forgen_fail();
   }

   // Byte offset of the sample, index × depth / 8: sample 5 lies in byte 1 at depth 2 and in byte
   // 10 at depth 16.
   const size_t offset = static_cast<size_t>(index) * static_cast<size_t>(bit_depth) / 8;
   // A 16-bit sample needs its second byte inside the row as well.
   if (offset >= rowbytes || (bit_depth == 16 && offset + 1 >= rowbytes))
   {
      std::fputs("forgen: row buffer overflow (internal error)\n", stderr);
      forgen_fail();
   }

   switch (bit_depth)
   {
   case 1:
   case 2:
   case 4:
   {
      // Sub-byte samples are packed from the most significant bit: at depth 2, sample 5 gets shift
      // 8 − 2 − 10 % 8 = 4, bits 5 and 4 of byte 1. Only those bits are replaced, so neighbouring
      // samples in the byte survive.
      const unsigned int shift = 8 - bit_depth - (index * bit_depth) % 8;
      const unsigned int mask = max << shift;
      row[offset] = static_cast<png_byte>((row[offset] & ~mask) | (value << shift));
      break;
   }
   case 8:
      // 8-bit samples are re-encoded through the table write_image built for the file gamma
      // (identity by default and for palette indices).
      row[offset] = gamma_table[value];
      break;
   case 16:
   {
      // 16-bit samples get the same re-encoding computed directly: value / 65535 raised to
      // exponent, scaled back and rounded to nearest, so 0 and 65535 map to themselves.
      const png_uint_32 v = static_cast<png_uint_32>(
         std::floor(65535 * std::pow(value / 65535., exponent) + .5));
      row[offset] = static_cast<png_byte>(v >> 8);
      row[offset + 1] = static_cast<png_byte>(v);
      break;
   }
   default:
      break;
   }
}

unsigned int generate_row(png_bytep row, size_t rowbytes, png_uint_32 y, int color_type,
                          int bit_depth, const png_byte *gamma_table, double exponent,
                          const unsigned int *colors, int small)
{
   // The width is recomputed from the same arguments write_image used, so it agrees with rowbytes.
   const png_uint_32 width = image_width_of(color_type, bit_depth, colors, small);
   const png_uint_32 size_max = width - 1;
   const png_uint_32 max = (1U << bit_depth) - 1;
   // Twice the last column; adding size_max (half of d) before dividing by d rounds each ramp to
   // nearest.
   const png_uint_32 d = 2 * size_max;
   const unsigned int channels = samples_per_pixel(color_type);

   if (colors[0] > 0)
   {
      // A palette image with colours is all index 0, the single entry build_palette makes from
      // those colours.
      if (color_type & PNG_COLOR_MASK_PALETTE)
      {
         std::memset(row, 0, rowbytes);
         return 0;
      }
      // Gray needs one value, gray alpha two, RGB three and RGB alpha four; every pixel then gets
      // the same samples.
      if (colors[0] != channels)
      {
         std::fprintf(stderr, "forgen: --color: count(%u) does not match channels(%u)\n", colors[0],
                      channels);
         forgen_fail();
      }
      for (png_uint_32 x = 0; x < width; ++x)
         for (unsigned int c = 0; c < channels; ++c)
            store_sample(row, rowbytes, x * channels + c, bit_depth, colors[c + 1], gamma_table,
                         exponent);
      return 0;
   }

   // Small rows are raw bytes and bypass store_sample and the gamma table.
   if (small)
      return generate_small_row(row, rowbytes, y, pixel_depth_of(color_type, bit_depth));

   for (png_uint_32 x = 0; x < width; ++x)
   {
      png_uint_32 s[4];
      switch (channels)
      {
      // Gray and palette indices form a pyramid that is 0 at all four corners and peaks at the
      // centre. With width 64 and depth 8, d = 126 and pixel (31, 31) gives (124 × 255 + 63) / 126
      // = 251; both distances 0 would give exactly max.
      case 1:
         s[0] = divide(
            (d - absolute_difference(2 * y, size_max) - absolute_difference(2 * x, size_max)) *
                  max +
               size_max,
            d);
         break;
      // Gray alpha: gray ramps from 0 to max across the row, alpha from 0 to max down the image;
      // at x = size_max, (size_max + 2·max·size_max) / (2·size_max) = max.
      case 2:
         s[0] = divide(size_max + 2 * max * x, d);
         s[1] = divide(size_max + 2 * max * y, d);
         break;
      // RGB: red ramps down, green across, and blue is red scaled by x / size_max, so blue never
      // exceeds red.
      case 3:
      {
         const png_uint_32 r = divide(size_max + 2 * max * y, d);
         s[0] = r;
         s[1] = divide(size_max + 2 * max * x, d);
         s[2] = divide(size_max + 2 * r * x, d);
         break;
      }
      default:
      {
         // RGB alpha: a ramps down the image, and p and q ramp across the row up to max − a and a,
         // so the samples p, q, a − q and a + p all stay within 0 to max.
         const png_uint_32 a = divide(size_max + 2 * max * y, d);
         const png_uint_32 p = divide(size_max + 2 * (max - a) * x, d);
         const png_uint_32 q = divide(size_max + 2 * a * x, d);
         s[0] = p;
         s[1] = q;
         s[2] = a - q;
         s[3] = a + p;
         break;
      }
      }
      for (unsigned int c = 0; c < channels; ++c)
         store_sample(row, rowbytes, x * channels + c, bit_depth, s[c], gamma_table, exponent);
   }
   return 0;
}

int build_palette(png_colorp palette, png_bytep alpha, int bit_depth, const png_byte *gamma_table,
                  const unsigned int *colors)
{
   // With "--color" the palette is one entry: one value is gray, two gray and alpha, three RGB,
   // four RGBA; a missing alpha is 255.
   switch (colors[0])
   {
   case 1:
      store_palette_entry(palette, alpha, 0, colors[1], colors[1], colors[1], 255, gamma_table);
      return 1;
   case 2:
      store_palette_entry(palette, alpha, 0, colors[1], colors[1], colors[1], colors[2],
                          gamma_table);
      return 1;
   case 3:
      store_palette_entry(palette, alpha, 0, colors[1], colors[2], colors[3], 255, gamma_table);
      return 1;
   case 4:
      store_palette_entry(palette, alpha, 0, colors[1], colors[2], colors[3], colors[4],
                          gamma_table);
      return 1;
   default:
      break;
   }

   // Depth 1 default: entry 0 is red with alpha 0, entry 1 opaque white.
   if (bit_depth == 1)
   {
      store_palette_entry(palette, alpha, 0, 255, 0, 0, 0, gamma_table);
      store_palette_entry(palette, alpha, 1, 255, 255, 255, 255, gamma_table);
      return 2;
   }

   // n² entries fill the palette exactly: depth 2 gives n = 2 and 4 entries, depth 4 gives 4 and
   // 16, depth 8 gives 16 and 256; h rounds each component to nearest. For depth 2, entry i = j =
   // 0 is opaque white and i = j = 1 is (128, 128, 128) with alpha (2 + 102 + 459) / 4 = 140.
   const unsigned int n = 1U << (bit_depth / 2);
   const unsigned int N = n * n;
   const unsigned int h = N / 2;
   for (unsigned int i = 0; i < n; ++i)
      for (unsigned int j = 0; j < n; ++j)
         store_palette_entry(
            palette, alpha, static_cast<int>(i + n * j), (h + 255 * n * (n - i)) / N,
            (h + 255 * (i * j + (n - i) * (n - j))) / N, (h + 255 * n * (n - j)) / N,
            (h + 102 * (n - i) * j + (n - j) * (255 * n - 51 * i)) / N, gamma_table);
   return static_cast<int>(N);
}

namespace {

// State of one write that the jump handler needs: set after the jump point.
struct write_state
{
   // Set at creation, unlike info and row, which stay null until write_image allocates them; the
   // jump handler releases whatever has been set.
   std::FILE *fp;
   png_infop info;
   png_bytep row;
};

// Everything write_png does after its jump point: only plain locals here.
void write_image(png_structp png, volatile write_state *state, int color_type, int bit_depth,
                 png_fixed_point gamma, chunk_insert *insert, unsigned int filters,
                 const unsigned int *colors, int small, int tRNS)
{
   // Benign libpng errors are reported as warnings instead of ending the write.
   png_set_benign_errors(png, 1);
   // Maximum compression only for the small images; text chunks are always compressed at level 9.
   if (small)
      png_set_compression_level(png, 9);
   png_set_text_compression_level(png, 9);
   png_init_io(png, state->fp);

   state->info = png_create_info_struct(png);
   png_infop info = state->info;
   // png_error leaves through the jump set in write_png, whose handler releases what state holds.
   if (info == nullptr)
      png_error(png, "OOM allocating info structure");

   const png_uint_32 width = image_width_of(color_type, bit_depth, colors, small);
   const png_uint_32 rows = image_rows_of(color_type, bit_depth, colors, small);

   // Without a gamma option, or with sRGB, the file uses DEFAULT_GAMMA, the encoding the sample
   // formulas assume, and samples pass unchanged.
   png_fixed_point file_gamma = DEFAULT_GAMMA;
   if (gamma == GAMMA_1_8)
      gamma = GAMMA_18_FILE;
   if (gamma > 0)
      file_gamma = gamma;

   png_byte gamma_table[256];
   double exponent = 1;
   if (file_gamma == DEFAULT_GAMMA)
   {
      for (int v = 0; v < 256; ++v)
         gamma_table[v] = static_cast<png_byte>(v);
   }
   else
   {
      // Otherwise samples are re-encoded for the file gamma: for "--linear" the exponent is 100000
      // / 45455, about 2.2, and entry 128 becomes floor(255 × (128/255)^2.2 + 0.5) = 56. The ends
      // stay fixed at 0 and 255.
      exponent = file_gamma / static_cast<double>(DEFAULT_GAMMA);
      gamma_table[0] = 0;
      gamma_table[255] = 255;
      for (int v = 1; v < 255; ++v)
         gamma_table[v] = static_cast<png_byte>(
            std::floor(255 * std::pow(v / 255., exponent) + .5));
   }

   // Always non-interlaced, so the pass count from png_set_interlace_handling below is 1.
   png_set_IHDR(png, info, width, rows, bit_depth, color_type, PNG_INTERLACE_NONE,
                PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);

   if (color_type & PNG_COLOR_MASK_PALETTE)
   {
      png_color palette[256];
      png_byte alpha[256];
      // Palette components are encoded through the gamma table before it is reset to identity
      // below.
      const int entries = build_palette(palette, alpha, bit_depth, gamma_table, colors);
      png_set_PLTE(png, info, palette, entries);
      // entries − 1 alpha values: the last entry gets none and is opaque by PNG's rule, so the
      // depth-1 default makes only entry 0 transparent.
      if (tRNS)
         png_set_tRNS(png, info, alpha, entries - 1, nullptr);
      // Palette indices are stored as they are.
      for (int v = 0; v < 256; ++v)
         gamma_table[v] = static_cast<png_byte>(v);
   }
   else if (tRNS)
   {
      // Marks the sample value ((1 << depth) − 1) & 0x101 transparent in every channel: 1 for
      // depths 1 to 8 (e.g. 255 & 0x101 = 1) and 257 at depth 16.
      png_color_16 colour;
      colour.index = 0;
      colour.red = colour.green = colour.blue = colour.gray = static_cast<png_uint_16>(
         ((1U << bit_depth) - 1) & 0x101);
      png_set_tRNS(png, info, nullptr, 1, &colour);
   }

   // sRGB writes only the sRGB chunk, a positive gamma writes gAMA and cHRM, and no gamma option
   // writes neither.
   if (gamma == GAMMA_sRGB)
      png_set_sRGB(png, info, PNG_sRGB_INTENT_ABSOLUTE);
   else if (gamma > 0)
   {
      png_set_gAMA_fixed(png, info, file_gamma);
      // Chromaticities in libpng fixed point (value × 100000): the white point, then the red,
      // green and blue x, y pairs.
      png_set_cHRM_fixed(png, info, 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000);
   }

   for (chunk_insert *c = insert; c != nullptr; c = c->next_insert)
      c->apply(png, info, c->param_count, c->params);

   png_write_info(png, info);
   // Set after the header; generate_row may replace the mask row by row.
   png_set_filter(png, 0, static_cast<int>(filters));
   const int passes = png_set_interlace_handling(png);

   const size_t rowbytes = png_get_rowbytes(png, info);
   // Zeroed because sub-byte samples are merged into existing bytes; each later row rewrites every
   // sample, so reusing the buffer is enough.
   state->row = static_cast<png_bytep>(std::calloc(rowbytes, 1));
   png_bytep row = state->row;
   if (row == nullptr)
      png_error(png, "OOM allocating row buffer");

   for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < rows; ++y)
      {
         const unsigned int f = generate_row(row, rowbytes, y, color_type, bit_depth, gamma_table,
                                             exponent, colors, small);
         // Per-row masks come only from small images and apply only while the full default mask is
         // in force.
         if (f != 0 && filters == FILTER_MASK_ALL)
            png_set_filter(png, 0, static_cast<int>(f));
         png_write_row(png, row);
      }

   // Ends the image; destroying the structures and freeing the row is left to write_png.
   png_write_end(png, info);
}

} // namespace

int write_png(const char **name, std::FILE *fp, int color_type, int bit_depth,
              png_fixed_point gamma, chunk_insert *insert, unsigned int filters,
              const unsigned int *colors, int small, int tRNS)
{
   // name becomes libpng's error pointer, which on_write_error and on_write_warning receive.
   png_structp png = png_create_write_struct(LIBPNG_CALLER_VERSION, name, on_write_error,
                                             on_write_warning);
   if (png == nullptr)
   {
      std::fputs("forgen: OOM allocating write structure\n", stderr);
      return 1;
   }

   // volatile so the values write_image stores after setjmp are still valid when the handler runs
   // after a longjmp.
   volatile write_state state = {fp, nullptr, nullptr};

   // A nonzero return means libpng jumped back after an error: release what state recorded and
   // report failure.
   if (setjmp(png_jmpbuf(png)))
   {
      png_infop info = state.info;
      png_destroy_write_struct(&png, &info);
      std::free(state.row);
      return 1;
   }

   // The write happens in a separate function so no local of this frame changes between setjmp and
   // longjmp.
   write_image(png, &state, color_type, bit_depth, gamma, insert, filters, colors, small, tRNS);

   png_infop info = state.info;
   png_destroy_write_struct(&png, &info);
   std::free(state.row);
   return 0;
}

int forgen_main(int argc, char **argv)
{
   int color_type = -1;
   int bit_depth = -1;
   png_fixed_point gamma = 0;
   unsigned int filters = FILTER_MASK_ALL;
   int small = 0;
   int tRNS = 0;
   // colors[0] is the count; zero means no "--color" was given.
   unsigned int colors[MAX_COLORS + 1] = {0, 0, 0, 0, 0};
   chunk_insert *head = nullptr;
   // tail always points at the last next_insert link (or at head), so inserts keep their
   // command-line order.
   chunk_insert **tail = &head;

   output_name = nullptr;
   // Standard output unless the last argument turns out to be a file name.
   output_file = stdout;

   for (int i = 1; i < argc; ++i)
   {
      const char *arg = argv[i];
      if (is_help_or_version(arg, true))
      {
         if (output_name != nullptr)
            output_discard(&named_output);
         // Only "--help" gets the usage text here, not "--version".
         if (std::strcmp(arg, "--version") != 0)
            std::fputs(usage_text, stdout);
         answer_help_or_version(arg, "forgen", options_text, true);
      }
      // Options are matched by exact name before the catch-all for '-', so "--insert" with fewer
      // than two following arguments is reported as an invalid option.
      if (std::strcmp(arg, "--small") == 0)
         small = 1;
      else if (std::strcmp(arg, "--tRNS") == 0)
         tRNS = 1;
      else if (std::strcmp(arg, "--sRGB") == 0)
         gamma = GAMMA_sRGB;
      else if (std::strcmp(arg, "--linear") == 0)
         gamma = GAMMA_LINEAR;
      else if (std::strcmp(arg, "--1.8") == 0)
         gamma = GAMMA_1_8;
      else if (std::strcmp(arg, "--nofilters") == 0)
         filters = PNG_FILTER_NONE;
      else if (std::strncmp(arg, "--color=", 8) == 0)
         parse_colors(arg + 8, colors);
      else if (std::strcmp(arg, "--insert") == 0 && i + 2 < argc)
      {
         *tail = parse_insert(argv[i + 1], argv[i + 2]);
         tail = &(*tail)->next_insert;
         i += 2;
      }
      else if (std::strcmp(arg, "palette") == 0)
         color_type = PNG_COLOR_TYPE_PALETTE;
      else if (std::strcmp(arg, "gray") == 0)
      {
         // The alpha word is consumed here so it is not taken as a file name or an unknown
         // argument.
         if (i + 1 < argc && is_alpha_suffix(argv[i + 1]))
         {
            color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
            ++i;
         }
         else
            color_type = PNG_COLOR_TYPE_GRAY;
      }
      else if (std::strcmp(arg, "rgb") == 0)
      {
         if (i + 1 < argc && is_alpha_suffix(argv[i + 1]))
         {
            color_type = PNG_COLOR_TYPE_RGB_ALPHA;
            ++i;
         }
         else
            color_type = PNG_COLOR_TYPE_RGB;
      }
      else if (arg[0] == '-')
      {
         std::fprintf(stderr, "forgen: %s: invalid option\n", arg);
         forgen_fail();
      }
      else if (std::isdigit(static_cast<unsigned char>(arg[0])) && color_type < 0)
      {
         // The first numeric argument is the colour type and the second the bit depth; a third
         // counts only as a file name when it is last. Trailing non-digits are ignored, so "6x"
         // means type 6.
         const long value = leading_number(arg);
         if (value != 0 && value != 2 && value != 3 && value != 4 && value != 6)
         {
            std::fprintf(stderr, "forgen: %s: not a valid color type\n", arg);
            forgen_fail();
         }
         color_type = static_cast<int>(value);
      }
      else if (std::isdigit(static_cast<unsigned char>(arg[0])) && bit_depth < 0)
      {
         const long value = leading_number(arg);
         if (value != 1 && value != 2 && value != 4 && value != 8 && value != 16)
         {
            std::fprintf(stderr, "forgen: %s: not a valid bit depth\n", arg);
            forgen_fail();
         }
         bit_depth = static_cast<int>(value);
      }
      else if (i == argc - 1)
      {
         // Only the last argument can be the file name, and only when no earlier test matched it,
         // so a final "gray" is a colour type. The image goes to a temporary file until
         // output_commit.
         const int error = output_open(&named_output, arg, 0);
         if (error != 0)
         {
            std::fprintf(stderr, "%s: %s: could not open\n", arg, output_error_text(error));
            forgen_fail();
         }
         // From here on forgen_fail discards the temporary file.
         output_name = arg;
         output_file = named_output.stream;
      }
      else
      {
         std::fprintf(stderr, "forgen: %s: unknown argument\n", arg);
         forgen_fail();
      }
   }

   if (color_type < 0 || bit_depth < 0)
   {
      std::fputs(usage_text, stderr);
      forgen_fail();
   }

   // Palette colours are 8-bit palette components, hence 255; other types allow the largest sample
   // of the depth, e.g. 15 at depth 4.
   const unsigned int limit = (color_type & PNG_COLOR_MASK_PALETTE) ? 255 : (1U << bit_depth) - 1;
   for (unsigned int i = 1; i <= colors[0]; ++i)
      if (colors[i] > limit)
      {
         std::fprintf(stderr, "forgen: --color=...: %u out of range [0..%u]\n", colors[i], limit);
         forgen_fail();
      }

   if (small && colors[0] > 0)
   {
      std::fputs("forgen: --color --small: only one at a time!\n", stderr);
      forgen_fail();
   }

   // The default mask is narrowed per image type unless "--nofilters" was given or the image is
   // small: palette and sub-8-bit images unfiltered, gray and gray alpha every filter but None,
   // 8-bit colour Sub, Up and Paeth, 16-bit colour Sub and Paeth.
   if (filters == FILTER_MASK_ALL && !small)
   {
      if ((color_type & PNG_COLOR_MASK_PALETTE) || bit_depth < 8)
         filters = PNG_FILTER_NONE;
      else if ((color_type & PNG_COLOR_MASK_COLOR) == 0)
         filters = FILTER_MASK_ALL & ~PNG_FILTER_NONE;
      else if (bit_depth == 8)
         filters = PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_PAETH;
      else
         filters = PNG_FILTER_SUB | PNG_FILTER_PAETH;
   }

   *tail = make_copyright_insert();
   tail = &(*tail)->next_insert;
   *tail = make_licensing_insert();

   int result = write_png(&output_name, output_file, color_type, bit_depth, gamma, head, filters,
                          colors, small, tRNS);
   // The insert list is freed whatever write_png returned.
   free_inserts(head);

   // A libpng failure drops the partly written temporary file through forgen_fail.
   if (result != 0)
      forgen_fail();

   // Buffered output that cannot be written is a failure too.
   int error = 0;
   // output_commit makes the temporary file the named output; a nonzero result is an error code
   // reported below.
   if (output_name != nullptr)
      error = output_commit(&named_output);
   else if (std::fflush(output_file) != 0 || std::ferror(output_file))
      error = errno != 0 ? errno : EIO;
   if (error != 0)
   {
      // Standard output is reported under the program's name.
      std::fprintf(stderr, "%s: %s: write failed\n", output_name ? output_name : "forgen",
                   output_error_text(error));
      std::exit(1);
   }
   return 0;
}
