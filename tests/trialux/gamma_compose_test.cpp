// trialux gamma composition and family driver: the background is made linear
// with its own gamma even when that exponent is close to 1, transparent
// pixels take the background (or 0 with the Porter-Duff modes), the alpha
// channel of the broken mode is checked as encoded, the speed mode walks all
// nine gammas without printing anything, and the 16-to-8 summary is printed
// alone when only that family runs.
// Run with: cd build && ctest -R TrialuxGammaCompose
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "capture.h"
#include "gamma.h"
#include "harness.h"
#include "version.h"

namespace
{

// An 8-bit read context with a registered read structure, so that warnings
// are counted and recorded.
struct compose_fixture
{
   fresh_state st;
   gamma_check gc;
   png_structp pp;
   compose_fixture(int colour_type, double encode, double screen, int mode, unsigned bg,
                   double bg_gamma)
   {
      std::memset(&gc, 0, sizeof gc);
      gc.display.store = st.ps();
      gc.display.colour_type = png_byte(colour_type);
      gc.display.bit_depth = 8;
      gc.modifier = st.pm;
      gc.encode_gamma = encode;
      gc.display_gamma = screen;
      gc.compose_mode = mode;
      gc.backdrop.red = gc.backdrop.green = gc.backdrop.blue = gc.backdrop.gray =
         png_uint_16(bg);
      gc.backdrop_gamma = bg_gamma;
      pp = png_create_read_struct(LIBPNG_CALLER_VERSION, st.ps(), store_error_callback,
                                  store_warning_callback);
      st.ps()->read_ptr = pp;
   }
   ~compose_fixture() { png_destroy_read_struct(&st.ps()->read_ptr, NULL, NULL); }
   // Checks one sample; returns the warning text, empty when it passed.
   std::string check(const char *name, unsigned in, unsigned out, double alpha)
   {
      channel_rules r;
      channel_rules_init(&r, &gc, pp, 8, 8);
      st.ps()->warning_count = 0;
      st.ps()->first_message[0] = 0;
      check_gamma_channel(name, &r, in, out, alpha, r.bg_red);
      return st.ps()->warning_count > 0 ? std::string(st.ps()->first_message) : "";
   }
};

TEST(TrialuxGammaCompose, BackgroundIsLinearisedEvenWhenTheExponentIsNearOne)
{
   // Background gamma 0.953: the exponent 1/0.953 = 1.049 is within 5% of 1
   // and is still applied.
   compose_fixture f(4, 1 / 1.517, 2.2, 3, 128, 0.953);
   channel_rules r;
   channel_rules_init(&r, &f.gc, f.pp, 8, 8);
   EXPECT_DOUBLE_EQ(r.bg_red, std::pow(128 / 255.0, 1 / 0.953));
   EXPECT_EQ(r.compose_mode, 3);

   // A fully transparent pixel is the background shown on the screen:
   // (128/255)^(1/0.953)^(1/2.2) * 255 = 183.6.  Leaving the background
   // unconverted would give 186.5, which fails.
   EXPECT_EQ(f.check("gray", 17, 184, 0), "");
   EXPECT_EQ(f.check("gray", 17, 183, 0), "");
   std::string w = f.check("gray", 17, 186, 0);
   EXPECT_EQ(w, "read: gray(17) ^0.69(gamma correction) = 183.0 < 183.6 (libpng: 186)/255 < 184.0")
      << w;

   // No transparency in the image: no composition, no background.
   compose_fixture g(0, 1 / 1.517, 2.2, 3, 128, 0.953);
   channel_rules_init(&r, &g.gc, g.pp, 8, 8);
   EXPECT_EQ(r.compose_mode, 0);
   EXPECT_EQ(r.bg_red, 0.0);
}

TEST(TrialuxGammaCompose, PorterDuffAndBrokenAlpha)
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

TEST(TrialuxGammaCompose, SpeedWalksAllNineGammasSilently)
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

TEST(TrialuxGammaCompose, SixteenToEightSummaryAlone)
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

} // namespace
