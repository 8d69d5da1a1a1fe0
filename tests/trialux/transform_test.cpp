// trialux transforms and the pixel model: samples and pixels, the range check
// biting exactly at its limits, which transforms chain_build offers for a
// format and in which order a combination runs, every transform on every
// format, the enable and disable options, a tampered library output caught
// and named, results that libpng defines exactly (16 to 8 bits, 8 to 16 bits,
// low gray depths widened), the channels libpng reports, rgb_to_gray under
// every colour encoding, and a progressive read that never reaches its end.
// Library output is made wrong through user transforms of a test's own steps
// or through the state's row_fault seam, which changes the rows libpng
// returned before they are validated.
// Run with: cd build && ctest -R TrialuxTransform
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "version.h"

namespace {

// ------------------------------------------------------------- pixel model
TEST(TrialuxTransform, SamplesAndPixels)
{
   // 2-bit samples, both packings.
   const png_byte row[2] = {0x1B, 0xE4}; // 00 01 10 11 | 11 10 01 00
   EXPECT_EQ(sample_at(row, 0, 2, 1, 0, 0, 0), 1u);
   EXPECT_EQ(sample_at(row, 0, 2, 1, 0, 0, 1), 2u);
   EXPECT_EQ(sample_at(row, 0, 2, 4, 0, 0, 0), 3u);
   const png_byte wide[2] = {0x12, 0x34};
   EXPECT_EQ(sample_at(wide, 0, 16, 0, 0, 0, 0), 0x1234u);
   EXPECT_EQ(sample_at(wide, 0, 16, 0, 0, 1, 0), 0x3412u);

   // An RGBA pixel laid out alpha first, BGR, alpha inverted.
   pixel_value format;
   std::memset(&format, 0, sizeof format);
   format.alpha_leading = format.bgr_order = format.alpha_negated = 1;
   const png_byte argb[4] = {0x0F, 10, 20, 30}; // alpha, blue, green, red
   pixel_value px;
   pixel_load(&px, argb, 6, 8, 0, nullptr, &format);
   EXPECT_EQ(px.alpha_level, 0xF0u);
   EXPECT_EQ(px.blue_level, 10u);
   EXPECT_EQ(px.green_level, 20u);
   EXPECT_EQ(px.red_level, 30u);
   EXPECT_DOUBLE_EQ(px.red_real, 30 / 255.0);

   EXPECT_EQ(level_from_real(0.5, 255), 128u);
   EXPECT_EQ(level_from_real(-0.1, 255), 0u);
   EXPECT_EQ(level_from_real(1.1, 255), 255u);
   EXPECT_DOUBLE_EQ(quantize_real(0.5, 1, 0), 0.0);
   EXPECT_DOUBLE_EQ(quantize_real(0.5, 1, 1), 1.0);
}

TEST(TrialuxTransform, RangeCheckBitesExactlyAtTheLimits)
{
   struct row
   {
      int depth;
      png_uint_32 output;
      bool passes;
   };
   // exact 0.5, error 0.001, digitization 0.5:
   //   8 bit: 127..128;  16 bit: 32702..32833.
   const row rows[] = {{8, 126, false},   {8, 127, true},     {8, 128, true},
                       {8, 129, false},   {16, 32701, false}, {16, 32702, true},
                       {16, 32833, true}, {16, 32834, false}};
   for (const row &r : rows)
   {
      fresh_state st;
      png_store *ps = st.ps();
      png_structp pp = registered_read_struct(ps);
      bool ok = guarded(ps, [&] {
         check_channel_range(pp, 1, 2, 3, 4, r.depth == 8 ? 128 : 32768, 0.5, r.output, r.depth,
                             0.001, "green", 0.5);
      });
      EXPECT_EQ(ok, r.passes) << r.depth << " " << r.output;
      if (!r.passes)
      {
         char expected[256];
         double max = r.depth == 8 ? 255 : 65535;
         std::snprintf(
            expected, sizeof expected,
            "read: green output value error: rgba(1,2,3,4): %u expected: %u (%.3f..%.3f)", r.output,
            r.depth == 8 ? 128u : 32768u, 0.499 * max, 0.501 * max);
         EXPECT_STREQ(ps->first_message, expected);
      }
      png_destroy_read_struct(&ps->read_ptr, nullptr, nullptr);
   }
}

// ------------------------------------------------------------------ chains
// Every single-transform chain of a run with max 1, as the test names read.
std::vector<std::string> singles(png_byte colour_type, png_byte bit_depth)
{
   std::vector<std::string> names;
   png_uint_32 counter = 0;
   for (int guard = 0; guard < 64; ++guard)
   {
      char name[128];
      size_t pos = append_text(name, sizeof name, 0, "transform:");
      xform_step *chain = &end_step;
      counter = chain_build(&chain, 1, counter, name, sizeof name, &pos, colour_type, bit_depth);
      if (counter == 0)
         break;
      EXPECT_NE(chain, &end_step);
      EXPECT_EQ(chain->chain_next, &end_step) << name;
      EXPECT_EQ(std::string(name), std::string("transform: +") + chain->step_name);
      names.push_back(chain->step_name);
   }
   return names;
}

using names = std::vector<std::string>;

TEST(TrialuxTransform, SinglesPerFormat)
{
   fresh_state st;
   struct row
   {
      png_byte colour_type, bit_depth;
      names expected;
   };
   const row rows[] = {
      {0,
       1,
       {"shift", "packswap", "packing", "background", "expand_16", "expand_gray_1_2_4_to_8",
        "expand", "gray_to_rgb", "tRNS_to_alpha"}},
      {0,
       16,
       {"shift", "add_alpha", "filler", "swap", "background", "strip_16", "scale_16",
        "expand_gray_1_2_4_to_8", "expand", "gray_to_rgb", "tRNS_to_alpha"}},
      {2,
       8,
       {"shift", "add_alpha", "filler", "bgr", "background", "rgb_to_gray", "expand_16",
        "expand_gray_1_2_4_to_8", "expand", "tRNS_to_alpha"}},
      {3,
       8,
       {"background", "rgb_to_gray", "expand_16", "expand_gray_1_2_4_to_8", "expand",
        "tRNS_to_alpha", "palette_to_rgb"}},
      {3,
       2,
       {"packswap", "packing", "background", "rgb_to_gray", "expand_16", "expand_gray_1_2_4_to_8",
        "expand", "tRNS_to_alpha", "palette_to_rgb"}},
      {4,
       8,
       {"shift", "swap_alpha", "invert_alpha", "background", "strip_alpha", "expand_16",
        "gray_to_rgb"}},
      {6,
       16,
       {"shift", "swap", "swap_alpha", "bgr", "invert_alpha", "background", "rgb_to_gray",
        "strip_alpha", "strip_16", "scale_16"}},
   };
   for (const row &r : rows)
      EXPECT_EQ(singles(r.colour_type, r.bit_depth), r.expected)
         << int(r.colour_type) << " " << int(r.bit_depth);
}

TEST(TrialuxTransform, DisabledTransformsAreNeverOffered)
{
   fresh_state st;
   xform_step *shift = find_step("shift"), *bgr = find_step("bgr");
   ASSERT_TRUE(shift != nullptr && bgr != nullptr);
   shift->enabled = bgr->enabled = 0;
   names got = singles(2, 8);
   shift->enabled = bgr->enabled = 1;
   EXPECT_EQ(got, (names{"add_alpha", "filler", "background", "rgb_to_gray", "expand_16",
                         "expand_gray_1_2_4_to_8", "expand", "tRNS_to_alpha"}));

   // Nothing enabled that applies: the run ends without an empty chain.
   for (xform_step *s = transform_list; s != &end_step; s = s->all_next)
      s->enabled = std::strcmp(s->step_name, "palette_to_rgb") == 0;
   got = singles(2, 8);
   for (xform_step *s = transform_list; s != &end_step; s = s->all_next)
      s->enabled = 1;
   EXPECT_TRUE(got.empty());
}

TEST(TrialuxTransform, CombinationsRunInReverseListOrder)
{
   fresh_state st;
   // With max 0 the counter counts up from 1 and every selected transform is
   // kept, applicable or not: counter 3 is shift (bit 0) with packswap (bit 1).
   char name[128];
   size_t pos = append_text(name, sizeof name, 0, "transform:");
   xform_step *chain = &end_step;
   png_uint_32 counter = chain_build(&chain, 0, 0, name, sizeof name, &pos, 0, 16);
   EXPECT_EQ(counter, 1u);
   pos = 10;
   counter = chain_build(&chain, 0, 2, name, sizeof name, &pos, 0, 16);
   EXPECT_EQ(counter, 3u);
   EXPECT_STREQ(name, "transform: +shift +packswap");
   ASSERT_EQ(chain, find_step("packswap"));
   EXPECT_EQ(chain->chain_next, find_step("shift"));
   EXPECT_EQ(chain->chain_next->chain_next, &end_step);

   // expand (bit 16) runs before strip_16 (bit 12) on a 16-bit gray image.
   pos = 10;
   counter = chain_build(&chain, 0, (1U << 16) + (1U << 12) - 1, name, sizeof name, &pos, 0, 16);
   EXPECT_EQ(counter, (1U << 16) + (1U << 12));
   EXPECT_STREQ(name, "transform: +strip_16 +expand");
   ASSERT_EQ(chain, find_step("expand"));
   EXPECT_EQ(chain->chain_next, find_step("strip_16"));
   EXPECT_EQ(chain->chain_next->chain_next, &end_step);
}

// ------------------------------------------------------- whole transforms
TEST(TrialuxTransform, EveryTransformAloneOnEveryFormatPasses)
{
   fresh_state st;
   make_standard_images(st.pm);
   st.pm->low_gray = 1;
   st.pm->run_trns = 1;
   transform_family(st.pm);
   EXPECT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;
   EXPECT_EQ(st.ps()->warning_count, 0) << st.ps()->first_message;
}

TEST(TrialuxTransform, EnableTwiceSelectsExactlyTwo)
{
   // The enable flags are program-wide; this runs in a child to keep them.
   child_result res = run_main_in_child(
      [](store_modifier *pm) {
         int enabled = 0;
         for (xform_step *s = transform_list; s != &end_step; s = s->all_next)
            enabled += s->enabled;
         if (enabled != 2 || !find_step("bgr")->enabled || !find_step("swap")->enabled)
            store_report(&pm->store, nullptr, "wrong transforms enabled", 1);
      },
      {"--transform-enable=bgr", "--transform-enable=swap", "--nostandard"});
   EXPECT_EQ(res.status, 0) << res.err;
   EXPECT_EQ(res.out, "PASS: trialux --transform-enable=bgr --transform-enable=swap "
                      "--nostandard (floating point arithmetic)\n");

   res = run_main_in_child(
      [](store_modifier *pm) {
         if (find_step("shift")->enabled || !find_step("bgr")->enabled)
            store_report(&pm->store, nullptr, "wrong transforms enabled", 1);
      },
      {"--transform-disable=shift", "--notransform", "--standard"});
   EXPECT_EQ(res.status, 0) << res.err;
}

// ------------------------------------------------ wrong output is caught
// A step of a test's own in front of the named transform, which alone
// follows it; the transform leaves the chain again at scope end.
struct step_before
{
   xform_step *target;
   xform_step step;
   step_before(const char *target_name, xform_prepare_fn prepare, xform_configure_fn configure)
       : target(find_step(target_name)), step{"own",   1,         nullptr,       0,      target,
                                              prepare, configure, forward_apply, nullptr}
   {
      if (target == nullptr)
         throw std::invalid_argument(std::string("no transform ") + target_name);
      target->chain_next = &end_step;
   }
   ~step_before() { target->chain_next = nullptr; }
   step_before(const step_before &) = delete;
   step_before &operator=(const step_before &) = delete;
};

// The row function of user_row_configure's step: a user transform through
// which a test changes libpng's output rows.
png_user_transform_ptr user_row;
void user_row_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   png_set_read_user_transform_fn(pp, user_row);
   forward_configure(s, xc, pp, ip);
}

