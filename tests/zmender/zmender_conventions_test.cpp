// zmender's command-line conventions: --help, --version, outputs that take
// their name only when the input was read to its end, and --summary.
// Run with `ctest -R ZmenderConventions`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "text.h"
#include "zmender_fixtures.h"

namespace {

bytes clean_png()
{
   png_options o;
   o.width = 16;
   o.height = 16;
   o.texts.push_back({PNG_TEXT_COMPRESSION_NONE, "Title", "conventions", "", ""});
   return make_png(o);
}

// A private chunk whose reserved bit (third letter) is set, before IDAT.
bytes reserved_png()
{
   bytes png = clean_png();
   insert_chunk(png, "IDAT", "prvt", as_bytes("private data"));
   return png;
}

// IHDR with width 0.
bytes zero_width_png()
{
   bytes png = clean_png();
   chunk_ref ihdr = find_chunk(png, "IHDR");
   write_be32(png, ihdr.data(), 0);
   fix_crc(png, "IHDR");
   return png;
}

mode_t mode_of(const std::string &path)
{
   struct stat st;
   EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
   return st.st_mode & 07777;
}

} // namespace

TEST(ZmenderConventions, HelpOnStandardOutputAndVersion)
{
   for (const char *option : {"--help", "-h"})
   {
      SCOPED_TRACE(option);
      run_result help = run_program("zmender", {option});
      EXPECT_EQ(help.status, 0);
      EXPECT_EQ(help.err, "");
      // The same text as the usage message, which stays on standard error.
      run_result usage = run_program("zmender", {"--no-such-option"});
      EXPECT_EQ(usage.status, 255);
      EXPECT_EQ(usage.out, "");
      EXPECT_EQ(help.out, usage.err);
      // The text names the program as it was run.
      EXPECT_TRUE(matches_golden(replace_all(help.out, program_path("zmender"), "zmender"),
                                 "zmender/golden/help.txt"));
   }

   // --help acts where it stands: files before it have been checked.
   scratch_dir dir;
   write_file(dir / "a.png", clean_png());
   run_result r = run_program("zmender", {dir / "a.png", "--help", dir / "missing.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out.rfind("IDAT OK  ", 0), 0u) << r.out;
   EXPECT_NE(r.out.find("\nUsage: "), std::string::npos);
   EXPECT_EQ(r.err, "");

   run_result v = run_program("zmender", {"--version"});
   EXPECT_EQ(v.status, 0);
   EXPECT_EQ(v.err, "");
   EXPECT_EQ(v.out.rfind("zmender ", 0), 0u) << v.out;
   EXPECT_NE(v.out.find("\nlibpng " PNG_LIBPNG_VER_STRING " compiled"), std::string::npos) << v.out;
   EXPECT_NE(v.out.find("\nzlib "), std::string::npos) << v.out;
}

// A file that is not read to its end leaves nothing at the output name (and no
// temporary file); with --keep-partial the bytes handed over so far are kept.
TEST(ZmenderConventions, OutputOnlyForFilesReadToTheEnd)
{
   const bytes png = clean_png();
   const bytes full = run_zmender(png, {}).output;
   ASSERT_FALSE(full.empty());

   const struct
   {
      const char *name;
      bytes input;
      int status;
      std::size_t partial; // bytes of the complete output kept with --keep-partial
   } table[] = {
      {"IHDR width 0", zero_width_png(), 0x10, 8},
      // The IDAT chunk is loaded (and found short) before its header is
      // handed over, so what was kept ends before it.
      {"cut inside IDAT", truncated(png, find_chunk(png, "IDAT").data() + 5), 0x1c,
       find_chunk(png, "IDAT").offset},
      // Cut at a chunk boundary before the image data: nothing to supply.
      {"cut after tEXt", truncated(png, find_chunk(png, "IDAT").offset), 0x18,
       find_chunk(png, "tEXt").offset},
   };

   for (const auto &row : table)
   {
      SCOPED_TRACE(row.name);
      scratch_dir dir;
      write_file(dir / "in.png", row.input);

      run_result r = run_program("zmender", {"-q", "--out=" + (dir / "out.png"), dir / "in.png"});
      EXPECT_EQ(r.status, row.status) << r.out << r.err;
      EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"in.png"});

      // An existing file of that name is left as it was.
      write_file(dir / "out.png", std::string("old"));
      r = run_program("zmender", {"-q", "--out=" + (dir / "out.png"), dir / "in.png"});
      EXPECT_EQ(r.status, row.status);
      EXPECT_EQ(as_string(read_file(dir / "out.png")), "old");
      EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"in.png", "out.png"}));

      r = run_program("zmender",
                      {"-q", "--keep-partial", "--out=" + (dir / "out.png"), dir / "in.png"});
      EXPECT_EQ(r.status, row.status);
      bytes kept = read_file(dir / "out.png");
      EXPECT_EQ(kept.size(), row.partial);
      EXPECT_EQ(kept, bytes(full.begin(), full.begin() + static_cast<long>(kept.size())));
      EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"in.png", "out.png"}));
   }
}

