// trialux gamma validation: the computed limits bite exactly where they
// should, logged passes are not failures, tightened limits make a real
// family fail, and the summaries and the full default run look as they must.
// Run with: cd build && ctest -R Trialux
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "capture.h"
#include "gamma.h"
#include "harness.h"
#include "run_program.h"
#include "text.h"
#include "version.h"

namespace
{

// One 8-bit gray read context with the given gammas and a registered read
// structure, so that warnings are composed as "read: ...".
struct gamma_fixture
{
   fresh_state st;
   gamma_check gc;
   png_structp pp;
   gamma_fixture(double encode, double screen, int sbit, int bit_depth)
   {
      std::memset(&gc, 0, sizeof gc);
      gc.display.store = st.ps();
      gc.display.colour_type = 0;
      gc.display.bit_depth = png_byte(bit_depth);
      gc.modifier = st.pm;
      gc.encode_gamma = encode;
      gc.display_gamma = screen;
      gc.sbit_req = sbit;
      gc.input_precision = 1;
      pp = png_create_read_struct(LIBPNG_CALLER_VERSION, st.ps(), store_error_callback,
                                  store_warning_callback);
      st.ps()->read_ptr = pp;
   }
   ~gamma_fixture() { png_destroy_read_struct(&st.ps()->read_ptr, NULL, NULL); }
   // Checks one sample; returns the warning text, empty when it passed.
   std::string check(unsigned in, unsigned out, int depth)
   {
      channel_rules r;
      channel_rules_init(&r, &gc, pp, depth, depth);
      st.ps()->warning_count = 0; // so that the next warning is recorded
      st.ps()->first_message[0] = 0;
      check_gamma_channel("gray", &r, in, out, 1, 0);
      return st.ps()->warning_count > 0 ? std::string(st.ps()->first_message) : "";
   }
};

TEST(TrialuxGammaLimits, EightBitLinearBitesJustPastTheLimit)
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
      gamma_fixture f(1, 1, 0, 8);
      std::string w = f.check(100, r.out, 8);
      EXPECT_EQ(w.empty(), r.passes) << r.out << " " << w;
      if (r.out == 101)
      {
         EXPECT_EQ(w, "read: gray(100/255) [no gamma correction] = 100.0 < 100.0 (libpng: 101)/255 < 100.0");
      }
   }
   // Widening the percentage limit to 1% admits one more unit each side.
   gamma_fixture f(1, 1, 0, 8);
   f.st.pm->tol_pc8 = 1.0;
   EXPECT_EQ(f.check(100, 101, 8), "");
   EXPECT_NE(f.check(100, 102, 8), "");
}

TEST(TrialuxGammaLimits, GammaAndSbitLimits)
{
   // 1/2.2 encoded file shown on a linear screen: 128/255 ^ 2.2 = 55.4.
   {
      gamma_fixture f(1 / 2.2, 1, 0, 8);
      EXPECT_EQ(f.check(128, 56, 8), "");
      EXPECT_NE(f.check(128, 55, 8), "");
      std::string w = f.check(128, 57, 8);
      EXPECT_EQ(w, "read: gray(128/255) ^2.20(gamma correction) = 56.0 < 56.0 (libpng: 57)/255 < 56.0");
   }
   // sBIT 4 on 8 bits: 0x8f is treated as 8/15, and the report says so.
   {
      // Input precision admits (7.5/15 .. 8.5/15) * 255 -+ 0.6: 127..145.
      gamma_fixture f(1, 1, 4, 8);
      EXPECT_EQ(f.check(0x8f, 136, 8), "");
      EXPECT_EQ(f.check(0x8f, 127, 8), "");
      EXPECT_EQ(f.check(0x8f, 145, 8), "");
      EXPECT_NE(f.check(0x8f, 126, 8), "");
      std::string w = f.check(0x8f, 146, 8);
      EXPECT_EQ(w, "read: gray(143, sbit(4): 8/15) [no gamma correction] = 127.0 < 136.0 (libpng: "
                   "146)/255 < 145.0");
   }
   // 2- and 4-bit outputs allow 0.73182 and 0.90644 output units.
   {
      gamma_fixture f(1 / 2.2, 1, 0, 4);
      channel_rules r;
      channel_rules_init(&r, &f.gc, f.pp, 4, 4);
      EXPECT_DOUBLE_EQ(r.lim_out_total, 0.90644);
      channel_rules_init(&r, &f.gc, f.pp, 2, 2);
      EXPECT_DOUBLE_EQ(r.lim_out_total, 0.73182);
   }
}

