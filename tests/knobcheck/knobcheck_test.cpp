// knobcheck: the in-memory writer and reader, the chunk surgery the checks
// rely on, and the program's command line and report.
#include "knobcheck.h"

#include "png_maker.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <csignal>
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

// ---- png_set_quantize's rules (quantize_fault), on results made by hand.

// A 4x2 RGB image of the colours given by index, and the indices as the
// quantizer's 8-bit palette output.
struct quantized
{
   knob_image image, out;
};

quantized rgb_pixels(const std::vector<png_color> &colours, const std::vector<int> &which,
                     const std::vector<int> &indices)
{
   quantized q;
   q.image.width = q.out.width = 4;
   q.image.colour_type = PNG_COLOR_TYPE_RGB;
   q.out.colour_type = PNG_COLOR_TYPE_PALETTE;
   for (png_uint_32 y = 0; y < 2; ++y)
   {
      png_bytes row, out;
      for (int x = 0; x < 4; ++x)
      {
         const png_color &c = colours[which[y * 4 + x]];
         row.insert(row.end(), {c.red, c.green, c.blue});
         out.push_back(static_cast<unsigned char>(indices[y * 4 + x]));
      }
      q.image.rows.push_back(row);
      q.out.rows.push_back(out);
   }
   return q;
}

TEST(KnobQuantize, SlackOfFiveBitLookup)
{
   // A pixel and its cell differ by up to 7 in each of three channels,
   // counted once for each side: 2 * 21.
   if (PNG_QUANTIZE_RED_BITS != 5 || PNG_QUANTIZE_GREEN_BITS != 5 || PNG_QUANTIZE_BLUE_BITS != 5)
      GTEST_SKIP() << "this libpng's lookup table is not 5 bits per channel";
   EXPECT_EQ(quantize_slack(), 42);
}

TEST(KnobQuantize, EachRuleCatchesItsFault)
{
   // Palette: black, white, red, a dark gray; the pixels are black, white,
   // red and a near-black (closest: black, or the dark gray within slack).
   const std::vector<png_color> palette = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {30, 30, 30}};
   std::vector<png_color> colours = palette;
   colours.push_back({10, 12, 9});
   const std::vector<int> which = {0, 1, 2, 4, 4, 2, 1, 0};
   const int slack = quantize_slack();
   struct
   {
      const char *what;
      std::vector<int> indices;
      const char *fault; // start of the message, "" when the result is good
   } cases[] = {
      {"the closest entries", {0, 1, 2, 0, 0, 2, 1, 0}, ""},
      {"a farther entry within the slack", {0, 1, 2, 3, 3, 2, 1, 0}, ""},
      {"every pixel index 0",
       {0, 0, 0, 0, 0, 0, 0, 0},
       "pixel (1,0) colour 255,255,255: index 0 gives"},
      {"every index one on", {1, 2, 3, 1, 1, 3, 2, 1}, "pixel (0,0) colour 0,0,0: index 1 gives"},
      {"one pixel of a colour elsewhere",
       {0, 1, 2, 0, 3, 2, 1, 0},
       "pixel (0,1) colour 10,12,9: index 3, another pixel of this colour 0"},
      {"an index past the palette",
       {0, 1, 2, 4, 0, 2, 1, 0},
       "pixel (3,0) colour 10,12,9: index 4 is outside the palette of 4"},
      {"the far side of the palette",
       {0, 1, 2, 1, 1, 2, 1, 0},
       "pixel (3,0) colour 10,12,9: index 1 is 734 away, the closest entry 31"},
   };
   for (const auto &c : cases)
   {
      const quantized q = rgb_pixels(colours, which, c.indices);
      const std::string fault = quantize_fault(q.image, {}, q.out, palette, slack);
      EXPECT_EQ(fault.substr(0, std::strlen(c.fault)), c.fault) << c.what << ": " << fault;
      EXPECT_EQ(fault.empty(), *c.fault == 0) << c.what << ": " << fault;
   }

   // A palette image: the file index decides, and when the palette fits the
   // index is kept even for a repeated colour.
   knob_image image, out;
   image.width = out.width = 3;
   image.colour_type = out.colour_type = PNG_COLOR_TYPE_PALETTE;
   image.rows = {{0, 1, 2}};
   const std::vector<png_color> file = {{5, 5, 5}, {9, 9, 9}, {5, 5, 5}};
   out.rows = {{0, 1, 2}};
   EXPECT_EQ(quantize_fault(image, file, out, file, -1), "");
   out.rows = {{0, 1, 0}};
   EXPECT_EQ(quantize_fault(image, file, out, file, -1),
             "pixel (2,0) colour 5,5,5: index 0 for file index 2, although the palette fits");
   // Reduced to two entries: a kept colour is exact, a removed one anywhere.
   const std::vector<png_color> reduced = {{9, 9, 9}, {5, 5, 5}};
   out.rows = {{1, 0, 1}};
   EXPECT_EQ(quantize_fault(image, file, out, reduced, -1), "");
   out.rows = {{0, 0, 1}};
   EXPECT_EQ(quantize_fault(image, file, out, reduced, -1),
             "pixel (0,0) colour 5,5,5: index 0 gives 9,9,9, entry 1 is the colour itself");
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
   EXPECT_EQ(families, 11u);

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
                      "knobcheck: quantize: 27 cases, 0 failed\n"
                      "PASS: knobcheck: 225 cases in 2 families\n");
}

