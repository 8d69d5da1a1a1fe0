// output_file: how every program writes a named output.  One table: what the
// name holds before, whether the run commits or drops its output, and what
// the name (and everything beside it) holds afterwards.
//   ctest -R OutputFile
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "output_file.h"

namespace {

const std::string old_contents = "the earlier file\n";
const std::string new_contents = "the finished output\n";

// The umask can only be read by setting it, so this sets 0 and puts the old mask back; with umask
// 022 a file created with 0666 gets 0644.
mode_t new_file_mode()
{
   const mode_t mask = umask(0);
   umask(mask);
   return 0666 & ~mask;
}

// Returns 0 when the name is missing, which matches no expected mode; follow=false uses lstat, so
// a symbolic link reports itself rather than its target.
mode_t mode_of(const std::string &path, bool follow = true)
{
   struct stat st;
   if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0)
      return 0;
   return st.st_mode;
}

// One row of the table: the setup and flags going in, and every result checked coming out.
struct output_case
{
   const char *what;
   std::function<void(const scratch_dir &)> setup; // makes what "out" is
   std::string name;                               // relative to the directory
   unsigned flags;
   bool commit;     // commit (else discard) after writing new_contents
   int open_result; // what output_open() returns
   int how;         // how the bytes reach the name
   // What output_commit returns; checked only when the open succeeds and `commit` is set, e.g.
   // ENOSPC for /dev/full.
   int commit_result;
   std::string read_as; // the file that shows the result ("" when none)
   std::string expected;
   // Compared only for relative names; rows using /dev names skip it.
   std::vector<std::string> listing; // the directory afterwards
   mode_t mode;                      // permission bits of read_as (0: not checked)
};

// chmod after writing, so the mode is exact and not cut by the umask.
void old_file(const scratch_dir &dir, mode_t mode)
{
   write_file(dir / "out", old_contents);
   ASSERT_EQ(chmod((dir / "out").c_str(), mode), 0);
}

} // namespace

