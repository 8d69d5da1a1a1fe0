// trialux size images and the checks that run with them: the size row
// pattern, tiny images written and read back with library or program
// interlacing, and the interlace arithmetic, formatting and error tests.
// Run with: cd build && ctest -R TrialuxSize
#include <gtest/gtest.h>

#include "harness.h"

namespace {

TEST(TrialuxSize, RowsAndTinyInterlacedImages)
{
   png_byte row[4] = {0, 0, 0, 0xFF};
   fill_size_row(row, 20, 0);
   EXPECT_EQ(row[0], 0xA5);
   EXPECT_EQ(row[1], 0xA6);
   EXPECT_EQ(row[2] & 0xF0, 0xA0); // high 4 bits from 0xA7, low kept
   for (png_uint_32 y : {1u, 2u, 4u, 8u})
   {
      fill_size_row(row, 8, y);
      EXPECT_EQ(row[0], 0x25) << y;
   }
   fill_size_row(row, 8, 3);
   EXPECT_EQ(row[0], 0xA5);

   fresh_state st;
   make_standard_images(st.pm);
   write_size_image(st.ps(), 0, 8, 1, 1, 1, 1);
   write_size_image(st.ps(), 6, 16, 1, 13, 7, 1);
   write_size_image(st.ps(), 0, 2, 1, 5, 3, 0);
   ASSERT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;
   const png_uint_32 one = 0 + 8 * 8 + 8192 + 32768 + 65536 + 16777216;
   readback_check(st.pm, one, 0, 0);
   readback_check(st.pm, one, 1, 0);
   readback_check(st.pm, 6 + 8 * 16 + 8192 + 32768 + 65536 * 13 + 16777216 * 7, 0, 0);
   readback_check(st.pm, 0 + 8 * 2 + 8192 + 65536 * 5 + 16777216 * 3, 1, 0);
   EXPECT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;
}

TEST(TrialuxSize, InterlaceArithmeticFormattingAndErrorTestPass)
{
   check_interlace_arithmetic(); // exits with 99 on a mismatch
   fresh_state st;
   formatting_test(st.pm);
   error_test(st.pm);
   EXPECT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;
   EXPECT_EQ(st.ps()->warning_count, 0);
}

} // namespace