// What the running libpng does when png_set_PLTE is handed what png_get_PLTE
// returned for a palette it read (the other way round from the setters
// family, which writes): true when the palette stays as the file has it.
void hand_palette_back(png_structp png, png_infop info, void *context)
{
   png_colorp palette = nullptr;
   int n = 0;
   std::vector<png_color> *kept = static_cast<std::vector<png_color> *>(context);
   if (png_get_PLTE(png, info, &palette, &n) == 0)
      return;
   kept->assign(palette, palette + n);
   png_set_PLTE(png, info, palette, n);
   png_get_PLTE(png, info, &palette, &n);
   kept->insert(kept->end(), palette, palette + n);
}

bool library_keeps_a_palette_handed_back()
{
   png_options o;
   o.color_type = PNG_COLOR_TYPE_PALETTE;
   std::vector<png_color> kept;
   const decoded_png d = decode_png(make_png(o), hand_palette_back, &kept);
   EXPECT_TRUE(d.ok) << d.error;
   EXPECT_EQ(kept.size(), 2u * 256);
   return kept.size() == 2u * 256 &&
          std::memcmp(kept.data(), kept.data() + 256, 256 * sizeof(png_color)) == 0;
}

TEST(KnobProgram, SettersFailExactlyWhereTheLibraryLosesWhatIsHandedBack)
{
   // libpng 1.6.39-2+deb12u4 frees a palette before copying from it (fixed
   // in deb12u5): the family must fail there, and pass where the library
   // keeps what it is given.
   const run_result r = run_program("knobcheck", {"--only", "setters"});
#if defined(__SANITIZE_ADDRESS__)
   // Under AddressSanitizer the probe below would stop this test where the
   // library copies from a palette it has just freed; it stops knobcheck
   // there too, which tells the two libraries apart by itself.
   if (r.status != 0)
   {
      EXPECT_NE(r.err.find("AddressSanitizer: heap-use-after-free"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("png_set_PLTE"), std::string::npos) << r.err;
      return;
   }
#endif
   EXPECT_EQ(r.err, "");
   if (library_keeps_a_palette_handed_back())
   {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out, "PASS: knobcheck: 12 cases in 1 families\n");
      return;
   }
   // The appending setters may copy through a freed pointer and crash.
   EXPECT_TRUE(r.status == 1 || (r.status == -1 && r.signal == SIGSEGV))
      << r.status << " " << r.signal;
   EXPECT_EQ(r.out.rfind("knobcheck: setters: png_set_PLTE given what png_get_PLTE returned "
                         "(entry 0 edited in place): PLTE chunk 1 differs: ",
                         0),
             0u)
      << r.out;
}

