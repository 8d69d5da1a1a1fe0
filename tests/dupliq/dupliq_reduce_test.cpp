// "--reduce" and the fast search: every pixel survives a reduction (input and
// output decoded to 16-bit RGBA are the same, for every colour type, bit
// depth and interlace), the format chosen is the smallest that can hold the
// pixels, the chunks that follow the format are adjusted, filtering is
// libpng's own, and the image data a search measured is what libpng writes.
// Run with: ctest -R DupliqReduce
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "dupliq.h"
#include "files.h"
#include "png_damage.h"
#include "png_maker.h"
#include "run_program.h"
#include "zlib_stream.h"

namespace {

// ---------------------------------------------------------------------------
// An image as 16-bit RGBA, with its background as 16-bit RGB.

struct rgba16_image
{
   // Width and height in pixels; both stay 0 until decode_rgba16 succeeds.
   std::uint32_t w = 0, h = 0;
   bytes pixels; // 8 bytes a pixel, big-endian
   bool has_bkgd = false;
   // The background as 16-bit red, green and blue, filled only when has_bkgd is true. A gray
   // background is copied into all three.
   unsigned bkgd[3] = {0, 0, 0};
   // The decoder's warning count; the tests expect 0 for every output.
   int warnings = 0;
};

// Puts every format into one form so input and output can be compared byte for byte. Fails if
// decoding fails, if a row is not 8 bytes a pixel, or if a palette background index is past the
// palette.
bool decode_rgba16(const bytes &png, rgba16_image &out)
{
   const decoded_png d = decode_png_rgba16(png);
   if (!d.ok)
      return false;
   out.w = d.width;
   out.h = d.height;
   out.pixels.clear();
   for (const bytes &row : d.rows)
   {
      if (row.size() != std::size_t{d.width} * 8)
         return false;
      out.pixels.insert(out.pixels.end(), row.begin(), row.end());
   }
   out.warnings = d.warnings;
   out.has_bkgd = d.has_bkgd;
   if (d.has_bkgd)
   {
      const png_color_16 &bk = d.bkgd;
      if (d.color_type == PNG_COLOR_TYPE_PALETTE)
      {
         if (bk.index >= d.palette.size())
            return false;
         // A palette colour is 8-bit; times 257 it becomes 16-bit exactly, so 255 gives 65535.
         out.bkgd[0] = d.palette[bk.index].red * 257U;
         out.bkgd[1] = d.palette[bk.index].green * 257U;
         out.bkgd[2] = d.palette[bk.index].blue * 257U;
      }
      else
      {
         // Spreads a sample of bit_depth bits over 0..65535. At depth 2 the scale is 65535 / 3 =
         // 21845, so gray 2 becomes 43690; at depth 16 the scale is 1.
         const unsigned scale = 65535U / ((1U << d.bit_depth) - 1U);
         if ((d.color_type & PNG_COLOR_MASK_COLOR) == 0)
            out.bkgd[0] = out.bkgd[1] = out.bkgd[2] = bk.gray * scale;
         else
            out.bkgd[0] = bk.red * scale, out.bkgd[1] = bk.green * scale,
            out.bkgd[2] = bk.blue * scale;
      }
   }
   return true;
}

// ---------------------------------------------------------------------------
// Images whose pixels allow (or forbid) each reduction.

using sample_fn = std::function<std::uint32_t(std::uint32_t x, std::uint32_t y, int c)>;

// Packs the samples s gives into raw rows at the format's depth. Each row has ceil(w * channels *
// depth / 8) bytes. Below depth 8, samples are packed from the high bits down: at depth 2, sample
// i = 5 starts at bit 10, so it goes into byte 1, shifted left by 8 - 2 - 2 = 4. s must return
// values below 2^depth.
std::vector<bytes> rows_of(png_format f, std::uint32_t w, std::uint32_t h, const sample_fn &s)
{
   const int ch = channels_of(f.color_type);
   const int d = f.bit_depth;
   std::vector<bytes> rows;
   for (std::uint32_t y = 0; y < h; ++y)
   {
      // Rows start zeroed because the low-depth branch ORs each sample into place.
      bytes row((std::size_t{w} * ch * d + 7) / 8);
      for (std::uint32_t x = 0; x < w; ++x)
         for (int c = 0; c < ch; ++c)
         {
            const std::uint32_t v = s(x, y, c);
            const std::size_t i = std::size_t{x} * ch + c;
            if (d == 16)
            {
               row[2 * i] = static_cast<std::uint8_t>(v >> 8);
               row[2 * i + 1] = static_cast<std::uint8_t>(v);
            }
            else if (d == 8)
               row[i] = static_cast<std::uint8_t>(v);
            else
               row[i * d / 8] = static_cast<std::uint8_t>(row[i * d / 8] |
                                                          (v << (8 - d - i * d % 8)));
         }
      rows.push_back(row);
   }
   return rows;
}

// An 8-bit value at the format's depth (exact: depth 16 takes v * 257, low
// depths the nearest level, which is exact for 0 and 255).
std::uint32_t at_depth(std::uint32_t v8, int d)
{
   if (d == 16)
      return v8 * 257;
   if (d == 8)
      return v8;
   // Rounds to the nearest level. At depth 2, 170 gives (510 + 127) / 255 = 2 and 85 gives 1, both
   // exact.
   return (v8 * ((1U << d) - 1) + 127) / 255;
}

bool has_alpha(int ct) { return (ct & PNG_COLOR_MASK_ALPHA) != 0; }

// A named maker of input options for one format and one interlace method.
struct variant
{
   const char *name;
   std::function<png_options(png_format, int interlace)> make;
};

// Built once. Other tests pick makers by index (0 pattern, 1 black and white, 2 four colours, 3
// many opaque colours, 4 translucent grays), so the order must stay.
const std::vector<variant> &variants()
{
   static const std::vector<variant> v = {
      // The shared pattern, with every ancillary chunk and tRNS.
      {"pattern",
       [](png_format f, int il) {
          png_options o = format_options(f, 19, 13, il);
          // tRNS only for types without an alpha channel, since the PNG format gives no tRNS to
          // colour types with alpha.
          o.trns = !has_alpha(f.color_type);
          o.ancillary = png_ancillary::all();
          // hIST needs a palette, so it is asked for only in palette images.
          o.ancillary.hIST = f.color_type == PNG_COLOR_TYPE_PALETTE;
          o.ancillary.eXIf = false;
          o.texts = {{PNG_TEXT_COMPRESSION_zTXt, "Comment", "kept", "", ""}};
          // A private chunk; chunks_not_following_the_format checks that it comes through the
          // reduction.
          o.unknowns = {{"prVa", {1, 2, 3}, PNG_HAVE_IHDR}};
          return o;
       }},
      // Two gray levels, black and white, opaque: a 1-bit gray image.
      {"black and white",
       [](png_format f, int il) {
          png_options o = format_options(f, 19, 13, il);
          const int ch = channels_of(f.color_type);
          o.ancillary.sBIT = o.ancillary.bKGD = true;
          o.ancillary.hIST = f.color_type == PNG_COLOR_TYPE_PALETTE;
          if (f.color_type == PNG_COLOR_TYPE_PALETTE)
             o.palette_size = 1 << f.bit_depth;
          o.rows = rows_of(f, o.width, o.height,
                           [&](std::uint32_t x, std::uint32_t y, int c) -> std::uint32_t {
                              if (f.color_type == PNG_COLOR_TYPE_PALETTE)
                                 return (x / 3 + y) % 2 == 0 ? 0 : 1; // two entries of the palette
                              if (has_alpha(f.color_type) && c == ch - 1)
                                 return at_depth(255, f.bit_depth);
                              // 0 and 255 are exact at every depth, so each format holds just two
                              // gray levels. TheSmallestExactFormat expects these to become 1-bit
                              // gray.
                              return at_depth((x / 3 + y) % 2 == 0 ? 0 : 255, f.bit_depth);
                           });
          return o;
       }},
      // Four colours (grays for gray images), one of them only in fully
      // transparent pixels: a key or a short palette.
      {"four colours and a key",
       [](png_format f, int il) {
          png_options o = format_options(f, 23, 9, il);
          const int ch = channels_of(f.color_type);
          static const std::uint32_t colours[4][3] = {
             {0, 0, 0}, {255, 0, 85}, {85, 170, 255}, {170, 255, 0}};
          o.rows = rows_of(
             f, o.width, o.height, [&](std::uint32_t x, std::uint32_t y, int c) -> std::uint32_t {
                // k runs through 0 to 3 as x + 2y changes, so all four colours appear in every
                // row.
                const int k = static_cast<int>((x + 2 * y) % 4);
                if (f.color_type == PNG_COLOR_TYPE_PALETTE)
                   return static_cast<std::uint32_t>(k * ((1 << f.bit_depth) - 1) / 3);
                if (has_alpha(f.color_type) && c == ch - 1)
                   return k == 3 ? 0 : at_depth(255, f.bit_depth);
                if (ch <= 2)
                   return at_depth(colours[k][1], f.bit_depth);
                return at_depth(colours[k][c], f.bit_depth);
             });
          o.trns = f.color_type == PNG_COLOR_TYPE_PALETTE;
          return o;
       }},
      // Many colours, all exact in 8 bits, opaque, and gray in gray images.
      {"many opaque colours",
       [](png_format f, int il) {
          png_options o = format_options(f, 37, 29, il);
          const int ch = channels_of(f.color_type);
          o.ancillary.sBIT = true;
          o.rows = rows_of(
             f, o.width, o.height, [&](std::uint32_t x, std::uint32_t y, int c) -> std::uint32_t {
                if (f.color_type == PNG_COLOR_TYPE_PALETTE)
                   return (x * 7 + y * 3) % (1U << f.bit_depth);
                if (has_alpha(f.color_type) && c == ch - 1)
                   return at_depth(255, f.bit_depth);
                // Below depth 8 each channel's sample is taken directly at that depth.
                if (f.bit_depth < 8)
                   return (x + y + static_cast<std::uint32_t>(c)) % (1U << f.bit_depth);
                // The values go through at_depth, so a 16-bit sample is v * 257 and fits exactly
                // in 8 bits. TheSmallestExactFormat expects 16-bit inputs of this kind to come out
                // at depth 8.
                return at_depth((x * 7 + y * 13 * static_cast<std::uint32_t>(c + 1) +
                                 static_cast<std::uint32_t>(c) * 50) %
                                   256,
                                f.bit_depth);
             });
          return o;
       }},
      // Alpha that is neither 0 nor full, and gray pixels in colour images.
      {"translucent grays",
       [](png_format f, int il) {
          png_options o = format_options(f, 17, 17, il);
          const int ch = channels_of(f.color_type);
          o.rows = rows_of(f, o.width, o.height,
                           [&](std::uint32_t x, std::uint32_t y, int c) -> std::uint32_t {
                              if (f.color_type == PNG_COLOR_TYPE_PALETTE)
                                 return (x + y) % (1U << f.bit_depth);
                              if (has_alpha(f.color_type) && c == ch - 1)
                                 return at_depth((x * 16) % 256, f.bit_depth);
                              // The value ignores c, so colour images get equal channels, that is,
                              // gray pixels. At depth 16 the values are mostly not multiples of
                              // 257, so 16 bits must stay.
                              return f.bit_depth == 16 ? (x * 3001 + y * 77) % 65536
                                                       : (x + y * 3) % (1U << f.bit_depth);
                           });
          o.trns = f.color_type == PNG_COLOR_TYPE_PALETTE;
          return o;
       }},
   };
   return v;
}

// Counts each chunk type other than those a reduction may rewrite or drop (IDAT, IHDR, PLTE, tRNS,
// sBIT, bKGD, hIST). Equal maps mean that every other chunk came through the same number of times.
std::map<std::string, int> chunks_not_following_the_format(const bytes &png)
{
   std::map<std::string, int> m;
   for (const chunk_ref &c : list_chunks(png))
      if (c.type != "IDAT" && c.type != "IHDR" && c.type != "PLTE" && c.type != "tRNS" &&
          c.type != "sBIT" && c.type != "bKGD" && c.type != "hIST")
         ++m[c.type];
   return m;
}

// The number of chunks of the given type, by the list list_chunks returns.
int chunk_counts_of(const bytes &png, const std::string &type)
{
   int n = 0;
   for (const chunk_ref &c : list_chunks(png))
      n += c.type == type;
   return n;
}

struct format_case
{
   png_format format;
   int interlace;
};

// GoogleTest calls this to print the parameter of a failing case.
void PrintTo(const format_case &c, std::ostream *os)
{
   PrintTo(c.format, os);
   *os << (c.interlace ? ", Adam7" : ", not interlaced");
}

class DupliqReduce : public ::testing::TestWithParam<format_case>
{
};

// Builds the case name, for example "ct6_d8_adam7", from the colour type, the depth and
// interlacing, so each case has its own name.
std::string case_name(const ::testing::TestParamInfo<format_case> &info)
{
   return "ct" + std::to_string(info.param.format.color_type) + "_d" +
          std::to_string(info.param.format.bit_depth) + (info.param.interlace ? "_adam7" : "");
}

// Input and output hold the same pixels and background whatever the format,
// and every chunk that does not follow the format is still there.
TEST_P(DupliqReduce, EveryPixelSurvives)
{
   const format_case fc = GetParam();
   scratch_dir dir;
   for (const variant &v : variants())
   {
      SCOPED_TRACE(v.name);
      const bytes in = make_png(v.make(fc.format, fc.interlace));
      write_file(dir / "in.png", in);
      rgba16_image a;
      ASSERT_TRUE(decode_rgba16(in, a));

      // Each input is reduced twice, once by a plain copy and once through the search, and both
      // outputs must hold the same pixels.
      for (const char *search : {"--warnings", "--search"})
      {
         SCOPED_TRACE(search);
         const run_result r = run_program("dupliq",
                                          {"--reduce", search, dir / "in.png", dir / "out.png"});
         ASSERT_EQ(r.status, 0) << r.err;
         EXPECT_EQ(r.err, "");
         const bytes out = read_file(dir / "out.png");
         rgba16_image b;
         ASSERT_TRUE(decode_rgba16(out, b));
         EXPECT_EQ(b.warnings, 0);
         EXPECT_EQ(b.w, a.w);
         EXPECT_EQ(b.h, a.h);
         // EXPECT_TRUE keeps a failure from printing both whole pixel buffers.
         EXPECT_TRUE(b.pixels == a.pixels) << "pixels differ";
         EXPECT_EQ(b.has_bkgd, a.has_bkgd);
         // Colours are compared only when both images have a background; whether they have one was
         // already checked above.
         if (a.has_bkgd && b.has_bkgd)
         {
            for (int i = 0; i < 3; ++i)
               EXPECT_EQ(b.bkgd[i], a.bkgd[i]) << "background channel " << i;
         }
         EXPECT_EQ(chunks_not_following_the_format(out), chunks_not_following_the_format(in));
         const decoded_png d = decode_png(out);
         ASSERT_TRUE(d.ok) << d.error;
         EXPECT_EQ(d.interlace, fc.interlace);
         EXPECT_EQ(d.warnings, 0) << d.last_warning;
      }
   }
}

// Each format that every_png_format gives, paired with both interlace methods.
std::vector<format_case> every_case()
{
   std::vector<format_case> v;
   for (const png_format &f : every_png_format())
      for (int il : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7})
         v.push_back({f, il});
   return v;
}

