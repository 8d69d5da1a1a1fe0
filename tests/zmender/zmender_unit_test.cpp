// Unit tests of zmender's building blocks, called in-process: the exact
// arithmetic and image size, the CRC, chunk type tests, the strip table and
// the message helpers.  Run with `ctest -R ZmenderUnit`.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <zlib.h>

#include "files.h"
#include "zmender.h"

namespace {

using u128 = unsigned __int128;

u128 value_of(const uarb n, int digits)
{
   u128 v = 0;
   for (int i = digits - 1; i >= 0; --i)
      v = (v << 16) | n[i];
   return v;
}

std::string printed(const uarb n, int digits)
{
   std::FILE *f = stream_of({});
   uarb_print(n, digits, f);
   const std::string text = as_string(stream_contents(f));
   std::fclose(f);
   return text;
}

std::string captured(void (*fn)(const char *, std::FILE *), const char *arg)
{
   std::FILE *f = stream_of({});
   fn(arg, f);
   const std::string text = as_string(stream_contents(f));
   std::fclose(f);
   return text;
}

void put_type_of(const char *type, std::FILE *f)
{
   png_uint_32 t = 0;
   for (int i = 0; i < 4; ++i)
      t = (t << 8) | static_cast<unsigned char>(type[i]);
   put_type(t, f);
}

png_uint_32 type_of(const char *s)
{
   png_uint_32 t = 0;
   for (int i = 0; i < 4; ++i)
      t = (t << 8) | static_cast<unsigned char>(s[i]);
   return t;
}

} // namespace

TEST(ZmenderUnit, UarbArithmeticMatchesWideIntegers)
{
   const unsigned long long starts[] = {
      0, 1, 0xffff, 0x10000, 0xffffffffULL, 0x123456789abcdefULL, 0xffffffffffffffffULL};
   const png_uint_32 factors[] = {0, 1, 7, 0xffff, 0x10000, 0x7fffffff, 0xffffffffU};

   for (unsigned long long s : starts)
      for (png_uint_32 f : factors)
      {
         uarb num, acc;
         int nd = uarb_set(num, s);
         ASSERT_EQ(value_of(num, nd), static_cast<u128>(s));
         int ad = uarb_set(acc, 12345);
         ad = uarb_mult32(acc, ad, num, nd, f);
         u128 expect = static_cast<u128>(s) * f + 12345;
         if ((expect >> 79) != 0)
            continue; // beyond the 80 bits of five digits
         EXPECT_EQ(value_of(acc, ad), expect) << s << " * " << f;
         EXPECT_TRUE(ad == 0 || acc[ad - 1] != 0) << "leading zero digit";

         ad = uarb_add32(acc, ad, f);
         expect += f;
         EXPECT_EQ(value_of(acc, ad), expect);

         for (unsigned shift = 1; shift <= 15; shift += 7)
         {
            uarb copy;
            int cd = uarb_copy(copy, acc, ad);
            cd = uarb_shift(copy, cd, shift);
            EXPECT_EQ(value_of(copy, cd), expect >> shift);
         }
      }
}

TEST(ZmenderUnit, UarbCompareAndPrint)
{
   uarb a, b;
   int ad = uarb_set(a, 65536), bd = uarb_set(b, 65535);
   EXPECT_GT(uarb_cmp(a, ad, b, bd), 0);
   EXPECT_LT(uarb_cmp(b, bd, a, ad), 0);
   bd = uarb_add32(b, bd, 1);
   EXPECT_EQ(uarb_cmp(a, ad, b, bd), 0);

   EXPECT_EQ(printed(a, 0), "0");
   EXPECT_EQ(printed(a, ad), "65536");
   ad = uarb_set(a, 0xffffffffffffffffULL);
   EXPECT_EQ(printed(a, ad), "18446744073709551615");

   // Five digits print in hexadecimal: 2^64 * 0x12 + 0xab.
   ad = uarb_set(a, 0x10000000000000ULL);
   ad = uarb_mult32(b, 0, a, ad, 0x12000); // 0x12 << 64
   ad = uarb_add32(b, ad, 0xab);
   EXPECT_EQ(ad, 5);
   EXPECT_EQ(printed(b, ad), "0x1200000000000000ab");
}