// Corrupts libpng's output row 3, sample 1.
void tamper_row(png_structp pp, png_row_infop, png_bytep data)
{
   if (png_get_current_row_number(pp) == 3)
      data[1] ^= 0x40;
}

TEST(TrialuxTransform, TamperedOutputIsCaughtAndNamed)
{
   fresh_state st;
   make_standard_images(st.pm);
   step_before tamper("bgr", forward_prepare, user_row_configure);
   user_row = tamper_row;

   run_transform_test(st.pm, STANDARD_ID(2, 8, 0, 0), tamper.target, "transform: +bgr");
   EXPECT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;

   run_transform_test(st.pm, STANDARD_ID(2, 8, 0, 0), &tamper.step, "transform: +bgr");
   EXPECT_EQ(st.ps()->error_count, 1);
   // Row 3 pixel 0: w = 384 gives red 1, green 128, blue 129; byte 1 is green.
   EXPECT_STREQ(st.ps()->first_message,
                "read: truecolour 8 bit: transform: +bgr: green output value error: "
                "rgba(1,128,129,255): 192 expected: 128 (127.500..128.500)");
}

// A result that libpng defines exactly, made wrong but kept inside the
// model's limits: each row of the image being validated is rebuilt from its
// source row, sample by sample, with `wrong` from a `from_depth`-bit gray
// sample to a `to_depth`-bit one.
struct exact_case
{
   const char *step;
   png_uint_32 id;
   int from_depth, to_depth;
   unsigned (*wrong)(unsigned sample);
   const char *message;
};
const exact_case *current_exact_case;

