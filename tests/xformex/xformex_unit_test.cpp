// Direct tests of xformex's functions: the transform table and its masks, the
// in-memory file buffers, the active and ignored transform sets found by the
// reference read, and the comparison of a read with the reference (exact,
// under the last-byte mask, and under the sBIT masks).
//   ctest -R Xformex
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include "capture.h"
#include "files.h"
#include "fixtures.h"
#include "xformex.h"

namespace {

// A display for one test, with `png` as the file under test.
struct test_display
{
   // The display every helper below works on; display_init sets it up here and display_destroy
   // releases it when the fixture goes out of scope.
   struct display d;

   // Loads `png` into the source buffer, so each test starts with the file under test in memory.
   // Setting filename and operation is what makes messages begin "f.png: ... test:".
   explicit test_display(const bytes &png)
   {
      display_init(&d);
      d.filename = "f.png";
      d.operation = "test";
      // Starting a write first means the bytes go in from the start of the buffer's chain.
      buffer_start_write(&d.source_file);
      // A failed load is reported here, but construction goes on.
      EXPECT_EQ(buffer_write_bytes(&d.source_file, png.data(), png.size()), 0);
   }
   ~test_display() { display_destroy(&d); }
   // Copies are deleted because both copies would hold the same display and display_destroy would
   // run on it twice.
   test_display(const test_display &) = delete;
   test_display &operator=(const test_display &) = delete;
};

// Steps run inside run_protected: plain functions with no C++ objects, so a
// jump back from a message skips nothing that needs destroying.
void step_reference(struct display *dp, void *) { read_reference(dp); }

// Reads the source with no extra transforms. The label passed here is the one later compare_read
// messages show as "active transforms:".
void step_read_source(struct display *dp, void *)
{
   read_transformed(dp, &dp->source_file, "active transforms", 0);
}

// Reads whatever is in the written-file buffer. It passes no label, so tests that compare
// afterwards set `operation` themselves.
void step_read_written(struct display *dp, void *)
{
   read_transformed(dp, &dp->written_file, nullptr, 0);
}

// `transforms` must point to a png_uint_32 holding the libpng transform flags for this read.
void step_read_with(struct display *dp, void *transforms)
{
   read_transformed(dp, &dp->source_file, "active transforms",
                    *static_cast<png_uint_32 *>(transforms));
}

// Carries the input in and the result out of step_compare through the single void* that
// run_protected passes on.
struct compare_args
{
   png_uint_32 applied;
   // Stays at its starting value if compare_read jumps out instead of returning.
   int result;
};

void step_compare(struct display *dp, void *context)
{
   // The cast is only valid because `compare` passes a compare_args object as the context.
   compare_args *args = static_cast<compare_args *>(context);
   args->result = compare_read(dp, args->applied);
}

// Reads the reference and then the same file again, as a transformed read
// with no transforms would.
void read_twice(test_display &t)
{
   // A failed ASSERT here returns only from read_twice, so the calling test goes on with an
   // incomplete read.
   ASSERT_EQ(run_protected(&t.d, step_reference, nullptr), 0);
   ASSERT_EQ(run_protected(&t.d, step_read_source, nullptr), 0);
}

struct compare_outcome
{
   int level;  // what run_protected returned
   int result; // what compare_read returned (-1: it did not return)
   // All stderr text written while compare_read ran, so tests can check messages exactly.
   std::string err;
};

compare_outcome compare(test_display &t, png_uint_32 applied)
{
   // Setting result to -1 first lets a test tell a jump out of compare_read from a real return.
   compare_args args = {applied, -1};
   capture_stderr();
   // A level of 0 means run_protected came back without a jump.
   const int level = run_protected(&t.d, step_compare, &args);
   return {level, args.result, captured_stderr()};
}

// Returns row `y` of the transformed read, not a copy. Tests flip bits in it to change what
// compare_read sees.
png_bytep read_row(test_display &t, png_uint_32 y)
{
   return png_get_rows(t.d.read_pp, t.d.read_ip)[y];
}

} // namespace

