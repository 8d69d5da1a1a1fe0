// trialux transform tests under colour encodings: rgb_to_gray is read back
// under every encoding of the exhaustive sequence (with and without user
// coefficients), and libpng sees exactly the gAMA, cHRM or sRGB chunk that
// each encoding inserts; a progressive transform read that never reaches
// libpng's end callback is a failure; a 16-bit output from 8-bit input is
// allowed 128.5 more output units only with calc_input_precision.
// Run with: cd build && ctest -R TrialuxEncodingRuns
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "harness.h"

namespace
{

// What a probe step saw when libpng had read the header of one test.
struct probe_seen
{
   png_uint_32 index;
   char name[128];
   bool gama, srgb, chrm;
   png_fixed_point gamma;
   int intent;
   double red_y, green_y, blue_y;
};

// Plain storage: the probe runs between the guarded section and libpng.
probe_seen seen[64];
int seen_count;

void probe_prepare(const xform_step *s, xform_check *xc)
{
   s->chain_next->prepare(s->chain_next, xc);
}

void probe_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   if (seen_count < 64)
   {
      probe_seen *p = &seen[seen_count++];
      std::memset(p, 0, sizeof *p);
      p->index = xc->modifier->encoding_index;
      std::snprintf(p->name, sizeof p->name, "%s", xc->display.store->test_name);
      p->gama = (png_get_gAMA_fixed(pp, ip, &p->gamma) & PNG_INFO_gAMA) != 0;
      p->srgb = (png_get_sRGB(pp, ip, &p->intent) & PNG_INFO_sRGB) != 0;
      double x, z;
      p->chrm = (png_get_cHRM_XYZ(pp, ip, &x, &p->red_y, &z, &x, &p->green_y, &z, &x,
                                  &p->blue_y, &z) &
                 PNG_INFO_cHRM) != 0;
   }
   s->chain_next->configure(s->chain_next, xc, pp, ip);
}

void probe_apply(const xform_step *s, pixel_value *px, png_structp pp, const xform_check *xc)
{
   s->chain_next->apply(s->chain_next, px, pp, xc);
}

xform_step *find_step(const char *name)
{
   for (xform_step *s = transform_list; s != &end_step; s = s->all_next)
      if (std::strcmp(s->step_name, name) == 0)
         return s;
   return NULL;
}

png_fixed_point fixed(double g) { return png_fixed_point(std::floor(g * 100000 + 0.5)); }

// Runs rgb_to_gray on one image as the transform family does, with
// exhaustive encodings from index `first` until the sequence wraps to 0, and
// checks every run.
void every_encoding(store_modifier *pm, png_uint_32 id, unsigned expected_total,
                    unsigned first = 0)
{
   xform_step *gray = find_step("rgb_to_gray");
   ASSERT_NE(gray, nullptr);
   xform_step probe = {"probe", 1, NULL, 0, gray, probe_prepare, probe_configure, probe_apply,
                       NULL};
   gray->chain_next = &end_step;
   seen_count = 0;
   pm->exhaustive = 1;
   pm->encoding_index = first;
   do
   {
      pm->run_again = 0;
      run_transform_test(pm, id, &probe, "transform: +rgb_to_gray");
   } while (pm->run_again && seen_count < 64);
   gray->chain_next = NULL;
   EXPECT_EQ(pm->store.error_count, 0) << pm->store.first_message;
   EXPECT_EQ(pm->encoding_index, 0u);

   // Each encoding index once with libpng's coefficients and (index 0 aside,
   // which depends on where the user-coefficient toggle stood) once with
   // user coefficients.
   bool plain[32] = {}, overridden[32] = {};
   for (int i = 0; i < seen_count; ++i)
   {
      const probe_seen &p = seen[i];
      ASSERT_LT(p.index, expected_total) << p.name;
      ASSERT_GE(p.index, first) << p.name;
      bool over = std::strstr(p.name, "[overridden]") != NULL;
      (over ? overridden : plain)[p.index] = true;

      const png_uint_32 c = p.index;
      const int gammas = pm->gamma_count;
      if (c == 0)
      {
         EXPECT_FALSE(p.gama || p.srgb || p.chrm) << p.name;
         EXPECT_EQ(std::strchr(p.name, '^'), nullptr) << p.name;
      }
      else if (c <= png_uint_32(gammas))
      {
         EXPECT_TRUE(p.gama) << p.name;
         EXPECT_EQ(p.gamma, fixed(1 / gamma_table[c - 1])) << p.name;
         EXPECT_FALSE(p.srgb || p.chrm) << p.name;
      }
      else
      {
         const png_uint_32 e = (c - gammas - 1) % 5;
         const bool linear = c - gammas - 1 >= 5;
         EXPECT_TRUE(p.chrm) << p.name;
         EXPECT_TRUE(p.gama) << p.name;
         EXPECT_EQ(p.srgb, e == 0 && !linear) << p.name;
         if (p.srgb)
         {
            EXPECT_EQ(p.intent, 3) << p.name;
         }
         EXPECT_EQ(p.gamma, linear ? 100000 : fixed(encoding_table[e].enc_gamma)) << p.name;
         // libpng's luminances are the encoding's, normalised to a white Y of 1.
         encoding_def n = encoding_normalize(encoding_table[e]);
         EXPECT_NEAR(p.red_y, n.red_xyz[1], 0.00001) << p.name;
         EXPECT_NEAR(p.green_y, n.green_xyz[1], 0.00001) << p.name;
         EXPECT_NEAR(p.blue_y, n.blue_xyz[1], 0.00001) << p.name;
         char text[128];
         append_encoding_text(text, sizeof text, 0, &encoding_table[e],
                              linear ? 1 : encoding_table[e].enc_gamma);
         EXPECT_NE(std::strstr(p.name, text), nullptr) << p.name << " lacks " << text;
      }
   }
   for (unsigned c = first; c < expected_total; ++c)
   {
      EXPECT_TRUE(plain[c]) << "encoding " << c << " never run";
      if (c > 0)
      {
         EXPECT_TRUE(overridden[c]) << "encoding " << c << " never run with user coefficients";
      }
   }
   EXPECT_GE(seen_count, int(2 * (expected_total - first) - (first == 0)));
   EXPECT_LE(seen_count, int(2 * (expected_total - first)));
}