TEST(ZmenderConventions, OutputModes)
{
   scratch_dir dir;
   const bytes png = clean_png();
   write_file(dir / "in.png", png);

   // A new output gets the mode a newly created file gets.
   const mode_t mask = umask(022);
   umask(mask);
   run_result r = run_program("zmender", {"-q", "--out=" + (dir / "new.png"), dir / "in.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(mode_of(dir / "new.png"), 0666 & ~mask);

   // A replaced output keeps its mode, and gets the new content.
   for (mode_t mode : {0600, 0640, 0664})
   {
      write_file(dir / "old.png", std::string("old"));
      ASSERT_EQ(chmod((dir / "old.png").c_str(), mode), 0);
      r = run_program("zmender", {"-q", "--out=" + (dir / "old.png"), dir / "in.png"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(mode_of(dir / "old.png"), mode);
      EXPECT_EQ(read_file(dir / "old.png"), read_file(dir / "new.png"));
   }
   EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"in.png", "new.png", "old.png"}));

   // A directory at the output name is refused before the input is read.
   ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
   r = run_program("zmender", {"--out=" + (dir / "sub"), dir / "in.png"});
   EXPECT_EQ(r.status, 0x20);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, dir / "sub" + ": Is a directory\n");
}

namespace {

// The last line of standard output.
std::string last_line(const std::string &out)
{
   if (out.empty() || out.back() != '\n')
      return "(no complete line)";
   std::size_t start = out.rfind('\n', out.size() - 2);
   return out.substr(start == std::string::npos ? 0 : start + 1,
                     out.size() - (start == std::string::npos ? 0 : start + 1) - 1);
}

} // namespace

