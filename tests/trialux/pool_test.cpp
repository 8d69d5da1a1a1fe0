// trialux allocation pools: an overwritten end mark, a pointer the pool never
// gave out and a lost block are found and reported (or raised on the store's
// current structure), and a size that would wrap is refused as out of memory.
// Run with: cd build && ctest -R TrialuxPool
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "capture.h"
#include "harness.h"

namespace {

TEST(TrialuxPool, OverwriteBadPointerAndLeakAreFound)
{
   fresh_state st;
   png_store *ps = st.ps();
   png_structp pp = pooled_read_struct(ps);
   ASSERT_NE(pp, nullptr);

   png_bytep p = static_cast<png_bytep>(png_malloc(pp, 10));
   p[10] = 0x55; // one past the end
   png_free(pp, p);
   EXPECT_STREQ(ps->first_message, "trialux: memory corrupted (end)");
   EXPECT_EQ(ps->error_count, 1);
   std::free(reinterpret_cast<alloc_header *>(p) - 1); // the pool keeps damaged blocks

   png_byte not_ours[16];
   png_free(pp, not_ours);
   EXPECT_EQ(ps->error_count, 2);

   png_voidp lost = png_malloc(pp, 33);
   (void)lost;
   png_destroy_read_struct(&pp, nullptr, nullptr);
   append_text(ps->test_name, sizeof ps->test_name, 0, "leaky");
   capture_stderr();
   pool_check_and_reset(ps, &ps->read_pool);
   std::string err = captured_stderr();
   EXPECT_EQ(err.rfind("leaky: read unknown file: memory lost (list follows):\n\t33 bytes @ ", 0),
             0u)
      << err;
   EXPECT_EQ(ps->error_count, 3);
   EXPECT_EQ(ps->read_pool.live, nullptr);
   EXPECT_GT(ps->read_pool.peak_ever, 33u);
   EXPECT_EQ(ps->read_pool.current, 0u);
}

TEST(TrialuxPool, RaisedOnTheCurrentStructure)
{
   fresh_state st;
   png_store *ps = st.ps();
   png_structp pp = pooled_read_struct(ps);
   ps->read_ptr = pp;
   png_byte not_ours[16];
   EXPECT_FALSE(guarded(ps, [&] { png_free(pp, not_ours); }));
   EXPECT_STREQ(ps->first_message, "read: bad pointer to free");
   png_destroy_read_struct(&ps->read_ptr, nullptr, nullptr);
}

TEST(TrialuxPool, SizeThatWouldWrapIsRefusedAsOutOfMemory)
{
   fresh_state st;
   png_store *ps = st.ps();
   png_structp pp = pooled_read_struct(ps);
   ASSERT_NE(pp, nullptr);
   const size_t before = ps->read_pool.current;
   EXPECT_EQ(pool_allocate(pp, SIZE_MAX - 8), nullptr);
   EXPECT_EQ(ps->error_count, 1);
   EXPECT_STREQ(ps->first_message, "trialux: out of memory");
   EXPECT_EQ(ps->read_pool.current, before);
   png_destroy_read_struct(&pp, nullptr, nullptr);
   EXPECT_EQ(ps->read_pool.live, nullptr);
}

} // namespace