INSTANTIATE_TEST_SUITE_P(AllFormats, DupliqReduce, ::testing::ValuesIn(every_case()), case_name);

// The format a reduction picks: the fewest bits per pixel that hold every
// pixel exactly, with the chunks that follow it.
TEST(DupliqReduceTo, TheSmallestExactFormat)
{
   struct row
   {
      const char *name;
      png_format from;
      // Each row picks an input with an index into variants() and gives the colour type, depth and
      // tRNS the output must have.
      int variant;   // index into variants()
      int ct, depth; // expected
      bool trns;     // a tRNS chunk expected
   } rows[] = {
      {"black and white RGBA", {PNG_COLOR_TYPE_RGB_ALPHA, 8}, 1, PNG_COLOR_TYPE_GRAY, 1, false},
      {"black and white RGB 16", {PNG_COLOR_TYPE_RGB, 16}, 1, PNG_COLOR_TYPE_GRAY, 1, false},
      {"black and white palette", {PNG_COLOR_TYPE_PALETTE, 8}, 1, PNG_COLOR_TYPE_PALETTE, 1, false},
      {"four colours RGBA", {PNG_COLOR_TYPE_RGB_ALPHA, 8}, 2, PNG_COLOR_TYPE_PALETTE, 2, true},
      {"four grays with alpha", {PNG_COLOR_TYPE_GRAY_ALPHA, 16}, 2, PNG_COLOR_TYPE_GRAY, 2, true},
      {"four palette entries", {PNG_COLOR_TYPE_PALETTE, 8}, 2, PNG_COLOR_TYPE_PALETTE, 2, true},
      {"many opaque RGBA", {PNG_COLOR_TYPE_RGB_ALPHA, 8}, 3, PNG_COLOR_TYPE_RGB, 8, false},
      {"many opaque RGBA 16", {PNG_COLOR_TYPE_RGB_ALPHA, 16}, 3, PNG_COLOR_TYPE_RGB, 8, false},
      {"many opaque grays with alpha",
       {PNG_COLOR_TYPE_GRAY_ALPHA, 8},
       3,
       PNG_COLOR_TYPE_GRAY,
       8,
       false},
      {"translucent grays in RGBA",
       {PNG_COLOR_TYPE_RGB_ALPHA, 8},
       4,
       PNG_COLOR_TYPE_GRAY_ALPHA,
       8,
       false},
      {"translucent grays in RGBA 16",
       {PNG_COLOR_TYPE_RGB_ALPHA, 16},
       4,
       PNG_COLOR_TYPE_GRAY_ALPHA,
       16,
       false},
      {"translucent RGBA 16 with 289 colours",
       {PNG_COLOR_TYPE_GRAY_ALPHA, 16},
       4,
       PNG_COLOR_TYPE_GRAY_ALPHA,
       16,
       false},
      {"many opaque colours in a palette",
       {PNG_COLOR_TYPE_PALETTE, 8},
       3,
       PNG_COLOR_TYPE_PALETTE,
       8,
       false},
      {"many opaque 16-bit grays", {PNG_COLOR_TYPE_GRAY, 16}, 3, PNG_COLOR_TYPE_GRAY, 8, false},
   };
   scratch_dir dir;
   for (const row &r : rows)
   {
      SCOPED_TRACE(r.name);
      png_options o = variants()[static_cast<std::size_t>(r.variant)].make(r.from,
                                                                           PNG_INTERLACE_NONE);
      // Takes out all ancillary chunks, bKGD among them, so the pixels alone decide the format.
      o.ancillary = png_ancillary(); // no background to hold
      const bytes in = make_png(o);
      write_file(dir / "in.png", in);
      const run_result res = run_program("dupliq", {"--reduce", dir / "in.png", dir / "out.png"});
      ASSERT_EQ(res.status, 0) << res.err;
      const decoded_png d = decode_png(read_file(dir / "out.png"));
      ASSERT_TRUE(d.ok) << d.error;
      EXPECT_EQ(d.color_type, r.ct);
      EXPECT_EQ(d.bit_depth, r.depth);
      EXPECT_EQ(d.has_trns, r.trns);
      if (d.color_type == PNG_COLOR_TYPE_PALETTE && d.has_trns)
      {
         // Entries that are not opaque come first, so tRNS ends at the last.
         ASSERT_FALSE(d.trns_alpha.empty());
         EXPECT_NE(d.trns_alpha.back(), 255);
      }
   }
}

