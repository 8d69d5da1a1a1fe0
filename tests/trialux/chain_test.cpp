// trialux transform chains: which transforms chain_build offers for an image
// format, one at a time and in list order; that a disabled or inapplicable
// transform is never offered; and that a combination runs in the reverse of
// list order.
// Run with: cd build && ctest -R TrialuxChains
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace
{

xform_step *find_step(const char *name)
{
   for (xform_step *s = transform_list; s != &end_step; s = s->all_next)
      if (std::strcmp(s->step_name, name) == 0)
         return s;
   return NULL;
}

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

TEST(TrialuxChains, SinglesPerFormat)
{
   fresh_state st;
   struct row
   {
      png_byte colour_type, bit_depth;
      names expected;
   };
   const row rows[] = {
      {0, 1,
       {"shift", "packswap", "packing", "background", "expand_16", "expand_gray_1_2_4_to_8",
        "expand", "gray_to_rgb", "tRNS_to_alpha"}},
      {0, 16, {"shift", "add_alpha", "filler", "swap", "background", "strip_16", "scale_16",
               "expand_gray_1_2_4_to_8", "expand", "gray_to_rgb", "tRNS_to_alpha"}},
      {2, 8, {"shift", "add_alpha", "filler", "bgr", "background", "rgb_to_gray", "expand_16",
              "expand_gray_1_2_4_to_8", "expand", "tRNS_to_alpha"}},
      {3, 8, {"background", "rgb_to_gray", "expand_16", "expand_gray_1_2_4_to_8", "expand",
              "tRNS_to_alpha", "palette_to_rgb"}},
      {3, 2, {"packswap", "packing", "background", "rgb_to_gray", "expand_16",
              "expand_gray_1_2_4_to_8", "expand", "tRNS_to_alpha", "palette_to_rgb"}},
      {4, 8, {"shift", "swap_alpha", "invert_alpha", "background", "strip_alpha", "expand_16",
              "gray_to_rgb"}},
      {6, 16, {"shift", "swap", "swap_alpha", "bgr", "invert_alpha", "background",
               "rgb_to_gray", "strip_alpha", "strip_16", "scale_16"}},
   };
   for (const row &r : rows)
      EXPECT_EQ(singles(r.colour_type, r.bit_depth), r.expected)
         << int(r.colour_type) << " " << int(r.bit_depth);
}

TEST(TrialuxChains, DisabledTransformsAreNeverOffered)
{
   fresh_state st;
   xform_step *shift = find_step("shift"), *bgr = find_step("bgr");
   ASSERT_TRUE(shift != NULL && bgr != NULL);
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

TEST(TrialuxChains, CombinationsRunInReverseListOrder)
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

} // namespace