TEST(TrialuxEncodingRuns, RgbToGrayUnderEveryEncoding8Bit)
{
   fresh_state st;
   make_standard_images(st.pm);
   every_encoding(st.pm, STANDARD_ID(2, 8, 0, 0), 15);
}

TEST(TrialuxEncodingRuns, RgbToGrayUnderEveryEncodingPaletteAnd16Bit)
{
   fresh_state st;
   make_standard_images(st.pm);
   every_encoding(st.pm, STANDARD_ID(3, 4, 3, 0), 15);
   // The five linear encodings only 16-bit images reach (the others are
   // those of the 8-bit sequence; 16-bit reads are slow, so they start here).
   every_encoding(st.pm, STANDARD_ID(2, 16, 0, 0), 20, 15);
}

// A step whose prepare adds an edit that drops the IEND chunk, so the stream
// that reaches libpng ends before the image does.
chunk_edit drop_iend;
void drop_iend_prepare(const xform_step *s, xform_check *xc)
{
   std::memset(&drop_iend, 0, sizeof drop_iend);
   drop_iend.chunk_type = CHUNK_IEND;
   drop_iend.next_edit = xc->modifier->edits;
   xc->modifier->edits = &drop_iend;
   s->chain_next->prepare(s->chain_next, xc);
}
void forward_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   s->chain_next->configure(s->chain_next, xc, pp, ip);
}

TEST(TrialuxEncodingRuns, ProgressiveReadWithoutEndFails)
{
   fresh_state st;
   make_standard_images(st.pm);
   xform_step *bgr = find_step("bgr");
   ASSERT_NE(bgr, nullptr);
   xform_step drop = {"drop", 1, NULL, 0, bgr, drop_iend_prepare, forward_configure, probe_apply,
                      NULL};
   bgr->chain_next = &end_step;

   // The progressive reader never gets to its end callback, so no sample was
   // compared.
   st.ps()->progressive = 1;
   run_transform_test(st.pm, STANDARD_ID(2, 8, 0, 0), &drop, "transform: +bgr");
   EXPECT_TRUE(drop_iend.dropped);
   EXPECT_EQ(st.ps()->error_count, 1);
   EXPECT_STREQ(st.ps()->first_message,
                "read: truecolour 8 bit: transform: +bgr: image read failed silently");

   // Without the edit the same progressive test passes.
   run_transform_test(st.pm, STANDARD_ID(2, 8, 0, 0), bgr, "transform: +bgr");
   EXPECT_EQ(st.ps()->error_count, 1);
   bgr->chain_next = NULL;
}

// Sets the low byte of the red sample of row 3, pixel 0 of a 16-bit RGB
// output row to 0xC9 (257 -> 457 for the red level 1 of the standard image).
void widen_row(png_structp pp, png_row_infop, png_bytep data)
{
   if (png_get_current_row_number(pp) == 3)
      data[1] = 0xC9;
}
void widen_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   png_set_read_user_transform_fn(pp, widen_row);
   s->chain_next->configure(s->chain_next, xc, pp, ip);
}

TEST(TrialuxEncodingRuns, SixteenBitOutputOfEightBitInputDigitization)
{
   fresh_state st;
   make_standard_images(st.pm);
   xform_step *expand16 = find_step("expand_16");
   ASSERT_NE(expand16, nullptr);
   xform_step widen = {"widen", 1, NULL, 0, expand16, probe_prepare, widen_configure,
                       probe_apply, NULL};
   expand16->chain_next = &end_step;

   // The model allows 257 +- 128.5 (sBIT 8 on a 16-bit output); the input
   // precision allowance adds 128.5 on each side, which covers 457: the
   // limits pass it, and only the exact result of expand_16 (1 * 257) fails
   // it.
   st.pm->calc_input_precision = 1;
   run_transform_test(st.pm, STANDARD_ID(2, 8, 0, 0), &widen, "transform: +expand_16");
   EXPECT_EQ(st.ps()->error_count, 1);
   EXPECT_STREQ(st.ps()->first_message,
                "read: truecolour 8 bit: transform: +expand_16: red/gray output value not exact: "
                "rgba(1,128,129,255): 457 expected: 257");

   st.ps()->error_count = 0;
   st.ps()->first_message[0] = 0;
   st.pm->calc_input_precision = 0;
   run_transform_test(st.pm, STANDARD_ID(2, 8, 0, 0), &widen, "transform: +expand_16");
   EXPECT_EQ(st.ps()->error_count, 1);
   EXPECT_STREQ(st.ps()->first_message,
                "read: truecolour 8 bit: transform: +expand_16: red/gray output value error: "
                "rgba(1,128,129,255): 457 expected: 257 (128.500..385.500)");
   expand16->chain_next = NULL;
}

} // namespace
