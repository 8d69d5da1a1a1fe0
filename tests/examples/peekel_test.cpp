// peekel: the stored samples of one pixel, for every colour type, bit depth and
// interlace method (pixels of every Adam7 pass), palette lines with and without
// tRNS, and the command line's messages and exit status (always 1).
//   ctest -R Peekel
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "files.h"
#include "peekel.h"
#include "png_damage.h"
#include "png_maker.h"
#include "run_program.h"

namespace {

struct peek_result
{
   int found;
   std::string out;
};

// Runs peek_pixel() on an in-memory PNG and collects what it prints.
peek_result peek(const bytes &png, png_uint_32 x, png_uint_32 y)
{
   std::FILE *in = stream_of(png);
   std::FILE *out = stream_of({});
   if (in == nullptr || out == nullptr)
      throw std::runtime_error("no temporary streams");
   peek_result r;
   r.found = peek_pixel(in, x, y, out);
   r.out = as_string(stream_contents(out));
   std::fclose(in);
   std::fclose(out);
   return r;
}

// The line peekel should print for pixel (x, y), from an independent decode.
std::string expected_line(const decoded_png &d, std::uint32_t x, std::uint32_t y)
{
   const auto s = [&](int c) { return std::to_string(d.sample(x, y, c)); };
   switch (d.color_type)
   {
   case PNG_COLOR_TYPE_GRAY:
      return "GRAY " + s(0) + "\n";
   case PNG_COLOR_TYPE_RGB:
      return "RGB " + s(0) + " " + s(1) + " " + s(2) + "\n";
   case PNG_COLOR_TYPE_GRAY_ALPHA:
      return "GRAY+ALPHA " + s(0) + " " + s(1) + "\n";
   case PNG_COLOR_TYPE_RGB_ALPHA:
      return "RGBA " + s(0) + " " + s(1) + " " + s(2) + " " + s(3) + "\n";
   default:
   {
      const std::uint32_t i = d.sample(x, y, 0);
      png_color c{0, 0, 0};
      if (i < d.palette.size())
         c = d.palette[i];
      std::string line = "INDEXED " + std::to_string(i) + " = " + std::to_string(c.red) + " " +
                         std::to_string(c.green) + " " + std::to_string(c.blue);
      if (!d.trns_alpha.empty())
         line += " " + std::to_string(i < d.trns_alpha.size() ? d.trns_alpha[i] : 255);
      return line + "\n";
   }
   }
}

struct format_case
{
   int color_type;
   int bit_depth;
   bool trns;
};

const format_case every_format[] = {
   {0, 1, false},  {0, 2, false}, {0, 4, false},  {0, 8, false}, {0, 16, false}, {2, 8, false},
   {2, 16, false}, {3, 1, false}, {3, 2, true},   {3, 4, false}, {3, 4, true},   {3, 8, false},
   {3, 8, true},   {4, 8, false}, {4, 16, false}, {6, 8, false}, {6, 16, false},
};

bytes rgb16_image(std::uint32_t width, std::uint32_t height, int interlace)
{
   // Pixel (x, y) holds red = x, green = y, blue = 65535 - x * y, so every
   // pixel is recognisable by its coordinates.
   png_options o;
   o.width = width;
   o.height = height;
   o.color_type = PNG_COLOR_TYPE_RGB;
   o.bit_depth = 16;
   o.interlace = interlace;
   for (std::uint32_t y = 0; y < height; ++y)
   {
      bytes row;
      for (std::uint32_t x = 0; x < width; ++x)
         for (std::uint32_t v : {x, y, 65535 - x * y})
         {
            row.push_back(static_cast<std::uint8_t>(v >> 8));
            row.push_back(static_cast<std::uint8_t>(v));
         }
      o.rows.push_back(row);
   }
   return make_png(o);
}

std::string rgb16_line(std::uint32_t x, std::uint32_t y)
{
   return "RGB " + std::to_string(x) + " " + std::to_string(y) + " " +
          std::to_string(65535 - x * y) + "\n";
}

} // namespace