TEST(XformexTable, MasksAndNames)
{
   // The masks and count are globals filled by init_transform_masks, so it has to run before they
   // are checked.
   init_transform_masks();
   EXPECT_EQ(read_transforms, 0xe7ffU);
   EXPECT_EQ(writeable_transforms, 0x1fecU);
   EXPECT_EQ(reversible_transforms, 0x07ecU);
   EXPECT_EQ(transform_count, 20U);

   // In each multi-bit set below, the expected name is the one for its lowest bit. For example,
   // 0x0440 is SHIFT (0x40) together with INVERT_ALPHA (0x400). Zero, and a bit above the table,
   // both give "invalid transform".
   const struct
   {
      png_uint_32 set;
      const char *name;
   } names[] = {
      {0x0001, "STRIP_16"},
      {0x0010, "EXPAND"},
      {0x0440, "SHIFT"},
      {0x0800, "STRIP_FILLER_BEFORE"},
      {0x1000, "STRIP_FILLER_AFTER"},
      {0x6000, "GRAY_TO_RGB"},
      {0x8000, "SCALE_16"},
      {0, "invalid transform"},
      {0x10000, "invalid transform"},
   };
   for (const auto &n : names)
      EXPECT_STREQ(transform_name(n.set), n.name) << std::hex << n.set;
}

TEST(XformexTable, KnownBadCombinationsAndLevelNames)
{
   // SHIFT with INVERT_ALPHA, whatever the image.
   EXPECT_TRUE(is_faulty_combo(0x440, 8, PNG_INTERLACE_NONE));
   // Every read transform at once still contains both 0x40 and 0x400, so it is faulty whatever the
   // depth or interlace.
   EXPECT_TRUE(is_faulty_combo(0xe7ff, 16, PNG_INTERLACE_ADAM7));
   EXPECT_FALSE(is_faulty_combo(0x40, 8, PNG_INTERLACE_NONE));
   EXPECT_FALSE(is_faulty_combo(0x400, 8, PNG_INTERLACE_NONE));
   // 0xa3bf has neither 0x40 nor 0x400, and its PACKSWAP bit (0x08) only counts on interlaced
   // images below 8 bits.
   EXPECT_FALSE(is_faulty_combo(0xa3bf, 8, PNG_INTERLACE_NONE));
   // PACKSWAP only on interlaced images below 8 bits.
   struct packswap_case
   {
      // 0x000c is PACKING plus PACKSWAP and is faulty at 4 bits. 0x0004 and 0xa3b7 lack 0x08, so
      // they are not faulty even when interlaced.
      png_uint_32 set;
      int depth, interlace;
      bool faulty;
   } cases[] = {
      {0x0008, 1, PNG_INTERLACE_ADAM7, true},  {0x0008, 2, PNG_INTERLACE_ADAM7, true},
      {0x000c, 4, PNG_INTERLACE_ADAM7, true},  {0xa3bf, 2, PNG_INTERLACE_ADAM7, true},
      {0x0008, 2, PNG_INTERLACE_NONE, false},  {0x0008, 8, PNG_INTERLACE_ADAM7, false},
      {0x0004, 1, PNG_INTERLACE_ADAM7, false}, {0xa3b7, 4, PNG_INTERLACE_ADAM7, false},
   };
   for (const packswap_case &c : cases)
      EXPECT_EQ(is_faulty_combo(c.set, c.depth, c.interlace) != 0, c.faulty)
         << std::hex << c.set << std::dec << " " << c.depth << " " << c.interlace;

   // Indexed by level from 0 to 13. Levels 0, 2, 5, 10, 12 and 13 carry no name of their own and
   // report as "bug(xformex)".
   const char *const expected[] = {
      "bug(xformex)",      "information",     "bug(xformex)",        "warning (libpng)",
      "warning (xformex)", "bug(xformex)",    "error (continuable)", "error (libpng)",
      "bug (libpng)",      "error (xformex)", "bug(xformex)",        "error (user)",
      "bug(xformex)",      "bug(xformex)",
   };
   for (int level = 0; level < 14; ++level)
      EXPECT_STREQ(level_name(level), expected[level]) << level;
}

