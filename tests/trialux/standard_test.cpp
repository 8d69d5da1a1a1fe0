// trialux standard images and their read-back: names, the format iterator,
// the pixel formula, all 134 images filed as valid PNG, read back in every
// mode (sequential, progressive, library or program deinterlacing,
// png_read_update_info), a changed byte and a renamed text caught, and a
// second png_read_update_info refused by the library.
// Run with: cd build && ctest -R TrialuxStandard
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "harness.h"
#include "png_damage.h"

namespace {

TEST(TrialuxStandard, NamesFormatsAndRows)
{
   char name[64];
   format_image_name(name, sizeof name, 0, 3, 4, 3, 1, 0, 0, 0);
   EXPECT_STREQ(name, "indexed-colour[3] 4 bit interlaced(libpng)");
   format_image_name(name, sizeof name, 0, 3, 4, 3, 1, 0, 0, 1);
   EXPECT_STREQ(name, "indexed-colour[3] 4 bit interlaced(trialux)");
   format_image_name(name, sizeof name, 0, 2, 16, 1, 0, 5, 7, 0);
   EXPECT_STREQ(name, "truecolour+tRNS 16 bit 5x7");

   // 67 formats with low-depth gray and tRNS.
   png_byte ct = 0, bd = 0;
   unsigned pal = 0;
   int count = 0, palette_count = 0;
   while (advance_format(&ct, &bd, &pal, true, true))
   {
      ++count;
      palette_count += ct == 3;
   }
   EXPECT_EQ(count, 67);
   EXPECT_EQ(palette_count, 49);

   png_byte row[1024];
   fill_standard_row(nullptr, row, 0, 1, 0);
   for (int i = 0; i < 16; ++i)
      EXPECT_EQ(row[i], 0x11 * i) << i;
   fill_standard_row(nullptr, row, 2, 16, 1);
   EXPECT_EQ((row[0] << 8) | row[1], 128);
   EXPECT_EQ((row[2] << 8) | row[3], 32896);
   EXPECT_EQ((row[4] << 8) | row[5], 34944);
}

TEST(TrialuxStandard, AllImagesAreFiledAndValidPng)
{
   fresh_state st;
   make_standard_images(st.pm);
   ASSERT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;
   int n = 0;
   const store_entry *oldest = nullptr;
   for (const store_entry *pe = st.ps()->saved_files; pe != nullptr; pe = pe->next, ++n)
      oldest = pe;
   EXPECT_EQ(n, 134);
   ASSERT_NE(oldest, nullptr);
   EXPECT_EQ(oldest->id, 0x08u);

   // Every stored file is a complete PNG whose chunks check out; palette
   // images carry their palette.
   for (const store_entry *pe = st.ps()->saved_files; pe != nullptr; pe = pe->next)
   {
      bytes png = stored_bytes(pe);
      bool complete = false;
      auto chunks = list_chunks(png, &complete);
      ASSERT_TRUE(complete) << pe->name;
      for (const chunk_ref &c : chunks)
         EXPECT_TRUE(crc_ok(png, c)) << pe->name << " " << c.type;
      EXPECT_EQ(pe->palette_count, ID_COLOUR_TYPE(pe->id) == 3 ? 1 << ID_BIT_DEPTH(pe->id) : 0);
   }
}

const char *reader_name(int progressive)
{
   return progressive ? "progressive reader" : "sequential reader";
}

TEST(TrialuxStandard, EveryReadBackModePassesOnGoodImages)
{
   fresh_state st;
   make_standard_images(st.pm);
   for (int progressive = 0; progressive < 2; ++progressive)
      for (int program = 0; program < 2; ++program)
      {
         st.ps()->progressive = progressive;
         readback_check(st.pm, STANDARD_ID(3, 2, 0, 1), program, 0);
         readback_check(st.pm, STANDARD_ID(6, 16, 0, 1), program, 1);
         readback_check(st.pm, STANDARD_ID(0, 1, 0, 1), program, 0);
      }
   EXPECT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;
}

TEST(TrialuxStandard, ChangedByteAndRenamedTextAreFound)
{
   for (int progressive = 0; progressive < 2; ++progressive)
   {
      fresh_state st;
      make_standard_images(st.pm);
      st.ps()->progressive = progressive;
      file_changed_gray8(st.ps(), 1, 5, 0x40);
      readback_check(st.pm, STANDARD_ID(0, 8, 0, 0), 0, 0);
      EXPECT_EQ(st.ps()->error_count, 1);
      EXPECT_EQ(std::string(st.ps()->first_message),
                std::string("read: grayscale 8 bit: ") + reader_name(progressive) +
                   ": PNG image row[1][5] changed from 85 to c5");
   }

   fresh_state st;
   make_standard_images(st.pm);
   store_entry *pe = const_cast<store_entry *>(find_entry(st.ps(), STANDARD_ID(2, 8, 0, 0)));
   pe->name[0] = 'T';
   readback_check(st.pm, STANDARD_ID(2, 8, 0, 0), 0, 0);
   EXPECT_STREQ(st.ps()->first_message,
                "read: Truecolour 8 bit: sequential reader: text: image name: text becomes "
                "\"truecolour 8 bit\" (was \"Truecolour 8 bit\")");
}

TEST(TrialuxStandard, SecondUpdateInfoCallIsRefusedByTheLibrary)
{
   // libpng 1.6 treats a second png_read_update_info on one structure as an
   // application error: the read ends with the library's message, counted
   // once, and everything the read had open is released.
   for (int progressive = 0; progressive < 2; ++progressive)
   {
      fresh_state st;
      make_standard_images(st.pm);
      st.ps()->progressive = progressive;
      readback_check(st.pm, STANDARD_ID(0, 8, 0, 0), 0, 1);
      EXPECT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;
      capture_stderr();
      readback_check(st.pm, STANDARD_ID(0, 8, 0, 0), 0, 2);
      EXPECT_EQ(captured_stderr(), ""); // nothing lost
      EXPECT_EQ(st.ps()->error_count, 1);
      EXPECT_EQ(std::string(st.ps()->first_message),
                std::string("read: grayscale 8 bit: ") + reader_name(progressive) +
                   ": png_read_update_info/png_start_read_image: duplicate call");
      EXPECT_EQ(st.ps()->read_ptr, nullptr);
      EXPECT_EQ(st.ps()->read_pool.live, nullptr);
   }
}

} // namespace
