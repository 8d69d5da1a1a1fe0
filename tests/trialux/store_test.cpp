// trialux lower layers: messages, the in-memory store and its IDAT re-cutting,
// the allocation pools, the image buffer guards, the standard and size
// images and their read-back checks.
// Run with: cd build && ctest -R Trialux
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capture.h"
#include "harness.h"
#include "png_damage.h"
#include "version.h"

namespace
{

std::string first_message(store_modifier *pm) { return pm->store.first_message; }

TEST(TrialuxMessages, AppendTextCutsAndComposeNamesTheStructure)
{
   char buffer[8];
   size_t pos = append_text(buffer, sizeof buffer, 0, "abc");
   EXPECT_EQ(pos, 3u);
   pos = append_text(buffer, sizeof buffer, pos, "defghij");
   EXPECT_EQ(pos, 7u);
   EXPECT_STREQ(buffer, "abcdefg");
   pos = append_int(buffer, sizeof buffer, 0, -42);
   EXPECT_STREQ(buffer, "-42");

   fresh_state st;
   png_store *ps = st.ps();
   append_text(ps->test_name, sizeof ps->test_name, 0, "family");
   store_report(ps, NULL, "a warning", 0);
   EXPECT_EQ(first_message(st.pm), "trialux: family: a warning");
   store_report(ps, NULL, "the error", 1);
   store_report(ps, NULL, "second warning", 0);
   EXPECT_EQ(ps->error_count, 1);
   EXPECT_EQ(ps->warning_count, 2);
   EXPECT_EQ(first_message(st.pm), "trialux: family: the error");

   // A long message is cut to 255 characters in first_message.
   fresh_state st2;
   std::string long_text(400, 'x');
   store_report(st2.ps(), NULL, long_text.c_str(), 1);
   EXPECT_EQ(std::strlen(st2.ps()->first_message), 255u);
}

TEST(TrialuxMessages, TestFailedFollowsStrictnessAndReporting)
{
   fresh_state st;
   store_report(st.ps(), NULL, "w", 0);
   EXPECT_TRUE(test_failed(st.pm));
   st.ps()->warnings_fatal = 0;
   EXPECT_FALSE(test_failed(st.pm));
   store_report(st.ps(), NULL, "e", 1);
   EXPECT_TRUE(test_failed(st.pm));
   st.pm->report_errors = 1;
   EXPECT_FALSE(test_failed(st.pm));
}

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
   fill_standard_row(NULL, row, 0, 1, 0);
   for (int i = 0; i < 16; ++i)
      EXPECT_EQ(row[i], 0x11 * i) << i;
   fill_standard_row(NULL, row, 2, 16, 1);
   EXPECT_EQ((row[0] << 8) | row[1], 128);
   EXPECT_EQ((row[2] << 8) | row[3], 32896);
   EXPECT_EQ((row[4] << 8) | row[5], 34944);
}