TEST(XformexBuffer, FileContentsSurviveElementBoundaries)
{
   // These sizes sit just before, at and after multiples of 1024, the number of bytes one chain
   // element holds. That size follows from the 2048 bytes read before the cut in
   // ReadErrorsAndABrokenChain.
   for (std::size_t size : {0U, 1U, 1023U, 1024U, 1025U, 2048U, 3001U})
   {
      bytes data(size);
      for (std::size_t i = 0; i < size; ++i)
         data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);

      std::FILE *fp = stream_of(data);
      ASSERT_NE(fp, nullptr);

      struct buffer b;
      buffer_init(&b);
      // Returns 0 on success or an errno value on failure. It leaves the buffer ready to read from
      // its start, since no buffer_start_read comes before the loop.
      EXPECT_EQ(buffer_from_file(&b, fp), 0) << size;
      std::fclose(fp);
      EXPECT_EQ(buffer_size(&b), size);

      // Read it back in odd pieces; the last piece comes up short.
      bytes back;
      int damaged = 0;
      for (;;)
      {
         png_byte piece[7];
         // The return value is the number of bytes it could not supply. `damaged` is set only when
         // the chain ends before the stored size.
         const std::size_t missing = buffer_read_bytes(&b, piece, sizeof piece, &damaged);
         EXPECT_EQ(damaged, 0);
         back.insert(back.end(), piece, piece + (sizeof piece - missing));
         if (missing != 0)
         {
            // The final read comes up short by 7 - size % 7 bytes. For example, 1024 % 7 is 2, so
            // 5 bytes are missing; for size 0 the first read misses all 7.
            EXPECT_EQ(missing, 7 - size % 7) << size;
            break;
         }
      }
      EXPECT_EQ(back, data) << size;
      png_byte one;
      // Reading past the end keeps failing, because reads do not rewind by themselves.
      EXPECT_EQ(buffer_read_bytes(&b, &one, 1, &damaged), 1U);
      buffer_destroy(&b);
   }
}

TEST(XformexBuffer, RewritingReusesTheChain)
{
   struct buffer b;
   buffer_init(&b);
   bytes big(3000, 0x5a);
   ASSERT_EQ(buffer_write_bytes(&b, big.data(), big.size()), 0);
   // 3000 bytes need three 1024-byte elements, so `second` must exist.
   const struct buffer_list *second = b.first.next;
   ASSERT_NE(second, nullptr);

   // Starting a new write sets the size back to zero but keeps the existing elements for reuse.
   buffer_start_write(&b);
   const bytes small = {1, 2, 3, 4, 5};
   ASSERT_EQ(buffer_write_bytes(&b, small.data(), small.size()), 0);
   EXPECT_EQ(buffer_size(&b), 5U);
   ASSERT_EQ(buffer_write_bytes(&b, big.data(), big.size()), 0);
   EXPECT_EQ(b.first.next, second); // the old elements were reused
   EXPECT_EQ(buffer_size(&b), 3005U);

   bytes back(3005);
   int damaged = 0;
   // Rewinds to the start, so all 3005 bytes come back with nothing missing.
   buffer_start_read(&b);
   EXPECT_EQ(buffer_read_bytes(&b, back.data(), back.size(), &damaged), 0U);
   EXPECT_EQ(bytes(back.begin(), back.begin() + 5), small);
   EXPECT_EQ(bytes(back.begin() + 5, back.end()), big);

   // Extending an element that already has a successor would cut the chain.
   EXPECT_EQ(buffer_extend(&b.first), nullptr);
   EXPECT_EQ(b.first.next, second);
   buffer_destroy(&b);
}

TEST(XformexBuffer, ReadErrorsAndABrokenChain)
{
   scratch_dir dir;
   // Opening a directory for reading gives a stream whose reads fail. buffer_from_file passes that
   // EISDIR back to the caller.
   std::FILE *fp = std::fopen(dir.path.c_str(), "rb");
   ASSERT_NE(fp, nullptr);
   struct buffer b;
   buffer_init(&b);
   EXPECT_EQ(buffer_from_file(&b, fp), EISDIR);
   std::fclose(fp);

   bytes data(2500, 0x33);
   // The same buffer can still be written after the failed load.
   ASSERT_EQ(buffer_write_bytes(&b, data.data(), data.size()), 0);
   struct buffer_list *third = b.first.next->next;
   ASSERT_NE(third, nullptr);
   // Cutting the chain after the second element leaves 2048 readable bytes. The read therefore
   // reports 452 missing and marks the buffer damaged.
   b.first.next->next = nullptr;
   bytes back(2500);
   int damaged = 0;
   EXPECT_EQ(buffer_read_bytes(&b, back.data(), back.size(), &damaged), 2500U - 2048U);
   EXPECT_EQ(damaged, 1);
   // The link is restored so that buffer_destroy also releases the third element.
   b.first.next->next = third;
   buffer_destroy(&b);
}

