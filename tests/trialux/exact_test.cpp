// trialux checks beyond the error limits: where libpng's result is exactly
// defined (16 to 8 bits by rounding or by dropping the low byte, 8 to 16
// bits by 257, low gray depths widened by replication) an output inside the
// limits that is not that result is caught; what libpng reports after
// png_read_update_info is checked against the model; a gamma read that never
// ends fails; gamma-corrected palettes are measured.  Library output is made
// wrong through the state's row_fault seam, which changes the rows libpng
// returned before they are validated.
// Run with: cd build && ctest -R TrialuxExact
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <dlfcn.h>

#include "gamma.h"
#include "harness.h"

// The progressive reader of this test binary: libpng's own, except that
// while progressive_bytes_left is not negative it passes on only that many
// more bytes and drops the rest without a word, as a reader that stops
// before the end of the image would.
long progressive_bytes_left = -1;

extern "C" void png_process_data(png_structrp pp, png_inforp ip, png_bytep buffer, size_t size)
{
   typedef void (*process_fn)(png_structrp, png_inforp, png_bytep, size_t);
   static const process_fn library =
      reinterpret_cast<process_fn>(dlsym(RTLD_NEXT, "png_process_data"));
   if (progressive_bytes_left >= 0)
   {
      if (size > size_t(progressive_bytes_left))
         size = size_t(progressive_bytes_left);
      progressive_bytes_left -= long(size);
   }
   if (size > 0)
      library(pp, ip, buffer, size);
}

namespace
{

xform_step *step_named(const char *name)
{
   for (xform_step *s = transform_list; s != &end_step; s = s->all_next)
      if (std::strcmp(s->step_name, name) == 0)
         return s;
   return NULL;
}

// The source row that the image being validated was made from.
void source_row(store_modifier *pm, const read_display *dp, png_uint_32 y, png_bytep source)
{
   std::memset(source, 0xB2, 1024);
   generate_row(pm->store.read_ptr, source, dp->id, y);
}

// 16-bit gray reduced to 8 bits by dropping the low byte (png_set_scale_16
// must round: (v * 255 + 32895) >> 16).
void truncating_scale(store_modifier *pm, const read_display *dp, png_uint_32 y, png_bytep row,
                      size_t)
{
   png_byte source[1024];
   source_row(pm, dp, y, source);
   for (png_uint_32 x = 0; x < dp->width; ++x)
      row[x] = png_byte(sample_at(source, 0, 16, x, 0, 0, 0) >> 8);
}

// 16-bit gray reduced by rounding (png_set_strip_16 must drop the low byte).
void rounding_strip(store_modifier *pm, const read_display *dp, png_uint_32 y, png_bytep row,
                    size_t)
{
   png_byte source[1024];
   source_row(pm, dp, y, source);
   for (png_uint_32 x = 0; x < dp->width; ++x)
      row[x] = png_byte((sample_at(source, 0, 16, x, 0, 0, 0) * 255 + 32895) >> 16);
}

// 8-bit gray widened to 16 bits by a shift (png_set_expand_16 must give v * 257).
void shifting_expand16(store_modifier *pm, const read_display *dp, png_uint_32 y, png_bytep row,
                       size_t)
{
   png_byte source[1024];
   source_row(pm, dp, y, source);
   for (png_uint_32 x = 0; x < dp->width; ++x)
   {
      row[2 * x] = png_byte(sample_at(source, 0, 8, x, 0, 0, 0));
      row[2 * x + 1] = 0;
   }
}

// 2-bit gray widened to 8 bits by a shift (expansion must give v * 85).
void shifting_expand8(store_modifier *pm, const read_display *dp, png_uint_32 y, png_bytep row,
                      size_t)
{
   png_byte source[1024];
   source_row(pm, dp, y, source);
   for (png_uint_32 x = 0; x < dp->width; ++x)
      row[x] = png_byte(sample_at(source, 0, 2, x, 0, 0, 0) << 6);
}

struct exact_case
{
   const char *step;
   png_uint_32 id;
   row_fault_fn fault;
   const char *message;
};

TEST(TrialuxExact, OutputInsideTheLimitsButNotTheDefinedResultFails)
{
   // Each fault stays within the model's limits (the message is the exact
   // check's, not the range check's "output value error").
   const exact_case cases[] = {
      // 129: (129 * 255 + 32895) >> 16 = 1, the high byte is 0.
      {"scale_16", STANDARD_ID(0, 16, 0, 0), truncating_scale,
       "read: grayscale 16 bit: transform: +scale_16: red/gray output value not exact: "
       "rgba(129,129,129,65535): 0 expected: 1"},
      // The same sample: rounding gives 1 where the high byte is 0.
      {"strip_16", STANDARD_ID(0, 16, 0, 0), rounding_strip,
       "read: grayscale 16 bit: transform: +strip_16: red/gray output value not exact: "
       "rgba(129,129,129,65535): 1 expected: 0"},
      // 1 * 257 = 257, not 256.
      {"expand_16", STANDARD_ID(0, 8, 0, 0), shifting_expand16,
       "read: grayscale 8 bit: transform: +expand_16: red/gray output value not exact: "
       "rgba(1,1,1,255): 256 expected: 257"},
      // 2-bit 2 is 2 * 85 = 170 at 8 bits, not 128 (which is inside the
      // limits 127..213 of a 2-bit sample).
      {"expand", STANDARD_ID(0, 2, 0, 0), shifting_expand8,
       "read: grayscale 2 bit: transform: +expand: red/gray output value not exact: "
       "rgba(2,2,2,3): 128 expected: 170"},
   };
   for (const exact_case &c : cases)
   {
      fresh_state st;
      make_standard_images(st.pm);
      xform_step *s = step_named(c.step);
      ASSERT_NE(s, nullptr);
      s->chain_next = &end_step;
      std::string name = std::string("transform: +") + c.step;

      run_transform_test(st.pm, c.id, s, name.c_str());
      EXPECT_EQ(st.ps()->error_count, 0) << c.step << ": " << st.ps()->first_message;

      st.pm->row_fault = c.fault;
      run_transform_test(st.pm, c.id, s, name.c_str());
      EXPECT_EQ(st.ps()->error_count, 1) << c.step;
      EXPECT_STREQ(st.ps()->first_message, c.message) << c.step;
      s->chain_next = NULL;
   }
}

// A step that makes libpng report two channels for 8-bit gray rows (a user
// transform's declared format), while colour type and bit depth stay.
void no_change(png_structp, png_row_infop, png_bytep) {}
void two_channel_prepare(const xform_step *s, xform_check *xc)
{
   s->chain_next->prepare(s->chain_next, xc);
}
void two_channel_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   png_set_read_user_transform_fn(pp, no_change);
   png_set_user_transform_info(pp, NULL, 8, 2);
   s->chain_next->configure(s->chain_next, xc, pp, ip);
}
void two_channel_apply(const xform_step *s, pixel_value *px, png_structp pp, const xform_check *xc)
{
   s->chain_next->apply(s->chain_next, px, pp, xc);
}