TEST(TrialuxStandard, AllImagesAreFiledAndValidPng)
{
   fresh_state st;
   make_standard_images(st.pm);
   ASSERT_EQ(st.ps()->error_count, 0) << first_message(st.pm);
   int n = 0;
   const store_entry *oldest = NULL;
   for (const store_entry *pe = st.ps()->saved_files; pe != NULL; pe = pe->next, ++n)
      oldest = pe;
   EXPECT_EQ(n, 134);
   ASSERT_NE(oldest, nullptr);
   EXPECT_EQ(oldest->id, 0x08u);

   // Every stored file is a complete PNG whose chunks check out; palette
   // images carry their palette.
   for (const store_entry *pe = st.ps()->saved_files; pe != NULL; pe = pe->next)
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

TEST(TrialuxStore, RecutReadIsValidAndKeepsTheData)
{
   fresh_state st;
   make_standard_images(st.pm);
   const png_uint_32 ids[] = {STANDARD_ID(0, 1, 0, 0), STANDARD_ID(6, 16, 0, 1),
                              STANDARD_ID(3, 4, 7, 1), STANDARD_ID(2, 8, 1, 0)};
   for (png_uint_32 id : ids)
      for (int progressive = 0; progressive < 2; ++progressive)
      {
         bytes original = stored_bytes(find_entry(st.ps(), id));
         bytes recut = read_recut(st.ps(), id, progressive != 0);
         ASSERT_FALSE(recut.empty()) << first_message(st.pm);
         bool complete = false;
         auto chunks = list_chunks(recut, &complete);
         EXPECT_TRUE(complete);
         for (const chunk_ref &c : chunks)
            EXPECT_TRUE(crc_ok(recut, c)) << c.type;
         EXPECT_EQ(idat_stream(recut), idat_stream(original));
         // Non-IDAT chunks are byte-identical and in the same order.
         std::vector<std::string> a, b;
         for (const chunk_ref &c : list_chunks(original))
            if (c.type != "IDAT")
               a.push_back(std::string(original.begin() + long(c.offset),
                                       original.begin() + long(c.end())));
         for (const chunk_ref &c : chunks)
            if (c.type != "IDAT")
               b.push_back(std::string(recut.begin() + long(c.offset),
                                       recut.begin() + long(c.end())));
         EXPECT_EQ(a, b);
      }
   EXPECT_EQ(st.ps()->error_count, 0) << first_message(st.pm);
}

TEST(TrialuxStore, ReadErrorsAreReported)
{
   fresh_state st;
   make_standard_images(st.pm);
   png_store *ps = st.ps();

   // An id never filed.
   EXPECT_FALSE(guarded(ps, [&] { store_open_read(ps, NULL, STANDARD_ID(0, 8, 0, 0) + 0x30000U, "probe"); }));
   store_close_read(ps);
   EXPECT_EQ(first_message(st.pm), "read: probe: grayscale 8 bit 3x0: file not found");

   // Reading past the end of a complete file.
   png_byte buffer[64];
   EXPECT_FALSE(guarded(ps, [&] {
      png_structp pp = store_open_read(ps, NULL, STANDARD_ID(0, 8, 0, 0), "probe");
      png_set_read_fn(pp, ps, store_read_callback);
      while (bytes_available(ps) != 0)
         store_read_callback(pp, buffer, 1);
      store_read_callback(pp, buffer, 8);
   }));
   store_close_read(ps);
   EXPECT_EQ(ps->error_count, 2);
}

TEST(TrialuxStore, WriteErrorsAreReported)
{
   fresh_state st;
   png_store *ps = st.ps();
   EXPECT_FALSE(guarded(ps, [&] {
      png_infop ip;
      png_structp pp = store_open_write(ps, &ip, "bad type");
      png_set_IHDR(pp, ip, 1, 1, 8, 0, 0, 0, 0);
      png_write_info(pp, ip);
      png_byte data[1] = {0};
      png_write_chunk(pp, reinterpret_cast<png_const_bytep>("ab1c"), data, 1);
   }));
   store_close_write(ps);
   EXPECT_EQ(first_message(st.pm), "write: bad type: invalid chunk type");

   EXPECT_FALSE(guarded(ps, [&] {
      png_infop ip;
      png_structp pp = store_open_write(ps, &ip, "short");
      png_set_IHDR(pp, ip, 1, 2, 8, 0, 0, 0, 0);
      png_write_info(pp, ip);
      png_byte row[1] = {7};
      png_write_row(pp, row);
      storefile(ps, 99);
   }));
   store_close_write(ps);
   EXPECT_EQ(ps->error_count, 2);
   EXPECT_STREQ(ps->first_message, "write: bad type: invalid chunk type");
   EXPECT_EQ(find_entry(ps, 99), nullptr);
}

TEST(TrialuxStore, ImageBufferGuardsCatchOverwrites)
{
   fresh_state st;
   png_store *ps = st.ps();
   image_buffer_ensure(ps, NULL, 1, 10, 3);
   EXPECT_TRUE(guarded(ps, [&] {
      png_structp pp = png_create_read_struct(LIBPNG_CALLER_VERSION, ps, store_error_callback, store_warning_callback);
      ps->read_ptr = pp;
      check_image_guards(ps, pp, 0);
   }));
   png_bytep row = NULL;
   EXPECT_TRUE(guarded(ps, [&] { row = image_buffer_row(ps, ps->read_ptr, 0, 1); }));
   row[10] = 0; // first byte after the row
   EXPECT_FALSE(guarded(ps, [&] { check_image_guards(ps, ps->read_ptr, 0); }));
   EXPECT_EQ(first_message(st.pm), "read: row end overwritten");
   row[10] = 0xDE;
   row[-1] = 0;
   EXPECT_FALSE(guarded(ps, [&] { check_image_guards(ps, ps->read_ptr, 0); }));
   row[-1] = 0xEF;
   png_destroy_read_struct(&ps->read_ptr, NULL, NULL);

   // The byte after the last slot: found at release.
   ps->image[ps->image_size] = 0;
   image_buffer_release(ps, NULL);
   EXPECT_EQ(ps->error_count, 3);
   EXPECT_EQ(ps->image, nullptr);
}

// A library structure drawing from the read pool, not registered as the
// store's read structure, so that pool problems are reported, not raised.
png_structp pooled_struct(png_store *ps)
{
   return png_create_read_struct_2(LIBPNG_CALLER_VERSION, ps, store_error_callback, store_warning_callback,
                                   &ps->read_pool, pool_allocate, pool_free);
}

TEST(TrialuxPool, OverwriteBadPointerAndLeakAreFound)
{
   fresh_state st;
   png_store *ps = st.ps();
   png_structp pp = pooled_struct(ps);
   ASSERT_NE(pp, nullptr);

   png_bytep p = static_cast<png_bytep>(png_malloc(pp, 10));
   p[10] = 0x55; // one past the end
   png_free(pp, p);
   EXPECT_EQ(first_message(st.pm), "trialux: memory corrupted (end)");
   EXPECT_EQ(ps->error_count, 1);
   std::free(reinterpret_cast<alloc_header *>(p) - 1); // the pool keeps damaged blocks

   png_byte not_ours[16];
   png_free(pp, not_ours);
   EXPECT_EQ(ps->error_count, 2);

   png_voidp lost = png_malloc(pp, 33);
   (void)lost;
   png_destroy_read_struct(&pp, NULL, NULL);
   append_text(ps->test_name, sizeof ps->test_name, 0, "leaky");
   capture_stderr();
   pool_check_and_reset(ps, &ps->read_pool);
   std::string err = captured_stderr();
   EXPECT_EQ(err.rfind("leaky: read unknown file: memory lost (list follows):\n\t33 bytes @ ", 0), 0u) << err;
   EXPECT_EQ(ps->error_count, 3);
   EXPECT_EQ(ps->read_pool.live, nullptr);
   EXPECT_GT(ps->read_pool.peak_ever, 33u);
   EXPECT_EQ(ps->read_pool.current, 0u);
}

TEST(TrialuxPool, RaisedOnTheCurrentStructure)
{
   fresh_state st;
   png_store *ps = st.ps();
   png_structp pp = pooled_struct(ps);
   ps->read_ptr = pp;
   png_byte not_ours[16];
   EXPECT_FALSE(guarded(ps, [&] { png_free(pp, not_ours); }));
   EXPECT_EQ(first_message(st.pm), "read: bad pointer to free");
   png_destroy_read_struct(&ps->read_ptr, NULL, NULL);
}


TEST(TrialuxReadback, EveryModePassesOnGoodImages)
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
   EXPECT_EQ(st.ps()->error_count, 0) << first_message(st.pm);
}

