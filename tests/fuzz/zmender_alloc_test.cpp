// Allocation failure, in zlib's manner: the test hook of zmender's run-wide
// state makes libpng's Nth allocation fail, for every N up to the count of a
// clean run, on a few inputs. Each failure must end cleanly: either libpng
// recovers (an ancillary chunk it could not hold is skipped) and the run is
// the clean run's, or the file fails with status 0x10 and an ERR line naming
// the memory failure (0x40 when not even the png_struct could be made); in
// every case no libpng block stays allocated.

#include <gtest/gtest.h>

#include "alloc_inputs.h"
#include "read_limits.h"
#include "zmender.h"

namespace {
struct outcome
{
   unsigned long allocations;
   long live_blocks;
   png_uint_32 status;
   std::string out;
   bytes output;
};

outcome check(const std::string &in, const std::string &out, unsigned long fail_at)
{
   alloc_hook hook = {fail_at, 0, 0};
   struct global global;
   global_setup(&global);
   global.quiet = 1;
   global.alloc_hook = &hook;
   testing::internal::CaptureStdout();
   check_one_file(&global, in.c_str(), out.c_str());
   const std::string text = testing::internal::GetCapturedStdout();
   outcome o = {hook.count, hook.live_blocks, global.exit_mask, text, {}};
   (void)global_teardown(&global);
   if (file_exists(out))
      o.output = read_file(out);
   std::remove(out.c_str());
   return o;
}

bool names_memory(const std::string &line)
{
   for (const char *word : {"Out_of_memory", "insufficient_memory", "OOM_allocating"})
      if (line.find(word) != std::string::npos)
         return true;
   return false;
}
} // namespace

TEST(ZmenderAllocFailure, EveryLibpngAllocationMayFail)
{
   scratch_dir dir;
   const std::string in = dir / "in.png", out = dir / "out.png";
   for (const bytes &png : alloc_test_inputs())
   {
      write_file(in, png);
      const outcome clean = check(in, out, 0);
      ASSERT_EQ(clean.status, 0u);
      ASSERT_EQ(clean.out, "");
      ASSERT_GT(clean.allocations, 5u);
      EXPECT_EQ(clean.live_blocks, 0);
      for (unsigned long n = 1; n <= clean.allocations; ++n)
      {
         const outcome failed = check(in, out, n);
         EXPECT_EQ(failed.live_blocks, 0) << "allocation " << n;
         if (failed.status == 0)
         {
            EXPECT_EQ(failed.out, "") << "allocation " << n;
            EXPECT_EQ(failed.output, clean.output) << "allocation " << n;
            continue;
         }
         EXPECT_EQ(failed.status, n == 1 ? 0x40u : 0x10u) << "allocation " << n;
         if (n == 1)
         {
            EXPECT_EQ(failed.out, "") << "allocation " << n; // reported with -e only
            continue;
         }
         // One ERR line. libpng 1.6.39 does not skip a tEXt chunk whose buffer
         // it could not allocate and reads its text as the next chunk, so
         // that line may name what followed instead of the memory failure.
         EXPECT_EQ(failed.out.find(" ERR "), 4u) << "allocation " << n << ": " << failed.out;
         EXPECT_EQ(failed.out.find('\n'), failed.out.size() - 1) << "allocation " << n;
         if (failed.out.find("read_beyond_IEND") == std::string::npos)
         {
            EXPECT_TRUE(names_memory(failed.out)) << "allocation " << n << ": " << failed.out;
         }
      }
   }
}