void exact_fault(store_modifier *pm, const read_display *dp, png_uint_32 y, png_bytep row, size_t)
{
   png_byte source[1024];
   std::memset(source, 0xB2, sizeof source);
   generate_row(pm->store.read_ptr, source, dp->id, y);
   const exact_case &c = *current_exact_case;
   for (png_uint_32 x = 0; x < dp->width; ++x)
   {
      const unsigned v = c.wrong(sample_at(source, 0, c.from_depth, x, 0, 0, 0));
      if (c.to_depth == 16)
      {
         row[2 * x] = png_byte(v >> 8);
         row[2 * x + 1] = png_byte(v);
      }
      else
         row[x] = png_byte(v);
   }
}

TEST(TrialuxTransform, OutputInsideTheLimitsButNotTheDefinedResultFails)
{
   // Each fault stays within the model's limits (the message is the exact
   // check's, not the range check's "output value error").
   const exact_case cases[] = {
      // png_set_scale_16 must round, (v * 255 + 32895) >> 16; dropping the
      // low byte of 129 gives 0 where rounding gives 1.
      {"scale_16", STANDARD_ID(0, 16, 0, 0), 16, 8, [](unsigned v) { return v >> 8; },
       "read: grayscale 16 bit: transform: +scale_16: red/gray output value not exact: "
       "rgba(129,129,129,65535): 0 expected: 1"},
      // png_set_strip_16 must drop the low byte: rounding gives 1 where the
      // high byte is 0.
      {"strip_16", STANDARD_ID(0, 16, 0, 0), 16, 8,
       [](unsigned v) { return (v * 255 + 32895) >> 16; },
       "read: grayscale 16 bit: transform: +strip_16: red/gray output value not exact: "
       "rgba(129,129,129,65535): 1 expected: 0"},
      // png_set_expand_16 must give v * 257: 1 shifted is 256, not 257.
      {"expand_16", STANDARD_ID(0, 8, 0, 0), 8, 16, [](unsigned v) { return v << 8; },
       "read: grayscale 8 bit: transform: +expand_16: red/gray output value not exact: "
       "rgba(1,1,1,255): 256 expected: 257"},
      // Expansion must give v * 85: 2-bit 2 shifted is 128, not 170 (128 is
      // inside the limits 127..213 of a 2-bit sample).
      {"expand", STANDARD_ID(0, 2, 0, 0), 2, 8, [](unsigned v) { return v << 6; },
       "read: grayscale 2 bit: transform: +expand: red/gray output value not exact: "
       "rgba(2,2,2,3): 128 expected: 170"},
   };
   for (const exact_case &c : cases)
   {
      fresh_state st;
      make_standard_images(st.pm);
      xform_step *s = find_step(c.step);
      ASSERT_NE(s, nullptr);
      s->chain_next = &end_step;
      std::string name = std::string("transform: +") + c.step;

      run_transform_test(st.pm, c.id, s, name.c_str());
      EXPECT_EQ(st.ps()->error_count, 0) << c.step << ": " << st.ps()->first_message;

      current_exact_case = &c;
      st.pm->row_fault = exact_fault;
      run_transform_test(st.pm, c.id, s, name.c_str());
      EXPECT_EQ(st.ps()->error_count, 1) << c.step;
      EXPECT_STREQ(st.ps()->first_message, c.message) << c.step;
      s->chain_next = nullptr;
   }
}

