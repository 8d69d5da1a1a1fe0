// forgen image generation: the geometry, the default, "--small" and
// "--color=" pixels of every colour type and bit depth, the palette, the
// linear, sRGB and 1.8 encodings, tRNS, the filters chosen, and the command
// line with its messages and exit statuses.  Images are decoded with libpng
// and compared with a model of the formulas written here.
// Run with: cd build && ctest -R Forgen
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "forgen.h"
#include "forgen_facts.h"
#include "png_damage.h"
#include "png_maker.h"
#include "run_program.h"

namespace {

struct format
{
   int color_type;
   int bit_depth;
};

// The fifteen colour type and bit depth pairs that PNG allows: grey at 1 to 16 bits, palette at 1
// to 8, and RGB, grey-alpha and RGBA at 8 and 16. Tests that loop over this array run forgen once
// for each entry.
const format all_formats[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                              {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

std::string format_name(const format &f)
{
   return std::to_string(f.color_type) + " " + std::to_string(f.bit_depth);
}

// Returns unsigned so the result can be compared with the unsigned loop counters and multiplied by
// bit depths without sign conversions.
unsigned channels(int color_type) { return static_cast<unsigned>(channels_of(color_type)); }

// The width of the default image.
std::uint32_t default_width(const format &f)
{
   // The bits per pixel decide the side of the square. Grey 4 (4 bits) gives 64, grey-alpha 8 (16
   // bits) gives 256 and RGB 8 (24 bits) gives 1024.
   const unsigned depth = channels(f.color_type) * static_cast<unsigned>(f.bit_depth);
   return depth < 8 ? 64 : depth <= 16 ? 256 : 1024;
}

// The default pattern, channel c of pixel (x, y), before any gamma encoding.
std::uint32_t pattern_value(const format &f, std::uint32_t w, std::uint32_t x, std::uint32_t y,
                            unsigned c)
{
   // s is the largest coordinate and d is twice s. Adding s before dividing by d rounds to
   // nearest, so (s + 2·max·x) / d is max·x/s rounded: 0 at x = 0 and max at x = s.
   const std::uint32_t s = w - 1, d = 2 * s, max = (1u << f.bit_depth) - 1;
   // Absolute difference of two unsigned values, with no wrap-around.
   auto dist = [](std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; };
   switch (channels(f.color_type))
   {
   case 1:
      // A diamond: the distances of 2x and 2y from the centre s are taken off d. For grey 8 (w
      // 256, s 255, d 510) at (127, 127), each distance is 1 and (508·255 + 255) / 510 = 254. At a
      // corner both distances are 255, so the value is 0.
      return ((d - dist(2 * y, s) - dist(2 * x, s)) * max + s) / d;
   case 2:
      // With two channels, the first ramps with x and the second with y.
      return c == 0 ? (s + 2 * max * x) / d : (s + 2 * max * y) / d;
   case 3:
   {
      // With three channels, red ramps with y and green with x, and blue is red scaled by x/s. So
      // the bottom right is white and the bottom left is pure red.
      const std::uint32_t r = (s + 2 * max * y) / d;
      return c == 0 ? r : c == 1 ? (s + 2 * max * x) / d : (s + 2 * r * x) / d;
   }
   default:
   {
      // With four channels, a ramps with y, and p and q split the x ramp. Because q ≤ a, a − q
      // never goes below 0, and because p ≤ max − a, a + p never exceeds max, so every channel
      // stays within [0, max].
      const std::uint32_t a = (s + 2 * max * y) / d;
      const std::uint32_t p = (s + 2 * (max - a) * x) / d;
      const std::uint32_t q = (s + 2 * a * x) / d;
      const std::uint32_t v[4] = {p, q, a - q, a + p};
      return v[c];
   }
   }
}

// A value as stored at `depth` for a display with the given exponent.
std::uint32_t encode(std::uint32_t v, int depth, double exponent)
{
   // Samples at 8 and 16 bits are normalised, raised to the exponent and rounded back to the full
   // range. Smaller depths come back unchanged, so they are never gamma encoded. An exponent of 1
   // returns v itself.
   if (depth == 8)
      return static_cast<std::uint32_t>(std::floor(255 * std::pow(v / 255., exponent) + .5));
   if (depth == 16)
      return static_cast<std::uint32_t>(std::floor(65535 * std::pow(v / 65535., exponent) + .5));
   return v;
}

struct palette_entry
{
   unsigned r, g, b, a;
};

// The default palette entry k, before gamma encoding.
palette_entry default_palette(int depth, unsigned k)
{
   // Depth 1 has two fixed entries: entry 0 is red with alpha 0, and entry 1 is opaque white.
   if (depth == 1)
      return k == 0 ? palette_entry{255, 0, 0, 0} : palette_entry{255, 255, 255, 255};
   // n = 2^(depth/2) gives an n×n grid of N = 2^depth entries (4, 16 or 256 for depths 2, 4 and
   // 8). k is split into column i and row j, and adding h = N/2 rounds each quotient to nearest.
   const unsigned n = 1u << (depth / 2), N = n * n, h = N / 2, i = k % n, j = k / n;
   // Each channel is a weighted mix over (i, j), divided by N. At depth 2, k = 1 (i 1, j 0): red
   // is (2 + 255·2·1) / 4 = 128, blue is (2 + 255·4) / 4 = 255 and alpha is (2 + 0 + 2·(510 − 51))
   // / 4 = 230.
   return {(h + 255 * n * (n - i)) / N, (h + 255 * (i * j + (n - i) * (n - j))) / N,
           (h + 255 * n * (n - j)) / N, (h + 102 * (n - i) * j + (n - j) * (255 * n - 51 * i)) / N};
}

// Collects the chunk types present in the file. Because it is a set, a count of 1 means present,
// however many times the chunk occurs.
std::set<std::string> chunk_names(const bytes &png)
{
   std::set<std::string> names;
   for (const chunk_ref &c : list_chunks(png))
      names.insert(c.type);
   return names;
}

// Runs forgen with args and returns its standard output. A non-zero status or any standard error
// text fails the test, but the output is still returned, so callers go on to check it.
bytes run_forgen(const std::vector<std::string> &args)
{
   const run_result r = run_program("forgen", args);
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.err, "");
   return as_bytes(r.out);
}

// Compares every pixel (and the palette) with the default pattern.
void expect_default_pattern(const format &f, const decoded_png &d, double exponent)
{
   // An ASSERT inside this void helper returns from the helper only; the calling test goes on.
   const std::uint32_t w = default_width(f);
   ASSERT_TRUE(d.ok) << d.error;
   ASSERT_EQ(d.width, w);
   ASSERT_EQ(d.height, w);
   ASSERT_EQ(d.color_type, f.color_type);
   ASSERT_EQ(d.bit_depth, f.bit_depth);
   EXPECT_EQ(d.interlace, PNG_INTERLACE_NONE);

   const bool palette = f.color_type == PNG_COLOR_TYPE_PALETTE;
   int mismatches = 0;
   // Checking stops after the pixel that brings the mismatch count to five, so a broken encoding
   // yields a few messages rather than one per pixel.
   for (std::uint32_t y = 0; y < w && mismatches < 5; ++y)
      for (std::uint32_t x = 0; x < w && mismatches < 5; ++x)
         for (unsigned c = 0; c < channels(f.color_type); ++c)
         {
            const std::uint32_t v = pattern_value(f, w, x, y, c);
            // Palette samples are indices and are compared unencoded; the exponent is checked on
            // the palette colours below instead.
            const std::uint32_t want = palette ? v : encode(v, f.bit_depth, exponent);
            if (d.sample(x, y, static_cast<int>(c)) != want)
            {
               ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << ": "
                             << d.sample(x, y, static_cast<int>(c)) << " != " << want;
               ++mismatches;
            }
         }

   if (palette)
   {
      // The palette has 2, 4, 16 or 256 entries: one for every index the depth can hold.
      const unsigned entries = f.bit_depth == 1 ? 2 : 1u << f.bit_depth;
      ASSERT_EQ(d.palette.size(), entries);
      for (unsigned k = 0; k < entries; ++k)
      {
         const palette_entry e = default_palette(f.bit_depth, k);
         // Only the PLTE colours are checked here. The alphas are checked in TransparencyChunk,
         // because without --tRNS none are written.
         EXPECT_EQ(d.palette[k].red, encode(e.r, 8, exponent)) << k;
         EXPECT_EQ(d.palette[k].green, encode(e.g, 8, exponent)) << k;
         EXPECT_EQ(d.palette[k].blue, encode(e.b, 8, exponent)) << k;
      }
   }
   else
      EXPECT_TRUE(d.palette.empty());
}

} // namespace

TEST(ForgenGeometry, SizesFollowThePixelDepth)
{
   // Colour lists in the form the forgen functions take: element 0 is the count of values and the
   // rest are the values. none holds no colour; one holds the single value 7.
   const unsigned none[5] = {0, 0, 0, 0, 0};
   const unsigned one[5] = {1, 7, 0, 0, 0};
   struct size_case
   {
      format f;
      // spp is the samples per pixel and width is the default side. small_width and small_rows
      // give the "--small" size, which is chosen by passing 1 as the last argument.
      unsigned spp, width, small_width, small_rows;
   };
   const size_case cases[] = {
      {{0, 1}, 1, 64, 2, 1},        {{0, 2}, 1, 64, 4, 1},        {{0, 4}, 1, 64, 16, 1},
      {{0, 8}, 1, 256, 256, 1},     {{0, 16}, 1, 256, 256, 256},  {{2, 8}, 3, 1024, 256, 256},
      {{2, 16}, 3, 1024, 256, 256}, {{3, 1}, 1, 64, 2, 1},        {{3, 8}, 1, 256, 256, 1},
      {{4, 8}, 2, 256, 256, 256},   {{4, 16}, 2, 1024, 256, 256}, {{6, 8}, 4, 1024, 256, 256},
      {{6, 16}, 4, 1024, 256, 256},
   };
   for (const size_case &c : cases)
   {
      SCOPED_TRACE(format_name(c.f));
      EXPECT_EQ(samples_per_pixel(c.f.color_type), c.spp);
      EXPECT_EQ(pixel_depth_of(c.f.color_type, c.f.bit_depth), c.spp * c.f.bit_depth);
      EXPECT_EQ(image_width_of(c.f.color_type, c.f.bit_depth, none, 0), c.width);
      EXPECT_EQ(image_rows_of(c.f.color_type, c.f.bit_depth, none, 0), c.width);
      EXPECT_EQ(image_width_of(c.f.color_type, c.f.bit_depth, none, 1), c.small_width);
      EXPECT_EQ(image_rows_of(c.f.color_type, c.f.bit_depth, none, 1), c.small_rows);
      // Any colour list gives a flat 16 by 16 image, whatever the format.
      EXPECT_EQ(image_width_of(c.f.color_type, c.f.bit_depth, one, 0), 16u);
      EXPECT_EQ(image_rows_of(c.f.color_type, c.f.bit_depth, one, 0), 16u);
   }
}

TEST(ForgenGeometry, StoreSamplePacksFromTheHighEndAndEncodes)
{
   png_byte identity[256];
   for (int v = 0; v < 256; ++v)
      identity[v] = static_cast<png_byte>(v);

   // The 0xFF bytes show that storing clears and rewrites only the target bits; the other bits of
   // the byte survive.
   png_byte row[4] = {0xFF, 0xFF, 0, 0};
   // Samples below 8 bits are packed from the high end: sample x at depth b starts x·b bits from
   // the most significant bit of the row. For x = 5 and b = 2 that is 10 bits in, which is bits
   // 5-4 of byte 1.
   store_sample(row, 4, 1, 2, 0, identity, 1);   // bits 5-4 of byte 0
   store_sample(row, 4, 5, 2, 2, identity, 1);   // bits 5-4 of byte 1
   store_sample(row, 4, 4, 4, 0xA, identity, 1); // high nibble of byte 2
   store_sample(row, 4, 31, 1, 1, identity, 1);  // lowest bit of byte 3
   EXPECT_EQ(row[0], 0xCF);
   EXPECT_EQ(row[1], 0xEF);
   EXPECT_EQ(row[2], 0xA0);
   EXPECT_EQ(row[3], 0x01);

   png_byte table[256] = {};
   table[200] = 77;
   png_byte wide[4] = {};
   // An 8 bit sample goes through the table, so 200 is stored at byte 3 as 77.
   store_sample(wide, 4, 3, 8, 200, table, 1);
   EXPECT_EQ(wide[3], 77);
   // A 16 bit sample ignores the table (identity here, yet the result is not 0x8000). It is
   // encoded by the formula with the exponent and stored high byte first.
   store_sample(wide, 4, 0, 16, 0x8000, identity, 2.2);
   const unsigned v = static_cast<unsigned>(
      std::floor(65535 * std::pow(0x8000 / 65535., 2.2) + .5));
   EXPECT_EQ(wide[0], v >> 8);
   EXPECT_EQ(wide[1], v & 0xFF);
}

TEST(ForgenGeometry, DefaultPaletteOfDepthTwo)
{
   png_byte identity[256];
   for (int v = 0; v < 256; ++v)
      identity[v] = static_cast<png_byte>(v);
   png_color palette[256];
   png_byte alpha[256];
   const unsigned none[5] = {0, 0, 0, 0, 0};
   // Depth 2 with no colours gives the four default entries, and the entry count is the return
   // value.
   ASSERT_EQ(build_palette(palette, alpha, 2, identity, none), 4);
   // Worked out by hand from the palette formulas with n = 2, N = 4, h = 2.
   const unsigned want[4][4] = {
      {255, 255, 255, 255}, {128, 128, 255, 230}, {255, 128, 128, 179}, {128, 128, 128, 140}};
   for (int k = 0; k < 4; ++k)
   {
      EXPECT_EQ(palette[k].red, want[k][0]) << k;
      EXPECT_EQ(palette[k].green, want[k][1]) << k;
      EXPECT_EQ(palette[k].blue, want[k][2]) << k;
      EXPECT_EQ(alpha[k], want[k][3]) << k;
   }

   const unsigned four[5] = {4, 10, 20, 30, 40};
   png_byte table[256];
   for (int v = 0; v < 256; ++v)
      table[v] = static_cast<png_byte>(255 - v);
   // A four-value list gives one entry. The first three values go through the table (255 − v), and
   // the fourth becomes the entry's alpha unchanged.
   ASSERT_EQ(build_palette(palette, alpha, 8, table, four), 1);
   EXPECT_EQ(palette[0].red, 245);
   EXPECT_EQ(palette[0].green, 235);
   EXPECT_EQ(palette[0].blue, 225);
   EXPECT_EQ(alpha[0], 40); // alpha is not encoded
}

TEST(ForgenImage, DefaultPatternOfEveryFormat)
{
   for (const format &f : all_formats)
   {
      SCOPED_TRACE(format_name(f));
      const bytes png = run_forgen({std::to_string(f.color_type), std::to_string(f.bit_depth)});
      const decoded_png d = decode_png(png);
      // Exponent 1: without a gamma option, samples are stored exactly as the pattern gives them.
      expect_default_pattern(f, d, 1);

      // Identity encoding: no gamma chunks, no tRNS.
      const std::set<std::string> names = chunk_names(png);
      for (const char *absent : {"gAMA", "cHRM", "sRGB", "iCCP", "tRNS"})
         EXPECT_EQ(names.count(absent), 0u) << absent;

      // The filters chosen for the format.
      std::set<int> allowed;
      // These are PNG filter types: 0 NONE, 1 SUB, 2 UP, 3 AVG, 4 PAETH. Palette and sub-byte
      // images use only NONE. Grey and grey-alpha may use any of 1 to 4, colour at 8 bits uses
      // SUB, UP or PAETH, and colour at 16 bits uses SUB or PAETH. Every row must use a filter
      // from the set, but not every member has to appear.
      if (f.color_type == PNG_COLOR_TYPE_PALETTE || f.bit_depth < 8)
         allowed = {0};
      else if ((f.color_type & PNG_COLOR_MASK_COLOR) == 0)
         allowed = {1, 2, 3, 4};
      else if (f.bit_depth == 8)
         allowed = {1, 2, 4};
      else
         allowed = {1, 4};
      for (int filter : row_filters(png))
         ASSERT_EQ(allowed.count(filter), 1u) << "filter " << filter;
   }
}

TEST(ForgenImage, HandComputedValuesOfTheDefaultPattern)
{
   // Grey 8: a diamond, brightest in the middle.
   decoded_png d = decode_png(run_forgen({"gray", "8"}));
   ASSERT_TRUE(d.ok);
   EXPECT_EQ(d.sample(0, 0, 0), 0u);
   EXPECT_EQ(d.sample(255, 255, 0), 0u);
   EXPECT_EQ(d.sample(127, 127, 0), 254u);
   // At (127, 0) the distances are 1 and 255, so the value is (254·255 + 255) / 510 = 127.
   EXPECT_EQ(d.sample(127, 0, 0), 127u);

   // RGB 8 (1024 square): black top left, red bottom left, white bottom right.
   d = decode_png(run_forgen({"rgb", "8"}));
   ASSERT_TRUE(d.ok);
   // Corners are (x, y), with y = 1023 the bottom row. At (0, 1023) red is max and blue is red·0/s
   // = 0.
   const std::uint32_t corners[3][2] = {{0, 0}, {0, 1023}, {1023, 1023}};
   const std::uint32_t colours[3][3] = {{0, 0, 0}, {255, 0, 0}, {255, 255, 255}};
   for (int i = 0; i < 3; ++i)
      for (int c = 0; c < 3; ++c)
         EXPECT_EQ(d.sample(corners[i][0], corners[i][1], c), colours[i][c]) << i << " " << c;
}

TEST(ForgenImage, SmallImagesHoldTheirFixedBytes)
{
   for (const format &f : all_formats)
   {
      SCOPED_TRACE(format_name(f));
      const bytes png = run_forgen(
         {"--small", std::to_string(f.color_type), std::to_string(f.bit_depth)});
      // The bits per pixel choose the case below. Depths of 1, 2, 4 and 8 give one row; wider
      // pixels give 256 rows.
      const unsigned depth = channels(f.color_type) * static_cast<unsigned>(f.bit_depth);
      const png_facts facts = read_facts(png);
      ASSERT_TRUE(facts.ok) << facts.error;
      // rows are the stored rows, each with its filter byte. d.rows are the decoded rows,
      // unfiltered and without that byte.
      const std::vector<bytes> rows = filtered_rows(png);
      const chunk_ref ihdr = find_chunk(png, "IHDR");
      // The width is the first big-endian 32-bit word of the IHDR data.
      const std::uint32_t width = read_be32(png, ihdr.data());

      const decoded_png d = decode_png(png);
      ASSERT_TRUE(d.ok);
      // There must be one inflated row per image row, so the IDAT holds no extra data.
      ASSERT_EQ(d.height, rows.size());
      switch (depth)
      {
      case 1:
         EXPECT_EQ(width, 2u);
         ASSERT_EQ(rows.size(), 1u);
         EXPECT_EQ(rows[0], bytes({0, 0x6C}));
         break;
      case 2:
         EXPECT_EQ(width, 4u);
         ASSERT_EQ(rows.size(), 1u);
         EXPECT_EQ(rows[0], bytes({0, 0x1B}));
         break;
      case 4:
         EXPECT_EQ(width, 16u);
         ASSERT_EQ(rows.size(), 1u);
         // The 4 and 8 bit rows are stored with SUB, so their expected bytes are checked on the
         // decoded row.
         EXPECT_EQ(rows[0][0], 1);
         EXPECT_EQ(d.rows[0], bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
         break;
      case 8:
         EXPECT_EQ(width, 256u);
         ASSERT_EQ(rows.size(), 1u);
         EXPECT_EQ(rows[0][0], 1);
         for (unsigned x = 0; x < 256; ++x)
            ASSERT_EQ(d.rows[0][x], (x + 1) % 256) << x;
         break;
      default:
      {
         EXPECT_EQ(width, 256u);
         ASSERT_EQ(rows.size(), 256u);
         // Bytes per pixel: 2, 3, 4, 6 or 8.
         const unsigned bpp = depth / 8;
         for (unsigned y = 0; y < 256; ++y)
         {
            const int filter = rows[y][0];
            // The first row may be SUB or UP; every later row must be UP.
            if (y == 0)
               EXPECT_TRUE(filter == 1 || filter == 2) << filter;
            else
               ASSERT_EQ(filter, 2) << y;
            for (unsigned b = 0; b < 256 * bpp; ++b)
            {
               unsigned want;
               // At 16 bits per pixel, byte 2k holds k and byte 2k + 1 holds k + y + 1 modulo 256.
               // For example, row 3 byte 5 holds 2 + 3 + 1 = 6.
               if (depth == 16)
                  want = b % 2 == 0 ? b / 2 : (b / 2 + y + 1) % 256;
               else
                  want = y == 0 ? (b / bpp) % 256 : (b / bpp + 2 * (b % bpp) * y + 1) % 256;
               ASSERT_EQ(d.rows[y][b], want) << "row " << y << " byte " << b;
            }
         }
      }
      }
   }

   // The small images are raw bytes: a gamma encoding adds its chunks but
   // leaves the samples as they are.
   for (const char *option : {"--linear", "--1.8"})
   {
      SCOPED_TRACE(option);
      for (const format &f : {format{0, 8}, format{2, 16}})
      {
         const bytes plain = run_forgen(
            {"--small", std::to_string(f.color_type), std::to_string(f.bit_depth)});
         const bytes encoded = run_forgen(
            {"--small", option, std::to_string(f.color_type), std::to_string(f.bit_depth)});
         const decoded_png a = decode_png(plain), b = decode_png(encoded);
         ASSERT_TRUE(a.ok && b.ok);
         // The decoded rows match, so the option changes only the chunks and not the stored bytes.
         EXPECT_EQ(b.rows, a.rows);
         EXPECT_EQ(chunk_names(encoded).count("gAMA"), 1u);
      }
   }
}

TEST(ForgenImage, ColourListGivesAFlatSixteenSquare)
{
   struct colour_case
   {
      format f;
      std::string colours;
      std::vector<std::uint32_t> samples;
   };
   // Notations covered: decimal, hex with 0x and octal with a leading 0 (0310 is 200). Commas,
   // slashes, colons or spaces separate values. Without a gamma option, values are stored as given
   // at every depth.
   const colour_case cases[] = {
      {{0, 1}, "1", {1}},
      {{0, 2}, "2", {2}},
      {{0, 4}, "0xA", {10}},
      {{0, 8}, "0310", {200}},
      {{0, 16}, "65535", {65535}},
      {{2, 8}, "10,20,30", {10, 20, 30}},
      {{2, 16}, "1000/2000/3000", {1000, 2000, 3000}},
      {{4, 8}, "9:250", {9, 250}},
      {{4, 16}, "0x1234 0x5678", {0x1234, 0x5678}},
      {{6, 8}, "1,2,3,4", {1, 2, 3, 4}},
      {{6, 16}, "100,200,300,400", {100, 200, 300, 400}},
   };
   for (const colour_case &c : cases)
   {
      SCOPED_TRACE(format_name(c.f) + " " + c.colours);
      const decoded_png d = decode_png(run_forgen(
         {"--color=" + c.colours, std::to_string(c.f.color_type), std::to_string(c.f.bit_depth)}));
      ASSERT_TRUE(d.ok);
      ASSERT_EQ(d.width, 16u);
      ASSERT_EQ(d.height, 16u);
      for (std::uint32_t y = 0; y < 16; ++y)
         for (std::uint32_t x = 0; x < 16; ++x)
            for (unsigned s = 0; s < c.samples.size(); ++s)
               ASSERT_EQ(d.sample(x, y, static_cast<int>(s)), c.samples[s])
                  << x << "," << y << " sample " << s;
   }

   // Palette images: every pixel is index 0, the entry holds the colour.
   const struct
   {
      int depth;
      std::string colours;
      unsigned r, g, b;
   } palettes[] = {
      {1, "7", 7, 7, 7}, {4, "7,100", 7, 7, 7}, {8, "1,2,3", 1, 2, 3}, {2, "4,5,6,7", 4, 5, 6}};
   // One or two values give a grey entry from the first value; three or four take red, green and
   // blue from the first three. At every palette depth the values run from 0 to 255, and only
   // index 0 is used, so there is a single entry.
   for (const auto &p : palettes)
   {
      SCOPED_TRACE("palette " + std::to_string(p.depth) + " " + p.colours);
      const decoded_png d = decode_png(
         run_forgen({"--color=" + p.colours, "palette", std::to_string(p.depth)}));
      ASSERT_TRUE(d.ok);
      ASSERT_EQ(d.palette.size(), 1u);
      EXPECT_EQ(d.palette[0].red, p.r);
      EXPECT_EQ(d.palette[0].green, p.g);
      EXPECT_EQ(d.palette[0].blue, p.b);
      for (std::uint32_t y = 0; y < 16; ++y)
         for (std::uint32_t x = 0; x < 16; ++x)
            ASSERT_EQ(d.sample(x, y, 0), 0u);
   }
}

TEST(ForgenImage, GammaEncodings)
{
   // The sample exponent is the file gamma divided by 45455: gAMA 100000 gives about 2.2 and 65909
   // about 1.45. --sRGB writes no gAMA and leaves samples as they are, so its exponent is 1.
   const double linear = 100000 / 45455.0;
   const double g18 = 65909 / 45455.0;
   const struct
   {
      const char *option;
      double exponent;
      png_fixed_point file_gamma; // 0: none
      bool srgb;
   } encodings[] = {
      {"--linear", linear, 100000, false}, {"--1.8", g18, 65909, false}, {"--sRGB", 1, 0, true}};
   // The default pattern of every format up to 256 pixels wide; the wider
   // ones (the same sample paths) as flat colours below.
   const format formats[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16},
                             {3, 1}, {3, 2}, {3, 4}, {3, 8}, {4, 8}};
   // The chromaticities expected alongside gAMA, times 100000, in the png_facts order: white, red,
   // green and blue, each as x then y.
   const png_fixed_point chrm[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};

   for (const auto &e : encodings)
      for (const format &f : formats)
      {
         SCOPED_TRACE(std::string(e.option) + " " + format_name(f));
         const bytes png = run_forgen(
            {e.option, std::to_string(f.color_type), std::to_string(f.bit_depth)});
         // Samples at 8 and 16 bits and the palette colours go through the exponent; sub-byte
         // samples and palette indices do not.
         expect_default_pattern(f, decode_png(png), e.exponent);
         // libpng reports gAMA and cHRM values for an sRGB chunk too, so
         // the chunks written are taken from the file itself.
         const std::set<std::string> names = chunk_names(png);
         EXPECT_EQ(names.count("sRGB"), e.srgb ? 1u : 0u);
         EXPECT_EQ(names.count("gAMA"), e.file_gamma != 0 ? 1u : 0u);
         EXPECT_EQ(names.count("cHRM"), e.file_gamma != 0 ? 1u : 0u);
         const png_facts facts = read_facts(png);
         ASSERT_TRUE(facts.ok) << facts.error;
         if (e.srgb)
         {
            EXPECT_EQ(facts.intent, PNG_sRGB_INTENT_ABSOLUTE);
         }
         else
         {
            EXPECT_EQ(facts.gamma, e.file_gamma);
            for (int i = 0; i < 8; ++i)
               EXPECT_EQ(facts.chrm[i], chrm[i]) << i;
         }
      }

   // Linear RGB 8: chosen pixels through the exponent about 2.2; the table
   // maps 128 to 56.
   const bytes png = run_forgen({"--linear", "rgb", "8"});
   const decoded_png d = decode_png(png);
   ASSERT_TRUE(d.ok);
   const format rgb = {2, 8};
   // Pixels along the anti-diagonal (x, 1023 − x) sample all three ramps at once.
   for (std::uint32_t xy : {0u, 1u, 100u, 511u, 777u, 1023u})
      for (int c = 0; c < 3; ++c)
         EXPECT_EQ(
            d.sample(xy, 1023 - xy, c),
            encode(pattern_value(rgb, 1024, xy, 1023 - xy, static_cast<unsigned>(c)), 8, linear));
   // Worked example: 255·(128/255)^2.2 ≈ 255·0.2195 ≈ 55.98, which rounds to 56.
   EXPECT_EQ(encode(128, 8, linear), 56u);
   const png_facts facts = read_facts(png);
   EXPECT_EQ(facts.gamma, 100000);

   // Colours are encoded too.
   const decoded_png flat = decode_png(run_forgen({"--linear", "--color=128", "gray", "8"}));
   ASSERT_TRUE(flat.ok);
   // The flat colour 128 is encoded to 56, the same value the pattern gets.
   EXPECT_EQ(flat.sample(15, 15, 0), 56u);

   const struct
   {
      format f;
      std::string colours;
      std::vector<std::uint32_t> values;
   } wide[] = {{{2, 8}, "10,128,250", {10, 128, 250}},
               {{2, 16}, "1000,32768,65000", {1000, 32768, 65000}},
               {{4, 16}, "30000,40000", {30000, 40000}},
               {{6, 8}, "1,100,200,255", {1, 100, 200, 255}},
               {{6, 16}, "5,500,50000,65535", {5, 500, 50000, 65535}}};
   // Every channel, alpha included, is expected to be encoded here, unlike the palette alpha in
   // DefaultPaletteOfDepthTwo.
   for (const auto &e : encodings)
      for (const auto &w : wide)
      {
         SCOPED_TRACE(std::string(e.option) + " " + format_name(w.f) + " " + w.colours);
         const decoded_png d = decode_png(
            run_forgen({e.option, "--color=" + w.colours, std::to_string(w.f.color_type),
                        std::to_string(w.f.bit_depth)}));
         ASSERT_TRUE(d.ok);
         for (std::uint32_t xy : {0u, 7u, 15u})
            for (std::size_t c = 0; c < w.values.size(); ++c)
               EXPECT_EQ(d.sample(xy, 15 - xy, static_cast<int>(c)),
                         encode(w.values[c], w.f.bit_depth, e.exponent));
      }
}

TEST(ForgenImage, TransparencyChunk)
{
   // Colour types without alpha: one transparent colour, max AND 0x101.
   const struct
   {
      format f;
      unsigned value;
   } colours[] = {{{0, 1}, 1},    {{0, 2}, 1}, {{0, 4}, 1},   {{0, 8}, 1},
                  {{0, 16}, 257}, {{2, 8}, 1}, {{2, 16}, 257}};
   for (const auto &c : colours)
   {
      SCOPED_TRACE(format_name(c.f));
      const bytes png = run_forgen(
         {"--tRNS", std::to_string(c.f.color_type), std::to_string(c.f.bit_depth)});
      const png_facts facts = read_facts(png);
      ASSERT_TRUE(facts.ok) << facts.error;
      ASSERT_TRUE(facts.has_trns_colour);
      if (c.f.color_type == PNG_COLOR_TYPE_GRAY)
         EXPECT_EQ(facts.trns_colour.gray, c.value);
      else
      {
         EXPECT_EQ(facts.trns_colour.red, c.value);
         EXPECT_EQ(facts.trns_colour.green, c.value);
         EXPECT_EQ(facts.trns_colour.blue, c.value);
      }
      // Adding tRNS leaves the pixels unchanged.
      expect_default_pattern(c.f, decode_png(png), 1);
   }

   // Palette images: one alpha value fewer than entries.
   for (int depth : {1, 2, 4, 8})
   {
      SCOPED_TRACE("palette " + std::to_string(depth));
      const decoded_png d = decode_png(run_forgen({"--tRNS", "palette", std::to_string(depth)}));
      ASSERT_TRUE(d.ok);
      const unsigned entries = depth == 1 ? 2 : 1u << depth;
      ASSERT_EQ(d.palette.size(), entries);
      // The tRNS alphas stop one short of the palette size, so the last entry has none. At depth 1
      // there is a single alpha: entry 0's value of 0.
      ASSERT_EQ(d.trns_alpha.size(), entries - 1);
      for (unsigned k = 0; k + 1 < entries; ++k)
         EXPECT_EQ(d.trns_alpha[k], default_palette(depth, k).a) << k;
   }

   // With an alpha channel libpng writes no tRNS and says why.
   const run_result r = run_program("forgen", {"--tRNS", "rgb", "a", "8"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.err, "forgen: warning: Can't write tRNS with an alpha channel\n");
   EXPECT_FALSE(decode_png(as_bytes(r.out)).has_trns);
}

TEST(ForgenImage, EveryImageCarriesCopyrightAndLicensing)
{
   const decoded_png d = decode_png(run_forgen({"gray", "1"}));
   ASSERT_TRUE(d.ok);
   ASSERT_EQ(d.texts.size(), 2u);
   EXPECT_EQ(d.texts[0].key, "Copyright");
   EXPECT_EQ(d.texts[0].compression, PNG_TEXT_COMPRESSION_NONE);
   ASSERT_FALSE(d.texts[0].text.empty());
   // The first text byte is the single byte 0xA9, in Latin-1 as tEXt requires.
   EXPECT_EQ(static_cast<unsigned char>(d.texts[0].text[0]), 0xA9); // Latin-1 copyright sign
   EXPECT_NE(d.texts[0].text.find("crcanary"), std::string::npos);
   EXPECT_EQ(d.texts[1].key, "Licensing");
   // A compressed iTXt chunk with language "en" and an empty translated keyword.
   EXPECT_EQ(d.texts[1].compression, PNG_ITXT_COMPRESSION_zTXt);
   EXPECT_EQ(d.texts[1].lang, "en");
   EXPECT_EQ(d.texts[1].lang_key, "");
   EXPECT_NE(d.texts[1].text.find("public domain"), std::string::npos);
}

TEST(ForgenImage, FilterChoice)
{
   // Grey 8 on standard output: SUB, UP, AVG and PAETH, never NONE.
   std::set<int> seen;
   for (int filter : row_filters(run_forgen({"0", "8"})))
      seen.insert(filter);
   // Grey 8 never uses NONE, and its rows use at least two different filter types.
   EXPECT_EQ(seen.count(0), 0u);
   EXPECT_GE(seen.size(), 2u);

   // --nofilters gives NONE on every row, even for 16 bit RGBA.
   for (int filter : row_filters(run_forgen({"--nofilters", "rgb", "alpha", "16"})))
      ASSERT_EQ(filter, 0);
   // "--nofilters" also overrides the small images' own choice.
   for (int filter : row_filters(run_forgen({"--nofilters", "--small", "rgb", "16"})))
      ASSERT_EQ(filter, 0);
}

TEST(ForgenCommandLine, ArgumentFormsAndOutputFile)
{
   scratch_dir dir;
   // A later positional type name replaces an earlier one. "a", "alpha" and "-alpha" all add an
   // alpha channel. A number followed by junk is read as the number, and options may follow the
   // positional arguments.
   const struct
   {
      std::vector<std::string> args;
      int color_type, bit_depth;
      std::uint32_t width;
   } cases[] = {
      {{"gray", "a", "8"}, 4, 8, 256},           {{"gray", "alpha", "16"}, 4, 16, 1024},
      {{"rgb", "-alpha", "8"}, 6, 8, 1024},      {{"palette", "8"}, 3, 8, 256},
      {{"0", "rgb", "16"}, 2, 16, 1024}, // a named type replaces a number
      {{"2x", "16junk", "--small"}, 2, 16, 256}, {{"--small", "rgb", "8", "gray"}, 0, 8, 256},
   };
   // Every case writes the same file in the scratch directory; nothing may appear on standard
   // output when a file is named.
   for (const auto &c : cases)
   {
      std::string joined;
      for (const std::string &a : c.args)
         joined += a + " ";
      SCOPED_TRACE(joined);
      std::vector<std::string> args = c.args;
      const std::string out = dir / "out.png";
      args.push_back(out);
      const run_result r = run_program("forgen", args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "");
      const decoded_png d = decode_png(read_file(out));
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.color_type, c.color_type);
      EXPECT_EQ(d.bit_depth, c.bit_depth);
      EXPECT_EQ(d.width, c.width);
   }

   // The last of the gamma options wins.
   const png_facts facts = read_facts(run_forgen({"--sRGB", "--1.8", "--linear", "0", "8"}));
   EXPECT_FALSE(facts.has_sRGB);
   EXPECT_EQ(facts.gamma, 100000);
}

TEST(ForgenCommandLine, ErrorsExitWithStatusOne)
{
   scratch_dir dir;
   // The usage text is compared exactly, so any change to it must be made here too.
   const std::string usage =
      "usage: forgen [--small] [--sRGB|--linear|--1.8] [--color=...] color-type bit-depth "
      "[file-name]\n  Make a test PNG file, by default writes to stdout.\n"
      "  Other options are available, UTSL.\n";
   // When the open fails, the message starts with the path rather than the program name.
   const std::string missing_dir = dir / "no-such-dir/x.png";
   const struct
   {
      std::vector<std::string> args;
      std::string err;
   } cases[] = {
      {{}, usage},
      {{"rgb"}, usage},
      {{"--small", "3"}, usage},
      {{"5", "8"}, "forgen: 5: not a valid color type\n"},
      {{"1", "8"}, "forgen: 1: not a valid color type\n"},
      {{"0", "3"}, "forgen: 3: not a valid bit depth\n"},
      {{"0", "32"}, "forgen: 32: not a valid bit depth\n"},
      {{"--bogus", "0", "8"}, "forgen: --bogus: invalid option\n"},
      {{"0", "8", "--insert", "tEXt"}, "forgen: --insert: invalid option\n"},
      {{"0", "8", "extra", "last"}, "forgen: extra: unknown argument\n"},
      {{"0", "8", missing_dir}, missing_dir + ": No such file or directory: could not open\n"},
      {{"--color=300", "0", "8"}, "forgen: --color=...: 300 out of range [0..255]\n"},
      {{"--color=300", "palette", "8"}, "forgen: --color=...: 300 out of range [0..255]\n"},
      {{"--color=256", "palette", "1"}, "forgen: --color=...: 256 out of range [0..255]\n"},
      {{"--color=2", "gray", "1"}, "forgen: --color=...: 2 out of range [0..1]\n"},
      {{"--color=1,2,16", "rgb", "4"}, "forgen: --color=...: 16 out of range [0..15]\n"},
      {{"--color=70000", "0", "16"}, "forgen --color=...'70000': too big\n"},
      {{"--color=1,70000", "palette", "8"}, "forgen --color=...'70000': too big\n"},
      {{"--color=1,x", "0", "8"}, "forgen --color=...'x': not a valid color\n"},
      {{"--color=-1", "0", "8"}, "forgen --color=...'-1': not a valid color\n"},
      {{"--color=1,2,3,4,5,6", "rgb", "a", "8"}, "forgen --color=...'5,6': too many values\n"},
      {{"--small", "--color=1", "0", "8"}, "forgen: --color --small: only one at a time!\n"},
   };
   // Every error exits with status 1 and writes nothing to standard output. Colour ranges follow
   // the bit depth (gray 1 allows 0..1, rgb 4 allows 0..15) except for palettes, which allow
   // 0..255 at any depth. A value above 65535 is reported as too big even where a range error
   // would also apply. More than four values is reported as too many, quoting the text left over.
   for (const auto &c : cases)
   {
      std::string joined;
      for (const std::string &a : c.args)
         joined += a + " ";
      SCOPED_TRACE(joined);
      const run_result r = run_program("forgen", c.args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
   }
}

TEST(ForgenCommandLine, FailuresWhileWritingRemoveTheNamedFile)
{
   scratch_dir dir;
   const std::string out = dir / "out.png";

   // libpng refuses RGB at 4 bits at the header.
   run_result r = run_program("forgen", {"rgb", "4", out});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err, out + ": warning: Invalid color type/bit depth combination in IHDR\n" + out +
                       ": warning: Invalid IHDR data\n");
   EXPECT_FALSE(file_exists(out));

   // To standard output the messages name the program.
   r = run_program("forgen", {"rgb", "4"});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err, "forgen: warning: Invalid color type/bit depth combination in IHDR\n"
                    "forgen: warning: Invalid IHDR data\n");

