// roundtrex's callbacks and rules called directly: the zero-sample tally of
// written rows, the private chunk callback and its position bits, the text
// compression check, the tRNS copy rule and the tIME text.
// Run with: ctest -R Roundtrex  (or build/tests/roundtrex/roundtrex_tests)

#include "capture.h"
#include "roundtrex.h"

#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "png_damage.h"
#include "png_maker.h"

namespace {

// A libpng structure whose errors are caught here instead of going through
// roundtrex's handlers and the library's default text.
struct guarded_png
{
   char message[160] = {};
   png_structp png = nullptr;
   png_infop info = nullptr;
   bool is_read = false;

   explicit guarded_png(bool read) : is_read(read)
   {
      png = read ? png_create_read_struct(PNG_LIBPNG_VER_STRING, this, catch_error, nullptr)
                 : png_create_write_struct(PNG_LIBPNG_VER_STRING, this, catch_error, nullptr);
      info = png_create_info_struct(png);
   }
   ~guarded_png()
   {
      if (is_read)
         png_destroy_read_struct(&png, &info, nullptr);
      else
         png_destroy_write_struct(&png, &info);
   }
   guarded_png(const guarded_png &) = delete;
   guarded_png &operator=(const guarded_png &) = delete;

   static void catch_error(png_structp png, png_const_charp message)
   {
      guarded_png *g = static_cast<guarded_png *>(png_get_error_ptr(png));
      std::snprintf(g->message, sizeof g->message, "%s", message);
      png_longjmp(png, 1);
   }
};

// Calls fn(png, arg) with a jump point around it; only plain locals live in
// this frame and in fn.  Returns false when libpng raised an error.
bool call_guarded(png_structp png, int (*fn)(png_structp, void *), void *arg, int *result)
{
   if (setjmp(png_jmpbuf(png)))
      return false;
   *result = fn(png, arg);
   return true;
}

struct chunk_call
{
   png_unknown_chunk chunk;
};

int call_private_chunk(png_structp png, void *arg)
{
   return on_private_chunk(png, &static_cast<chunk_call *>(arg)->chunk);
}

struct text_call
{
   png_textp text;
   int count;
};

int call_text_check(png_structp png, void *arg)
{
   text_call *t = static_cast<text_call *>(arg);
   check_text_compression(png, t->text, t->count);
   return 0;
}

// -------------------------------------------------------------------------
// tally_zero_samples

struct tally_case
{
   const char *what;
   int color_type;
   int bit_depth;
   png_uint_32 width;
   std::vector<png_byte> row;
   png_uint_32 zeros;
};

class RoundtrexZeroSamples : public ::testing::TestWithParam<tally_case>
{
};

TEST_P(RoundtrexZeroSamples, CountsZeroColourSamplesOfOneRow)
{
   const tally_case &c = GetParam();
   guarded_png w(false);
   static const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
   png_row_info info{};
   info.width = c.width;
   info.color_type = static_cast<png_byte>(c.color_type);
   info.bit_depth = static_cast<png_byte>(c.bit_depth);
   info.channels = static_cast<png_byte>(channels[c.color_type]);
   info.pixel_depth = static_cast<png_byte>(info.channels * c.bit_depth);
   info.rowbytes = c.row.size();
   std::vector<png_byte> row = c.row;

   reset_run_state();
   run.zero_samples = 5; // the tally adds to the count
   tally_zero_samples(w.png, &info, row.data());
   EXPECT_EQ(run.zero_samples, 5 + c.zeros) << c.what;
   EXPECT_EQ(row, c.row) << "the row must not change";

   tally_zero_samples(nullptr, &info, row.data());
   EXPECT_EQ(run.zero_samples, 5 + c.zeros) << "nothing is counted without a png structure";
}

INSTANTIATE_TEST_SUITE_P(
   Rows, RoundtrexZeroSamples,
   ::testing::Values(
      // 1 bit: 1,0,1,1,0,0,0,0 | 0: five zeros in the first byte, one in the second
      tally_case{"gray1", PNG_COLOR_TYPE_GRAY, 1, 9, {0xB0, 0x00}, 6},
      // width 3 of a 1-bit byte: the padding bits are not samples
      tally_case{"gray1 padding", PNG_COLOR_TYPE_GRAY, 1, 3, {0x80}, 2},
      // 2 bits: samples 0,1,2,0 | 3,0,x,x (two samples of the second byte)
      tally_case{"gray2", PNG_COLOR_TYPE_GRAY, 2, 6, {0x18, 0xC0}, 3},
      // 4 bits: samples 0,15 | 1,0 | 0
      tally_case{"gray4", PNG_COLOR_TYPE_GRAY, 4, 5, {0x0F, 0x10, 0x00}, 3},
      tally_case{"palette4", PNG_COLOR_TYPE_PALETTE, 4, 4, {0x01, 0x00}, 3},
      tally_case{"palette2 all set", PNG_COLOR_TYPE_PALETTE, 2, 4, {0x55}, 0},
      tally_case{"gray8", PNG_COLOR_TYPE_GRAY, 8, 4, {0, 1, 0, 255}, 2},
      // 16 bits: only a sample with both bytes zero counts
      tally_case{"gray16", PNG_COLOR_TYPE_GRAY, 16, 3, {0, 0, 0, 1, 1, 0}, 1},
      tally_case{"rgb8", PNG_COLOR_TYPE_RGB, 8, 2, {0, 1, 0, 0, 0, 0}, 5},
      tally_case{"rgb16", PNG_COLOR_TYPE_RGB, 16, 1, {0, 0, 0, 1, 0, 0}, 2},
      // alpha samples are never counted, zero or not
      tally_case{"gray alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 3, {0, 0, 1, 0, 0, 7}, 2},
      tally_case{"gray alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, 2, {0, 0, 0, 0, 0, 1, 0, 0}, 1},
      tally_case{"rgba8 zero alpha", PNG_COLOR_TYPE_RGB_ALPHA, 8, 2, {1, 2, 3, 0, 4, 5, 6, 0}, 0},
      tally_case{"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, 2, {0, 2, 0, 9, 0, 0, 0, 0}, 5},
      tally_case{"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, 1, {0, 0, 0, 1, 0, 0, 0, 0}, 2}),
   [](const ::testing::TestParamInfo<tally_case> &info) {
      std::string name = info.param.what;
      for (char &ch : name)
         if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
      return name;
   });

// -------------------------------------------------------------------------
// on_private_chunk and note_chunk_position

png_unknown_chunk make_chunk(const char *name, std::vector<png_byte> &data)
{
   png_unknown_chunk c{};
   std::memcpy(c.name, name, 4);
   c.data = data.data();
   c.size = data.size();
   return c;
}

TEST(RoundtrexPrivateChunks, PositionBitFollowsTheReadState)
{
   guarded_png r(true);
   private_chunk_state state{};

   state.read_info = r.info; // no PLTE yet
   EXPECT_EQ(note_chunk_position(r.png, &state, CHUNK_sTER), 1);
   EXPECT_EQ(state.location[0], CHUNK_sTER | BEFORE_PLTE);
   EXPECT_EQ(note_chunk_position(r.png, &state, CHUNK_sTER), 0) << "a second sTER is refused";

   png_color palette[2] = {{1, 2, 3}, {4, 5, 6}};
   png_set_PLTE(r.png, r.info, palette, 2);
   EXPECT_EQ(note_chunk_position(r.png, &state, CHUNK_vpAg), 1);
   EXPECT_EQ(state.location[1], CHUNK_vpAg | BEFORE_IDAT);
   EXPECT_EQ(note_chunk_position(r.png, &state, CHUNK_vpAg), 0);
   EXPECT_EQ(state.location[0], CHUNK_sTER | BEFORE_PLTE) << "slots keep their entries";

   private_chunk_state after{};
   EXPECT_EQ(note_chunk_position(r.png, &after, CHUNK_vpAg), 1);
   EXPECT_EQ(after.location[0], CHUNK_vpAg | AFTER_IDAT);
   EXPECT_EQ(after.location[1], 0);
   EXPECT_EQ(note_chunk_position(r.png, &after, CHUNK_sTER), 1);
   EXPECT_EQ(after.location[1], CHUNK_sTER | AFTER_IDAT);
}

struct private_case
{
   const char *name;
   std::vector<png_byte> data;
   int result;
};

TEST(RoundtrexPrivateChunks, CallbackTakesRefusesOrRejectsChunks)
{
   const private_case cases[] = {
      {"sTER", {1}, 1},
      {"sTER", {0}, 0},     // second sTER: left to the library
      {"sTER", {0, 0}, -1}, // wrong length
      {"sTER", {2}, -1},    // mode out of range
      {"vpAg", {0, 0, 1, 0, 0, 0, 0, 200, 1}, 1},
      {"vpAg", {0, 0, 0, 5, 0, 0, 0, 6, 0}, 0}, // second vpAg
      {"vpAg", {0, 0, 0, 5, 0, 0, 0, 6}, -1},   // 8 bytes
      {"vpAg", {0, 0, 0, 5, 0, 0, 0, 6, 0, 0}, -1},
      {"prVt", {1, 2, 3}, 0},
      {"STER", {1}, 0}, // names are compared exactly
   };

   guarded_png r(true);
   private_chunk_state state{};
   state.read_info = r.info;
   png_set_read_user_chunk_fn(r.png, &state, on_private_chunk);

   for (const private_case &c : cases)
   {
      std::vector<png_byte> data = c.data;
      chunk_call call{make_chunk(c.name, data)};
      int result = 99;
      ASSERT_TRUE(call_guarded(r.png, call_private_chunk, &call, &result)) << r.message;
      EXPECT_EQ(result, c.result) << c.name << " of " << c.data.size() << " bytes";
   }
   EXPECT_EQ(state.sTER_mode, 1);
   EXPECT_EQ(state.vpAg_width, 256u);
   EXPECT_EQ(state.vpAg_height, 200u);
   EXPECT_EQ(state.vpAg_units, 1);
   EXPECT_EQ(state.location[0], CHUNK_sTER | BEFORE_PLTE);
   EXPECT_EQ(state.location[1], CHUNK_vpAg | BEFORE_PLTE);
}

TEST(RoundtrexPrivateChunks, LibraryErrorsOfTheCallback)
{
   guarded_png r(true);
   std::vector<png_byte> data = {0x80, 0, 0, 1, 0, 0, 0, 1, 0};
   chunk_call call{make_chunk("vpAg", data)};
   int result = 99;

   // No user chunk pointer registered.
   png_set_read_user_chunk_fn(r.png, nullptr, on_private_chunk);
   EXPECT_FALSE(call_guarded(r.png, call_private_chunk, &call, &result));
   EXPECT_STREQ(r.message, "lost user chunk pointer");

   // A width with the top bit set.
   private_chunk_state state{};
   png_set_read_user_chunk_fn(r.png, &state, on_private_chunk);
   r.message[0] = 0;
   EXPECT_FALSE(call_guarded(r.png, call_private_chunk, &call, &result));
   EXPECT_STRNE(r.message, "");
   EXPECT_EQ(result, 99);
}

// -------------------------------------------------------------------------
// check_text_compression

TEST(RoundtrexText, CompressionFieldOutsideTheFourKindsIsAnError)
{
   guarded_png r(true);
   char key[] = "Title", value[] = "x";
   png_text text[4] = {};
   const int kinds[4] = {PNG_TEXT_COMPRESSION_NONE, PNG_TEXT_COMPRESSION_zTXt,
                         PNG_ITXT_COMPRESSION_NONE, PNG_ITXT_COMPRESSION_zTXt};
   for (int i = 0; i < 4; ++i)
   {
      text[i].compression = kinds[i];
      text[i].key = key;
      text[i].text = value;
   }
   int result = 0;
   text_call ok{text, 4};
   EXPECT_TRUE(call_guarded(r.png, call_text_check, &ok, &result)) << r.message;

   for (int bad : {-2, 3, PNG_TEXT_COMPRESSION_NONE_WR, PNG_TEXT_COMPRESSION_zTXt_WR})
   {
      text[0].compression = bad; // the first entry is examined last
      r.message[0] = 0;
      EXPECT_FALSE(call_guarded(r.png, call_text_check, &ok, &result)) << bad;
      EXPECT_STREQ(r.message, "invalid text chunk compression field");
   }
}

// -------------------------------------------------------------------------
// tRNS rule and tIME text

TEST(RoundtrexTrns, GreyOrRgbValueAboveTwoToTheBitDepthIsDropped)
{
   struct
   {
      int color_type, bit_depth;
      png_uint_16 gray, red, green, blue;
      bool copied;
   } const cases[] = {
      {PNG_COLOR_TYPE_GRAY, 8, 255, 0, 0, 0, true},
      {PNG_COLOR_TYPE_GRAY, 8, 256, 0, 0, 0, true}, // equal to the limit: handed on
      {PNG_COLOR_TYPE_GRAY, 8, 257, 0, 0, 0, false},
      {PNG_COLOR_TYPE_GRAY, 1, 3, 0, 0, 0, false},
      {PNG_COLOR_TYPE_GRAY, 16, 65535, 0, 0, 0, true},
      {PNG_COLOR_TYPE_RGB, 8, 0, 1, 2, 3, true},
      {PNG_COLOR_TYPE_RGB, 8, 999, 1, 2, 3, true}, // grey value ignored for RGB
      {PNG_COLOR_TYPE_RGB, 8, 0, 257, 2, 3, false},
      {PNG_COLOR_TYPE_RGB, 8, 0, 1, 300, 3, false},
      {PNG_COLOR_TYPE_RGB, 8, 0, 1, 2, 1000, false},
      {PNG_COLOR_TYPE_PALETTE, 2, 999, 999, 999, 999, true},
   };
   for (const auto &c : cases)
   {
      png_color_16 colour{};
      colour.gray = c.gray;
      colour.red = c.red;
      colour.green = c.green;
      colour.blue = c.blue;
      EXPECT_EQ(trns_copyable(c.color_type, c.bit_depth, &colour), c.copied)
         << "type " << c.color_type << " depth " << c.bit_depth << " gray " << c.gray << " rgb "
         << c.red << "," << c.green << "," << c.blue;
   }
}

TEST(RoundtrexTime, TextOfValidAndImpossibleTimes)
{
   reset_run_state();
   EXPECT_STREQ(run.time_text, "tIME chunk is not present");

   png_time t{};
   t.year = 1999;
   t.month = 12;
   t.day = 31;
   t.hour = 23;
   t.minute = 59;
   t.second = 60;
   set_time_text(&t);
   EXPECT_STREQ(run.time_text, "31 Dec 1999 23:59:60 +0000");

   t.year = 10000;
   set_time_text(&t);
   EXPECT_STREQ(run.time_text, "*** invalid time ***");
   for (std::size_t i = std::strlen(run.time_text); i < sizeof run.time_text; ++i)
      EXPECT_EQ(run.time_text[i], 0) << "byte " << i;

   t.year = 2000;
   t.month = 0;
   set_time_text(&t);
   EXPECT_STREQ(run.time_text, "*** invalid time ***");
}

// A copy whose file bytes differ (the input was written at compression
// level 9) passes when it holds the same image; a writer that changes the
// pixels it was given fails the file even without --strict, with the first
// changed byte named.  The faulty writer is the write_row_fault seam.
TEST(RoundtrexCompare, CopyMustHoldTheSameImage)
{
   scratch_dir dir;
   png_options o;
   o.color_type = PNG_COLOR_TYPE_GRAY;
   o.width = 8;
   o.height = 2;
   o.rows = {{10, 11, 12, 13, 14, 15, 16, 17}, {20, 21, 22, 23, 24, 25, 26, 27}};
   o.compression_level = 9;
   write_file(dir / "in.png", make_png(o));
   const std::string in = dir / "in.png", out = dir / "out.png";

   reset_run_state();
   capture_stdout();
   int rc = round_trip_file(in.c_str(), out.c_str());
   std::string text = captured_stdout();
   EXPECT_EQ(rc, 0) << text;
   EXPECT_NE(text.find("\nFiles " + in + " and " + out + " are different\n"), std::string::npos)
      << text;
   EXPECT_EQ(text.find("hold different images"), std::string::npos) << text;
   EXPECT_EQ(compare_images(in.c_str(), out.c_str()), 0);

   reset_run_state();
   run.write_row_fault = [](png_row_infop, png_bytep row) { row[0] ^= 0x10; };
   capture_stdout();
   rc = round_trip_file(in.c_str(), out.c_str());
   text = captured_stdout();
   EXPECT_EQ(rc, 1);
   EXPECT_NE(text.find("\nFiles " + in + " and " + out +
                       " hold different images: row 0 byte 0 0x0a -> 0x1a\n"),
             std::string::npos)
      << text;
   reset_run_state();
}

// The chunk check: a writer that drops a chunk or writes it on the wrong side
// of PLTE or IDAT gives a copy whose copies all agree with it, so only a
// comparison with the input finds it.  The faulty writers are the
// copy_info_fault seam; the faultless copy (libpng puts the chunks in its own
// order) must pass.
TEST(RoundtrexCompare, CopyMustKeepEveryChunkInPlace)
{
   scratch_dir dir;
   png_options o;
   o.color_type = PNG_COLOR_TYPE_PALETTE;
   o.bit_depth = 8;
   o.width = 4;
   o.height = 2;
   bytes png = make_png(o);
   insert_chunk(png, "PLTE", "prVt", {'p', 0, 0, 255});
   insert_chunk(png, "PLTE", "gAMA", {0, 0, 0xb1, 0x8f});
   insert_chunk(png, "IDAT", "sPLT", {'s', 'i', 'x', 0, 8, 10, 20, 30, 255, 0, 5});
   insert_chunk(png, "IDAT", "tEXt", {'T', 'i', 't', 'l', 'e', 0, 'x'});
   insert_chunk(png, "IEND", "teST", {'t', 2});
   write_file(dir / "in.png", png);
   const std::string in = dir / "in.png", out = dir / "out.png";

   struct fault_case
   {
      const char *what;
      void (*fault)(png_structp, png_infop, int);
      const char *message; // null: the copy passes
   };
   const fault_case cases[] = {
      {"none", nullptr, nullptr},
      {"sPLT dropped",
       [](png_structp w, png_infop i, int after) {
          if (after == 0)
             png_free_data(w, i, PNG_FREE_SPLT, -1);
       },
       ": chunk sPLT missing from the copy\n"},
      {"unknown chunk moved after PLTE",
       [](png_structp w, png_infop i, int after) {
          if (after == 0)
             png_set_unknown_chunk_location(w, i, 0, PNG_HAVE_PLTE);
       },
       ": chunk prVt moved: before PLTE in the input, between PLTE and IDAT in the copy\n"},
      {"unknown chunk after IDAT placed before it",
       [](png_structp w, png_infop i, int after) {
          if (after != 0)
             png_set_unknown_chunk_location(w, i, 0, PNG_HAVE_PLTE);
       },
       ": chunk teST missing from the copy\n"},
   };
   for (const fault_case &c : cases)
   {
      reset_run_state();
      run.copy_info_fault = c.fault;
      testing::internal::CaptureStdout();
      const int rc = round_trip_file(in.c_str(), out.c_str());
      const std::string text = testing::internal::GetCapturedStdout();
      if (c.message == nullptr)
      {
         EXPECT_EQ(rc, 0) << c.what << "\n" << text;
         EXPECT_EQ(text.find(": chunk "), std::string::npos) << c.what << "\n" << text;
      }
      else
      {
         EXPECT_EQ(rc, 1) << c.what << "\n" << text;
         EXPECT_NE(text.find("\n" + in + c.message), std::string::npos) << c.what << "\n" << text;
      }
   }
   reset_run_state();
}

} // namespace