// A palette with entries the pixels do not use loses them; hIST follows its
// entries, bKGD's entry is kept.
TEST(DupliqReduceTo, UnusedPaletteEntriesGo)
{
   // A 200-entry palette in which the pixels use only entries 7 and 150, while bKGD points to
   // entry 1.
   scratch_dir dir;
   png_options o = format_options({PNG_COLOR_TYPE_PALETTE, 8}, 8, 8);
   o.palette_size = 200;
   o.ancillary.hIST = o.ancillary.bKGD = true; // bKGD: entry 1; hIST: entry i has i + 1
   o.rows = rows_of({PNG_COLOR_TYPE_PALETTE, 8}, 8, 8,
                    [](std::uint32_t x, std::uint32_t, int) { return x < 4 ? 7U : 150U; });
   write_file(dir / "in.png", make_png(o));
   const run_result r = run_program("dupliq", {"--reduce", dir / "in.png", dir / "out.png"});
   ASSERT_EQ(r.status, 0) << r.err;
   const bytes out = read_file(dir / "out.png");
   const decoded_png d = decode_png(out);
   ASSERT_TRUE(d.ok) << d.error;
   EXPECT_EQ(d.color_type, PNG_COLOR_TYPE_PALETTE);
   // Three entries need 2 bits, as 1 bit holds only two.
   EXPECT_EQ(d.bit_depth, 2); // entries 7 and 150 and the background's 1, in that order
   ASSERT_EQ(d.palette.size(), 3u);
   const png_color p1 = pattern_palette(1), p7 = pattern_palette(7), p150 = pattern_palette(150);
   // The checks below find the kept entries in their old index order: 1, 7, 150.
   EXPECT_TRUE(d.palette[0].red == p1.red && d.palette[0].green == p1.green &&
               d.palette[0].blue == p1.blue);
   EXPECT_TRUE(d.palette[1].red == p7.red && d.palette[1].green == p7.green &&
               d.palette[1].blue == p7.blue);
   EXPECT_TRUE(d.palette[2].red == p150.red && d.palette[2].green == p150.green &&
               d.palette[2].blue == p150.blue);
   const chunk_ref hist = find_chunk(out, "hIST");
   ASSERT_EQ(hist.length, 6u);
   // hIST values are 16-bit big-endian. The kept entries 1, 7 and 150 carry 2, 8 and 151.
   EXPECT_EQ((out[hist.data()] << 8) | out[hist.data() + 1], 2);
   EXPECT_EQ((out[hist.data() + 2] << 8) | out[hist.data() + 3], 8);
   EXPECT_EQ((out[hist.data() + 4] << 8) | out[hist.data() + 5], 151);
   const chunk_ref bkgd = find_chunk(out, "bKGD");
   ASSERT_EQ(bkgd.length, 1u);
   // The background now points at index 0, where old entry 1 went.
   EXPECT_EQ(out[bkgd.data()], 0);
}