TEST(XformexReference, ActiveAndIgnoredTransforms)
{
   // Each case gives the transforms the reference read finds active for one format. The ignored
   // set must be the rest of read_transforms; for 0x4080 that is 0xe7ff & ~0x4080 = 0xa77f.
   const struct
   {
      png_format format;
      bool trns, sbit;
      png_uint_32 active;
   } cases[] = {
      {{PNG_COLOR_TYPE_RGB, 8}, false, false, 0x4080},
      {{PNG_COLOR_TYPE_GRAY, 16}, false, false, 0xa231},
      {{PNG_COLOR_TYPE_GRAY, 1}, false, false, 0x603c},
      {{PNG_COLOR_TYPE_GRAY, 8}, true, false, 0x6030},
      {{PNG_COLOR_TYPE_PALETTE, 1}, false, false, 0x601c},
      {{PNG_COLOR_TYPE_PALETTE, 8}, false, false, 0x6010},
      {{PNG_COLOR_TYPE_RGB, 16}, true, false, 0xc291},
      {{PNG_COLOR_TYPE_GRAY_ALPHA, 8}, false, true, 0x6572},
      {{PNG_COLOR_TYPE_GRAY_ALPHA, 16}, false, true, 0xa773},
      {{PNG_COLOR_TYPE_RGB_ALPHA, 8}, false, true, 0x45c2},
   };
   for (const auto &c : cases)
   {
      png_options o;
      o.width = 7;
      o.height = 5;
      o.color_type = c.format.color_type;
      o.bit_depth = c.format.bit_depth;
      o.trns = c.trns;
      o.ancillary.sBIT = c.sbit;
      test_display t(make_png(o));
      ASSERT_EQ(run_protected(&t.d, step_reference, nullptr), 0);

      EXPECT_EQ(t.d.active_transforms, c.active) << std::hex << c.active;
      EXPECT_EQ(t.d.ignored_transforms, 0xe7ffU & ~c.active) << std::hex << c.active;
      // IDAT is always present; tRNS, sBIT and PLTE are added only when the image carries them.
      EXPECT_EQ(t.d.chunks,
                PNG_INFO_IDAT | (c.trns ? PNG_INFO_tRNS : 0U) | (c.sbit ? PNG_INFO_sBIT : 0U) |
                   (c.format.color_type == PNG_COLOR_TYPE_PALETTE ? PNG_INFO_PLTE : 0U));
      EXPECT_EQ(t.d.width, 7U);
      EXPECT_EQ(t.d.height, 5U);
      EXPECT_EQ(t.d.bit_depth, c.format.bit_depth);
      EXPECT_EQ(t.d.color_type, c.format.color_type);
      // Bytes per row are width times bits per pixel, rounded up to whole bytes. For example,
      // 1-bit gray gives (7 + 7) / 8 = 1 and 16-bit RGB gives (336 + 7) / 8 = 42.
      EXPECT_EQ(
         t.d.reference_rowbytes,
         (7U * static_cast<unsigned>(channels_of(c.format.color_type) * c.format.bit_depth) + 7) /
            8);
      EXPECT_NE(t.d.reference_rows, nullptr);
   }
}