// A step that makes libpng report two channels for 8-bit gray rows (a user
// transform's declared format), while colour type and bit depth stay.
void no_change(png_structp, png_row_infop, png_bytep) {}
void two_channel_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   png_set_read_user_transform_fn(pp, no_change);
   png_set_user_transform_info(pp, nullptr, 8, 2);
   forward_configure(s, xc, pp, ip);
}

TEST(TrialuxTransform, ReportedChannelsFollowTheModel)
{
   fresh_state st;
   make_standard_images(st.pm);
   xform_step two = {
      "two",         1,      nullptr, 0, &end_step, forward_prepare, two_channel_configure,
      forward_apply, nullptr};
   run_transform_test(st.pm, STANDARD_ID(0, 8, 0, 0), &end_step, "transform:");
   EXPECT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;
   run_transform_test(st.pm, STANDARD_ID(0, 8, 0, 0), &two, "transform: +two");
   EXPECT_EQ(st.ps()->error_count, 1);
   EXPECT_STREQ(st.ps()->first_message,
                "read: grayscale 8 bit: transform: +two: channels 2 expected 1");
}

// Sets the low byte of the red sample of row 3, pixel 0 of a 16-bit RGB
// output row to 0xC9 (257 -> 457 for the red level 1 of the standard image).
void widen_row(png_structp pp, png_row_infop, png_bytep data)
{
   if (png_get_current_row_number(pp) == 3)
      data[1] = 0xC9;
}