TEST(ZmenderConventions, SummaryLines)
{
   const bytes png = clean_png();
   const std::uint32_t text_length = find_chunk(png, "tEXt").length;

   bytes crc_and_length = png;
   flip_crc(crc_and_length, "IDAT");
   set_chunk_length(crc_and_length, "tEXt", 0, text_length + 4);
   crc_and_length.insert(crc_and_length.end(), {'m', 'o', 'r', 'e'});

   const bytes far = make_png(far_reference_image());
   const bytes far_stream = deflate_bytes(inflate_bytes(idat_stream(far)), 15, 9);
   bytes flg = idat_stream(png);
   flg[1] ^= 1;

   png_options texts;
   texts.texts.push_back({PNG_TEXT_COMPRESSION_zTXt, "Comment", std::string(300, 'c'), "", ""});
   texts.texts.push_back({PNG_TEXT_COMPRESSION_NONE, "Title", "x", "", ""});
   bytes broken_ztxt = make_png(texts);
   {
      bytes data = chunk_data(broken_ztxt, "zTXt");
      data.resize(data.size() - 6);
      replace_chunk_data(broken_ztxt, "zTXt", data);
   }

   bytes crc_then_cut = truncated(png, find_chunk(png, "IDAT").data() + 5);
   flip_crc(crc_then_cut, "tEXt");

   bytes ztxt_crc = make_png(texts);
   flip_crc(ztxt_crc, "zTXt");
   bytes broken_ztxt_crc = broken_ztxt;
   flip_crc(broken_ztxt_crc, "zTXt");

   const std::string OUT = "@OUT@";
   const struct
   {
      const char *name;
      bytes input;
      std::vector<std::string> args;
      std::string expected; // after "<file>: "; @OUT@ is the output name
   } table[] = {
      {"clean",
       png,
       {},
       "read to the end. Found: nothing wrong. Repaired: nothing. Output: @OUT@."},
      {"bad CRC, wrong length, data after IEND",
       crc_and_length,
       {},
       "read to the end. Found: bad CRC in IDAT; wrong length of tEXt; data after IEND. "
       "Repaired: CRC of IDAT recomputed; length of tEXt corrected. Output: @OUT@."},
      {"too far back",
       with_idat(far, with_window(far_stream, 9)),
       {"-o"},
       "read to the end. Found: too-far-back distances in IDAT. "
       "Repaired: zlib window of IDAT enlarged. Output: @OUT@."},
      {"header check value",
       with_idat(png, flg),
       {},
       "read to the end. Found: wrong zlib header check value in IDAT. "
       "Repaired: zlib header check value of IDAT corrected; zlib window of IDAT made "
       "smaller. Output: @OUT@."},
      {"broken zTXt, stripped tEXt",
       broken_ztxt,
       {"--strip=unsafe"},
       "read to the end. Found: broken zlib stream in zTXt. "
       "Repaired: removed for a broken stream: zTXt. Output: @OUT@."},
      {"bad CRC in a kept zTXt",
       ztxt_crc,
       {},
       "read to the end. Found: bad CRC in zTXt. Repaired: CRC of zTXt recomputed. "
       "Output: @OUT@."},
      {"bad CRC in a broken zTXt",
       broken_ztxt_crc,
       {},
       "read to the end. Found: bad CRC in zTXt; broken zlib stream in zTXt. "
       "Repaired: removed for a broken stream: zTXt. Output: @OUT@."},
      {"stripped",
       broken_ztxt,
       {"--strip=unused"},
       "read to the end. Found: nothing wrong. Repaired: stripped: zTXt, tEXt. Output: @OUT@."},
      {"truncated in IDAT",
       truncated(png, find_chunk(png, "IDAT").data() + 5),
       {},
       "not read to the end (damaged PNG stream). Found: no chunk end found after the header of "
       "IDAT; the file ends early. Repaired: nothing. "
       "Output: removed (the input was not read to its end)."},
      {"IEND missing",
       truncated(png, find_chunk(png, "IEND").offset),
       {},
       "read to the end. Found: the file ends early. Repaired: IEND supplied. Output: @OUT@."},
      {"reserved bit",
       reserved_png(),
       {},
       "read to the end. Found: reserved bit set in prvt. Repaired: nothing. Output: @OUT@."},
      {"bad CRC before a stop",
       crc_then_cut,
       {},
       "not read to the end (damaged PNG stream). Found: bad CRC in tEXt; no chunk end found "
       "after the header of IDAT; the file ends early. Repaired: nothing. "
       "Output: removed (the input was not read to its end)."},
      {"bad CRC before a stop, partial output kept",
       crc_then_cut,
       {"--keep-partial"},
       "not read to the end (damaged PNG stream). Found: bad CRC in tEXt; no chunk end found "
       "after the header of IDAT; the file ends early. Repaired: CRC of tEXt recomputed. "
       "Output: @OUT@ (partial, kept)."},
      {"kept partial",
       zero_width_png(),
       {"--keep-partial"},
       "not read to the end (IHDR: width). Found: nothing wrong. Repaired: nothing. "
       "Output: @OUT@ (partial, kept)."},
   };

   for (const auto &row : table)
   {
      SCOPED_TRACE(row.name);
      std::vector<std::string> args = row.args;
      args.push_back("--summary");
      zmender_run r = run_zmender(row.input, args);
      std::string expected = row.expected;
      const std::string out_name = r.file.substr(0, r.file.size() - 6) + "out.png";
      std::size_t at = expected.find(OUT);
      if (at != std::string::npos)
         expected.replace(at, OUT.size(), out_name);
      EXPECT_EQ(last_line(r.result.out), r.file + ": " + expected) << r.result.out;

      // Without an output name; with -q -q the line is all there is.  A
      // file that was stopped has then no repairs.
      args.insert(args.begin(), {"-q", "-q"});
      r = run_zmender(row.input, args, false);
      at = row.expected.find(". Output: ");
      ASSERT_NE(at, std::string::npos);
      std::string no_output = row.expected.substr(0, at) + ". Output: none.";
      if (row.expected.rfind("not read", 0) == 0)
         no_output = no_output.substr(0, no_output.find(" Repaired: ")) +
                     " Repaired: nothing. Output: none.";
      EXPECT_EQ(r.result.out, r.file + ": " + no_output + "\n");
   }
}

// One summary line per file, after that file's lines.
TEST(ZmenderConventions, SummaryFollowsEachFile)
{
   scratch_dir dir;
   bytes bad = clean_png();
   flip_crc(bad, "tEXt");
   write_file(dir / "a.png", clean_png());
   write_file(dir / "b.png", bad);
   run_result r = run_program("zmender", {"--summary", dir / "a.png", dir / "b.png"});
   EXPECT_EQ(r.status, 0x02);
   std::vector<std::string> lines;
   for (std::size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos;
        start = nl + 1)
      lines.push_back(r.out.substr(start, nl - start));
   ASSERT_EQ(lines.size(), 4u) << r.out;
   EXPECT_EQ(lines[0].rfind("IDAT OK  ", 0), 0u);
   EXPECT_EQ(lines[0].substr(lines[0].size() - (dir / "a.png").size()), dir / "a.png");
   EXPECT_EQ(lines[1],
             dir / "a.png" +
                ": read to the end. Found: nothing wrong. Repaired: nothing. Output: none.");
   EXPECT_EQ(lines[2].rfind("IDAT OK  ", 0), 0u);
   EXPECT_EQ(lines[3], dir / "b.png" + ": read to the end. Found: bad CRC in tEXt. Repaired: CRC "
                                       "of tEXt recomputed. Output: none.");
}

