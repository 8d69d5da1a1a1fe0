// trialux in-memory store: stored files as chains of 500-byte blocks, the
// IDAT re-cutting reader (standard images, one byte of image data, image
// data over several input chunks), read and write errors, and the guards of
// the image buffer.
// Run with: cd build && ctest -R TrialuxStore
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "png_damage.h"
#include "version.h"

namespace {

// The chunks other than IDAT, whole, in file order.
std::vector<std::string> other_chunks(const bytes &png)
{
   std::vector<std::string> kept;
   for (const chunk_ref &c : list_chunks(png))
      if (c.type != "IDAT")
         kept.push_back(std::string(png.begin() + long(c.offset), png.begin() + long(c.end())));
   return kept;
}

// Checks one read through the re-cutting reader: a complete datastream with
// good CRCs, the non-IDAT chunks of the original unchanged and in order, the
// same image data, and IDAT chunks no bigger than `largest`.  Returns the
// number of IDAT chunks and notes an empty one in *saw_empty.
int check_recut(const bytes &recut, const bytes &original, size_t largest, bool *saw_empty)
{
   bool complete = false;
   std::vector<chunk_ref> chunks = list_chunks(recut, &complete);
   EXPECT_TRUE(complete);
   int idats = 0;
   for (const chunk_ref &c : chunks)
   {
      EXPECT_TRUE(crc_ok(recut, c)) << c.type;
      if (c.type == "IDAT")
      {
         EXPECT_LE(c.length, largest);
         *saw_empty = *saw_empty || c.length == 0;
         ++idats;
      }
   }
   EXPECT_EQ(other_chunks(recut), other_chunks(original));
   EXPECT_EQ(idat_stream(recut), idat_stream(original));
   return idats;
}

TEST(TrialuxStore, RecutReadOfStandardImagesIsValidAndKeepsTheData)
{
   fresh_state st;
   make_standard_images(st.pm);
   const png_uint_32 ids[] = {STANDARD_ID(0, 1, 0, 0), STANDARD_ID(6, 16, 0, 1),
                              STANDARD_ID(3, 4, 7, 1), STANDARD_ID(2, 8, 1, 0)};
   for (png_uint_32 id : ids)
      for (int progressive = 0; progressive < 2; ++progressive)
      {
         const store_entry *pe = find_entry(st.ps(), id);
         bytes recut = read_recut(st.ps(), id, progressive != 0);
         ASSERT_FALSE(recut.empty()) << st.ps()->first_message;
         bool saw_empty = false;
         check_recut(recut, stored_bytes(pe), pe->idat_total, &saw_empty);
      }
   EXPECT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;
}

// A datastream that only the store has to accept: signature, IHDR, the IDAT
// chunks with the given data sizes (bytes counting up), IEND.
bytes raw_stream(const std::vector<size_t> &idat_sizes)
{
   std::vector<bytes> chunks{make_chunk("IHDR", bytes{0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0})};
   std::uint8_t next = 1;
   for (size_t n : idat_sizes)
   {
      bytes data(n);
      for (std::uint8_t &b : data)
         b = next++;
      chunks.push_back(make_chunk("IDAT", data));
   }
   chunks.push_back(make_chunk("IEND", bytes()));
   return assemble_png(chunks);
}

// Files the bytes under id through the store's write callback, in pieces of
// 7 bytes, the way libpng hands them over.
bool file_raw(png_store *ps, png_uint_32 id, const bytes &data)
{
   bool ok = guarded(ps, [&] {
      png_structp pp = store_open_write(ps, nullptr, "raw");
      for (size_t at = 0; at < data.size(); at += 7)
      {
         size_t n = data.size() - at < 7 ? data.size() - at : 7;
         store_write_callback(pp, const_cast<png_bytep>(&data[at]), n);
      }
      storefile(ps, id);
   });
   store_close_write(ps);
   return ok;
}

size_t block_count(const store_entry *pe)
{
   size_t n = 0;
   for (const store_block *pb = &pe->data; pb != nullptr; pb = pb->prev)
      ++n;
   return n;
}

TEST(TrialuxStore, FileOf500BytesIsOneBlockAndThe501stPushesOne)
{
   fresh_state st;
   png_store *ps = st.ps();
   // 8 + 25 (IHDR) + 12 + n (IDAT) + 12 (IEND) bytes.
   const bytes five_hundred = raw_stream({443});
   const bytes five_hundred_one = raw_stream({444});
   ASSERT_EQ(five_hundred.size(), 500u);
   ASSERT_TRUE(file_raw(ps, 1, five_hundred)) << ps->first_message;
   ASSERT_TRUE(file_raw(ps, 2, five_hundred_one)) << ps->first_message;

   const store_entry *a = find_entry(ps, 1), *b = find_entry(ps, 2);
   EXPECT_EQ(block_count(a), 1u);
   EXPECT_EQ(a->newest_count, 500u);
   EXPECT_EQ(a->idat_total, 443u);
   EXPECT_EQ(a->idat_bits, 9u);
   EXPECT_EQ(stored_bytes(a), five_hundred);
   EXPECT_EQ(block_count(b), 2u);
   EXPECT_EQ(b->newest_count, 1u);
   EXPECT_EQ(stored_bytes(b), five_hundred_one);
   EXPECT_EQ(ps->error_count, 0);
}

// Reads the file back through the re-cutting reader 40 times (the generator
// moves on between reads, so the cuts differ), checks every read, and that
// the cuts made an empty IDAT chunk and split the data at least once.
void check_recut_rounds(png_store *ps, png_uint_32 id, const bytes &original, size_t largest)
{
   bool saw_empty = false, saw_split = false;
   for (int round = 0; round < 40; ++round)
   {
      bytes recut = read_recut(ps, id, round % 2 != 0);
      ASSERT_FALSE(recut.empty()) << ps->first_message;
      saw_split = check_recut(recut, original, largest, &saw_empty) > 1 || saw_split;
   }
   EXPECT_TRUE(saw_empty);
   EXPECT_TRUE(saw_split);
   EXPECT_EQ(ps->error_count, 0) << ps->first_message;
}

TEST(TrialuxStore, OneByteOfImageDataIsCutIntoChunksOfAtMostOneByte)
{
   fresh_state st;
   const bytes stream = raw_stream({1});
   ASSERT_TRUE(file_raw(st.ps(), 3, stream));
   EXPECT_EQ(find_entry(st.ps(), 3)->idat_bits, 1u);
   check_recut_rounds(st.ps(), 3, stream, 1);
}

TEST(TrialuxStore, ImageDataSpreadOverSeveralInputChunksIsJoined)
{
   // Input IDATs of 3, 1, 600 and 5 bytes: the reader must pass each input
   // chunk's CRC and continue the data from the next one, wherever the
   // output chunks are cut.
   fresh_state st;
   const bytes stream = raw_stream({3, 1, 600, 5});
   ASSERT_TRUE(file_raw(st.ps(), 4, stream));
   check_recut_rounds(st.ps(), 4, stream, 609);
}

TEST(TrialuxStore, ReadErrorsAreReported)
{
   fresh_state st;
   make_standard_images(st.pm);
   png_store *ps = st.ps();

   // An id never filed.
   EXPECT_FALSE(guarded(
      ps, [&] { store_open_read(ps, nullptr, STANDARD_ID(0, 8, 0, 0) + 0x30000U, "probe"); }));
   store_close_read(ps);
   EXPECT_STREQ(ps->first_message, "read: probe: grayscale 8 bit 3x0: file not found");

   // Reading past the end of a complete file.
   png_byte buffer[64];
   EXPECT_FALSE(guarded(ps, [&] {
      png_structp pp = store_open_read(ps, nullptr, STANDARD_ID(0, 8, 0, 0), "probe");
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
   EXPECT_STREQ(ps->first_message, "write: bad type: invalid chunk type");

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
   image_buffer_ensure(ps, nullptr, 1, 10, 3);
   png_structp pp = registered_read_struct(ps);
   EXPECT_TRUE(guarded(ps, [&] { check_image_guards(ps, pp, 0); }));
   png_bytep row = nullptr;
   EXPECT_TRUE(guarded(ps, [&] { row = image_buffer_row(ps, pp, 0, 1); }));
   row[10] = 0; // first byte after the row
   EXPECT_FALSE(guarded(ps, [&] { check_image_guards(ps, pp, 0); }));
   EXPECT_STREQ(ps->first_message, "read: row end overwritten");
   row[10] = 0xDE;
   row[-1] = 0;
   EXPECT_FALSE(guarded(ps, [&] { check_image_guards(ps, pp, 0); }));
   row[-1] = 0xEF;
   png_destroy_read_struct(&ps->read_ptr, nullptr, nullptr);

   // The byte after the last slot: found at release.
   ps->image[ps->image_size] = 0;
   image_buffer_release(ps, nullptr);
   EXPECT_EQ(ps->error_count, 3);
   EXPECT_EQ(ps->image, nullptr);
}

} // namespace