// png_read_png leaves the bits after a row's last pixel as its allocator found
// them; they are cleared at whichever end of the byte the pixels leave free.
TEST(XformexReference, BitsAfterTheLastPixelAreCleared)
{
   const struct
   {
      png_format format;
      png_uint_32 transforms;
      // Seven 1-bit pixels fill the high 7 bits, so clearing gives 0xfe; PACKSWAP moves them low,
      // giving 0x7f. Seven 4-bit pixels leave one pixel in the last byte (0xf0). PACKING stores
      // one pixel per byte, leaving nothing to clear.
      unsigned int last_byte; // after a last byte of all ones
   } cases[] = {
      {{PNG_COLOR_TYPE_GRAY, 1}, 0, 0xfe},
      {{PNG_COLOR_TYPE_GRAY, 1}, PNG_TRANSFORM_PACKSWAP, 0x7f},
      {{PNG_COLOR_TYPE_GRAY, 2}, 0, 0xfc},
      {{PNG_COLOR_TYPE_GRAY, 2}, PNG_TRANSFORM_PACKSWAP, 0x3f},
      {{PNG_COLOR_TYPE_PALETTE, 4}, 0, 0xf0},
      {{PNG_COLOR_TYPE_PALETTE, 4}, PNG_TRANSFORM_PACKSWAP, 0x0f},
      {{PNG_COLOR_TYPE_PALETTE, 4}, PNG_TRANSFORM_PACKING, 0xff},
      {{PNG_COLOR_TYPE_GRAY, 8}, 0, 0xff},
   };
   for (const auto &c : cases)
   {
      test_display t(format_image(c.format, PNG_INTERLACE_NONE, false));
      png_uint_32 transforms = c.transforms;
      ASSERT_EQ(run_protected(&t.d, step_read_with, &transforms), 0);
      png_bytepp rows = png_get_rows(t.d.read_pp, t.d.read_ip);
      const std::size_t rowbytes = png_get_rowbytes(t.d.read_pp, t.d.read_ip);
      const std::vector<png_byte> first_row(rows[0], rows[0] + rowbytes);
      // Sets the last byte of every row to all ones, so whatever padding clear_row_padding clears
      // shows up in the result.
      for (png_uint_32 y = 0; y < 5; ++y)
         rows[y][rowbytes - 1] = 0xff;

      clear_row_padding(t.d.read_pp, t.d.read_ip, c.transforms);
      for (png_uint_32 y = 0; y < 5; ++y)
         EXPECT_EQ(rows[y][rowbytes - 1], c.last_byte)
            << c.format.bit_depth << " bits, transforms 0x" << std::hex << c.transforms;
      // Only the last byte may change; every other byte of row 0 must stay as read.
      EXPECT_TRUE(std::equal(first_row.begin(), first_row.end() - 1, rows[0]));
   }
}

// A changed byte in the transformed read, or in the stored reference, is
// found and reported at the continuable error level.
TEST(XformexCompare, ExactComparisonFindsAChangedByte)
{
   const bytes png = format_image({PNG_COLOR_TYPE_RGB, 8}, PNG_INTERLACE_NONE, false);
   {
      test_display t(png);
      read_twice(t);
      // Identical rows give a result of 1 with no message and no result bit set.
      compare_outcome same = compare(t, 0);
      EXPECT_EQ(same.result, 1);
      EXPECT_EQ(same.err, "");
      EXPECT_EQ(t.d.results, 0U);

      // With CONTINUE, a continuable error returns from compare_read with 0 instead of jumping
      // out.
      t.d.options |= CONTINUE;
      png_bytep row = read_row(t, 1);
      const unsigned int before = row[4];
      // Flipping the low bit of byte 4 in row 1 must be reported as byte(4,1), with the reference
      // value shown before the read value.
      row[4] ^= 0x01;
      compare_outcome changed = compare(t, 0);
      EXPECT_EQ(changed.level, 0);
      EXPECT_EQ(changed.result, 0);
      char expected[128];
      std::snprintf(
         expected, sizeof expected,
         "f.png: error (continuable): active transforms: byte(4,1) changed 0x%.2x -> 0x%.2x\n",
         before, row[4]);
      EXPECT_EQ(changed.err, expected);
      // The failure is still recorded as the APP_FAIL bit in `results`.
      EXPECT_EQ(t.d.results, 1U << APP_FAIL);
   }
   {
      // Without "--continue" the difference ends the file.
      test_display t(png);
      read_twice(t);
      // This time the stored reference is changed instead of the read, to show that a difference
      // from either side is found.
      t.d.reference_rows[4][20] ^= 0x80;
      compare_outcome changed = compare(t, 0);
      // Without CONTINUE, run_protected returns APP_FAIL and compare_read never returns, so the
      // result keeps its -1.
      EXPECT_EQ(changed.level, APP_FAIL);
      EXPECT_EQ(changed.result, -1);
      char expected[128];
      std::snprintf(
         expected, sizeof expected,
         "f.png: error (continuable): active transforms: byte(20,4) changed 0x%.2x -> 0x%.2x\n",
         t.d.reference_rows[4][20], read_row(t, 4)[20]);
      EXPECT_EQ(changed.err, expected);
   }
}