   // Two colours for RGB: found when the first row is made, after the header
   // was written.
   r = run_program("forgen", {"--color=1,2", "rgb", "8", out});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err, "forgen: --color: count(2) does not match channels(3)\n");
   EXPECT_FALSE(file_exists(out));

   // A usage error after the file was opened.
   r = run_program("forgen", {"--small", "--color=3", "0", "8", out});
   EXPECT_EQ(r.status, 1);
   EXPECT_FALSE(file_exists(out));

   // Output that cannot be written, buffered or not.
   r = run_program("forgen", {"0", "8", "/dev/full"});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err, "/dev/full: No space left on device: write failed\n");
   r = run_program("forgen", {"6", "16", "/dev/full"});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err, "/dev/full: warning: Write Error\n");

   // A device given as the output is never removed.
   r = run_program("forgen", {"rgb", "4", "/dev/null"});
   EXPECT_EQ(r.status, 1);
   EXPECT_TRUE(file_exists("/dev/null"));
   EXPECT_TRUE(file_exists("/dev/full"));
}

TEST(ForgenCommandLine, ParseColorsNotations)
{
   unsigned colors[5] = {9, 9, 9, 9, 9};
   // Element 0 is the count, so an empty string sets it to 0.
   parse_colors("", colors);
   EXPECT_EQ(colors[0], 0u);
   // Four values: hex 0x10 is 16, octal 010 is 8, then 9 and 65535. Slashes and commas both act as
   // separators.
   parse_colors("0x10/010,9,65535", colors);
   EXPECT_EQ(colors[0], 4u);
   EXPECT_EQ(colors[1], 16u);
   EXPECT_EQ(colors[2], 8u);
   EXPECT_EQ(colors[3], 9u);
   EXPECT_EQ(colors[4], 65535u);
   parse_colors("7,", colors); // a trailing separator adds nothing
   EXPECT_EQ(colors[0], 1u);
   EXPECT_EQ(colors[1], 7u);
}