TEST(TrialuxReadback, ChangedByteAndRenamedTextAreFound)
{
   for (int progressive = 0; progressive < 2; ++progressive)
   {
      fresh_state st;
      make_standard_images(st.pm);
      st.ps()->progressive = progressive;
      file_changed_gray8(st.ps(), 1, 5, 0x40);
      readback_check(st.pm, STANDARD_ID(0, 8, 0, 0), 0, 0);
      EXPECT_EQ(st.ps()->error_count, 1);
      EXPECT_EQ(first_message(st.pm),
                std::string("read: grayscale 8 bit: ") +
                   (progressive ? "progressive reader" : "sequential reader") +
                   ": PNG image row[1][5] changed from 85 to c5");
   }

   fresh_state st;
   make_standard_images(st.pm);
   store_entry *pe = const_cast<store_entry *>(find_entry(st.ps(), STANDARD_ID(2, 8, 0, 0)));
   pe->name[0] = 'T';
   readback_check(st.pm, STANDARD_ID(2, 8, 0, 0), 0, 0);
   EXPECT_EQ(first_message(st.pm),
             "read: Truecolour 8 bit: sequential reader: text: image name: text becomes "
             "\"truecolour 8 bit\" (was \"Truecolour 8 bit\")");
}

TEST(TrialuxSize, RowsAndTinyInterlacedImages)
{
   png_byte row[4] = {0, 0, 0, 0xFF};
   fill_size_row(row, 20, 0);
   EXPECT_EQ(row[0], 0xA5);
   EXPECT_EQ(row[1], 0xA6);
   EXPECT_EQ(row[2] & 0xF0, 0xA0); // high 4 bits from 0xA7, low kept
   for (png_uint_32 y : {1u, 2u, 4u, 8u})
   {
      fill_size_row(row, 8, y);
      EXPECT_EQ(row[0], 0x25) << y;
   }
   fill_size_row(row, 8, 3);
   EXPECT_EQ(row[0], 0xA5);

   fresh_state st;
   make_standard_images(st.pm);
   write_size_image(st.ps(), 0, 8, 1, 1, 1, 1);
   write_size_image(st.ps(), 6, 16, 1, 13, 7, 1);
   write_size_image(st.ps(), 0, 2, 1, 5, 3, 0);
   ASSERT_EQ(st.ps()->error_count, 0) << first_message(st.pm);
   const png_uint_32 one = 0 + 8 * 8 + 8192 + 32768 + 65536 + 16777216;
   readback_check(st.pm, one, 0, 0);
   readback_check(st.pm, one, 1, 0);
   readback_check(st.pm, 6 + 8 * 16 + 8192 + 32768 + 65536 * 13 + 16777216 * 7, 0, 0);
   readback_check(st.pm, 0 + 8 * 2 + 8192 + 65536 * 5 + 16777216 * 3, 1, 0);
   EXPECT_EQ(st.ps()->error_count, 0) << first_message(st.pm);
}

TEST(TrialuxChecks, InterlaceArithmeticFormattingAndErrorTestPass)
{
   check_interlace_arithmetic(); // exits with 99 on a mismatch
   fresh_state st;
   formatting_test(st.pm);
   error_test(st.pm);
   EXPECT_EQ(st.ps()->error_count, 0) << first_message(st.pm);
   EXPECT_EQ(st.ps()->warning_count, 0);
}

} // namespace
