// Allocation failure, in zlib's manner: the test hook of dupliq's run-wide
// state makes libpng's Nth allocation (read or write) fail, for every N up to
// the count of a clean copy, on a few inputs. Each failure must end cleanly:
// either libpng recovers (an ancillary chunk it could not hold is skipped) and
// the copy is written, or the file fails as a libpng error (the level that
// makes the file fail, exit status 1) with no output and no ".tmp" file left;
// in every case no libpng block stays allocated.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "alloc_inputs.h"
#include "dupliq.h"
#include "read_limits.h"

#include <sys/stat.h>

namespace {
struct outcome
{
   unsigned long allocations;
   long live_blocks;
   int level;
   png_uint_32 results;
   std::string err;
   std::vector<std::string> files;
};

outcome copy(const std::string &dir, const std::string &in, const std::string &out,
             unsigned long fail_at, const char *option)
{
   alloc_hook hook = {fail_at, 0, 0};
   static display d;
   display_init(&d);
   if (option != nullptr)
      opt_check(&d, option);
   d.alloc_hook = &hook;
   testing::internal::CaptureStderr();
   const int level = copy_protected(&d, in.c_str(), out.c_str());
   outcome o = {0, 0, level, d.results, testing::internal::GetCapturedStderr(), {}};
   display_reset(&d);
   o.allocations = hook.count;
   o.live_blocks = hook.live_blocks;
   o.files = list_dir(dir);
   std::remove(out.c_str());
   return o;
}
} // namespace

TEST(DupliqAllocFailure, EveryLibpngAllocationMayFail)
{
   scratch_dir dir;
   const std::string in_dir = dir / "in", out_dir = dir / "out";
   ASSERT_EQ(mkdir(in_dir.c_str(), 0700), 0);
   ASSERT_EQ(mkdir(out_dir.c_str(), 0700), 0);
   const std::string in = in_dir + "/in.png", out = out_dir + "/out.png";
   // --libdeflate adds a write of the new IDAT chunk and a read back (on the
   // smallest input only: each of its copies runs libdeflate's level 12)
   std::vector<bytes> inputs = alloc_test_inputs();
   const bytes smallest = *std::min_element(
      inputs.begin(), inputs.end(),
      [](const bytes &a, const bytes &b) { return a.size() < b.size(); });
   for (const char *option : {static_cast<const char *>(nullptr), "--libdeflate"})
      for (const bytes &png : option == nullptr ? inputs : std::vector<bytes>{smallest})
      {
         SCOPED_TRACE(option != nullptr ? option : "plain copy");
         write_file(in, png);
         const outcome clean = copy(out_dir, in, out, 0, option);
         ASSERT_EQ(clean.level, 0) << clean.err;
         ASSERT_EQ(clean.files, std::vector<std::string>{"out.png"});
         ASSERT_GT(clean.allocations, 10u);
         EXPECT_EQ(clean.live_blocks, 0);
         for (unsigned long n = 1; n <= clean.allocations; ++n)
         {
            const outcome failed = copy(out_dir, in, out, n, option);
            EXPECT_EQ(failed.live_blocks, 0) << "allocation " << n;
            if (failed.level == 0)
            {
               EXPECT_EQ(failed.files, std::vector<std::string>{"out.png"}) << "allocation " << n;
               continue;
            }
            EXPECT_EQ(failed.level, LIBPNG_ERROR) << "allocation " << n << ": " << failed.err;
            EXPECT_NE(failed.results & (1U << LIBPNG_ERROR), 0u) << "allocation " << n;
            EXPECT_EQ(failed.files, std::vector<std::string>{}) << "allocation " << n;
            EXPECT_NE(failed.err.find(": error (libpng): "), std::string::npos)
               << "allocation " << n << ": " << failed.err;
         }
      }
}