TEST(TrialuxGammaLimits, ComposeOfTransparentPixels)
{
   int composed = 0;
   EXPECT_DOUBLE_EQ(compose_linear(3, 0.8, 0, 0.25, &composed), 0.25);
   EXPECT_EQ(composed, 0);
   EXPECT_DOUBLE_EQ(compose_linear(5, 0.8, 0, 0.25, &composed), 0.0);
   EXPECT_DOUBLE_EQ(compose_linear(1, 0.8, 0.5, 0.2, &composed), 0.5);
   EXPECT_EQ(composed, 1);
   EXPECT_DOUBLE_EQ(compose_linear(4, 0.8, 0.5, 0.2, &composed), 0.8);
}

TEST(TrialuxGammaFamilies, TightenedLimitsFailARealFamily)
{
   run_result res = run_program("trialux", {"--gamma-transform", "--maxout16", "0.1", "--maxpc16",
                                            "0", "--maxabs16", "0"});
   EXPECT_EQ(res.status, 1);
   EXPECT_NE(res.out.find("FAIL: trialux --gamma-transform --maxout16 0.1 --maxpc16 0 "
                          "--maxabs16 0 (floating point arithmetic)\n"),
             std::string::npos)
      << res.out;
   EXPECT_NE(res.err.find("trialux: read: grayscale 16 bit: gamma "), std::string::npos) << res.err;
   EXPECT_NE(res.err.find("(gamma correction) = "), std::string::npos);
}

TEST(TrialuxGammaFamilies, LoggedErrorsDoNotFail)
{
   run_result res = run_program("trialux", {"--gamma-transform", "--log8", "0.3", "-q"});
   EXPECT_EQ(res.status, 0) << res.err;
   EXPECT_EQ(res.out, ""); // -q: no summary, no PASS line
   EXPECT_NE(res.err.find("less than maxout:\nread: grayscale 2 bit: gamma 0.455->1.000: \n\tgray("),
             std::string::npos)
      << res.err.substr(0, 400);
}

TEST(TrialuxGammaFamilies, SummariesFollowTheFamilies)
{
   run_result res = run_program("trialux", {"--gamma-16-to-8", "--gamma-transform"});
   EXPECT_EQ(res.status, 0) << res.err;
   const std::string &o = res.out;
   size_t header = o.find("Gamma correction error summary\n\nThe printed value is the maximum "
                          "error in the pixel values\n");
   size_t basic = o.find("\nBasic gamma correction:\n  2 bit gray:  ");
   size_t sixteen = o.find("\nGamma correction with 16 to 8 bit reduction:\n 16 bit gray:  ");
   size_t pass = o.find("PASS: trialux --gamma-16-to-8 --gamma-transform (floating point arithmetic)\n");
   EXPECT_EQ(header, 0u) << o;
   EXPECT_NE(basic, std::string::npos) << o;
   EXPECT_NE(sixteen, std::string::npos) << o;
   EXPECT_LT(basic, sixteen);
   EXPECT_LT(sixteen, pass);
   EXPECT_NE(o.find("\n  indexed:     "), std::string::npos);
   EXPECT_NE(o.find("\n 16 bit color: "), std::string::npos);
}

TEST(TrialuxGammaFamilies, AllBackgroundCodesComposeWithEachCode)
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

TEST(TrialuxGammaFamilies, SummaryOmitsUnmeasuredKinds)
{
   fresh_state st;
   st.pm->worst_gray2 = st.pm->worst_gray4 = st.pm->worst_gray8 = st.pm->worst_color8 = -1;
   st.pm->worst_indexed = -1;
   st.pm->worst_gray16 = 1.25;
   st.pm->worst_color16 = -1;
   capture_stdout();
   print_gamma_summary(st.pm, "sBIT", 1, 1);
   EXPECT_EQ(captured_stdout(),
             "\nGamma correction with sBIT:\n 16 bit gray:  1.25000\n");
}

TEST(TrialuxGammaFamilies, BackgroundsOfLowDepthGrayFitTheDepth)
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

TEST(TrialuxGammaFamilies, LowDepthGrayWithItsOwnBackgroundGammaIsComposedWrongly)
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

} // namespace
