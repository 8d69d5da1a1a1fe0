// Named outputs: forgen and spritelay write through a temporary file beside
// the output and rename it into place only when the image is complete;
// profilex never writes a profile over its own input.
//   ctest -R Cli
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "png_maker.h"
#include "run_program.h"

namespace {

const std::string old_contents = "an earlier output that must survive a failed run\n";

// Runs `program` in `dir` with a file size limit of 4 blocks, so that writing
// a large image fails half-way (with EFBIG; SIGXFSZ is ignored).
run_result run_with_small_file_limit(const std::string &dir, const std::string &program,
                                     std::vector<std::string> args)
{
   args.insert(args.begin(),
               {"-c", "trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$@\"", program_path(program)});
   return run_program("/bin/sh", args, "", dir);
}

// An RGB image of noise: it does not compress, so its PNG file is large.
bytes noisy_png(std::uint32_t size)
{
   png_options o;
   o.width = o.height = size;
   o.rows = noise_rows(o, 12345);
   return make_png(o);
}

} // namespace

TEST(CliOutput, ForgenReplacesTheOutputOnlyWhenTheImageIsComplete)
{
   scratch_dir dir;
   write_file(dir / "out.png", old_contents);
   chmod((dir / "out.png").c_str(), 0640);

   // A write that fails half-way: the earlier file stays, nothing else is left.
   run_result r = run_with_small_file_limit(dir.path, "forgen", {"6", "16", "out.png"});
   EXPECT_EQ(r.status, 1) << r.err;
   EXPECT_EQ(r.err, "out.png: warning: Write Error\n");
   EXPECT_TRUE(as_string(read_file(dir / "out.png")) == old_contents)
      << "the earlier output changed";
   EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out.png"});

   // An inserted chunk that libpng refuses: the same.
   r = run_program("forgen", {"--insert", "sBIT", "9:1:1", "palette", "2", "out.png"}, "",
                   dir.path);
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err, "out.png: warning: sBIT: invalid sBIT value\n");
   EXPECT_TRUE(as_string(read_file(dir / "out.png")) == old_contents)
      << "the earlier output changed";
   EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out.png"});

   // Success replaces it whole, keeping its permissions.
   r = run_program("forgen", {"--small", "0", "8", "out.png"}, "", dir.path);
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_TRUE(read_file(dir / "out.png") ==
               as_bytes(run_program("forgen", {"--small", "0", "8"}).out));
   EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out.png"});
   struct stat st;
   ASSERT_EQ(stat((dir / "out.png").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(CliOutput, ForgenFailureWithoutAnEarlierFileLeavesNothing)
{
   scratch_dir dir;
   const run_result r = run_with_small_file_limit(dir.path, "forgen", {"6", "16", "new.png"});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{});
}

TEST(CliOutput, ForgenWritesThroughSymbolicLinksAndIntoDevices)
{
   scratch_dir dir;
   write_file(dir / "target.png", old_contents);
   ASSERT_EQ(symlink("target.png", (dir / "link.png").c_str()), 0);
   run_result r = run_program("forgen", {"--small", "2", "8", "link.png"}, "", dir.path);
   EXPECT_EQ(r.status, 0) << r.err;
   struct stat st;
   ASSERT_EQ(lstat((dir / "link.png").c_str(), &st), 0);
   EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
   EXPECT_TRUE(read_file(dir / "target.png") ==
               as_bytes(run_program("forgen", {"--small", "2", "8"}).out));
   EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"link.png", "target.png"}));

   r = run_program("forgen", {"0", "8", "/dev/null"});
   EXPECT_EQ(r.status, 0) << r.err;
}

TEST(CliOutput, SpritelayReplacesTheOutputOnlyWhenTheImageIsComplete)
{
   scratch_dir dir;
   write_file(dir / "background.png", noisy_png(96));
   write_file(dir / "out.png", old_contents);

   run_result r = run_with_small_file_limit(dir.path, "spritelay", {"background.png", "out.png"});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err.rfind("spritelay: write out.png: ", 0), 0u) << r.err;
   EXPECT_TRUE(as_string(read_file(dir / "out.png")) == old_contents)
      << "the earlier output changed";
   EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"background.png", "out.png"}));

   r = run_program("spritelay", {"background.png", "out.png"}, "", dir.path);
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_TRUE(read_file(dir / "out.png") ==
               as_bytes(run_program("spritelay", {"background.png"}, "", dir.path).out));
   EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"background.png", "out.png"}));

   // An unwritable place: a message, status 1, nothing made.
   r = run_program("spritelay", {"background.png", "no/such/dir/out.png"}, "", dir.path);
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err, "spritelay: write no/such/dir/out.png: No such file or directory\n");
}

TEST(CliOutput, ProfilexNeverWritesOverItsInput)
{
   scratch_dir dir;
   png_options o;
   o.ancillary.iCCP = true;
   const bytes png = make_png(o);
   // A PNG whose name ends in ".icc" maps to itself; a second PNG has a
   // profile to write, so the run goes on past the first.
   write_file(dir / "victim.icc", png);
   write_file(dir / "photo.png", png);
   run_result r = run_program("profilex", {"victim.icc", "photo.png"}, "", dir.path);
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.err, "victim.icc: output file victim.icc is the input file, not written\n");
   EXPECT_EQ(r.out, "photo.png -> photo.icc\n");
   EXPECT_TRUE(read_file(dir / "victim.icc") == png);
   EXPECT_TRUE(read_file(dir / "photo.icc") == fixture_icc_profile());

   // The same file under another name (a hard link): still the input.
   ASSERT_EQ(unlink((dir / "photo.icc").c_str()), 0);
   ASSERT_EQ(link((dir / "photo.png").c_str(), (dir / "photo.icc").c_str()), 0);
   r = run_program("profilex", {"photo.png"}, "", dir.path);
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err, "photo.png: output file photo.icc is the input file, not written\n");
   EXPECT_TRUE(read_file(dir / "photo.png") == png);
}
