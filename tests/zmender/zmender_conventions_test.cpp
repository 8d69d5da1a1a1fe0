// zmender's command-line conventions: --help, --version, outputs that take
// their name only when the input was read to its end, and --summary.
// Run with `ctest -R ZmenderConventions`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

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
      for (const char *line : {"    --keep-partial:", "    --summary:", "    --help (-h):",
                               "    --version:"})
         EXPECT_NE(help.out.find(std::string("\n") + line + "\n"), std::string::npos) << line;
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
      {"IEND missing", truncated(png, png.size() - 12), 0x1c, find_chunk(png, "IDAT").offset},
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