TEST(TrialuxExact, ReportedChannelsFollowTheModel)
{
   fresh_state st;
   make_standard_images(st.pm);
   xform_step two = {"two", 1, NULL, 0, &end_step, two_channel_prepare, two_channel_configure,
                     two_channel_apply, NULL};
   run_transform_test(st.pm, STANDARD_ID(0, 8, 0, 0), &end_step, "transform:");
   EXPECT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;
   run_transform_test(st.pm, STANDARD_ID(0, 8, 0, 0), &two, "transform: +two");
   EXPECT_EQ(st.ps()->error_count, 1);
   EXPECT_STREQ(st.ps()->first_message,
                "read: grayscale 8 bit: transform: +two: channels 2 expected 1");
}

TEST(TrialuxExactGamma, ProgressiveReadThatNeverEndsFails)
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
void uncorrected_palette(store_modifier *pm, const read_display *dp, png_uint_32 y,
                         png_bytep row, size_t row_bytes)
{
   const size_t channels = row_bytes / dp->width;
   if (channels < 3)
      return; // the index rows
   png_byte source[1024];
   source_row(pm, dp, y, source);
   for (png_uint_32 x = 0; x < dp->width; ++x)
   {
      const unsigned index = sample_at(source, 3, dp->bit_depth, x, 0, 0, 0);
      for (size_t c = 0; c < 3; ++c)
         row[x * channels + c] = dp->palette[index][c];
   }
}

TEST(TrialuxExactGamma, CorrectedPaletteIsMeasuredAndChecked)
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
