// trialux gamma validation: the computed limits bite exactly where they
// should (gamma, sBIT, low output depths), composition on a background made
// linear with its own gamma and the Porter-Duff and broken alpha modes,
// logged passes are not failures, tightened limits make a real family fail,
// the summaries, the background codes, the speed mode, gamma-corrected
// palettes, and a progressive read that never ends.
// Its own test binary: it replaces png_process_data with a reader that can
// stop early.
// Run with: cd build && ctest -R TrialuxGamma
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include <dlfcn.h>

#include "capture.h"
#include "gamma.h"
#include "harness.h"
#include "run_program.h"
#include "text.h"

// The progressive reader of this test binary: libpng's own, except that
// while progressive_bytes_left is not negative it passes on only that many
// more bytes and drops the rest without a word, as a reader that stops
// before the end of the image would.
long progressive_bytes_left = -1;

extern "C" void png_process_data(png_structrp pp, png_inforp ip, png_bytep buffer, size_t size)
{
   typedef void (*process_fn)(png_structrp, png_inforp, png_bytep, size_t);
   static const process_fn library = reinterpret_cast<process_fn>(
      dlsym(RTLD_NEXT, "png_process_data"));
   if (progressive_bytes_left >= 0)
   {
      if (size > size_t(progressive_bytes_left))
         size = size_t(progressive_bytes_left);
      progressive_bytes_left -= long(size);
   }
   if (size > 0)
      library(pp, ip, buffer, size);
}