// An ICC profile keeps a gray image gray and a colour image in colour.
TEST(DupliqReduceTo, AnICCProfileKeepsItsColourSpace)
{
   scratch_dir dir;
   for (const png_format f :
        {png_format{PNG_COLOR_TYPE_GRAY, 8}, png_format{PNG_COLOR_TYPE_RGB, 8}})
   {
      SCOPED_TRACE(f.color_type);
      // Variant 2 with a gray or an RGB input; the ICC profile must keep the colour bit of the
      // input's type.
      png_options o = variants()[2].make(
         f, PNG_INTERLACE_NONE); // four colours: a palette without the profile
      o.ancillary.iCCP = true;
      if (f.color_type == PNG_COLOR_TYPE_RGB) // and gray colours: gray without it
         o.rows = rows_of(f, o.width, o.height,
                          [](std::uint32_t x, std::uint32_t, int) { return x % 2 ? 255U : 0U; });
      write_file(dir / "in.png", make_png(o));
      const run_result r = run_program("dupliq", {"--reduce", dir / "in.png", dir / "out.png"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const decoded_png d = decode_png(read_file(dir / "out.png"));
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.warnings, 0) << d.last_warning;
      EXPECT_EQ(d.color_type & PNG_COLOR_MASK_COLOR, f.color_type & PNG_COLOR_MASK_COLOR);
      // The profile itself must come through once.
      EXPECT_EQ(chunk_counts_of(read_file(dir / "out.png"), "iCCP"), 1);
   }
}

// A 16-bit background that 8 bits cannot hold keeps the image 16-bit.
TEST(DupliqReduceTo, ABackgroundThatNeedsSixteenBitsKeepsThem)
{
   scratch_dir dir;
   // Every sample of variant 3 is a multiple of 257, so only the background can keep the image at
   // 16 bits.
   png_options o = variants()[3].make({PNG_COLOR_TYPE_RGB, 16}, PNG_INTERLACE_NONE);
   o.ancillary.bKGD = true; // red 32767: not a multiple of 257
   write_file(dir / "in.png", make_png(o));
   const run_result r = run_program("dupliq", {"--reduce", dir / "in.png", dir / "out.png"});
   ASSERT_EQ(r.status, 0) << r.err;
   const decoded_png d = decode_png(read_file(dir / "out.png"));
   ASSERT_TRUE(d.ok);
   EXPECT_EQ(d.color_type, PNG_COLOR_TYPE_RGB);
   EXPECT_EQ(d.bit_depth, 16);
}

// The settings on the results line of a search reproduce its output in a
// plain copy, reduced or not.
TEST(DupliqReduceTo, TheResultsLineReproducesTheOutput)
{
   scratch_dir dir;
   const struct
   {
      png_format format;
      int variant;
   } cases[] = {{{PNG_COLOR_TYPE_RGB_ALPHA, 8}, 2},
                {{PNG_COLOR_TYPE_RGB_ALPHA, 8}, 3},
                {{PNG_COLOR_TYPE_GRAY, 16}, 1},
                {{PNG_COLOR_TYPE_PALETTE, 4}, 0},
                {{PNG_COLOR_TYPE_RGB, 16}, 4}};
   for (const auto &c : cases)
   {
      SCOPED_TRACE(case_name({{c.format, PNG_INTERLACE_NONE}, 0}) + " " +
                   variants()[static_cast<std::size_t>(c.variant)].name);
      png_options o = variants()[static_cast<std::size_t>(c.variant)].make(c.format,
                                                                           PNG_INTERLACE_ADAM7);
      // The input is stored uncompressed and interlaced, so the search has room to improve on it.
      o.compression_level = 0;
      write_file(dir / "in.png", make_png(o));
      const run_result r = run_program("dupliq",
                                       {"--search", "--reduce", dir / "in.png", dir / "best.png"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const std::string with = " with '";
      const std::size_t at = r.out.find(with);
      ASSERT_NE(at, std::string::npos) << r.out;
      std::vector<std::string> args;
      // The settings run from after " with '" up to the closing quote and newline; the two
      // characters cut are those.
      std::istringstream words(r.out.substr(at + with.size(), r.out.size() - 2 - at - with.size()));
      for (std::string w; words >> w;)
         args.push_back(w);
      ASSERT_GE(args.size(), 5u) << r.out;
      ASSERT_LE(args.size(), 7u) << r.out;
      // The line must have at least five words and the fifth must be a filter setting; after it
      // only a reduce setting and then "--libdeflate" may follow, each at most once.
      EXPECT_EQ(args[4].substr(0, 9), "--filter=");
      std::size_t next = 5;
      if (args.size() > next && args[next] != "--libdeflate")
      {
         EXPECT_TRUE(args[next] == "--reduce" || args[next] == "--no-reduce") << args[next];
         ++next;
      }
      if (args.size() > next)
      {
         EXPECT_EQ(args[next], "--libdeflate");
         ++next;
      }
      EXPECT_EQ(next, args.size()) << r.out;
      // The settings plus the same input and a new output must give the same bytes as the search's
      // winner.
      args.push_back(dir / "in.png");
      args.push_back(dir / "again.png");
      const run_result again = run_program("dupliq", args);
      ASSERT_EQ(again.status, 0) << again.err;
      EXPECT_TRUE(read_file(dir / "again.png") == read_file(dir / "best.png"));
   }
}

// ---------------------------------------------------------------------------
// The search's own filtering and measuring against libpng's.

// filter_image() gives exactly the filtered data libpng writes, for each
// filter alone and for libpng's per-row choice among all five.
TEST(DupliqSearchData, FilteringIsLibpngsOwn)
{
   for (const format_case &fc : every_case())
      for (int filter : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                         PNG_FILTER_PAETH, PNG_ALL_FILTERS})
      {
         SCOPED_TRACE(case_name({fc, 0}) + " filter " + std::to_string(filter));
         png_options o = variants()[0].make(fc.format, fc.interlace);
         o.width = 21;
         o.height = 11;
         // Each single filter is tried, then libpng's per-row choice among all five; level 0
         // stores the data, so inflating IDAT gives the filtered bytes as written.
         o.filter = filter;
         o.compression_level = 0;
         const bytes png = make_png(o);
         const bytes expected = inflate_bytes(idat_stream(png));
         ASSERT_FALSE(expected.empty());

         const decoded_png d = decode_png(png);
         ASSERT_TRUE(d.ok);
         std::vector<bytes> rows = d.rows;
         const std::size_t bits = std::size_t{d.width} * d.bit_depth * channels_of(d.color_type);
         std::vector<png_bytep> pointers;
         for (bytes &r : rows)
         {
            // The unused low bits of a row's last byte are cleared, since filter_image sees them.
            // At 21 bits, byte 2 is masked with 0xf8, keeping its top 5 bits.
            if (bits % 8 != 0)
               r[bits / 8] &= static_cast<std::uint8_t>(0xff << (8 - bits % 8));
            pointers.push_back(r.data());
         }
         image_form f{};
         f.w = d.width;
         f.h = d.height;
         f.ct = d.color_type;
         f.depth = d.bit_depth;
         f.channels = channels_of(d.color_type);
         f.interlace = d.interlace;
         f.rows = pointers.data();
         // The size must cover the filter byte of every row of every pass, as the inflated stream
         // does.
         ASSERT_EQ(image_data_size(&f), expected.size());
         bytes out(expected.size());
         ASSERT_EQ(filter_image(&f, filter, out.data()), expected.size());
         EXPECT_TRUE(out == expected);
      }
}

// "--filter=entropy": libpng writes exactly the rows filter_image() chose,
// each with its own filter (given to libpng row by row), for every format and
// both interlace methods.
TEST(DupliqSearchData, EntropyFiltersAreTheOnesWritten)
{
   scratch_dir dir;
   std::set<int> types_used;
   for (const format_case &fc : every_case())
   {
      SCOPED_TRACE(case_name({fc, 0}));
      png_options o = variants()[0].make(fc.format, fc.interlace);
      o.width = 21;
      o.height = 11;
      write_file(dir / "in.png", make_png(o));
      // Level 0 leaves the filtered rows readable in the inflated IDAT.
      const run_result r = run_program(
         "dupliq", {"--filter=entropy", "--level=0", dir / "in.png", dir / "out.png"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const bytes png = read_file(dir / "out.png");
      const bytes written = inflate_bytes(idat_stream(png));

      const decoded_png d = decode_png(png);
      ASSERT_TRUE(d.ok);
      std::vector<bytes> rows = d.rows;
      const std::size_t bits = std::size_t{d.width} * d.bit_depth * channels_of(d.color_type);
      std::vector<png_bytep> pointers;
      for (bytes &row : rows)
      {
         if (bits % 8 != 0)
            row[bits / 8] &= static_cast<std::uint8_t>(0xff << (8 - bits % 8));
         pointers.push_back(row.data());
      }
      image_form f{};
      f.w = d.width;
      f.h = d.height;
      f.ct = d.color_type;
      f.depth = d.bit_depth;
      f.channels = channels_of(d.color_type);
      f.interlace = d.interlace;
      f.rows = pointers.data();
      bytes out(image_data_size(&f));
      ASSERT_EQ(filter_image(&f, FILTER_ENTROPY, out.data()), out.size());
      EXPECT_TRUE(out == written);
      std::size_t pos = 0;
      // Walks the row starts to collect the filter byte of each row. Passes with no columns have
      // no rows. A row is ceil(pw * depth * channels / 8) bytes plus the filter byte, for example
      // 21 * 8 * 3 / 8 + 1 = 64.
      for (int pass = 0; pass < (f.interlace ? 7 : 1); ++pass)
      {
         const png_uint_32 pw = f.interlace ? PNG_PASS_COLS(f.w, pass) : f.w;
         const png_uint_32 ph = f.interlace ? PNG_PASS_ROWS(f.h, pass) : f.h;
         for (png_uint_32 y = 0; pw > 0 && y < ph && pos < out.size(); ++y)
         {
            types_used.insert(out[pos]);
            pos += (std::size_t{pw} * f.depth * f.channels + 7) / 8 + 1;
         }
      }
   }
   // At least three filter types across all cases, so the per-row choice is seen at work.
   EXPECT_GE(types_used.size(), 3u); // the rows do not all take one filter
}

// The sum of the data lengths of all IDAT chunks.
std::uint64_t idat_total(const bytes &png)
{
   std::uint64_t n = 0;
   for (std::uint32_t l : idat_lengths(png))
      n += l;
   return n;
}

// The image data libpng writes for the search's winner is as long as the
// search measured it (and the results line's size is the file's), for every
// format, both interlace methods, small images (where libpng narrows the
// zlib window itself) and larger ones, with and without reductions.  (Without
// libdeflate, whose stream would replace the measured one.)
TEST(DupliqSearchData, TheWinnerIsAsLongAsMeasured)
{
   scratch_dir dir;
   // One display serves every iteration. display_init must come before the options are set, and
   // display_reset after each copy.
   static display d;
   int trials = 0;
   for (const format_case &fc : every_case())
      for (std::size_t v = 0; v < variants().size(); ++v)
         for (std::uint32_t size : {5U, 97U})
            for (const char *reduce : {"--no-reduce", "--reduce"})
            {
               SCOPED_TRACE(case_name({fc, 0}) + " " + variants()[v].name + " " +
                            std::to_string(size) + " " + reduce);
               png_options o = variants()[v].make(fc.format, fc.interlace);
               // Only the pattern variant is run at both sizes; the others run once, at size 5.
               if (v != 0 && size != 5) // the others have rows of their own size
                  continue;
               if (v == 0)
               {
                  // Size 5 gives a 5 by 4 image and 97 gives 97 by 65.
                  o.width = size;
                  o.height = size * 2 / 3 + 1;
               }
               write_file(dir / "in.png", make_png(o));

               display_init(&d);
               ASSERT_EQ(opt_check(&d, "--search"), 1);
               ASSERT_EQ(opt_check(&d, reduce), 1);
               ASSERT_EQ(opt_check(&d, "--quiet"), 1);
               ASSERT_EQ(opt_check(&d, "--no-libdeflate"), 1);
               const std::string in = dir / "in.png", out = dir / "out.png";
               // Captures the output only to keep the results line out of the test log; it is not
               // checked.
               testing::internal::CaptureStdout();
               const int ret = copy_protected(&d, in.c_str(), out.c_str());
               testing::internal::GetCapturedStdout();
               ASSERT_EQ(ret, 0);
               EXPECT_EQ(d.fast, 1);
               EXPECT_EQ(d.results, 0u);
               const bytes written = read_file(out);
               // When the input itself was kept, nothing the search measured was written, so only
               // other runs are checked and counted. More than 40 counted runs keep the test from
               // passing without checking anything.
               if (!d.input_kept)
               {
                  EXPECT_EQ(idat_total(written), d.choice.idat);
                  EXPECT_EQ(d.idat_written, d.choice.idat);
                  EXPECT_EQ(written.size(), d.write_size);
                  ++trials;
               }
               display_reset(&d);
            }
   EXPECT_GT(trials, 40);
}

} // namespace
