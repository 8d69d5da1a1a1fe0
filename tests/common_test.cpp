// open_temporary_file(): a private, nameless scratch file; cached_pow().
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "cached_pow.h"
#include "files.h"
#include "tempfile.h"

namespace {

int count_tmpfiles()
{
   int n = 0;
   for (const std::string &name : list_dir(temporary_directory()))
      if (name.rfind("tmpfile." + std::to_string(getpid()) + "-", 0) == 0)
         ++n;
   return n;
}

} // namespace

TEST(TemporaryFile, IsReadableWritablePrivateAndNameless)
{
   std::FILE *f = open_temporary_file();
   ASSERT_NE(f, nullptr);
   // No name with this process's prefix exists even while the file is open, so the file is not
   // reachable through the temporary directory.
   EXPECT_EQ(count_tmpfiles(), 0);

   struct stat st;
   ASSERT_EQ(fstat(fileno(f), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   // A link count of 0 means no directory entry refers to the file; mode 0600 leaves it to the
   // owner alone.
   EXPECT_EQ(st.st_nlink, 0u);
   EXPECT_EQ(st.st_size, 0);

   const char text[] = "scratch data";
   ASSERT_EQ(std::fwrite(text, 1, sizeof text, f), sizeof text);
   // A stream that was written needs a positioning call such as rewind before it can be read.
   std::rewind(f);
   char back[sizeof text] = {};
   ASSERT_EQ(std::fread(back, 1, sizeof back, f), sizeof text);
   EXPECT_STREQ(back, text);

   std::FILE *g = open_temporary_file();
   ASSERT_NE(g, nullptr);
   EXPECT_NE(fileno(f), fileno(g));
   struct stat st2;
   ASSERT_EQ(fstat(fileno(g), &st2), 0);
   // Different inodes show that each call makes a new file rather than handing back a shared one.
   EXPECT_NE(st.st_ino, st2.st_ino);
   std::fclose(g);
   std::fclose(f);
   EXPECT_EQ(count_tmpfiles(), 0);
}

// cached_pow() gives pow()'s result bit for bit, also after other arguments
// have taken the slot that an earlier pair used, and tells -0.0 from 0.0.
TEST(CachedPow, IsPowBitForBitThroughEveryReuseOfTheTable)
{
   auto same_bits = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
   const double exponents[] = {1 / 2.2, 2.2, 0.45455, 1 / 2.4, 2.4, -1.0, 0.5, 3.0};
   // Round 0 steps k by 1 through all 65536 values; round 1 steps by 7, so each exponent meets its
   // arguments again in another order, after other pairs have been cached.
   for (int round = 0; round < 2; ++round)
      for (double y : exponents)
         for (unsigned k = 0; k <= 65535; k += round == 0 ? 1 : 7)
         {
            const double x = k / 65535.0;
            ASSERT_TRUE(same_bits(cached_pow(x, y), std::pow(x, y))) << x << "^" << y;
         }
   // pow(0.0, -1.0) is +inf and pow(-0.0, -1.0) is -inf; since -0.0 == 0.0 compares equal, asking
   // in this order catches a cache that matches arguments by value.
   EXPECT_TRUE(same_bits(cached_pow(0.0, -1.0), std::pow(0.0, -1.0)));
   EXPECT_TRUE(same_bits(cached_pow(-0.0, -1.0), std::pow(-0.0, -1.0)));
   EXPECT_TRUE(same_bits(cached_pow(0.0, -1.0), std::pow(0.0, -1.0)));
   // A negative base with a non-integer exponent has no real result; NaN is checked with isnan
   // because it never compares equal.
   EXPECT_TRUE(std::isnan(cached_pow(-1.0, 0.5)));
}