TEST(TrialuxTransform, SixteenBitOutputOfEightBitInputDigitization)
{
   fresh_state st;
   make_standard_images(st.pm);
   step_before widen("expand_16", forward_prepare, user_row_configure);
   user_row = widen_row;

   // The model allows 257 +- 128.5 (sBIT 8 on a 16-bit output); the input
   // precision allowance adds 128.5 on each side, which covers 457: the
   // limits pass it, and only the exact result of expand_16 (1 * 257) fails
   // it.  Without the allowance the limits fail it.
   struct row
   {
      int calc_input_precision;
      const char *message;
   };
   const row rows[] = {
      {1, "read: truecolour 8 bit: transform: +expand_16: red/gray output value not exact: "
          "rgba(1,128,129,255): 457 expected: 257"},
      {0, "read: truecolour 8 bit: transform: +expand_16: red/gray output value error: "
          "rgba(1,128,129,255): 457 expected: 257 (128.500..385.500)"},
   };
   for (const row &r : rows)
   {
      st.ps()->error_count = 0;
      st.ps()->first_message[0] = 0;
      st.pm->calc_input_precision = r.calc_input_precision;
      run_transform_test(st.pm, STANDARD_ID(2, 8, 0, 0), &widen.step, "transform: +expand_16");
      EXPECT_EQ(st.ps()->error_count, 1) << r.calc_input_precision;
      EXPECT_STREQ(st.ps()->first_message, r.message);
   }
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
   forward_prepare(s, xc);
}