// Rows of a 7-pixel 1-bit image end one bit short of a byte: that bit is not
// compared.
TEST(XformexCompare, UnusedBitsOfTheLastByteAreIgnored)
{
   test_display t(format_image({PNG_COLOR_TYPE_GRAY, 1}, PNG_INTERLACE_NONE, false));
   t.d.options |= CONTINUE;
   read_twice(t);
   ASSERT_EQ(t.d.reference_rowbytes, 1U);

   // Bit 0x01 is the eighth bit of the byte, past the seventh pixel, so flipping it is not
   // reported.
   read_row(t, 2)[0] ^= 0x01;
   compare_outcome unused = compare(t, 0);
   EXPECT_EQ(unused.result, 1);
   EXPECT_EQ(unused.err, "");

   // Bit 0x02 belongs to the seventh pixel, so this change is reported even though 0x01 is still
   // flipped.
   read_row(t, 2)[0] ^= 0x02;
   compare_outcome used = compare(t, 0);
   EXPECT_EQ(used.result, 0);
   EXPECT_EQ(
      used.err.rfind("f.png: error (continuable): active transforms: byte(0,2) changed 0x", 0), 0U)
      << used.err;
}

// After a write with SHIFT only the sBIT-significant high bits must survive.
TEST(XformexCompare, ShiftComparesOnlySignificantBits)
{
   // For each format, `harmless` lies outside the sBIT-significant bits of the chosen byte and
   // `harmful` lies inside them. With 4-bit gray at sBIT 3, each nibble's top three bits (0xee)
   // count, so 0x11 is harmless and 0x02 is not.
   const struct
   {
      const char *what;
      png_format format;
      std::vector<int> sbit;
      std::size_t byte;      // in row 1
      unsigned int harmless; // bits outside sBIT
      unsigned int harmful;
      std::string message; // after "f.png: error (continuable): active transforms: "
   } cases[] = {
      {"rgb8 sBIT 7",
       {PNG_COLOR_TYPE_RGB, 8},
       {7, 7, 7},
       4,
       0x01,
       0x80,
       "significant bits at (1[1],1) changed "},
      {"rgb8 sBIT 3,8,5",
       {PNG_COLOR_TYPE_RGB, 8},
       {3, 8, 5},
       0,
       0x1f,
       0x20,
       "significant bits at (0[0],1) changed "},
      {"rgb16 sBIT 15",
       {PNG_COLOR_TYPE_RGB, 16},
       {15, 15, 15},
       7,
       0x01,
       0x02,
       "significant bits at (1[1],1) changed "},
      {"rgba16 sBIT 9",
       {PNG_COLOR_TYPE_RGB_ALPHA, 16},
       {9, 9, 9, 9},
       9,
       0x7f,
       0x80,
       "significant bits at (1[1],1) changed "},
      {"gray4 sBIT 3",
       {PNG_COLOR_TYPE_GRAY, 4},
       {3},
       1,
       0x11,
       0x02,
       "significant bits at (1[0],1) changed "},
      // The last byte holds one used pixel (0xf0), of which 0xe0 is significant.
      {"gray4 sBIT 3, last byte",
       {PNG_COLOR_TYPE_GRAY, 4},
       {3},
       3,
       0x1f,
       0x20,
       "significant bits at (3[end],1) changed"},
      {"gray2 sBIT 1",
       {PNG_COLOR_TYPE_GRAY, 2},
       {1},
       0,
       0x55,
       0x08,
       "significant bits at (0[0],1) changed "},
   };
   for (const auto &c : cases)
   {
      png_options o;
      o.width = 7;
      o.height = 3;
      o.color_type = c.format.color_type;
      o.bit_depth = c.format.bit_depth;
      o.ancillary.sBIT = true;
      test_display t(with_sbit(make_png(o), c.sbit));
      t.d.options |= CONTINUE;
      read_twice(t);
      // The SHIFT mask only applies when the reference read found SHIFT active.
      ASSERT_NE(t.d.active_transforms & PNG_TRANSFORM_SHIFT, 0U) << c.what;

      read_row(t, 1)[c.byte] ^= static_cast<png_byte>(c.harmless);
      compare_outcome harmless = compare(t, PNG_TRANSFORM_SHIFT);
      EXPECT_EQ(harmless.result, 1) << c.what << harmless.err;
      // Compared exactly when SHIFT was not applied.
      EXPECT_EQ(compare(t, 0).result, 0) << c.what;

      // Added on top of the harmless bits, so the byte now differs in a significant bit.
      read_row(t, 1)[c.byte] ^= static_cast<png_byte>(c.harmful);
      compare_outcome harmful = compare(t, PNG_TRANSFORM_SHIFT);
      EXPECT_EQ(harmful.result, 0) << c.what;
      const std::string prefix = "f.png: error (continuable): active transforms: " + c.message;
      EXPECT_EQ(harmful.err.rfind(prefix, 0), 0U) << c.what << "\n" << harmful.err;
   }
}