// Image sizes against a count of the pixels of each Adam7 pass.
TEST(ZmenderUnit, ImageSizeIsExact)
{
   static const int xs[7] = {0, 4, 0, 2, 0, 1, 0}, ys[7] = {0, 0, 4, 0, 2, 0, 1};
   static const int dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
   struct global global;
   global_setup(&global);
   struct file file;
   std::memset(&file, 0, sizeof file);
   file.global = &global;

   const int formats[][2] = {{0, 1}, {0, 2}, {0, 16}, {2, 8}, {3, 4}, {4, 16}, {6, 16}};
   for (auto &fmt : formats)
      for (png_uint_32 w = 1; w <= 19; w += 3)
         for (png_uint_32 h = 1; h <= 17; h += 4)
            for (int interlace = 0; interlace <= 1; ++interlace)
            {
               int channels = fmt[0] == 2 ? 3 : fmt[0] == 4 ? 2 : fmt[0] == 6 ? 4 : 1;
               unsigned bits = static_cast<unsigned>(channels * fmt[1]);
               file.width = w;
               file.height = h;
               file.color_type = static_cast<png_byte>(fmt[0]);
               file.bit_depth = static_cast<png_byte>(fmt[1]);
               file.interlace_method = static_cast<png_byte>(interlace);
               ASSERT_EQ(calc_image_size(&file), 1);

               unsigned long long expect = 0;
               for (int p = 0; p < (interlace ? 7 : 1); ++p)
               {
                  unsigned long long cols = 0, rows = 0;
                  for (png_uint_32 x = 0; x < w; ++x)
                     cols += !interlace || (x % dx[p] == static_cast<png_uint_32>(xs[p]));
                  for (png_uint_32 y = 0; y < h; ++y)
                     rows += !interlace || (y % dy[p] == static_cast<png_uint_32>(ys[p]));
                  if (cols > 0)
                     expect += rows * (1 + (cols * bits + 7) / 8);
               }
               EXPECT_EQ(value_of(file.image_bytes, file.image_digits), expect)
                  << fmt[0] << "/" << fmt[1] << " " << w << "x" << h << " i" << interlace;
            }

   // The largest image: 2^31-1 square at 64 bits per pixel needs 80-bit sums.
   file.width = file.height = 0x7fffffff;
   file.color_type = 6;
   file.bit_depth = 16;
   file.interlace_method = 0;
   ASSERT_EQ(calc_image_size(&file), 1);
   u128 row = 1 + static_cast<u128>(0x7fffffff) * 8;
   EXPECT_EQ(value_of(file.image_bytes, file.image_digits), row * 0x7fffffff);
   global_teardown(&global);
}

TEST(ZmenderUnit, CrcMatchesZlib)
{
   const char *types[] = {"IHDR", "IDAT", "tEXt", "zzzz"};
   for (const char *t : types)
   {
      png_uint_32 crc = crc_of_type(type_of(t));
      const unsigned char data[] = {0, 1, 2, 0xfe, 0xff};
      for (unsigned char d : data)
         crc = crc_add_byte(crc, d);
      uLong z = crc32(0, reinterpret_cast<const Bytef *>(t), 4);
      z = crc32(z, data, sizeof data);
      EXPECT_EQ(crc ^ 0xffffffffU, z) << t;
   }
}

TEST(ZmenderUnit, PlausibleTypes)
{
   EXPECT_TRUE(type_is_plausible(type_of("IHDR")));
   EXPECT_TRUE(type_is_plausible(type_of("prIv")));
   EXPECT_FALSE(type_is_plausible(type_of("prIv") | 0x2000)); // third letter lower case
   EXPECT_FALSE(type_is_plausible(type_of("ab1D")));
   EXPECT_FALSE(type_is_plausible(type_of("a@CD")));
   EXPECT_FALSE(type_is_plausible(type_of("[BCD")));
   EXPECT_FALSE(type_is_plausible(0));
}

TEST(ZmenderUnit, StripTable)
{
   // The lowest level at which each type is removed (7: never).
   const struct
   {
      const char *type;
      unsigned level;
   } table[] = {
      {"IHDR", 7}, {"PLTE", 7}, {"IDAT", 7}, {"IEND", 7}, {"AbCD", 7} /* critical */,
      {"sBIT", 7}, {"tRNS", 7}, {"bKGD", 4}, {"cHRM", 5}, {"iCCP", 5},
      {"gAMA", 6}, {"sRGB", 6}, {"fRAc", 3}, {"gIFg", 3}, {"gIFt", 3},
      {"gIFx", 3}, {"hIST", 3}, {"iTXt", 3}, {"oFFs", 3}, {"pCAL", 3},
      {"pHYs", 3}, {"sCAL", 3}, {"sPLT", 3}, {"sTER", 3}, {"tEXt", 3},
      {"tIME", 3}, {"zTXt", 3}, {"eXIf", 3}, {"prIv", 3}, {"prIV", 2},
      {"vpAg", 3},
   };
   struct global global;
   global_setup(&global);
   for (auto &row : table)
      for (unsigned level = 0; level <= 6; ++level)
      {
         global.strip = level & 7;
         EXPECT_EQ(strip_this_chunk(&global, type_of(row.type)) != 0, level >= row.level)
            << row.type << " at level " << level;
      }
   global_teardown(&global);
}

TEST(ZmenderUnit, TypeAndTextPrinting)
{
   EXPECT_EQ(captured(put_type_of, "IDAT"), "IDAT");
   EXPECT_EQ(captured(put_type_of, "\x89PNG"), "IPNG");
   EXPECT_EQ(captured(put_type_of, "\r\n\x1a\n"), "MJZJ");
   EXPECT_EQ(captured(put_sanitised, "a b\tc\n~\x7f\x01"), "a_b_c_~\\177\\001");
}

TEST(ZmenderUnit, SmallestWindowForSizes)
{
   const struct
   {
      unsigned long long size;
      int bits;
   } table[] = {{0, 8},      {1, 8},      {256, 8},        {257, 9},    {512, 9},
                {513, 10},   {8192, 13},  {8193, 14},      {16384, 14}, {16385, 15},
                {65535, 15}, {65536, 15}, {1ULL << 40, 15}};
   for (auto &row : table)
   {
      uarb n;
      int d = uarb_set(n, row.size);
      EXPECT_EQ(smallest_window_for(n, d), row.bits) << row.size;
   }
}