TEST(TrialuxTransform, ProgressiveReadWithoutEndFails)
{
   fresh_state st;
   make_standard_images(st.pm);
   step_before drop("bgr", drop_iend_prepare, forward_configure);

   // The progressive reader never gets to its end callback, so no sample was
   // compared.
   st.ps()->progressive = 1;
   run_transform_test(st.pm, STANDARD_ID(2, 8, 0, 0), &drop.step, "transform: +bgr");
   EXPECT_TRUE(drop_iend.dropped);
   EXPECT_EQ(st.ps()->error_count, 1);
   EXPECT_STREQ(st.ps()->first_message,
                "read: truecolour 8 bit: transform: +bgr: image read failed silently");

   // Without the edit the same progressive test passes.
   run_transform_test(st.pm, STANDARD_ID(2, 8, 0, 0), drop.target, "transform: +bgr");
   EXPECT_EQ(st.ps()->error_count, 1);
}

// ------------------------------------------- rgb_to_gray under encodings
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
      p->chrm = (png_get_cHRM_XYZ(pp, ip, &x, &p->red_y, &z, &x, &p->green_y, &z, &x, &p->blue_y,
                                  &z) &
                 PNG_INFO_cHRM) != 0;
   }
   forward_configure(s, xc, pp, ip);
}

png_fixed_point fixed(double g) { return png_fixed_point(std::floor(g * 100000 + 0.5)); }

// Runs rgb_to_gray on one image as the transform family does, with
// exhaustive encodings from index `first` until the sequence wraps to 0, and
// checks every run.
void every_encoding(store_modifier *pm, png_uint_32 id, unsigned expected_total, unsigned first = 0)
{
   seen_count = 0;
   pm->exhaustive = 1;
   pm->encoding_index = first;
   {
      step_before probe("rgb_to_gray", forward_prepare, probe_configure);
      do
      {
         pm->run_again = 0;
         run_transform_test(pm, id, &probe.step, "transform: +rgb_to_gray");
      } while (pm->run_again && seen_count < 64);
   }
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
      bool over = std::strstr(p.name, "[overridden]") != nullptr;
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

TEST(TrialuxTransform, RgbToGrayUnderEveryEncoding8Bit)
{
   fresh_state st;
   make_standard_images(st.pm);
   every_encoding(st.pm, STANDARD_ID(2, 8, 0, 0), 15);
}

TEST(TrialuxTransform, RgbToGrayUnderEveryEncodingPaletteAnd16Bit)
{
   fresh_state st;
   make_standard_images(st.pm);
   every_encoding(st.pm, STANDARD_ID(3, 4, 3, 0), 15);
   // The five linear encodings only 16-bit images reach (the others are
   // those of the 8-bit sequence; 16-bit reads are slow, so they start here).
   every_encoding(st.pm, STANDARD_ID(2, 16, 0, 0), 20, 15);
}

// The default (not exhaustive) mode follows each plain read with one read
// under an encoding drawn at random: over a run of tests it must reach the
// plain gammas and the colour encodings (gAMA with cHRM, and sRGB), with and
// without user coefficients, not gammas alone.
TEST(TrialuxTransform, RgbToGrayDefaultModeReachesColourEncodings)
{
   fresh_state st;
   make_standard_images(st.pm);
   seen_count = 0;
   {
      step_before probe("rgb_to_gray", forward_prepare, probe_configure);
      for (int test = 0; test < 24 && seen_count < 62; ++test)
         do
         {
            st.pm->run_again = 0;
            run_transform_test(st.pm, STANDARD_ID(2, 8, 0, 0), &probe.step,
                               "transform: +rgb_to_gray");
         } while (st.pm->run_again);
   }
   EXPECT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;
   int plain = 0, gamma_only = 0, chrm = 0, srgb = 0, chrm_overridden = 0;
   for (int i = 0; i < seen_count; ++i)
   {
      const probe_seen &p = seen[i];
      plain += p.index == 0;
      gamma_only += p.gama && !p.chrm;
      chrm += p.chrm;
      srgb += p.srgb;
      chrm_overridden += p.chrm && std::strstr(p.name, "[overridden]") != nullptr;
   }
   EXPECT_EQ(seen_count, 48); // every plain read followed by one encoded read
   EXPECT_EQ(plain, 24);
   EXPECT_GT(gamma_only, 0);
   EXPECT_GT(chrm, 0);
   EXPECT_GT(srgb, 0);
   EXPECT_GT(chrm_overridden, 0);
}

} // namespace
