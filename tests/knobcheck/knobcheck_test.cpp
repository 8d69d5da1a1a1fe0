// knobcheck: the in-memory writer and reader, the chunk surgery the checks
// rely on, and the program's command line and report.
#include "knobcheck.h"

#include "run_program.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

knob_image gradient(png_uint_32 w, png_uint_32 h, int interlace)
{
   knob_image im;
   im.width = w, im.height = h, im.depth = 8, im.colour_type = PNG_COLOR_TYPE_RGB;
   im.interlace = interlace;
   for (png_uint_32 y = 0; y < h; ++y)
   {
      png_bytes row(3 * w);
      for (size_t x = 0; x < row.size(); ++x)
         row[x] = static_cast<unsigned char>(x * 5 + y * 17);
      im.rows.push_back(row);
   }
   return im;
}

void set_up_filter(png_structp png, png_infop, void *)
{
   png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
}

TEST(KnobMemory, WrittenImageReadsBackAndIdatInflatesToFilteredRows)
{
   for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7})
   {
      const knob_image im = gradient(9, 4, interlace);
      knob_write w;
      w.before_info = set_up_filter;
      png_bytes png;
      knob_messages m;
      ASSERT_TRUE(knob_write_png(im, w, &png, &m)) << m.error;
      knob_image back;
      knob_messages rm;
      ASSERT_TRUE(knob_read_png(png, knob_read(), &back, &rm)) << rm.error;
      EXPECT_EQ(back.rows, im.rows);
      EXPECT_EQ(back.interlace, interlace);
      EXPECT_EQ(rm.warnings, 0);
      png_bytes data;
      ASSERT_TRUE(knob_inflate(knob_idat_stream(png), &data));
      if (interlace == PNG_INTERLACE_NONE)
      {
         ASSERT_EQ(data.size(), 4u * (1 + 27));
         for (size_t y = 0; y < 4; ++y)
            EXPECT_EQ(data[y * 28], PNG_FILTER_VALUE_UP) << y;
      }
   }
}

TEST(KnobMemory, DamagedCopiesChangeOnlyWhatTheySay)
{
   const knob_image im = gradient(5, 3, PNG_INTERLACE_NONE);
   png_bytes png;
   knob_messages m;
   ASSERT_TRUE(knob_write_png(im, knob_write(), &png, &m));
   const png_bytes bad = with_bad_crc(png, "IDAT");
   ASSERT_EQ(bad.size(), png.size());
   size_t differing = 0;
   for (size_t i = 0; i < png.size(); ++i)
      differing += bad[i] != png[i];
   EXPECT_EQ(differing, 1u);
   knob_image back;
   knob_messages rm;
   EXPECT_FALSE(knob_read_png(bad, knob_read(), &back, &rm));
   EXPECT_STREQ(rm.error, "IDAT: CRC error");

   // An inserted chunk has a right CRC: libpng reads it.
   const png_bytes with_phys = with_chunk_before_idat(png, "pHYs",
                                                      png_bytes{0, 0, 11, 19, 0, 0, 11, 18, 1});
   EXPECT_EQ(with_phys.size(), png.size() + 21);
   knob_messages pm;
   EXPECT_TRUE(knob_read_png(with_phys, knob_read(), &back, &pm)) << pm.error;
   EXPECT_EQ(pm.warnings, 0) << pm.first_warning;
   EXPECT_EQ(back.rows, im.rows);
}

TEST(KnobExpect, CountsEveryCaseAndPrintsOnlyFailures)
{
   knob_run run;
   testing::internal::CaptureStdout();
   EXPECT_TRUE(knob_expect(&run, "zlib", true, "not shown"));
   EXPECT_FALSE(knob_expect(&run, "zlib", false, "window bits 15"));
   const std::string out = testing::internal::GetCapturedStdout();
   EXPECT_EQ(out, "knobcheck: zlib: window bits 15\n");
   EXPECT_EQ(run.checks, 2);
   EXPECT_EQ(run.failed, 1);
}

TEST(KnobProgram, FamiliesRunAloneAndReportExactly)
{
   const run_result list = run_program("knobcheck", {"--list"});
   EXPECT_EQ(list.status, 0);
   size_t families = 0;
   for (const knob_check &c : knob_checks())
   {
      EXPECT_NE(list.out.find(std::string(c.name) + " "), std::string::npos) << c.name;
      ++families;
   }
   EXPECT_EQ(families, 9u);

   struct
   {
      const char *family;
      const char *out;
   } passing[] = {
      {"filter", "PASS: knobcheck: 60 cases in 1 families\n"},
      {"sig-bytes", "PASS: knobcheck: 17 cases in 1 families\n"},
      {"round-trip", "PASS: knobcheck: 196 cases in 1 families\n"},
      {"write-transform", "PASS: knobcheck: 42 cases in 1 families\n"},
   };
   for (const auto &p : passing)
   {
      const run_result r = run_program("knobcheck", {"--only", p.family});
      EXPECT_EQ(r.status, 0) << p.family << r.out;
      EXPECT_EQ(r.out, p.out);
      EXPECT_EQ(r.err, "");
   }
   const run_result two = run_program("knobcheck", {"--only", "quantize", "--only", "zlib", "-v"});
   EXPECT_EQ(two.status, 0) << two.out;
   EXPECT_EQ(two.out, "knobcheck: zlib: 198 cases, 0 failed\n"
                      "knobcheck: quantize: 14 cases, 0 failed\n"
                      "PASS: knobcheck: 212 cases in 2 families\n");
}

TEST(KnobProgram, BadCommandLines)
{
   const run_result unknown = run_program("knobcheck", {"--only", "gamma"});
   EXPECT_EQ(unknown.status, 99);
   EXPECT_EQ(unknown.err, "knobcheck: gamma: no such check (see --list)\n");
   EXPECT_EQ(unknown.out, "");
   for (const char *a : {"--only", "--frob"})
   {
      const run_result r = run_program("knobcheck", {a});
      EXPECT_EQ(r.status, 99);
      EXPECT_EQ(r.err, std::string("knobcheck: ") + a +
                          ": unknown or incomplete argument\nusage: knobcheck [--only NAME]... "
                          "[--list] [--verbose] [--help] [--version]\n");
   }
}

} // namespace