// The palette after png_read_update_info with linear output, and the colours
// of the same file's rows expanded by libpng with the same gamma.
struct gamma_probe
{
   bool expand;
   std::vector<png_color> palette;
};

void linear_output(png_structp png, png_infop, void *context)
{
   png_set_gamma_fixed(png, PNG_FP_1, 45455);
   if (static_cast<gamma_probe *>(context)->expand)
      png_set_palette_to_rgb(png);
}

void palette_at_end(png_structp png, png_infop info, void *context)
{
   png_colorp palette = nullptr;
   int n = 0;
   if (png_get_PLTE(png, info, &palette, &n) != 0)
      static_cast<gamma_probe *>(context)->palette.assign(palette, palette + n);
}

bool library_corrects_the_palette()
{
   png_options o;
   o.color_type = PNG_COLOR_TYPE_PALETTE;
   o.width = 16, o.height = 16;
   o.ancillary.gAMA = true; // 0.45455
   const png_bytes png = make_png(o);
   gamma_probe indexed{false, {}}, expanded{true, {}};
   knob_read how;
   how.after_info = linear_output;
   how.at_end = palette_at_end;
   knob_image rows, rgb;
   knob_messages m;
   how.context = &indexed;
   EXPECT_TRUE(knob_read_png(png, how, &rows, &m)) << m.error;
   how.context = &expanded;
   EXPECT_TRUE(knob_read_png(png, how, &rgb, &m)) << m.error;
   bool same = !indexed.palette.empty();
   for (png_uint_32 y = 0; same && y < rows.height; ++y)
      for (png_uint_32 x = 0; same && x < rows.width; ++x)
      {
         const png_color &c = indexed.palette.at(rows.rows[y][x]);
         same = c.red == rgb.rows[y][3 * x] && c.green == rgb.rows[y][3 * x + 1] &&
                c.blue == rgb.rows[y][3 * x + 2];
      }
   return same;
}

TEST(KnobProgram, PaletteGammaFailsExactlyWhereTheLibraryLeavesThePaletteUncorrected)
{
   // libpng 1.6.39-2+deb12u4 corrects only the palette it expands rows with
   // (a regression fixed in deb12u5).
   const run_result r = run_program("knobcheck", {"--only", "palette-gamma"});
   EXPECT_EQ(r.err, "");
   if (library_corrects_the_palette())
   {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out, "PASS: knobcheck: 10 cases in 1 families\n");
      return;
   }
   EXPECT_EQ(r.status, 1);
   std::string expected;
   for (const char *image : {"8-bit", "2-bit"})
      for (const char *call :
           {"png_set_gamma(1.0)", "png_set_alpha_mode(PNG_ALPHA_PNG, PNG_GAMMA_LINEAR)"})
         expected += std::string("knobcheck: palette-gamma: ") + image +
                     " palette, gAMA 0.45455, " + call +
                     ": png_get_PLTE after png_read_update_info differs from the decoded palette: "
                     "entry 0 sample 0 is 40, not 4.3 (the file has 40)\n";
   EXPECT_EQ(r.out, expected + "FAIL: knobcheck: 4 of 10 cases failed in 1 families\n");
}

TEST(KnobMemory, ChunkDataIsFoundInFileOrder)
{
   const knob_image im = gradient(3, 2, PNG_INTERLACE_NONE);
   png_bytes png;
   knob_messages m;
   ASSERT_TRUE(knob_write_png(im, knob_write(), &png, &m));
   png = with_chunk_before_idat(png, "prVa", png_bytes{1, 2});
   png = with_chunk_before_idat(png, "prVa", png_bytes{});
   const std::vector<png_bytes> found = knob_chunk_data(png, "prVa");
   EXPECT_EQ(found, (std::vector<png_bytes>{png_bytes{1, 2}, png_bytes{}}));
   EXPECT_EQ(knob_chunk_data(png, "IHDR").at(0).size(), 13u);
   EXPECT_TRUE(knob_chunk_data(png, "PLTE").empty());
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