TEST(XformexCompare, ChangedHeaderAndChunks)
{
   png_options o;
   o.width = 7;
   o.height = 5;
   o.ancillary.gAMA = true;
   test_display t(make_png(o));
   // Only the reference is read from the source here; the read to compare comes from the
   // written-file buffer.
   ASSERT_EQ(run_protected(&t.d, step_reference, nullptr), 0);

   // A smaller image in the written-file buffer stands for a bad write.
   png_options smaller = o;
   smaller.width = 6;
   smaller.height = 4;
   const bytes other = make_png(smaller);
   buffer_start_write(&t.d.written_file);
   ASSERT_EQ(buffer_write_bytes(&t.d.written_file, other.data(), other.size()), 0);
   ASSERT_EQ(run_protected(&t.d, step_read_written, nullptr), 0);

   // Set again because the read of the written file is passed no label.
   t.d.operation = "test";
   compare_outcome header = compare(t, 0);
   // Each changed IHDR field is warned about in turn, and the error then names the last field that
   // changed. It ends at APP_ERROR even without CONTINUE.
   EXPECT_EQ(header.level, APP_ERROR);
   EXPECT_EQ(header.err, "f.png: warning (xformex): test: IHDR width(7) changed to 6\n"
                         "f.png: warning (xformex): test: IHDR height(5) changed to 4\n"
                         "f.png: error (xformex): test: IHDR changed (height)\n");

   // Same image without gAMA: the chunk set differs, the rows do not.
   png_options no_gamma = o;
   no_gamma.ancillary.gAMA = false;
   const bytes plain = make_png(no_gamma);
   buffer_start_write(&t.d.written_file);
   ASSERT_EQ(buffer_write_bytes(&t.d.written_file, plain.data(), plain.size()), 0);
   ASSERT_EQ(run_protected(&t.d, step_read_written, nullptr), 0);
   t.d.options |= CONTINUE;
   // Results are cleared so that only this comparison's bit is checked.
   t.d.results = 0;
   t.d.operation = "test";
   compare_outcome chunks = compare(t, 0);
   // A chunk-set difference is reported as continuable and records APP_FAIL, yet the rows match,
   // so compare_read still returns 1.
   EXPECT_EQ(chunks.result, 1);
   EXPECT_EQ(chunks.err,
             "f.png: error (continuable): test: PNG chunks changed from 0x8001 to 0x8000\n");
   EXPECT_EQ(t.d.results, 1U << APP_FAIL);
}

namespace {
void step_jump_with_warning_level(struct display *dp, void *)
{
   // Jumps back with a level that does not stop a file, which run_protected does not expect.
   std::longjmp(dp->error_return, APP_WARNING);
}
} // namespace

// Only stopping levels may come back to the protected section; anything else
// is this program's own fault and is reported as such.
TEST(XformexProtected, UnexpectedReturnLevelIsAProgramBug)
{
   // An empty file is enough because no read takes place.
   test_display t(bytes{});
   capture_stderr();
   EXPECT_EQ(run_protected(&t.d, step_jump_with_warning_level, nullptr), INTERNAL_ERROR);
   // The message shows the raw level, 4, which is the value APP_WARNING carried in the jump.
   EXPECT_EQ(captured_stderr(), "f.png: bug(xformex): test: unexpected return code 4\n");
   EXPECT_EQ(t.d.results, 1U << INTERNAL_ERROR);
}