TEST(PeekelPixels, EveryPixelOfEveryFormatInterlacedAndNot)
{
   // 11 x 7 leaves every Adam7 pass partly filled.
   for (const format_case &f : every_format)
      for (int interlace = 0; interlace < 2; ++interlace)
      {
         png_options o = format_options({f.color_type, f.bit_depth}, 11, 7, interlace);
         o.trns = f.trns;
         const bytes png = make_png(o);
         const decoded_png d = decode_png(png);
         ASSERT_TRUE(d.ok) << d.error;
         ASSERT_EQ(d.has_trns, f.trns);
         for (std::uint32_t y = 0; y < o.height; ++y)
            for (std::uint32_t x = 0; x < o.width; ++x)
            {
               const peek_result r = peek(png, x, y);
               ASSERT_EQ(r.found, 1);
               ASSERT_EQ(r.out, expected_line(d, x, y))
                  << "type " << f.color_type << " depth " << f.bit_depth << " interlace "
                  << interlace << " at " << x << "," << y;
            }
      }
}

TEST(PeekelPixels, SixteenBitSamplesAreNotScaled)
{
   const bytes png = rgb16_image(3, 2, PNG_INTERLACE_NONE);
   EXPECT_EQ(peek(png, 0, 0).out, "RGB 0 0 65535\n");
   EXPECT_EQ(peek(png, 2, 1).out, "RGB 2 1 65533\n");
}

TEST(PeekelPixels, InterlacedPixelsOfLaterPasses)
{
   // A 1 x 1 image has only pass 0.
   const bytes one = rgb16_image(1, 1, PNG_INTERLACE_ADAM7);
   EXPECT_EQ(peek(one, 0, 0).out, rgb16_line(0, 0));

   // (1, 0) is the first pixel of pass 5's first row; (1, 1) is in pass 6,
   // (4, 0) in pass 1, (0, 4) in pass 2, (2, 0) in pass 3, (0, 2) in pass 4.
   const bytes png = rgb16_image(9, 9, PNG_INTERLACE_ADAM7);
   for (auto xy :
        {std::pair<int, int>{1, 0}, {1, 1}, {4, 0}, {0, 4}, {2, 0}, {0, 2}, {8, 8}, {7, 5}})
      EXPECT_EQ(peek(png, xy.first, xy.second).out, rgb16_line(xy.first, xy.second));
}

TEST(PeekelPixels, PixelsOutsideTheImagePrintNothing)
{
   for (int interlace = 0; interlace < 2; ++interlace)
   {
      const bytes png = rgb16_image(5, 3, interlace);
      for (auto xy : {std::pair<png_uint_32, png_uint_32>{5, 0}, {0, 3}, {5, 3}, {0xffffffff, 0}})
      {
         const peek_result r = peek(png, xy.first, xy.second);
         EXPECT_EQ(r.found, 0);
         EXPECT_EQ(r.out, "");
      }
   }
}

TEST(PeekelPixels, PaletteIndexBeyondThePaletteAndTheTransparencyTable)
{
   // Indices 1 and 200 in an image whose PLTE has 4 entries and whose tRNS
   // covers 2 of them: index 1 shows its own alpha, index 200 the zero entry
   // and alpha 255.
   png_options o;
   o.width = 2;
   o.height = 1;
   o.color_type = PNG_COLOR_TYPE_PALETTE;
   o.bit_depth = 8;
   o.palette_size = 256;
   o.rows = {{1, 200}};
   bytes png = make_png(o);
   const bytes plte = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
   replace_chunk_data(png, "PLTE", plte);
   EXPECT_EQ(peek(png, 0, 0).out, "INDEXED 1 = 40 50 60\n");
   EXPECT_EQ(peek(png, 1, 0).out, "INDEXED 200 = 0 0 0\n");

   insert_chunk(png, "IDAT", "tRNS", {7, 9});
   EXPECT_EQ(peek(png, 0, 0).out, "INDEXED 1 = 40 50 60 9\n");
   EXPECT_EQ(peek(png, 1, 0).out, "INDEXED 200 = 0 0 0 255\n");
}