TEST(OutputFile, WhatTheNameHoldsDecidesHowItIsWritten)
{
   // Root ignores file and directory permissions, so the unprivileged rows would not fail for root
   // and are left out.
   const bool root = geteuid() == 0;
   // 250 characters plus "." and ".XXXXXX" make 258, over the 255-byte name limit common file
   // systems use, so output must fall back to copying.
   const std::string long_name(250, 'n'); // fits; with ".", ".XXXXXX" beside it, not
   const auto nothing = [](const scratch_dir &) {};
   const auto plain = [](const scratch_dir &dir) { old_file(dir, 0640); };
   const auto symbolic = [](const scratch_dir &dir) {
      write_file(dir / "target", old_contents);
      ASSERT_EQ(symlink("target", (dir / "out").c_str()), 0);
   };
   const auto hard = [](const scratch_dir &dir) {
      write_file(dir / "other", old_contents);
      ASSERT_EQ(link((dir / "other").c_str(), (dir / "out").c_str()), 0);
   };
   const auto fifo = [](const scratch_dir &dir) {
      ASSERT_EQ(mkfifo((dir / "out").c_str(), 0600), 0);
   };
   const auto fifo_link = [](const scratch_dir &dir) {
      ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
      ASSERT_EQ(symlink("pipe", (dir / "out").c_str()), 0);
   };
   const auto directory = [](const scratch_dir &dir) {
      ASSERT_EQ(mkdir((dir / "out").c_str(), 0700), 0);
   };
   const auto read_only = [](const scratch_dir &dir) { old_file(dir, 0444); };
   // Mode 0500 forbids new entries in "d", so nothing can be created beside d/out, while d/out
   // itself stays writable; the loop restores 0700 so the scratch directory can be removed.
   const auto locked_dir = [](const scratch_dir &dir) {
      ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
      write_file(dir / "d/out", old_contents);
      ASSERT_EQ(chmod((dir / "d").c_str(), 0500), 0);
   };
   const mode_t fresh = new_file_mode();
   const std::vector<std::string> out_only{"out"};

   // Expected results: new names and plain files are replaced by rename; links are written through
   // by copy so every name still leads to the same file; devices are written directly; a directory
   // or a missing parent fails the open with errno.
   const output_case cases[] = {
      {"a new name", nothing, "out", 0, true, 0, OUTPUT_BY_RENAME, 0, "out", new_contents, out_only,
       fresh},
      {"a new name, dropped", nothing, "out", 0, false, 0, OUTPUT_BY_RENAME, 0, "", "", {}, 0},
      {"a plain file keeps its mode", plain, "out", 0, true, 0, OUTPUT_BY_RENAME, 0, "out",
       new_contents, out_only, 0640},
      {"a plain file, dropped", plain, "out", 0, false, 0, OUTPUT_BY_RENAME, 0, "out", old_contents,
       out_only, 0640},
      {"a symbolic link still leads to its target",
       symbolic,
       "out",
       0,
       true,
       0,
       OUTPUT_BY_COPY,
       0,
       "target",
       new_contents,
       {"out", "target"},
       0},
      {"a symbolic link, dropped",
       symbolic,
       "out",
       0,
       false,
       0,
       OUTPUT_BY_COPY,
       0,
       "target",
       old_contents,
       {"out", "target"},
       0},
      {"every name of a hard link sees the output",
       hard,
       "out",
       0,
       true,
       0,
       OUTPUT_BY_COPY,
       0,
       "other",
       new_contents,
       {"other", "out"},
       0},
      {"a directory", directory, "out", 0, true, EISDIR, 0, 0, "", "", out_only, 0},
      {"a pipe, regular files only", fifo, "out", OUTPUT_REGULAR_ONLY, true, OUTPUT_NOT_REGULAR, 0,
       0, "", "", out_only, 0},
      {"a link to a pipe, regular files only",
       fifo_link,
       "out",
       OUTPUT_REGULAR_ONLY,
       true,
       OUTPUT_NOT_REGULAR,
       0,
       0,
       "",
       "",
       {"out", "pipe"},
       0},
      {"a device", nothing, "/dev/null", 0, true, 0, OUTPUT_DIRECT, 0, "", "", {}, 0},
      {"a device, regular files only",
       nothing,
       "/dev/null",
       OUTPUT_REGULAR_ONLY,
       true,
       OUTPUT_NOT_REGULAR,
       0,
       0,
       "",
       "",
       {},
       0},
      {"a full device fails the commit",
       nothing,
       "/dev/full",
       0,
       true,
       0,
       OUTPUT_DIRECT,
       ENOSPC,
       "",
       "",
       {},
       0},
      {"a missing directory", nothing, "no/out", 0, true, ENOENT, 0, 0, "", "", {}, 0},
      {"a name too long for a temporary name beside it",
       nothing,
       long_name,
       0,
       true,
       0,
       OUTPUT_BY_COPY,
       0,
       long_name,
       new_contents,
       {long_name},
       fresh},
   };
   // Both rows depend on permission checks that only bind a non-root user.
   const output_case unprivileged[] = {
      {"a file that may not be written", read_only, "out", 0, true, EACCES, 0, 0, "out",
       old_contents, out_only, 0444},
      {"a writable file in a locked directory",
       locked_dir,
       "d/out",
       0,
       true,
       0,
       OUTPUT_BY_COPY,
       0,
       "d/out",
       new_contents,
       {"d"},
       0},
   };

   std::vector<const output_case *> all;
   for (const output_case &c : cases)
      all.push_back(&c);
   if (!root)
      for (const output_case &c : unprivileged)
         all.push_back(&c);

   for (const output_case *c : all)
   {
      SCOPED_TRACE(c->what);
      // A new directory per row, so the listing shows only what that row made and left.
      scratch_dir dir;
      c->setup(dir);
      // Device names are absolute and used as they are; all others live inside the scratch
      // directory.
      const std::string name = c->name[0] == '/' ? c->name : dir / c->name;
      output_file out;
      const int opened = output_open(&out, name.c_str(), c->flags);
      // On a mismatch, prints the text of the code that was actually returned.
      EXPECT_EQ(opened, c->open_result) << output_error_text(opened);
      if (opened == 0)
      {
         ASSERT_NE(out.stream, nullptr);
         EXPECT_EQ(out.how, c->how);
         ASSERT_EQ(std::fputs(new_contents.c_str(), out.stream) >= 0, true);
         // Until commit, the visible file must not hold the new bytes; direct output has no such
         // stage, and a brand-new name has nothing to read yet.
         if (!c->read_as.empty() && c->how != OUTPUT_DIRECT && file_exists(dir / c->read_as))
         {
            EXPECT_NE(as_string(read_file(dir / c->read_as)), new_contents)
               << "the output showed before it was complete";
         }
         if (c->commit)
            EXPECT_EQ(output_commit(&out), c->commit_result);
         else
            output_discard(&out);
         // Commit and discard alike must close the stream and clear the temporary name, whatever
         // the commit returned.
         EXPECT_EQ(out.stream, nullptr);
         EXPECT_EQ(out.temp_name, nullptr);
      }
      else
         EXPECT_EQ(out.stream, nullptr);
      if (!c->read_as.empty())
      {
         EXPECT_EQ(as_string(read_file(dir / c->read_as)), c->expected);
         if (c->mode != 0)
         {
            // 07777 drops the file-type bits, leaving permission, setuid, setgid and sticky bits.
            EXPECT_EQ(mode_of(dir / c->read_as) & 07777, c->mode);
         }
      }
      if (c->name[0] != '/')
      {
         EXPECT_EQ(list_dir(dir.path), c->listing) << "something was left beside the output";
      }
      // lstat must still see a link, proving the output went through it to the target instead of
      // replacing it.
      if (c->read_as == "target")
      {
         EXPECT_TRUE(S_ISLNK(mode_of(name, false))) << "the link was replaced";
      }
      (void)chmod((dir / "d").c_str(), 0700);
   }
}

TEST(OutputFile, ErrorTextsAndTheInputCheck)
{
   // Its own code has its own text; ordinary errno values get the system's message.
   EXPECT_STREQ(output_error_text(OUTPUT_NOT_REGULAR), "not a regular file");
   EXPECT_STREQ(output_error_text(ENOENT), "No such file or directory");

   scratch_dir dir;
   write_file(dir / "in", old_contents);
   // "alias" is a second name for the same file, while "else" only has equal contents; the
   // expectations show the check follows the file itself, not its name or contents, and a missing
   // name is never a match.
   ASSERT_EQ(link((dir / "in").c_str(), (dir / "alias").c_str()), 0);
   write_file(dir / "else", old_contents);
   std::FILE *in = std::fopen((dir / "in").c_str(), "rb");
   ASSERT_NE(in, nullptr);
   EXPECT_TRUE(output_is_open_file((dir / "in").c_str(), fileno(in)));
   EXPECT_TRUE(output_is_open_file((dir / "alias").c_str(), fileno(in)));
   EXPECT_FALSE(output_is_open_file((dir / "else").c_str(), fileno(in)));
   EXPECT_FALSE(output_is_open_file((dir / "missing").c_str(), fileno(in)));
   std::fclose(in);
}
