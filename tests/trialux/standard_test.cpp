// trialux standard images and their read-back: names, the format iterator,
// the pixel formula, all 134 images filed as valid PNG, read back in every
// mode (sequential, progressive, library or program deinterlacing,
// png_read_update_info), a changed byte, a renamed text, a changed end
// marker, palette entry or tRNS colour caught, and a second
// png_read_update_info refused by the library.
// Run with: cd build && ctest -R TrialuxStandard
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "capture.h"
#include "harness.h"
#include "png_damage.h"
#include "standard_digests.h"
#include "text.h"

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

// Bytes of one row of every pixel size the standard images use, worked out by
// hand from the pixel formula (v = 128 y; per pixel w = v + x; 16-bit
// quantities high byte first): a slip in fill_standard_row for any size shows
// here, whereas the read-back checks regenerate their rows with it.
struct row_bytes_case
{
   int colour_type, bit_depth;
   png_uint_32 y;
   unsigned offset; // first byte checked
   std::vector<int> bytes;
};

TEST(TrialuxStandard, RowBytesOfEveryPixelSizeFollowTheFormula)
{
   const row_bytes_case cases[] = {
      // 1 bit: byte i = 17 i; 2 bits: 33 i; 4 bits: 65 i (mod 256).
      {0, 1, 0, 13, {0xdd, 0xee, 0xff}},
      {0, 2, 0, 0, {0x00, 0x21, 0x42, 0x63, 0x84, 0xa5, 0xc6, 0xe7, 0x08, 0x29}},
      {3, 2, 0, 30, {0xde, 0xff}},
      {0, 4, 0, 0, {0x00, 0x41, 0x82, 0xc3, 0x04, 0x45}},
      {3, 4, 0, 62, {0xbe, 0xff}},
      // 8 bits: byte i = 128 y + i.
      {0, 8, 1, 0, {0x80, 0x81, 0x82}},
      {3, 8, 1, 126, {0xfe, 0xff}},
      // 16 bits: w.  Gray 16 row 3 starts at w = 384; gray-alpha 8 row 511
      // at 0xff80 (gray 0xff, alpha 0x80) and ends at 0xffff.
      {0, 16, 3, 0, {0x01, 0x80, 0x01, 0x81}},
      {0, 16, 3, 254, {0x01, 0xff}},
      {4, 8, 511, 0, {0xff, 0x80, 0xff, 0x81}},
      {4, 8, 511, 254, {0xff, 0xff}},
      // 24 bits: w >> 8, w, w ^ (w >> 8).  Row 2 pixel 5 is w = 0x105;
      // row 511 pixel 127 is w = 0xffff.
      {2, 8, 2, 0, {0x01, 0x00, 0x01}},
      {2, 8, 2, 15, {0x01, 0x05, 0x04}},
      {2, 8, 511, 381, {0xff, 0xff, 0x00}},
      // 32 bits: w >> 8, w, w >> 8, w.  Row 300 pixel 42 is w = 0x962a.
      {6, 8, 1, 4, {0x00, 0x81, 0x00, 0x81}},
      {6, 8, 300, 168, {0x96, 0x2a, 0x96, 0x2a}},
      {4, 16, 1, 508, {0x00, 0xff, 0x00, 0xff}},
      // 48 bits: w, 257 w, 4369 w.  Row 1 pixel 1 is w = 0x81: 0x0081,
      // 0x8181, 0x89991 mod 2^16; row 2047 pixel 127 is w = 0x3ffff:
      // 0xffff, 0xfeff, 0xeeef.
      {2, 16, 1, 6, {0x00, 0x81, 0x81, 0x81, 0x99, 0x91}},
      {2, 16, 2047, 762, {0xff, 0xff, 0xfe, 0xff, 0xee, 0xef}},
      // 64 bits: w, 257 w, w, 257 w.
      {6, 16, 1, 0, {0x00, 0x80, 0x80, 0x80, 0x00, 0x80, 0x80, 0x80}},
      {6, 16, 2047, 1016, {0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xfe, 0xff}},
   };
   for (const row_bytes_case &c : cases)
   {
      png_byte row[1024 + 1]; // the widest row and one guard byte
      std::memset(row, 0xa5, sizeof row);
      fill_standard_row(nullptr, row, c.colour_type, c.bit_depth, c.y);
      const unsigned row_bytes = standard_pixel_bits(nullptr, c.colour_type, c.bit_depth) * 16;
      ASSERT_LE(c.offset + c.bytes.size(), row_bytes);
      for (size_t i = 0; i < c.bytes.size(); ++i)
         EXPECT_EQ(row[c.offset + i], c.bytes[i])
            << "colour type " << c.colour_type << ", " << c.bit_depth << " bit, row " << c.y
            << ", byte " << c.offset + i;
      EXPECT_EQ(row[row_bytes], 0xa5) << "written past the row";
   }
}

