// trialux chunk modifier, colour encodings, pixel model and transforms: the
// edited stream is a valid PNG with the chunks where they belong, the range
// check bites exactly at its limits, a tampered library output is caught
// and named, and the transform selection options behave.
// Run with: cd build && ctest -R Trialux
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "harness.h"
#include "png_damage.h"
#include "png_maker.h"
#include "version.h"

namespace
{

// Reads the whole edited stream of a stored image through the modifier, one
// byte at a time, as libpng's read callback would receive it.
bytes modified_stream(store_modifier *pm, png_uint_32 id)
{
   bytes out;
   bytes *pout = &out;
   bool ok = guarded(&pm->store, [&] {
      edits_clear_flags(pm->edits);
      modifier_prepare_read(pm, NULL, id, "modifier probe");
      for (;;)
      {
         png_byte b;
         modifier_deliver(pm, &b, 1);
         pout->push_back(b);
         size_t n = pout->size();
         if (n >= 20 && std::memcmp(pout->data() + n - 8, "IEND", 4) == 0)
            break;
      }
   });
   EXPECT_TRUE(ok) << pm->store.first_message;
   return out;
}

std::vector<std::string> chunk_names(const bytes &png)
{
   std::vector<std::string> names;
   std::string last;
   for (const chunk_ref &c : list_chunks(png))
   {
      if (c.type == "IDAT" && last == "IDAT")
         continue; // runs of IDAT as one
      names.push_back(c.type);
      last = c.type;
   }
   return names;
}

void expect_valid(const bytes &png)
{
   ASSERT_GE(png.size(), 8u);
   EXPECT_EQ(std::memcmp(png.data(), png_signature_bytes, 8), 0);
   bool complete = false;
   auto chunks = list_chunks(png, &complete);
   EXPECT_TRUE(complete);
   for (const chunk_ref &c : chunks)
      EXPECT_TRUE(crc_ok(png, c)) << c.type;
   decoded_png d = decode_png(png);
   EXPECT_TRUE(d.ok) << d.error;
}

TEST(TrialuxModifier, InsertedChunksAreValidAndPlaced)
{
   fresh_state st;
   store_modifier *pm = st.pm;
   make_standard_images(pm);

   // No PLTE: gAMA and cHRM go before the first IDAT; the sRGB remover adds nothing.
   chunk_edit gama, chrm, srgb, sbit;
   pm->edits = NULL;
   gama_edit_init(&gama, pm, 0.45455);
   chrm_edit_init(&chrm, pm, &encoding_table[2]);
   srgb_edit_init(&srgb, pm, 127);
   bytes png = modified_stream(pm, STANDARD_ID(2, 8, 0, 0));
   modifier_clear(pm);
   expect_valid(png);
   EXPECT_EQ(chunk_names(png),
             (std::vector<std::string>{"IHDR", "zTXt", "cHRM", "gAMA", "IDAT", "zTXt", "IEND"}));
   chunk_ref g = find_chunk(png, "gAMA");
   EXPECT_EQ(read_be32(png, g.data()), 45455u);
   EXPECT_TRUE(gama.inserted && chrm.inserted && !srgb.inserted);

   // A palette image: before PLTE.  An sBIT of 5 on an 8-bit palette image.
   pm->edits = NULL;
   srgb_edit_init(&srgb, pm, 3);
   sbit_edit_init(&sbit, pm, 5);
   png = modified_stream(pm, STANDARD_ID(3, 8, 0, 1));
   modifier_clear(pm);
   expect_valid(png);
   auto names = chunk_names(png);
   EXPECT_EQ(names, (std::vector<std::string>{"IHDR", "sBIT", "sRGB", "PLTE", "tRNS", "zTXt",
                                              "IDAT", "zTXt", "IEND"}));
   chunk_ref s = find_chunk(png, "sBIT");
   EXPECT_EQ(s.length, 3u);
   EXPECT_EQ(png[s.data()], 5);

   // sBIT at or above the depth inserts nothing.
   pm->edits = NULL;
   sbit_edit_init(&sbit, pm, 8);
   png = modified_stream(pm, STANDARD_ID(0, 8, 0, 0));
   modifier_clear(pm);
   expect_valid(png);
   EXPECT_THROW(find_chunk(png, "sBIT"), std::out_of_range);
   EXPECT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;
}

TEST(TrialuxModifier, ExistingChunksAreReplacedOrDropped)
{
   fresh_state st;
   store_modifier *pm = st.pm;
   png_store *ps = st.ps();
   // A stored 16-bit gray image that already carries gAMA and sBIT.
   const png_uint_32 id = STANDARD_ID(0, 16, 0, 0);
   guarded(ps, [&] {
      png_infop ip;
      png_structp pp = store_open_write(ps, &ip, "grayscale 16 bit");
      png_set_IHDR(pp, ip, 128, 512, 16, 0, 0, 0, 0);
      write_name_text(ps, pp, ip);
      png_set_gAMA_fixed(pp, ip, 100000);
      png_color_8 sb = {0, 0, 0, 12, 0};
      png_set_sBIT(pp, ip, &sb);
      png_write_info(pp, ip);
      for (png_uint_32 y = 0; y < 512; ++y)
      {
         png_byte row[256];
         fill_standard_row(pp, row, 0, 16, y);
         png_write_row(pp, row);
      }
      write_end_marker(pp, ip);
      png_write_end(pp, ip);
      storefile(ps, id);
      store_close_write(ps);
   });
   ASSERT_EQ(ps->error_count, 0) << ps->first_message;

   chunk_edit gama, sbit;
   pm->edits = NULL;
   gama_edit_init(&gama, pm, 0.5);
   sbit_edit_init(&sbit, pm, 16); // at the depth: drops the existing sBIT
   bytes png = modified_stream(pm, id);
   modifier_clear(pm);
   expect_valid(png);
   EXPECT_TRUE(gama.edited);
   EXPECT_FALSE(gama.inserted);
   EXPECT_EQ(read_be32(png, find_chunk(png, "gAMA").data()), 50000u);
   EXPECT_THROW(find_chunk(png, "sBIT"), std::out_of_range);
   EXPECT_THROW(find_chunk(png, "gAMA", 1), std::out_of_range);
}

TEST(TrialuxEncodings, TotalsSelectionAndEdits)
{
   fresh_state st;
   store_modifier *pm = st.pm;
   pm->ihdr_depth = 16;
   EXPECT_EQ(encoding_total(pm), 20u);
   pm->ihdr_depth = 8;
   EXPECT_EQ(encoding_total(pm), 15u);

   xform_check xc;
   std::memset(&xc, 0, sizeof xc);
   xc.modifier = pm;
   pm->edits = NULL;
   pm->encoding_index = 1;
   encoding_enter_edits(&xc);
   EXPECT_DOUBLE_EQ(pm->cur_gamma, 1 / 2.2);
   EXPECT_EQ(pm->cur_encoding, nullptr);
   ASSERT_NE(pm->edits, nullptr);
   EXPECT_EQ(pm->edits->chunk_type, CHUNK_gAMA);
   EXPECT_EQ(pm->edits->next_edit, nullptr);

   pm->edits = NULL;
   pm->encoding_index = 10;
   encoding_enter_edits(&xc);
   ASSERT_NE(pm->edits, nullptr);
   EXPECT_EQ(pm->edits->chunk_type, CHUNK_sRGB);
   EXPECT_EQ(pm->edits->rendering, 3);
   EXPECT_EQ(pm->edits->next_edit, nullptr);

   pm->edits = NULL;
   pm->encoding_index = 12;
   encoding_enter_edits(&xc);
   ASSERT_NE(pm->edits, nullptr);
   EXPECT_EQ(pm->edits->chunk_type, CHUNK_cHRM);
   EXPECT_EQ(pm->edits->next_edit->chunk_type, CHUNK_gAMA);
   char text[128];
   append_encoding_text(text, sizeof text, 0, pm->cur_encoding, pm->cur_gamma);
   EXPECT_STREQ(text, "(R(0.5767,0.2973,0.0270),G(0.1856,0.6274,0.0707),B(0.1882,0.0753,0.9913))^0.45471");
   pm->edits = NULL;
}

TEST(TrialuxModel, RangeCheckBitesExactlyAtTheLimits)
{
   struct row
   {
      int depth;
      png_uint_32 output;
      bool passes;
   };
   // exact 0.5, error 0.001, digitization 0.5:
   //   8 bit: 127..128;  16 bit: 32702..32833.
   const row rows[] = {{8, 126, false},     {8, 127, true},      {8, 128, true},
                       {8, 129, false},     {16, 32701, false},  {16, 32702, true},
                       {16, 32833, true},   {16, 32834, false}};
   for (const row &r : rows)
   {
      fresh_state st;
      png_store *ps = st.ps();
      png_structp pp = png_create_read_struct(LIBPNG_CALLER_VERSION, ps, store_error_callback, store_warning_callback);
      ps->read_ptr = pp;
      bool ok = guarded(ps, [&] {
         check_channel_range(pp, 1, 2, 3, 4, r.depth == 8 ? 128 : 32768, 0.5, r.output, r.depth,
                             0.001, "green", 0.5);
      });
      EXPECT_EQ(ok, r.passes) << r.depth << " " << r.output;
      if (!r.passes)
      {
         char expected[256];
         double max = r.depth == 8 ? 255 : 65535;
         std::snprintf(expected, sizeof expected,
                       "read: green output value error: rgba(1,2,3,4): %u expected: %u (%.3f..%.3f)",
                       r.output, r.depth == 8 ? 128u : 32768u, 0.499 * max, 0.501 * max);
         EXPECT_STREQ(ps->first_message, expected);
      }
      png_destroy_read_struct(&ps->read_ptr, NULL, NULL);
   }
}

TEST(TrialuxModel, SamplesAndPixels)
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
   pixel_load(&px, argb, 6, 8, 0, NULL, &format);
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

// A step that corrupts libpng's output row 3, sample 1, through a user
// transform, and otherwise changes nothing.
void tamper_row(png_structp pp, png_row_infop, png_bytep data)
{
   if (png_get_current_row_number(pp) == 3)
      data[1] ^= 0x40;
}
void tamper_prepare(const xform_step *s, xform_check *xc) { s->chain_next->prepare(s->chain_next, xc); }
void tamper_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   png_set_read_user_transform_fn(pp, tamper_row);
   s->chain_next->configure(s->chain_next, xc, pp, ip);
}
void tamper_apply(const xform_step *s, pixel_value *px, png_structp pp, const xform_check *xc)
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

