// trialux chunk modifier and colour encodings: the gAMA, cHRM, sRGB and sBIT
// edits insert valid chunks where they belong, replace or drop the chunks a
// file already has, and each encoding of the sequence enters its edits.  The
// runs that read images under these edits are with their features
// (rgb_to_gray in transform_test.cpp, the gamma families in gamma_test.cpp).
// Run with: cd build && ctest -R TrialuxModifier
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "png_damage.h"
#include "png_maker.h"

namespace {

// Reads the whole edited stream of a stored image through the modifier, one
// byte at a time, as libpng's read callback would receive it; then clears
// the edits and checks that the stream is a valid PNG.
bytes modified_stream(store_modifier *pm, png_uint_32 id)
{
   bytes out;
   bytes *pout = &out;
   bool ok = guarded(&pm->store, [&] {
      edits_clear_flags(pm->edits);
      modifier_prepare_read(pm, nullptr, id, "modifier probe");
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
   modifier_clear(pm);

   EXPECT_GE(out.size(), 8u);
   EXPECT_EQ(std::memcmp(out.data(), png_signature_bytes, out.size() < 8 ? out.size() : 8), 0);
   bool complete = false;
   auto chunks = list_chunks(out, &complete);
   EXPECT_TRUE(complete);
   for (const chunk_ref &c : chunks)
      EXPECT_TRUE(crc_ok(out, c)) << c.type;
   decoded_png d = decode_png(out);
   EXPECT_TRUE(d.ok) << d.error;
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

TEST(TrialuxModifier, InsertedChunksAreValidAndPlaced)
{
   fresh_state st;
   store_modifier *pm = st.pm;
   make_standard_images(pm);

   // No PLTE: gAMA and cHRM go before the first IDAT; the sRGB remover adds nothing.
   chunk_edit gama, chrm, srgb, sbit;
   pm->edits = nullptr;
   gama_edit_init(&gama, pm, 0.45455);
   chrm_edit_init(&chrm, pm, &encoding_table[2]);
   srgb_edit_init(&srgb, pm, 127);
   bytes png = modified_stream(pm, STANDARD_ID(2, 8, 0, 0));
   EXPECT_EQ(chunk_names(png),
             (std::vector<std::string>{"IHDR", "zTXt", "cHRM", "gAMA", "IDAT", "zTXt", "IEND"}));
   chunk_ref g = find_chunk(png, "gAMA");
   EXPECT_EQ(read_be32(png, g.data()), 45455u);
   EXPECT_TRUE(gama.inserted && chrm.inserted && !srgb.inserted);

   // A palette image: before PLTE.  An sBIT of 5 on an 8-bit palette image.
   pm->edits = nullptr;
   srgb_edit_init(&srgb, pm, 3);
   sbit_edit_init(&sbit, pm, 5);
   png = modified_stream(pm, STANDARD_ID(3, 8, 0, 1));
   auto names = chunk_names(png);
   EXPECT_EQ(names, (std::vector<std::string>{"IHDR", "sBIT", "sRGB", "PLTE", "tRNS", "zTXt",
                                              "IDAT", "zTXt", "IEND"}));
   chunk_ref s = find_chunk(png, "sBIT");
   EXPECT_EQ(s.length, 3u);
   EXPECT_EQ(png[s.data()], 5);

   // sBIT at or above the depth inserts nothing.
   pm->edits = nullptr;
   sbit_edit_init(&sbit, pm, 8);
   png = modified_stream(pm, STANDARD_ID(0, 8, 0, 0));
   EXPECT_THROW(find_chunk(png, "sBIT"), std::out_of_range);
   EXPECT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;
}

// The sBIT of a palette image describes the 8-bit palette samples, whatever
// the index depth: every value below 8 is inserted (also above the depth of
// 1-, 2- and 4-bit indexes), 8 is not.
TEST(TrialuxModifier, PaletteSbitIsLimitedByThePaletteSampleDepth)
{
   fresh_state st;
   store_modifier *pm = st.pm;
   make_standard_images(pm);
   for (int depth : {1, 2, 4, 8})
      for (int value : {1, 4, 7, 8})
      {
         chunk_edit sbit;
         pm->edits = nullptr;
         sbit_edit_init(&sbit, pm, png_byte(value));
         bytes png = modified_stream(pm, STANDARD_ID(3, depth, 0, 0));
         const std::string what = std::to_string(depth) + "-bit palette, sBIT " +
                                  std::to_string(value);
         if (value == 8)
         {
            EXPECT_THROW(find_chunk(png, "sBIT"), std::out_of_range) << what;
            continue;
         }
         ASSERT_NO_THROW(find_chunk(png, "sBIT")) << what;
         chunk_ref s = find_chunk(png, "sBIT");
         ASSERT_EQ(s.length, 3u) << what;
         EXPECT_EQ(bytes(png.begin() + long(s.data()), png.begin() + long(s.data()) + 3),
                   bytes(3, png_byte(value)))
            << what;
         EXPECT_EQ(chunk_names(png)[1], "sBIT") << what;
      }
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
   pm->edits = nullptr;
   gama_edit_init(&gama, pm, 0.5);
   sbit_edit_init(&sbit, pm, 16); // at the depth: drops the existing sBIT
   bytes png = modified_stream(pm, id);
   EXPECT_TRUE(gama.edited);
   EXPECT_FALSE(gama.inserted);
   EXPECT_EQ(read_be32(png, find_chunk(png, "gAMA").data()), 50000u);
   EXPECT_THROW(find_chunk(png, "sBIT"), std::out_of_range);
   EXPECT_THROW(find_chunk(png, "gAMA", 1), std::out_of_range);
}

// The chunk types of the edits that encoding `index` enters, in order; the
// edits stay entered.
std::vector<png_uint_32> entered_chunks(xform_check *xc, unsigned index)
{
   store_modifier *pm = xc->modifier;
   pm->edits = nullptr;
   pm->encoding_index = index;
   encoding_enter_edits(xc);
   std::vector<png_uint_32> types;
   for (const chunk_edit *e = pm->edits; e != nullptr; e = e->next_edit)
      types.push_back(e->chunk_type);
   return types;
}

TEST(TrialuxModifier, EncodingTotalsSelectionAndEdits)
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
   using chunks = std::vector<png_uint_32>;
   ASSERT_EQ(entered_chunks(&xc, 1), chunks{CHUNK_gAMA});
   EXPECT_DOUBLE_EQ(pm->cur_gamma, 1 / 2.2);
   EXPECT_EQ(pm->cur_encoding, nullptr);
   ASSERT_EQ(entered_chunks(&xc, 10), chunks{CHUNK_sRGB});
   EXPECT_EQ(pm->edits->rendering, 3);
   EXPECT_EQ(entered_chunks(&xc, 12), (chunks{CHUNK_cHRM, CHUNK_gAMA}));
   char text[128];
   append_encoding_text(text, sizeof text, 0, pm->cur_encoding, pm->cur_gamma);
   EXPECT_STREQ(
      text, "(R(0.5767,0.2973,0.0270),G(0.1856,0.6274,0.0707),B(0.1882,0.0753,0.9913))^0.45471");
   pm->edits = nullptr;
}

} // namespace
