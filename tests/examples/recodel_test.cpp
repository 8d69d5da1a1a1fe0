// recodel: any PNG becomes an 8-bit sRGB RGBA PNG of the same size with the
// right pixel values (palette with tRNS, 16-bit grey, grey with alpha, RGB,
// grey with tRNS, interlaced), and the command line's messages and statuses.
//   ctest -R Recodel
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "files.h"
#include "png_damage.h"
#include "png_maker.h"
#include "recodel.h"
#include "run_program.h"

namespace {

// Recodes `png` in-process and returns the output as libpng stores it.
decoded_png recode(const bytes &png)
{
   // The EXPECT checks report a failed recode or an unexpected format, but they do not stop the
   // test. The decoded output is still returned to the caller.
   scratch_dir dir;
   write_file(dir / "in.png", png);
   EXPECT_EQ(recode_file((dir / "in.png").c_str(), (dir / "out.png").c_str()), 0);
   const decoded_png d = decode_png(read_file(dir / "out.png"));
   EXPECT_TRUE(d.ok) << d.error;
   EXPECT_EQ(d.color_type, PNG_COLOR_TYPE_RGB_ALPHA);
   EXPECT_EQ(d.bit_depth, 8);
   return d;
}

// The 8-bit encoding of a linear 16-bit value: 16-bit files without gAMA are
// linear for the simplified interface, and its sRGB output goes through
// libpng's gamma transform with the power 1/2.2 (gamma 0.45455).
int srgb8_of_linear16(std::uint32_t v)
{
   // For example, 65535 gives 255, and 32768 gives about 0.7297 * 255 = 186.07, which rounds to
   // 186.
   return static_cast<int>(std::lround(std::pow(v / 65535.0, 0.45455) * 255));
}

// libpng's 16-to-8-bit gamma tables are indexed by the high bits of a sample,
// which loses precision below about 1/64 of full scale; there the output only
// has to stay at or below the ideal value.
void expect_linear16_to_srgb8(std::uint32_t in, std::uint32_t out)
{
   const int ideal = srgb8_of_linear16(in);
   // 1024 is 65535 / 64 rounded, the point where table precision is lost. Above it the output must
   // be within 1 of the ideal. Below it, only values more than one above the ideal fail.
   if (in >= 1024)
      EXPECT_NEAR(static_cast<int>(out), ideal, 1) << "sample " << in;
   else
      EXPECT_LE(static_cast<int>(out), ideal + 1) << "sample " << in;
}

png_options options(int color_type, int bit_depth, int interlace = PNG_INTERLACE_NONE)
{
   // Every test here uses a 19 x 11 image, and the command-line test checks the width of 19.
   return format_options({color_type, bit_depth}, 19, 11, interlace);
}

} // namespace

TEST(RecodelPixels, PaletteWithTransparencyGetsThePaletteAlphas)
{
   // The counters prove the generated palettes actually produced all three kinds of alpha, so
   // every branch below was exercised.
   int transparent = 0, translucent = 0, opaque = 0;
   for (int depth : {2, 8})
      for (int interlace = 0; interlace < 2; ++interlace)
      {
         png_options o = options(PNG_COLOR_TYPE_PALETTE, depth, interlace);
         o.trns = true;
         const bytes png = make_png(o);
         const decoded_png in = decode_png(png);
         ASSERT_TRUE(in.has_trns);
         const decoded_png out = recode(png);
         ASSERT_EQ(out.width, o.width);
         ASSERT_EQ(out.height, o.height);
         for (std::uint32_t y = 0; y < o.height; ++y)
            for (std::uint32_t x = 0; x < o.width; ++x)
            {
               const std::uint32_t i = in.sample(x, y, 0);
               // at() throws for an index past the palette, which fails the test instead of
               // reading out of range.
               const png_color c = in.palette.at(i);
               // Palette entries beyond the tRNS table are opaque.
               const std::uint32_t alpha = i < in.trns_alpha.size() ? in.trns_alpha[i] : 255;
               ASSERT_EQ(out.sample(x, y, 3), alpha) << x << "," << y;
               if (alpha == 0)
               {
                  // A fully transparent pixel's colour is not compared.
                  ++transparent; // no colour to keep
                  continue;
               }
               alpha == 255 ? ++opaque : ++translucent;
               ASSERT_EQ(out.sample(x, y, 0), c.red) << x << "," << y;
               ASSERT_EQ(out.sample(x, y, 1), c.green) << x << "," << y;
               ASSERT_EQ(out.sample(x, y, 2), c.blue) << x << "," << y;
            }
      }
   EXPECT_GT(transparent, 0);
   EXPECT_GT(translucent, 0);
   EXPECT_GT(opaque, 0);
}

TEST(RecodelPixels, SixteenBitGrayBecomesOpaqueEqualChannels)
{
   const bytes png = make_png(options(PNG_COLOR_TYPE_GRAY, 16));
   const decoded_png in = decode_png(png);
   const decoded_png out = recode(png);
   for (std::uint32_t y = 0; y < in.height; ++y)
      for (std::uint32_t x = 0; x < in.width; ++x)
      {
         const std::uint32_t v = out.sample(x, y, 0);
         ASSERT_EQ(out.sample(x, y, 1), v);
         ASSERT_EQ(out.sample(x, y, 2), v);
         ASSERT_EQ(out.sample(x, y, 3), 255u);
         // The same converted value must appear in all three channels. The conversion follows the
         // linear-to-sRGB tolerance above.
         expect_linear16_to_srgb8(in.sample(x, y, 0), v);
      }
}

