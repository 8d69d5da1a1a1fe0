// How dupliq replaces its output: the temporary file beside it is always a
// new one (never a link, file or directory already there), the copy takes the
// replaced output's mode, an output that is the input is safe, and a search
// that finds nothing smaller than the input keeps the input's bytes.  Also
// "--help", "--version" and a terminal on standard input.
// Run with: ctest -R DupliqOutput
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "files.h"
#include "png_damage.h"
#include "png_maker.h"
#include "results_line.h"
#include "run_program.h"

namespace {

png_options small_image()
{
   png_options o;
   o.width = 24;
   o.height = 12;
   o.color_type = PNG_COLOR_TYPE_RGB;
   o.compression_level = 0; // stored: any copy is smaller
   return o;
}

mode_t mode_of(const std::string &path)
{
   struct stat sb;
   EXPECT_EQ(lstat(path.c_str(), &sb), 0) << path;
   return sb.st_mode;
}

void expect_pixels_of(const bytes &expected_png, const std::string &path)
{
   std::uint32_t w1, h1, w2, h2;
   bytes p1, p2;
   ASSERT_TRUE(decode_rgba8(expected_png, w1, h1, p1));
   ASSERT_TRUE(decode_rgba8(read_file(path), w2, h2, p2)) << path;
   EXPECT_EQ(w1, w2);
   EXPECT_EQ(h1, h2);
   EXPECT_EQ(p1, p2);
}

const char *const modes[] = {"--warnings", "--search", "--reduce"};

// A name already taken beside the output (a link to another file, a file,
// a directory) is never written through, reused or removed.
TEST(DupliqOutput, TakenTemporaryNamesAreLeftAlone)
{
   scratch_dir dir;
   const bytes in = make_png(small_image());
   write_file(dir / "a.png", in);

   for (const char *mode : modes)
   {
      SCOPED_TRACE(mode);
      // x.png.tmp: a symbolic link to another file.
      write_file(dir / "other", std::string("other file"));
      (void)unlink((dir / "x.png").c_str());
      (void)unlink((dir / "x.png.tmp").c_str());
      ASSERT_EQ(symlink("other", (dir / "x.png.tmp").c_str()), 0);
      run_result r = run_program("dupliq", {mode, "--quiet", dir / "a.png", dir / "x.png"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(as_string(read_file(dir / "other")), "other file");
      EXPECT_TRUE(S_ISREG(mode_of(dir / "x.png")));
      EXPECT_TRUE(S_ISLNK(mode_of(dir / "x.png.tmp")));
      expect_pixels_of(in, dir / "x.png");
      EXPECT_EQ(list_dir(dir.path),
                (std::vector<std::string>{"a.png", "other", "x.png", "x.png.tmp"}));

      // y.png.tmp: a directory; z.png.tmp: a file.
      (void)rmdir((dir / "y.png.tmp").c_str());
      ASSERT_EQ(mkdir((dir / "y.png.tmp").c_str(), 0700), 0);
      r = run_program("dupliq", {mode, "--quiet", dir / "a.png", dir / "y.png"});
      ASSERT_EQ(r.status, 0) << r.err;
      expect_pixels_of(in, dir / "y.png");
      EXPECT_TRUE(S_ISDIR(mode_of(dir / "y.png.tmp")));
      write_file(dir / "z.png.tmp", std::string("left alone"));
      r = run_program("dupliq", {mode, "--quiet", dir / "a.png", dir / "z.png"});
      ASSERT_EQ(r.status, 0) << r.err;
      expect_pixels_of(in, dir / "z.png");
      EXPECT_EQ(as_string(read_file(dir / "z.png.tmp")), "left alone");

      for (const char *name : {"x.png", "y.png", "z.png", "other", "z.png.tmp"})
         (void)unlink((dir / name).c_str());
      (void)unlink((dir / "x.png.tmp").c_str());
      (void)rmdir((dir / "y.png.tmp").c_str());
      EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.png"});
   }
}

// The copy replaces an output with the output's mode; a new output gets the
// mode a new file gets.
TEST(DupliqOutput, ReplacedOutputKeepsItsMode)
{
   scratch_dir dir;
   write_file(dir / "a.png", make_png(small_image()));
   for (const char *mode : modes)
      for (mode_t m : {mode_t{0640}, mode_t{0600}, mode_t{0755}, mode_t{0444}})
      {
         SCOPED_TRACE(std::string(mode) + " " + std::to_string(m));
         write_file(dir / "out.png", std::string("old"));
         ASSERT_EQ(chmod((dir / "out.png").c_str(), m), 0);
         const run_result r = run_program("dupliq",
                                          {mode, "--quiet", dir / "a.png", dir / "out.png"});
         if (m == 0444 && geteuid() != 0)
         {
            EXPECT_EQ(r.status, 99); // not writable: not replaced
            continue;
         }
         ASSERT_EQ(r.status, 0) << r.err;
         EXPECT_EQ(mode_of(dir / "out.png") & 07777, m);
         (void)chmod((dir / "out.png").c_str(), 0600);
      }

   (void)unlink((dir / "out.png").c_str());
   const mode_t mask = umask(0);
   umask(mask);
   const run_result r = run_program("dupliq", {dir / "a.png", dir / "new.png"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(mode_of(dir / "new.png") & 07777, 0666 & ~mask);
}

// Reading the whole input before anything is written makes the input a safe
// output: by its own name, through a directory, and after a failed read.
TEST(DupliqOutput, TheInputAsItsOwnOutput)
{
   scratch_dir dir;
   const bytes in = make_png(small_image());
   for (const char *mode : modes)
   {
      SCOPED_TRACE(mode);
      write_file(dir / "a.png", in);
      run_result r = run_program("dupliq", {mode, "--quiet", dir / "a.png", dir / "a.png"});
      ASSERT_EQ(r.status, 0) << r.err;
      expect_pixels_of(in, dir / "a.png");
      EXPECT_LT(read_file(dir / "a.png").size(), in.size());

      write_file(dir / "a.png", in);
      r = run_program("dupliq", {mode, "--quiet", dir / "a.png", dir.path});
      ASSERT_EQ(r.status, 0) << r.err;
      expect_pixels_of(in, dir / "a.png");
      EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.png"});

      // A damaged input fails; it is left as it was.
      const bytes cut = truncated(in, in.size() - 20);
      write_file(dir / "a.png", cut);
      r = run_program("dupliq", {mode, dir / "a.png", dir / "a.png"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, dir / "a.png" + ": error (libpng): read: PNG file truncated\n");
      EXPECT_EQ(read_file(dir / "a.png"), cut);
      EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.png"});
   }
}

// Messages about the output name the user's output, not a temporary name.
TEST(DupliqOutput, OpenFailuresNameTheOutput)
{
   scratch_dir dir;
   write_file(dir / "a.png", make_png(small_image()));
   for (const char *mode : modes)
   {
      SCOPED_TRACE(mode);
      const run_result r = run_program("dupliq", {mode, dir / "a.png", dir / "none/x.png"});
      EXPECT_EQ(r.status, 99);
      EXPECT_EQ(r.err, dir / "a.png" + ": error (user): write: " + dir / "none/x.png" +
                          ": file open failed (No such file or directory)\n");
   }
}

// An input whose image data no setting of the search can match: 36960 bytes
// of noise in one stored deflate block, where every trial's zlib cuts its
// blocks at 32 K symbols or fewer and stores each one it cannot shrink (5
// bytes more a block).  A search keeps the input's own bytes and says so.
TEST(DupliqOutput, SearchNeverWritesMoreThanTheInput)
{
   scratch_dir dir;
   png_options o;
   o.width = 96;
   o.height = 96;
   o.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
   o.rows = noise_rows(o, 12345);
   o.filter = PNG_FILTER_NONE;
   const bytes made = make_png(o);
   bytes filtered;
   for (const bytes &row : o.rows)
   {
      filtered.push_back(0);
      filtered.insert(filtered.end(), row.begin(), row.end());
   }
   ASSERT_EQ(filtered.size(), 36960u);
   bytes stream(compressBound(filtered.size()));
   uLongf len = stream.size();
   ASSERT_EQ(compress2(stream.data(), &len, filtered.data(), filtered.size(), 0), Z_OK);
   ASSERT_EQ(len, 2u + 5u + 36960u + 4u); // one stored block
   stream.resize(len);
   const bytes in = with_idat(made, stream); // one IDAT chunk
   ASSERT_EQ(idat_lengths(in).size(), 1u);
   write_file(dir / "in.png", in);

   for (const char *reduce : {"--no-reduce", "--reduce"})
   {
      SCOPED_TRACE(reduce);
      const run_result r = run_program("dupliq",
                                       {"--search", reduce, dir / "in.png", dir / "out.png"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_file(dir / "out.png"), in);
      const std::string head = dir / "in.png" + " [96 x 96 32 bpp RGBA, 36960 bytes] " +
                               std::to_string(in.size()) + " -> " + std::to_string(in.size()) +
                               ", the input itself: no trial was smaller (smallest ";
      ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
      const unsigned long smallest = std::stoul(r.out.substr(head.size()));
      EXPECT_GT(smallest, in.size());
      EXPECT_EQ(r.out.substr(r.out.size() - 3), "')\n");

      // The same search to standard output.
      const run_result s = run_program("dupliq", {"--search", "--quiet", reduce, dir / "in.png"});
      ASSERT_EQ(s.status, 0) << s.err;
      ASSERT_GT(s.out.size(), in.size());
      EXPECT_EQ(as_bytes(s.out.substr(s.out.size() - in.size())), in);
      EXPECT_EQ(s.out.substr(0, s.out.size() - in.size()), r.out);
   }

   // Without a search the copy is written as libpng makes it.
   const run_result plain = run_program("dupliq", {dir / "in.png", dir / "plain.png"});
   ASSERT_EQ(plain.status, 0) << plain.err;
   EXPECT_GT(read_file(dir / "plain.png").size(), in.size());
}

// A text setting searched over "all" writes a trial per value through
// libpng, and the line names every setting of the winner.
TEST(DupliqOutput, SearchedTextSettingsAreTrialsOfTheirOwn)
{
   scratch_dir dir;
   png_options o = small_image();
   o.texts = {{PNG_TEXT_COMPRESSION_zTXt, "Comment", std::string(400, 'q') + "end", "", ""}};
   write_file(dir / "in.png", make_png(o));
   const run_result r = run_program(
      "dupliq", {"--search", "--text-level=all", dir / "in.png", dir / "out.png"});
   ASSERT_EQ(r.status, 0) << r.err;
   const results_line line = parse_results_line(r.out);
   ASSERT_TRUE(line.ok) << r.out;
   ASSERT_GE(line.options.size(), 2u);
   EXPECT_EQ(line.options[0].substr(0, 11), "--strategy=");
   EXPECT_EQ(line.options.back().substr(0, 13), "--text-level=");
   EXPECT_EQ(line.best, read_file(dir / "out.png").size());
   const decoded_png d = decode_png(read_file(dir / "out.png"));
   ASSERT_TRUE(d.ok);
   ASSERT_EQ(d.texts.size(), 1u);
   EXPECT_EQ(d.texts[0].text, std::string(400, 'q') + "end");
}

TEST(DupliqOutput, HelpAndVersion)
{
   for (const char *arg : {"--help", "-h"})
   {
      SCOPED_TRACE(arg);
      const run_result r = run_program("dupliq", {"--search", arg, "never.png"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.substr(0, 43), "Usage: dupliq [OPTIONS] [INPUT [OUTPUT]]\n  ");
      for (const char *option : {"--search", "--reduce", "--strategy=", "--filter=", "--version"})
         EXPECT_NE(r.out.find(option), std::string::npos) << option;
   }
   const run_result v = run_program("dupliq", {"--version"});
   EXPECT_EQ(v.status, 0);
   EXPECT_EQ(v.err, "");
   EXPECT_EQ(v.out.substr(0, 7), "dupliq ");
   EXPECT_NE(v.out.find(PNG_LIBPNG_VER_STRING), std::string::npos) << v.out;
}

// With no file to read and a terminal on standard input, the usage goes to
// standard error instead of a wait for input.
TEST(DupliqOutput, TerminalInputGetsTheUsage)
{
   if (access("/usr/bin/script", X_OK) != 0)
      GTEST_SKIP() << "script(1) is needed to give dupliq a terminal";
   scratch_dir dir;
   const std::string cmd = "'" + program_path("dupliq") + "' --search 2>'" + dir / "err" +
                           "'; echo \"status=$?\" >'" + dir / "status" + "'";
   const run_result r = run_program("/usr/bin/script", {"-qec", cmd, "/dev/null"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(as_string(read_file(dir / "status")), "status=99\n");
   const std::string err = as_string(read_file(dir / "err"));
   EXPECT_EQ(err.substr(0, 41), "Usage: dupliq [OPTIONS] [INPUT [OUTPUT]]\n");

   // Standard input that is not a terminal is read as before.
   const bytes in = make_png(small_image());
   const run_result p = run_program("dupliq", {}, as_string(in));
   EXPECT_EQ(p.status, 0) << p.err;
   expect_pixels_of(in, [&] {
      write_file(dir / "piped.png", p.out);
      return dir / "piped.png";
   }());
}

} // namespace