TEST(PeekelSamples, PackedSamplesAtEveryDepth)
{
   const png_byte row[] = {0xb4, 0x1e, 0x12, 0x34};
   int ok = 1;
   // 1-bit: 1011 0100
   EXPECT_EQ(sample_at(row, 0, 0, 1, 1, &ok), 1u);
   EXPECT_EQ(sample_at(row, 1, 0, 1, 1, &ok), 0u);
   EXPECT_EQ(sample_at(row, 5, 0, 1, 1, &ok), 1u);
   // 2-bit: 10 11 01 00 | 00 01 11 10
   EXPECT_EQ(sample_at(row, 1, 0, 2, 1, &ok), 3u);
   EXPECT_EQ(sample_at(row, 6, 0, 2, 1, &ok), 3u);
   // 4-bit, two samples per pixel: pixel 1 = 0x1, 0xe
   EXPECT_EQ(sample_at(row, 1, 1, 4, 2, &ok), 0xeu);
   // 8-bit RGB... component 0 of pixel 1 with 3 samples per pixel = byte 3
   EXPECT_EQ(sample_at(row, 1, 0, 8, 3, &ok), 0x34u);
   // 16-bit: big-endian
   EXPECT_EQ(sample_at(row, 1, 0, 16, 1, &ok), 0x1234u);
   EXPECT_EQ(ok, 1);

   sample_at(row, 0, 0, 3, 1, &ok);
   EXPECT_EQ(ok, 0);
}

TEST(PeekelCommandLine, PrintsThePixelAndStillExitsWithOne)
{
   scratch_dir dir;
   write_file(dir / "a.png", rgb16_image(4, 4, PNG_INTERLACE_ADAM7));
   const run_result r = run_program("peekel", {"3", "2", dir / "a.png"});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, rgb16_line(3, 2));
   EXPECT_EQ(r.err, "");
}

TEST(PeekelCommandLine, BadArgumentsAndBadFiles)
{
   scratch_dir dir;
   const bytes good = rgb16_image(4, 4, PNG_INTERLACE_NONE);
   write_file(dir / "good.png", good);
   write_file(dir / "text.png", std::string("this is not a PNG file at all"));
   write_file(dir / "empty.png", bytes());
   write_file(dir / "cut.png", truncated(good, find_chunk(good, "IDAT").data() + 5));
   bytes bad_crc = good;
   flip_crc(bad_crc, "IHDR");
   write_file(dir / "crc.png", bad_crc);

   const std::string usage = "peekel: usage: peekel x y png-file\n";
   struct
   {
      std::vector<std::string> args;
      std::string err;
   } cases[] = {
      {{}, usage},
      {{"1", "2"}, usage},
      {{"1", "2", dir / "good.png", "extra"}, usage},
      {{"0", "0", dir / "missing.png"},
       "peekel: " + (dir / "missing.png") + ": could not open file\n"},
      {{"0", "0", dir / "text.png"}, "libpng error: Not a PNG file\n"},
      {{"0", "0", dir / "empty.png"}, "libpng error: Read Error\n"},
      {{"0", "3", dir / "cut.png"}, "libpng error: Read Error\n"},
      {{"0", "0", dir / "crc.png"}, "libpng error: IHDR: CRC error\n"},
      {{"-1", "0", dir / "good.png"}, ""},
      {{"0", "-1", dir / "good.png"}, ""},
      {{"4", "0", dir / "good.png"}, ""},
      {{"4294967296", "0", dir / "good.png"}, ""},
      {{"x", "0", dir / "good.png"}, ""},
   };
   for (const auto &c : cases)
   {
      const run_result r = run_program("peekel", c.args);
      EXPECT_EQ(r.status, 1) << c.err;
      EXPECT_EQ(r.out, "") << c.err;
      EXPECT_EQ(r.err, c.err);
   }
}
