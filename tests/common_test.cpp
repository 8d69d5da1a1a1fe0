// open_temporary_file(): a private, nameless scratch file.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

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
   EXPECT_EQ(count_tmpfiles(), 0);

   struct stat st;
   ASSERT_EQ(fstat(fileno(f), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   EXPECT_EQ(st.st_nlink, 0u);
   EXPECT_EQ(st.st_size, 0);

   const char text[] = "scratch data";
   ASSERT_EQ(std::fwrite(text, 1, sizeof text, f), sizeof text);
   std::rewind(f);
   char back[sizeof text] = {};
   ASSERT_EQ(std::fread(back, 1, sizeof back, f), sizeof text);
   EXPECT_STREQ(back, text);

   std::FILE *g = open_temporary_file();
   ASSERT_NE(g, nullptr);
   EXPECT_NE(fileno(f), fileno(g));
   struct stat st2;
   ASSERT_EQ(fstat(fileno(g), &st2), 0);
   EXPECT_NE(st.st_ino, st2.st_ino);
   std::fclose(g);
   std::fclose(f);
   EXPECT_EQ(count_tmpfiles(), 0);
}
