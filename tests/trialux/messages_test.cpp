// trialux messages: text composition and cutting, the names a message takes,
// the error and warning counts, what makes a test fail (strictness, -l), and
// an error raised outside any guarded section.
// Run with: cd build && ctest -R TrialuxMessages
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "harness.h"

namespace {

TEST(TrialuxMessages, AppendTextCutsAndComposeNamesTheStructure)
{
   char buffer[8];
   size_t pos = append_text(buffer, sizeof buffer, 0, "abc");
   EXPECT_EQ(pos, 3u);
   pos = append_text(buffer, sizeof buffer, pos, "defghij");
   EXPECT_EQ(pos, 7u);
   EXPECT_STREQ(buffer, "abcdefg");
   pos = append_int(buffer, sizeof buffer, 0, -42);
   EXPECT_STREQ(buffer, "-42");

   fresh_state st;
   png_store *ps = st.ps();
   append_text(ps->test_name, sizeof ps->test_name, 0, "family");
   store_report(ps, nullptr, "a warning", 0);
   EXPECT_STREQ(ps->first_message, "trialux: family: a warning");
   store_report(ps, nullptr, "the error", 1);
   store_report(ps, nullptr, "second warning", 0);
   EXPECT_EQ(ps->error_count, 1);
   EXPECT_EQ(ps->warning_count, 2);
   EXPECT_STREQ(ps->first_message, "trialux: family: the error");

   // A long message is cut to 255 characters in first_message.
   fresh_state st2;
   std::string long_text(400, 'x');
   store_report(st2.ps(), nullptr, long_text.c_str(), 1);
   EXPECT_EQ(std::strlen(st2.ps()->first_message), 255u);
}

TEST(TrialuxMessages, TestFailedFollowsStrictnessAndReporting)
{
   fresh_state st;
   store_report(st.ps(), nullptr, "w", 0);
   EXPECT_TRUE(test_failed(st.pm));
   st.ps()->warnings_fatal = 0;
   EXPECT_FALSE(test_failed(st.pm));
   store_report(st.ps(), nullptr, "e", 1);
   EXPECT_TRUE(test_failed(st.pm));
   st.pm->report_errors = 1;
   EXPECT_FALSE(test_failed(st.pm));
}

TEST(TrialuxMessages, ErrorOutsideAnyGuardedSectionExits1)
{
   child_result res = run_in_child([] {
      fresh_state st;
      store_report(st.ps(), nullptr, "nowhere to go", 1);
      store_throw(st.ps());
   });
   EXPECT_EQ(res.status, 1);
   EXPECT_EQ(res.err, "trialux: error outside a guarded section: trialux: nowhere to go\n");
}

} // namespace