TEST(TrialuxTransform, TamperedOutputIsCaughtAndNamed)
{
   fresh_state st;
   make_standard_images(st.pm);
   xform_step *bgr = find_step("bgr");
   ASSERT_NE(bgr, nullptr);
   xform_step tamper = {"tamper", 1, NULL, 0, bgr, tamper_prepare, tamper_configure, tamper_apply, NULL};
   bgr->chain_next = &end_step;

   run_transform_test(st.pm, STANDARD_ID(2, 8, 0, 0), bgr, "transform: +bgr");
   EXPECT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;

   run_transform_test(st.pm, STANDARD_ID(2, 8, 0, 0), &tamper, "transform: +bgr");
   EXPECT_EQ(st.ps()->error_count, 1);
   // Row 3 pixel 0: w = 384 gives red 1, green 128, blue 129; byte 1 is green.
   EXPECT_STREQ(st.ps()->first_message,
                "read: truecolour 8 bit: transform: +bgr: green output value error: "
                "rgba(1,128,129,255): 192 expected: 128 (127.500..128.500)");
   bgr->chain_next = NULL;
}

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
            store_report(&pm->store, NULL, "wrong transforms enabled", 1);
      },
      {"--transform-enable=bgr", "--transform-enable=swap", "--nostandard"});
   EXPECT_EQ(res.status, 0) << res.err;
   EXPECT_EQ(res.out, "PASS: trialux --transform-enable=bgr --transform-enable=swap "
                      "--nostandard (floating point arithmetic)\n");

   res = run_main_in_child(
      [](store_modifier *pm) {
         if (find_step("shift")->enabled || !find_step("bgr")->enabled)
            store_report(&pm->store, NULL, "wrong transforms enabled", 1);
      },
      {"--transform-disable=shift", "--notransform", "--standard"});
   EXPECT_EQ(res.status, 0) << res.err;
}

} // namespace