namespace {

// One read context with the given image format and gammas and a registered
// read structure, so that warnings are counted and composed as "read: ...".
// The fixtures below set the other fields of gc (sBIT, input precision,
// composition).
struct gamma_fixture
{
   fresh_state st;
   gamma_check gc;
   png_structp pp;
   gamma_fixture(int colour_type, int bit_depth, double encode, double screen)
   {
      std::memset(&gc, 0, sizeof gc);
      gc.display.store = st.ps();
      gc.display.colour_type = png_byte(colour_type);
      gc.display.bit_depth = png_byte(bit_depth);
      gc.modifier = st.pm;
      gc.encode_gamma = encode;
      gc.display_gamma = screen;
      pp = registered_read_struct(st.ps());
   }
   ~gamma_fixture() { png_destroy_read_struct(&st.ps()->read_ptr, nullptr, nullptr); }
   // The limits of one channel at the given output depth.
   channel_rules rules(int depth)
   {
      channel_rules r;
      channel_rules_init(&r, &gc, pp, depth, depth);
      return r;
   }
   // Checks one sample of a channel (alpha -1: the alpha channel itself);
   // returns the warning text, empty when it passed.
   std::string check(const char *name, unsigned in, unsigned out, double alpha = 1, int depth = 8)
   {
      channel_rules r = rules(depth);
      st.ps()->warning_count = 0; // so that the next warning is recorded
      st.ps()->first_message[0] = 0;
      check_gamma_channel(name, &r, in, out, alpha, r.bg_red);
      return st.ps()->warning_count > 0 ? std::string(st.ps()->first_message) : "";
   }
};

// A gray read of the gamma limit tests: the given gammas, sBIT and bit depth,
// with input precision, checked at the given output depth.
struct gray_fixture : gamma_fixture
{
   gray_fixture(double encode, double screen, int sbit, int bit_depth)
       : gamma_fixture(0, bit_depth, encode, screen)
   {
      gc.sbit_req = sbit;
      gc.input_precision = 1;
   }
   std::string check(unsigned in, unsigned out, int depth)
   {
      return gamma_fixture::check("gray", in, out, 1, depth);
   }
};

// An 8-bit read composed on a gray background of the given level and gamma
// in the given mode.
struct compose_fixture : gamma_fixture
{
   compose_fixture(int colour_type, double encode, double screen, int mode, unsigned bg,
                   double bg_gamma)
       : gamma_fixture(colour_type, 8, encode, screen)
   {
      gc.compose_mode = mode;
      gc.backdrop.red = gc.backdrop.green = gc.backdrop.blue = gc.backdrop.gray = png_uint_16(bg);
      gc.backdrop_gamma = bg_gamma;
   }
};

// ------------------------------------------------------------------ limits
TEST(TrialuxGamma, EightBitLinearBitesJustPastTheLimit)
{
   // No correction: with the default limits (0.1 output units, 0.499%) an
   // 8-bit output must be exact.
   struct row
   {
      unsigned out;
      bool passes;
   };
   const row rows[] = {{99, false}, {100, true}, {101, false}};
   for (const row &r : rows)
   {
      gray_fixture f(1, 1, 0, 8);
      std::string w = f.check(100, r.out, 8);
      EXPECT_EQ(w.empty(), r.passes) << r.out << " " << w;
      if (r.out == 101)
      {
         EXPECT_EQ(
            w,
            "read: gray(100/255) [no gamma correction] = 100.0 < 100.0 (libpng: 101)/255 < 100.0");
      }
   }
   // Widening the percentage limit to 1% admits one more unit each side.
   gray_fixture f(1, 1, 0, 8);
   f.st.pm->tol_pc8 = 1.0;
   EXPECT_EQ(f.check(100, 101, 8), "");
   EXPECT_NE(f.check(100, 102, 8), "");
}

TEST(TrialuxGamma, GammaAndSbitLimits)
{
   // 1/2.2 encoded file shown on a linear screen: 128/255 ^ 2.2 = 55.4.
   {
      gray_fixture f(1 / 2.2, 1, 0, 8);
      EXPECT_EQ(f.check(128, 56, 8), "");
      EXPECT_NE(f.check(128, 55, 8), "");
      std::string w = f.check(128, 57, 8);
      EXPECT_EQ(
         w, "read: gray(128/255) ^2.20(gamma correction) = 56.0 < 56.0 (libpng: 57)/255 < 56.0");
   }
   // sBIT 4 on 8 bits: 0x8f is treated as 8/15, and the report says so.
   {
      // Input precision admits (7.5/15 .. 8.5/15) * 255 -+ 0.6: 127..145.
      gray_fixture f(1, 1, 4, 8);
      EXPECT_EQ(f.check(0x8f, 136, 8), "");
      EXPECT_EQ(f.check(0x8f, 127, 8), "");
      EXPECT_EQ(f.check(0x8f, 145, 8), "");
      EXPECT_NE(f.check(0x8f, 126, 8), "");
      std::string w = f.check(0x8f, 146, 8);
      EXPECT_EQ(w, "read: gray(143, sbit(4): 8/15) [no gamma correction] = 127.0 < 136.0 (libpng: "
                   "146)/255 < 145.0");
   }
   // A reader may use any number of a sample's high bits from the sBIT value
   // up to all of them.  libpng reads a 4-bit sample whole: 12 with sBIT 2 is
   // 12/15 to it, (12/15)^2.2 * 15 = 9.2, where its 2 significant bits (3/3)
   // give 15.  Both pass; (11.5/15)^2.2 * 15 - 0.906 = 7.5 is the floor.
   {
      gray_fixture f(1 / 2.2, 1, 2, 4);
      EXPECT_EQ(f.check(12, 9, 4), "");
      EXPECT_EQ(f.check(12, 15, 4), "");
      EXPECT_EQ(f.check(12, 8, 4), "");
      EXPECT_EQ(f.check(12, 7, 4), "read: gray(12, sbit(2): 3/3) ^2.20(gamma correction) = 8.0 < "
                                   "15.0 (libpng: 7)/15 < 15.0");
   }
   // 8 bits, sBIT 2: 45 is 0/3 in 2 bits, 45/255 whole ((45/255)^2.2 * 255
   // = 5.6) and 1.5/7 at most in 3 bits: up to 8.6 + 0.6 output units.
   {
      gray_fixture f(1 / 2.2, 1, 2, 8);
      EXPECT_EQ(f.check(45, 6, 8), "");
      EXPECT_EQ(f.check(45, 0, 8), "");
      EXPECT_EQ(f.check(45, 9, 8), "");
      EXPECT_EQ(f.check(45, 10, 8), "read: gray(45, sbit(2): 0/3) ^2.20(gamma correction) = 0.0 "
                                    "< 0.0 (libpng: 10)/255 < 9.0");
   }
   // 16 bits, sBIT 4: libpng's 16-bit tables read at least 8 bits, so 0x0fff
   // is 15/255 to it: 65535 (15/255)^2.2 = 128.7, where 4 bits (0/15) allow
   // no more than 65535 (0.5/15)^2.2 + 1 = 37.9.
   {
      gray_fixture f(1 / 2.2, 1, 4, 16);
      EXPECT_EQ(f.check(0x0fff, 129, 16), "");
      EXPECT_EQ(f.check(0x0fff, 37, 16), "");
      EXPECT_EQ(f.check(0x0fff, 147, 16), "");
      EXPECT_NE(f.check(0x0fff, 160, 16), "");
   }
   // 2- and 4-bit outputs allow 0.73182 and 0.90644 output units.
   {
      gray_fixture f(1 / 2.2, 1, 0, 4);
      EXPECT_DOUBLE_EQ(f.rules(4).lim_out_total, 0.90644);
      EXPECT_DOUBLE_EQ(f.rules(2).lim_out_total, 0.73182);
   }
}

// ------------------------------------------------------------- composition
TEST(TrialuxGamma, ComposeOfTransparentPixels)
{
   int composed = 0;
   EXPECT_DOUBLE_EQ(compose_linear(3, 0.8, 0, 0.25, &composed), 0.25);
   EXPECT_EQ(composed, 0);
   EXPECT_DOUBLE_EQ(compose_linear(5, 0.8, 0, 0.25, &composed), 0.0);
   EXPECT_DOUBLE_EQ(compose_linear(1, 0.8, 0.5, 0.2, &composed), 0.5);
   EXPECT_EQ(composed, 1);
   EXPECT_DOUBLE_EQ(compose_linear(4, 0.8, 0.5, 0.2, &composed), 0.8);
}

TEST(TrialuxGamma, BackgroundIsLeftAsItIsWhenTheExponentIsWithinTheThreshold)
{
   // Background gamma 0.953: the exponent 1/0.953 = 1.049 is within 5% of 1,
   // png.h's threshold for no gamma correction, so the background is taken as
   // it is stated.
   compose_fixture f(4, 1 / 1.517, 2.2, 3, 128, 0.953);
   channel_rules r = f.rules(8);
   EXPECT_DOUBLE_EQ(r.bg_red, 128 / 255.0);
   EXPECT_EQ(r.compose_mode, 3);

   // A fully transparent pixel is the background shown on the screen:
   // (128/255)^(1/2.2) * 255 = 186.5; a value far from it still fails.
   EXPECT_EQ(f.check("gray", 17, 186, 0), "");
   EXPECT_EQ(f.check("gray", 17, 187, 0), "");
   // Either reading of the threshold passes: the background taken as stated
   // (186.5) or made linear all the same (183.6); a value far from both fails.
   EXPECT_EQ(f.check("gray", 17, 183, 0), "");
   std::string w = f.check("gray", 17, 170, 0);
   EXPECT_EQ(w, "read: gray(17) ^0.69(gamma correction) = 186.0 < 186.4 (libpng: 170)/255 < 187.0")
      << w;

   // No transparency in the image: no composition, no background.
   compose_fixture g(0, 1 / 1.517, 2.2, 3, 128, 0.953);
   r = g.rules(8);
   EXPECT_EQ(r.compose_mode, 0);
   EXPECT_EQ(r.bg_red, 0.0);
}

TEST(TrialuxGamma, PorterDuffAndBrokenAlpha)
{
   // Porter-Duff: a fully transparent pixel becomes 0 whatever its colour
   // (near 0 the screen encoding is steep: up to 3 is within the limits);
   // the alpha channel itself stays linear.
   {
      compose_fixture f(4, 1 / 2.2, 2.2, 5, 0, 4);
      EXPECT_EQ(f.check("gray", 200, 0, 0), "");
      EXPECT_EQ(f.check("gray", 200, 3, 0), "");
      EXPECT_NE(f.check("gray", 200, 4, 0), "");
      EXPECT_EQ(f.check("alpha", 128, 128, -1), "");
      EXPECT_NE(f.check("alpha", 128, 186, -1), "");
   }
   // Broken mode: the alpha channel goes through the slow route encoded for
   // the screen: (128/255)^(1/2.2) * 255 = 186.4.
   {
      compose_fixture f(4, 1 / 2.2, 2.2, 7, 0, 4);
      EXPECT_EQ(f.check("alpha", 128, 186, -1), "");
      EXPECT_EQ(f.check("alpha", 128, 187, -1), "");
      std::string w = f.check("alpha", 128, 128, -1);
      EXPECT_EQ(w, "read: alpha(128/255) = 0.502 (libpng: 0.220) ^0.45(to screen) = 186.0 < "
                   "186.4 (libpng: 128)/255 < 187.0")
         << w;
   }
}

// ---------------------------------------------------------------- families
TEST(TrialuxGamma, TightenedLimitsFailARealFamily)
{
   run_result res = run_program(
      "trialux", {"--gamma-transform", "--maxout16", "0.1", "--maxpc16", "0", "--maxabs16", "0"});
   EXPECT_EQ(res.status, 1);
   EXPECT_NE(res.out.find("FAIL: trialux --gamma-transform --maxout16 0.1 --maxpc16 0 "
                          "--maxabs16 0 (floating point arithmetic)\n"),
             std::string::npos)
      << res.out;
   EXPECT_NE(res.err.find("trialux: read: grayscale 16 bit: gamma "), std::string::npos) << res.err;
   EXPECT_NE(res.err.find("(gamma correction) = "), std::string::npos);
}

TEST(TrialuxGamma, LoggedErrorsDoNotFail)
{
   run_result res = run_program("trialux", {"--gamma-transform", "--log8", "0.3", "-q"});
   EXPECT_EQ(res.status, 0) << res.err;
   EXPECT_EQ(res.out, ""); // -q: no summary, no PASS line
   EXPECT_NE(
      res.err.find("less than maxout:\nread: grayscale 2 bit: gamma 0.455->1.000: \n\tgray("),
      std::string::npos)
      << res.err.substr(0, 400);
}

TEST(TrialuxGamma, SummariesFollowTheFamilies)
{
   run_result res = run_program("trialux", {"--gamma-16-to-8", "--gamma-transform"});
   EXPECT_EQ(res.status, 0) << res.err;
   const std::string &o = res.out;
   size_t header = o.find("Gamma correction error summary\n\nThe printed value is the maximum "
                          "error in the pixel values\n");
   size_t basic = o.find("\nBasic gamma correction:\n  2 bit gray:  ");
   size_t sixteen = o.find("\nGamma correction with 16 to 8 bit reduction:\n 16 bit gray:  ");
   size_t pass = o.find(
      "PASS: trialux --gamma-16-to-8 --gamma-transform (floating point arithmetic)\n");
   EXPECT_EQ(header, 0u) << o;
   EXPECT_NE(basic, std::string::npos) << o;
   EXPECT_NE(sixteen, std::string::npos) << o;
   EXPECT_LT(basic, sixteen);
   EXPECT_LT(sixteen, pass);
   EXPECT_NE(o.find("\n  indexed:     "), std::string::npos);
   EXPECT_NE(o.find("\n 16 bit color: "), std::string::npos);
}

TEST(TrialuxGamma, AllBackgroundCodesComposeWithEachCode)
{
   // Every image and gamma pair of the background family is composed with
   // the unique, screen and file codes; each code's background gamma is
   // named (screen: 1 / screen gamma, file: the file gamma) and libpng agrees.
   // -l prints a line per test on standard error.
   run_result res = run_program("trialux", {"--gamma-background", "--all-background-codes", "-l"});
   EXPECT_EQ(res.status, 0) << res.err;
   std::map<std::string, int> count;
   bool screen_seen = false, file_seen = false;
   for (const std::string &line : lines_of(res.err))
   {
      for (const char *code : {"bckg(Unique)", "bckg(Screen)", "bckg(File)"})
         if (line.find(code) != std::string::npos)
            ++count[code];
      if (line.find("gamma 0.455->1.000 bckg(Screen):(") != std::string::npos)
      {
         screen_seen = true;
         EXPECT_NE(line.find(")^1.000: max error"), std::string::npos) << line;
      }
      if (line.find("gamma 0.455->1.000 bckg(File):(") != std::string::npos)
      {
         file_seen = true;
         EXPECT_NE(line.find(")^0.455: max error"), std::string::npos) << line;
      }
   }
   EXPECT_GT(count["bckg(Unique)"], 0) << res.err;
   EXPECT_EQ(count["bckg(Screen)"], count["bckg(Unique)"]) << res.err;
   EXPECT_EQ(count["bckg(File)"], count["bckg(Unique)"]) << res.err;
   EXPECT_TRUE(screen_seen && file_seen) << res.err;

   res = run_program("trialux", {"--gamma-background", "-l"});
   EXPECT_EQ(res.status, 0) << res.err;
   EXPECT_NE(res.err.find("bckg(Unique)"), std::string::npos);
   EXPECT_EQ(res.err.find("bckg(Screen)"), std::string::npos);
   EXPECT_EQ(res.err.find("bckg(File)"), std::string::npos);
}

TEST(TrialuxGamma, SummaryOmitsUnmeasuredKinds)
{
   fresh_state st;
   st.pm->worst_gray2 = st.pm->worst_gray4 = st.pm->worst_gray8 = st.pm->worst_color8 = -1;
   st.pm->worst_indexed = -1;
   st.pm->worst_gray16 = 1.25;
   st.pm->worst_color16 = -1;
   capture_stdout();
   print_gamma_summary(st.pm, "sBIT", 1, 1);
   EXPECT_EQ(captured_stdout(), "\nGamma correction with sBIT:\n 16 bit gray:  1.25000\n");
}

TEST(TrialuxGamma, BackgroundsOfLowDepthGrayFitTheDepth)
{
   // The background gray of a 4-bit image stays below 16; the name shows it.
   // The background takes the screen's gamma (1.0), which libpng composes
   // correctly at low depths: every sample must pass, warnings included.
   fresh_state st;
   make_standard_images(st.pm);
   st.ps()->verbose = 0;
   for (int k = 0; k < 8; ++k)
   {
      gamma_compose_case(st.pm, 0, 4, 1, 0, 1 / 2.2, 1.0, 0, 1, 0);
      const std::string name = st.ps()->test_name;
      const std::string head = "gamma 0.455->1.000 bckg(Screen):(";
      ASSERT_EQ(name.rfind(head, 0), 0u) << name;
      const int gray = std::stoi(name.substr(head.size()));
      EXPECT_GE(gray, 0) << name;
      EXPECT_LT(gray, 16) << name;
      EXPECT_EQ(name.substr(name.rfind(')')), ")^1.000") << name;
   }
   EXPECT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;
   EXPECT_EQ(st.ps()->warning_count, 0) << st.ps()->first_message;
}

TEST(TrialuxGamma, LowDepthGrayWithItsOwnBackgroundGammaIsComposedWrongly)
{
   // A defect of libpng 1.6.39 that this test pins down: a 1-, 2- or 4-bit
   // gray image with tRNS, composed on a background with a gamma of its own
   // (PNG_BACKGROUND_GAMMA_UNIQUE), gets a wrong background.  Here the
   // background is white (15 of 15), white under any gamma, and libpng
   // writes 0 into each of the image's 8 transparent pixels (gray 12): 8
   // warnings, no error.
   fresh_state st;
   make_standard_images(st.pm);
   st.ps()->verbose = 0;
   gamma_compose_case(st.pm, 0, 4, 1, 0, 1 / 2.2, 1.0, 0, 3, 0);
   EXPECT_STREQ(st.ps()->test_name, "gamma 0.455->1.000 bckg(Unique):(15)^0.485");
   EXPECT_EQ(st.ps()->error_count, 0);
   EXPECT_EQ(st.ps()->warning_count, 8);
   EXPECT_STREQ(st.ps()->first_message,
                "read: grayscale+tRNS 4 bit: gamma 0.455->1.000 bckg(Unique):(15)^0.485: gray(12) "
                "^2.20(gamma correction) = 15.0 < 15.0 (libpng: 0)/15 < 15.0");
}

TEST(TrialuxGamma, SpeedWalksAllNineGammasSilently)
{
   // As "--speed" sets it: nine gammas, no summary.  The 16-to-8 family ends
   // with the last pair (1/2.9 -> 2.62).
   fresh_state st;
   make_standard_images(st.pm);
   st.ps()->speed = 1;
   st.pm->gamma_test_count = st.pm->gamma_count;
   st.pm->run_gamma_16to8 = 1;
   capture_stdout();
   run_gamma_families(st.pm, 0);
   EXPECT_EQ(captured_stdout(), "");
   EXPECT_EQ(st.pm->gamma_test_count, 9);
   EXPECT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;
   EXPECT_EQ(st.ps()->warning_count, 0) << st.ps()->first_message;
   EXPECT_STREQ(st.ps()->test_name, "sbit(11) 16to8 0.345->2.620");
}

TEST(TrialuxGamma, SixteenToEightSummaryAlone)
{
   // Only the 16-to-8 family: no error-summary heading (that belongs to the
   // transform family), just its own three lines.
   fresh_state st;
   make_standard_images(st.pm);
   st.pm->gamma_test_count = 2;
   st.pm->run_gamma_16to8 = 1;
   st.pm->gamma_expand16 = 1; // ignored by this family: its output is 8-bit
   capture_stdout();
   run_gamma_families(st.pm, 1);
   std::string out = captured_stdout();
   EXPECT_EQ(st.ps()->error_count + st.ps()->warning_count, 0) << st.ps()->first_message;
   // The figures vary with the images; their shape does not (every digit
   // becomes '9'; std::regex trips a GCC 12 warning under the sanitizers).
   std::string shape = out;
   for (char &c : shape)
      if (c >= '0' && c <= '9')
         c = '9';
   EXPECT_EQ(shape, "\nGamma correction with 99 to 9 bit reduction:\n 99 bit gray:  9.99999\n"
                    " 99 bit color: 9.99999\n")
      << out;
   // The last test was the colour-alpha image of the second pair.
   EXPECT_STREQ(st.ps()->test_name, "sbit(11) 16to8 1.000->2.200");
}

// ------------------------------------------------------ what libpng returns
TEST(TrialuxGamma, ProgressiveReadThatNeverEndsFails)
{
   // The progressive reader takes the first 120 bytes and silently drops
   // the rest: no row and no end callback (which checks the rows) comes.
   fresh_state st;
   make_standard_images(st.pm);
   st.ps()->progressive = 1;
   gamma_transform_case(st.pm, 0, 8, 0, 0, 0, 0, 0, 1 / 2.2, 1.0);
   EXPECT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;

   progressive_bytes_left = 120;
   gamma_transform_case(st.pm, 0, 8, 0, 0, 0, 0, 0, 1 / 2.2, 1.0);
   progressive_bytes_left = -1;
   EXPECT_EQ(st.ps()->error_count, 1);
   EXPECT_STREQ(st.ps()->first_message,
                "read: grayscale 8 bit: gamma 0.455->1.000: image read failed silently");
   EXPECT_EQ(st.ps()->warning_count, 0);
}

// Expanded palette rows as if libpng had not corrected the palette: every
// pixel shows its file palette entry.
void uncorrected_palette(store_modifier *pm, const read_display *dp, png_uint_32 y, png_bytep row,
                         size_t row_bytes)
{
   const size_t channels = row_bytes / dp->width;
   if (channels < 3)
      return; // the index rows
   png_byte source[1024];
   std::memset(source, 0xB2, sizeof source);
   generate_row(pm->store.read_ptr, source, dp->id, y);
   for (png_uint_32 x = 0; x < dp->width; ++x)
   {
      const unsigned index = sample_at(source, 3, dp->bit_depth, x, 0, 0, 0);
      for (size_t c = 0; c < 3; ++c)
         row[x * channels + c] = dp->palette[index][c];
   }
}

TEST(TrialuxGamma, LowDepthPaletteCarriesItsSbitThroughTheRead)
{
   // The sBIT of a palette image describes its 8-bit palette samples: an
   // sBIT of 7 on 1-, 2- and 4-bit indexes is written into the stream and
   // accepted by the read-back validation.
   fresh_state st;
   make_standard_images(st.pm);
   for (int depth : {1, 2, 4})
   {
      gamma_transform_case(st.pm, 3, depth, 0, 0, 7, 1, 0, 1 / 2.2, 1.0);
      EXPECT_EQ(st.ps()->error_count + st.ps()->warning_count, 0)
         << depth << " bit: " << st.ps()->first_message;
   }
}

TEST(TrialuxGamma, CorrectedPaletteIsMeasuredAndChecked)
{
   fresh_state st;
   make_standard_images(st.pm);
   st.pm->worst_indexed = -1;
   gamma_transform_case(st.pm, 3, 8, 0, 0, 0, 0, 0, 1 / 2.2, 1.0);
   EXPECT_EQ(st.ps()->error_count + st.ps()->warning_count, 0) << st.ps()->first_message;
   // The "indexed" summary line now measures the corrected palette: a real
   // error, below the 8-bit limit of 0.6 output units.
   EXPECT_GT(st.pm->worst_indexed, 0.0);
   EXPECT_LT(st.pm->worst_indexed, 0.6);

   st.pm->row_fault = uncorrected_palette;
   gamma_transform_case(st.pm, 3, 8, 0, 0, 0, 0, 0, 1 / 2.2, 1.0);
   EXPECT_EQ(st.ps()->error_count, 0);
   EXPECT_GT(st.ps()->warning_count, 0);
   // The first pixel of the first row is entry 131: ((131/255)^2.2) * 255 = 58.9.
   EXPECT_STREQ(st.ps()->first_message,
                "read: indexed-colour[0] 8 bit: gamma 0.455->1.000 +palette_to_rgb: "
                "red(131/255) ^2.20(gamma correction) = 59.0 < 58.9 (libpng: 131)/255 < 59.0");
}

} // namespace