TEST(RecodelPixels, GrayAlphaKeepsGrayAndAlpha)
{
   const bytes png = make_png(options(PNG_COLOR_TYPE_GRAY_ALPHA, 8, PNG_INTERLACE_ADAM7));
   const decoded_png in = decode_png(png);
   const decoded_png out = recode(png);
   for (std::uint32_t y = 0; y < in.height; ++y)
      for (std::uint32_t x = 0; x < in.width; ++x)
      {
         const std::uint32_t alpha = in.sample(x, y, 1);
         ASSERT_EQ(out.sample(x, y, 3), alpha);
         // As with palettes, colour is only checked where alpha is not zero.
         if (alpha == 0)
            continue;
         for (int c = 0; c < 3; ++c)
            ASSERT_EQ(out.sample(x, y, c), in.sample(x, y, 0)) << x << "," << y;
      }
}

TEST(RecodelPixels, RgbGetsOpaqueAlpha)
{
   // 8-bit samples are copied; 16-bit ones are linear and get the sRGB curve.
   for (int depth : {8, 16})
   {
      const bytes png = make_png(options(PNG_COLOR_TYPE_RGB, depth));
      const decoded_png in = decode_png(png);
      const decoded_png out = recode(png);
      for (std::uint32_t y = 0; y < in.height; ++y)
         for (std::uint32_t x = 0; x < in.width; ++x)
         {
            for (int c = 0; c < 3; ++c)
            {
               if (depth == 8)
                  ASSERT_EQ(out.sample(x, y, c), in.sample(x, y, c));
               else
                  expect_linear16_to_srgb8(in.sample(x, y, c), out.sample(x, y, c));
            }
            ASSERT_EQ(out.sample(x, y, 3), 255u);
         }
   }
}

TEST(RecodelPixels, GrayTransparencyColourBecomesTransparent)
{
   png_options o = options(PNG_COLOR_TYPE_GRAY, 4);
   o.trns = true; // the colour of pixel (0, 0)
   const bytes png = make_png(o);
   const decoded_png in = decode_png(png);
   const decoded_png out = recode(png);
   // Pixel (0, 0) defines the transparent grey. Every pixel sharing that value must become fully
   // transparent.
   const std::uint32_t key = in.sample(0, 0, 0);
   int keyed = 0;
   for (std::uint32_t y = 0; y < in.height; ++y)
      for (std::uint32_t x = 0; x < in.width; ++x)
      {
         const std::uint32_t v = in.sample(x, y, 0);
         keyed += v == key;
         ASSERT_EQ(out.sample(x, y, 3), v == key ? 0u : 255u);
         if (v != key)
         {
            // Multiplying by 17 maps 0..15 onto 0..255, so 1 becomes 17 and 15 becomes 255.
            ASSERT_EQ(out.sample(x, y, 0), v * 17); // 4 bits scaled to 8
         }
      }
   // At least one pixel besides (0, 0) must match the key, or the keyed path would be tested only
   // once.
   EXPECT_GT(keyed, 1);
}

TEST(RecodelCommandLine, WritesTheOutputAndExitsZero)
{
   scratch_dir dir;
   write_file(dir / "in.png", make_png(options(PNG_COLOR_TYPE_RGB, 8)));
   const run_result r = run_program("recodel", {dir / "in.png", dir / "out.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, "");
   const decoded_png out = decode_png(read_file(dir / "out.png"));
   EXPECT_EQ(out.color_type, PNG_COLOR_TYPE_RGB_ALPHA);
   EXPECT_EQ(out.width, 19u);
}

TEST(RecodelCommandLine, BadArgumentsAndBadFiles)
{
   scratch_dir dir;
   const bytes good = make_png(options(PNG_COLOR_TYPE_RGB, 8));
   write_file(dir / "good.png", good);
   write_file(dir / "text.png", std::string("plain text, not an image"));
   write_file(dir / "empty.png", bytes());
   // Cutting inside the IDAT data lets the header be read, so the failure happens while reading
   // the image. Its message therefore carries the "read" prefix, unlike the missing, text and
   // empty files.
   write_file(dir / "cut.png", truncated(good, find_chunk(good, "IDAT").data() + 10));
   bytes bad_crc = good;
   flip_crc(bad_crc, "IDAT");
   write_file(dir / "crc.png", bad_crc);

   const std::string usage = "recodel: usage: recodel input-file output-file\n";
   // Every case names this same output, so the final check confirms that no failing run leaves an
   // output file behind.
   const std::string out = dir / "out.png";
   struct
   {
      std::vector<std::string> args;
      std::string err;
   } cases[] = {
      {{}, usage},
      {{dir / "good.png"}, usage},
      {{dir / "good.png", out, "extra"}, usage},
      {{dir / "missing.png", out},
       "recodel: " + (dir / "missing.png") + ": No such file or directory\n"},
      {{dir / "text.png", out}, "recodel: " + (dir / "text.png") + ": Not a PNG file\n"},
      {{dir / "empty.png", out}, "recodel: " + (dir / "empty.png") + ": Read Error\n"},
      {{dir / "cut.png", out}, "recodel: read " + (dir / "cut.png") + ": Read Error\n"},
      {{dir / "crc.png", out}, "recodel: read " + (dir / "crc.png") + ": IDAT: CRC error\n"},
      {{dir / "good.png", dir / "no/such/dir/out.png"},
       "recodel: write " + (dir / "no/such/dir/out.png") + ": No such file or directory\n"},
   };
   for (const auto &c : cases)
   {
      const run_result r = run_program("recodel", c.args);
      EXPECT_EQ(r.status, 1) << c.err;
      EXPECT_EQ(r.out, "") << c.err;
      EXPECT_EQ(r.err, c.err);
      // This holds for usage errors as well as read and write failures.
      EXPECT_FALSE(file_exists(out)) << c.err;
   }
}