// A symbolic link at the output name (here to a device, or to a file) is
// written through, never replaced.
TEST(ZmenderConventions, LinksAreWrittenThrough)
{
   scratch_dir dir;
   const bytes png = clean_png();
   write_file(dir / "in.png", png);

   struct stat st;
   ASSERT_EQ(symlink("/dev/null", (dir / "null.png").c_str()), 0);
   run_result r = run_program("zmender", {"-q", "--out=" + (dir / "null.png"), dir / "in.png"});
   EXPECT_EQ(r.status, 0);
   ASSERT_EQ(lstat((dir / "null.png").c_str(), &st), 0);
   EXPECT_TRUE(S_ISLNK(st.st_mode));

   write_file(dir / "target.png", std::string("old"));
   ASSERT_EQ(symlink("target.png", (dir / "link.png").c_str()), 0);
   r = run_program("zmender", {"-q", "--out=" + (dir / "link.png"), dir / "in.png"});
   EXPECT_EQ(r.status, 0);
   ASSERT_EQ(lstat((dir / "link.png").c_str(), &st), 0);
   EXPECT_TRUE(S_ISLNK(st.st_mode));
   EXPECT_EQ(read_file(dir / "target.png"), run_zmender(png, {}).output);

   // An input that is not read to its end leaves the link's file as it was
   // (the bytes are copied in only at the end); --keep-partial copies them.
   write_file(dir / "target.png", std::string("old"));
   write_file(dir / "cut.png", truncated(png, find_chunk(png, "IDAT").data() + 5));
   r = run_program("zmender", {"-q", "--out=" + (dir / "link.png"), dir / "cut.png"});
   EXPECT_EQ(r.status, 0x1c);
   EXPECT_EQ(as_string(read_file(dir / "target.png")), "old");
   r = run_program("zmender",
                   {"-q", "--keep-partial", "--out=" + (dir / "link.png"), dir / "cut.png"});
   EXPECT_EQ(r.status, 0x1c);
   EXPECT_NE(as_string(read_file(dir / "target.png")), "old");
   ASSERT_EQ(lstat((dir / "link.png").c_str(), &st), 0);
   EXPECT_TRUE(S_ISLNK(st.st_mode));
   EXPECT_EQ(list_dir(dir.path),
             (std::vector<std::string>{"cut.png", "in.png", "link.png", "null.png", "target.png"}));
}

// A run stopped by SIGINT, SIGTERM or SIGHUP while it writes an output
// removes the temporary file beside the output name, then dies of the signal.
// The input keeps the program busy for long: a chunk whose length points
// beyond the end of a sparse gigabyte of zeros, which is searched for the
// chunk's end byte by byte.
TEST(ZmenderConventions, SignalsRemoveTheTemporaryOutput)
{
   bytes head = assemble_png({make_chunk("IHDR", ihdr_data(1, 1, 8, 0))});
   head.insert(head.end(), {0x7f, 0xff, 0xff, 0xf0, 'p', 'r', 'I', 'v'});
   const std::string program = program_path("zmender");
   for (int sig : {SIGINT, SIGTERM, SIGHUP})
   {
      SCOPED_TRACE(strsignal(sig));
      scratch_dir dir;
      const std::string in = dir / "in.png", out = "--out=" + (dir / "out.png");
      write_file(in, head);
      ASSERT_EQ(truncate(in.c_str(), 1 << 30), 0);

      // The child starts with the default action for the signal, whatever
      // the test runner ignores.
      posix_spawnattr_t attr;
      sigset_t defaults;
      sigemptyset(&defaults);
      sigaddset(&defaults, sig);
      posix_spawnattr_init(&attr);
      posix_spawnattr_setsigdefault(&attr, &defaults);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
      char *const argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>("-q"),
                            const_cast<char *>(out.c_str()), const_cast<char *>(in.c_str()),
                            nullptr};
      pid_t pid;
      ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ), 0);
      posix_spawnattr_destroy(&attr);

      // Wait for the temporary output beside out.png.
      bool temporary = false;
      for (int i = 0; i < 5000 && !temporary; ++i)
      {
         for (const std::string &name : list_dir(dir.path))
            temporary |= name.rfind(".out.png.", 0) == 0;
         if (!temporary)
            usleep(1000);
      }
      EXPECT_TRUE(temporary);

      kill(pid, sig);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"in.png"});
   }
}