// Whatever the generator draws for the first row, libpng must keep the
// previous row, so that a later row may use UP, AVG or PAETH: an empty first
// draw used to leave palette and low-depth images on NONE, and a later row
// then got "png_set_filter: UP/AVG/PAETH cannot be added after start".
// Starts the general generator at 400 successive points, several of which
// draw an empty mask for the first row.
TEST(TrialuxStandard, FirstRowFilterKeepsThePreviousRowAtEveryGeneratorStart)
{
   struct format
   {
      int colour_type, bit_depth, interlace_type;
   };
   const format formats[] = {{3, 8, 0}, {3, 8, 1}, {3, 1, 1}, {0, 2, 1}};
   int empty_first_draws = 0;
   for (int start = 0; start < 400; ++start)
   {
      fresh_state st;
      for (int i = 0; i < start; ++i)
         random_byte();
      // The first row's draw is random_mod(256) of a 16-bit draw: its low
      // (second) byte.
      shift_random probe = general_random;
      shift_random_byte(&probe);
      empty_first_draws += (shift_random_byte(&probe) & 0xF8) == 0;
      for (const format &f : formats)
      {
         char name[64];
         format_image_name(name, sizeof name, 0, f.colour_type, f.bit_depth, 0, f.interlace_type, 0,
                           0, 0);
         write_standard_image(st.ps(), f.colour_type, f.bit_depth, 0, f.interlace_type, name);
         ASSERT_EQ(st.ps()->error_count + st.ps()->warning_count, 0)
            << name << ", generator start " << start << ": " << st.ps()->first_message;
         ASSERT_NE(
            find_entry(st.ps(), STANDARD_ID(f.colour_type, f.bit_depth, 0, f.interlace_type)),
            nullptr)
            << name;
      }
   }
   // The case the rule is for did occur (the first image's first row draw).
   EXPECT_GT(empty_first_draws, 0);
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

// Every stored standard image decodes to the rows recorded in the golden
// table: an independent record of the pixel formula, the palettes and the
// interlaced writes, which the read-back checks (regenerating their rows with
// the writer's own function) cannot give.
TEST(TrialuxStandard, DecodedRowsMatchTheGoldenDigests)
{
   struct digest_line
   {
      std::string digest, name;
   };
   // id -> digest and name, from lines "0xID DIGEST NAME".
   auto parse = [](const std::string &table) {
      std::map<std::string, digest_line> lines;
      for (const std::string &line : lines_of(table))
      {
         if (line.empty() || line[0] == '#')
            continue;
         const size_t a = line.find(' '), b = line.find(' ', a + 1);
         if (a == std::string::npos || b == std::string::npos)
         {
            ADD_FAILURE() << "malformed line: " << line;
            continue;
         }
         lines[line.substr(0, a)] = {line.substr(a + 1, b - a - 1), line.substr(b + 1)};
      }
      return lines;
   };
   const std::string table = standard_row_digests();
   const auto computed = parse(table);
   const auto golden = parse(golden_text("trialux/golden/standard_rows.txt"));
   EXPECT_EQ(computed.size(), 134u);
   EXPECT_EQ(golden.size(), 134u);
   for (const auto &c : computed)
   {
      const auto g = golden.find(c.first);
      if (g == golden.end())
         ADD_FAILURE() << "image " << c.second.name << " (" << c.first << ") is not in the golden "
                       << "table";
      else
         EXPECT_TRUE(g->second.digest == c.second.digest && g->second.name == c.second.name)
            << "image " << g->second.name << " (" << c.first << "): rows digest " << c.second.digest
            << " (" << c.second.name << "), golden " << g->second.digest;
   }
   for (const auto &g : golden)
      if (computed.count(g.first) == 0)
         ADD_FAILURE() << "image " << g.second.name << " (" << g.first << ") was not made";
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

// A gray 8-bit file with the end marker text given, filed under the standard
// image's id.
void file_gray8_with_end_text(png_store *ps, const char *end_text)
{
   ASSERT_TRUE(guarded(ps, [&] {
      png_infop ip;
      png_structp pp = store_open_write(ps, &ip, "grayscale 8 bit");
      png_set_IHDR(pp, ip, 128, 2, 8, 0, 0, 0, 0);
      write_name_text(ps, pp, ip);
      png_write_info(pp, ip);
      for (png_uint_32 y = 0; y < 2; ++y)
      {
         png_byte row[128];
         fill_standard_row(pp, row, 0, 8, y);
         png_write_row(pp, row);
      }
      char key[] = "end marker";
      std::string text = end_text;
      png_text entry;
      std::memset(&entry, 0, sizeof entry);
      entry.compression = PNG_TEXT_COMPRESSION_zTXt;
      entry.key = key;
      entry.text = &text[0];
      entry.text_length = text.size();
      png_set_text(pp, ip, &entry, 1);
      png_write_end(pp, ip);
      storefile(ps, STANDARD_ID(0, 8, 0, 0));
      store_close_write(ps);
   }));
}

TEST(TrialuxStandard, ChangedEndMarkerIsFoundByBothReaders)
{
   for (int progressive = 0; progressive < 2; ++progressive)
   {
      fresh_state st;
      make_standard_images(st.pm);
      st.ps()->progressive = progressive;
      file_gray8_with_end_text(st.ps(), "end");
      readback_check(st.pm, STANDARD_ID(0, 8, 0, 0), 0, 0);
      EXPECT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;
      file_gray8_with_end_text(st.ps(), "End");
      readback_check(st.pm, STANDARD_ID(0, 8, 0, 0), 0, 0);
      EXPECT_EQ(st.ps()->error_count, 1);
      EXPECT_EQ(std::string(st.ps()->first_message),
                std::string("read: grayscale 8 bit: ") + reader_name(progressive) +
                   ": text: end marker: text becomes \"End\" (was \"end\")");
   }
}

// The palette and tRNS colour read back are those written: each case changes
// the record of what was written with one image (as a file changed after
// writing, with its CRC mended, would), and every reader must see it.
struct written_change
{
   const char *what;
   png_uint_32 id;
   std::function<void(store_entry *)> change;
   const char *message;
};

TEST(TrialuxStandard, ChangedPaletteEntryOrTrnsColourIsFound)
{
   const written_change cases[] = {
      {"last palette entry's red", STANDARD_ID(3, 8, 0, 0),
       [](store_entry *pe) { pe->palette[4 * 255] ^= 1; }, "validate: PLTE or tRNS chunk changed"},
      {"middle palette entry's blue", STANDARD_ID(3, 4, 0, 1),
       [](store_entry *pe) { pe->palette[4 * 7 + 2] ^= 0x80; },
       "validate: PLTE or tRNS chunk changed"},
      {"one translucent entry's alpha", STANDARD_ID(3, 8, 0, 1),
       [](store_entry *pe) {
          for (int i = 0; i < pe->palette_count; ++i)
             if (pe->palette[4 * i + 3] > 0 && pe->palette[4 * i + 3] < 254)
             {
                pe->palette[4 * i + 3] ^= 1;
                return;
             }
          ADD_FAILURE() << "no translucent entry";
       },
       "validate: PLTE or tRNS chunk changed"},
      {"gray tRNS colour", STANDARD_ID(0, 8, 1, 0), [](store_entry *pe) { pe->trns.gray ^= 1; },
       "validate: tRNS colour changed"},
      {"16-bit gray tRNS colour", STANDARD_ID(0, 16, 1, 1),
       [](store_entry *pe) { pe->trns.gray ^= 0x100; }, "validate: tRNS colour changed"},
      {"truecolour tRNS red", STANDARD_ID(2, 8, 1, 0), [](store_entry *pe) { pe->trns.red ^= 1; },
       "validate: tRNS colour changed"},
      {"truecolour tRNS green", STANDARD_ID(2, 16, 1, 0),
       [](store_entry *pe) { pe->trns.green ^= 1; }, "validate: tRNS colour changed"},
      {"truecolour tRNS blue", STANDARD_ID(2, 8, 1, 1),
       [](store_entry *pe) { pe->trns.blue ^= 0x10; }, "validate: tRNS colour changed"},
      {"tRNS written but not read", STANDARD_ID(0, 4, 0, 0),
       [](store_entry *pe) { pe->has_trns = 1; }, "validate: tRNS chunk lost"},
      {"tRNS read but not written", STANDARD_ID(2, 8, 1, 0),
       [](store_entry *pe) { pe->has_trns = 0; }, "validate: tRNS colour changed"},
   };
   fresh_state st;
   make_standard_images(st.pm);
   for (const written_change &c : cases)
      for (int progressive = 0; progressive < 2; ++progressive)
      {
         st.ps()->progressive = progressive;
         st.ps()->error_count = 0;
         st.ps()->first_message[0] = 0;
         readback_check(st.pm, c.id, 0, 0);
         ASSERT_EQ(st.ps()->error_count, 0) << c.what << ": " << st.ps()->first_message;
         store_entry *pe = const_cast<store_entry *>(find_entry(st.ps(), c.id));
         ASSERT_NE(pe, nullptr) << c.what;
         const store_entry saved = *pe;
         const std::vector<png_byte> palette(pe->palette, pe->palette + 4 * pe->palette_count);
         c.change(pe);
         readback_check(st.pm, c.id, 0, 0);
         pe->has_trns = saved.has_trns;
         pe->trns = saved.trns;
         std::copy(palette.begin(), palette.end(), pe->palette);
         EXPECT_EQ(st.ps()->error_count, 1) << c.what;
         const std::string found = st.ps()->first_message;
         const size_t at = found.rfind(": validate: ");
         ASSERT_NE(at, std::string::npos) << c.what << ": " << found;
         EXPECT_EQ(found.substr(at + 2), c.message) << c.what;
      }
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
