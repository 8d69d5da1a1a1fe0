// profilex: the decompressed iCCP profile of each file written to its ".icc"
// file, output names, "-q", files without a profile and bad files, and the
// exit status (0 only when a profile was written).
//   ctest -R Profilex
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "png_damage.h"
#include "png_maker.h"
#include "profilex.h"
#include "run_program.h"
#include "zlib_stream.h"

namespace {

void put32(bytes &b, std::size_t offset, std::uint32_t v) { write_be32(b, offset, v); }

// A small but complete RGB display profile: the 128-byte header, a tag table
// with one 'desc' tag and its data; every byte after the header differs from
// profile to profile through `seed`.
bytes make_profile(unsigned seed)
{
   const std::uint32_t data_size = 48;
   const std::uint32_t size = 128 + 4 + 12 + data_size;
   bytes p(size, 0);
   put32(p, 0, size);
   put32(p, 8, 0x02100000);  // version 2.1
   put32(p, 12, 0x6d6e7472); // 'mntr'
   put32(p, 16, 0x52474220); // 'RGB '
   put32(p, 20, 0x58595a20); // 'XYZ '
   put32(p, 36, 0x61637370); // 'acsp'
   put32(p, 68, 0x0000f6d6); // D50 illuminant
   put32(p, 72, 0x00010000);
   put32(p, 76, 0x0000d32d);
   put32(p, 128, 1);          // tag count
   put32(p, 132, 0x64657363); // 'desc'
   put32(p, 136, 144);
   put32(p, 140, data_size);
   for (std::uint32_t i = 144; i < size; ++i)
      p[i] = static_cast<std::uint8_t>(i * 7 + seed * 31);
   return p;
}

// An RGB PNG with `profile` in an iCCP chunk before the image data (or after
// it when `after_idat`).
bytes png_with_profile(const bytes &profile, bool after_idat = false)
{
   png_options o;
   o.width = 5;
   o.height = 3;
   bytes png = make_png(o);
   bytes data = as_bytes(std::string("test profile"));
   data.push_back(0); // keyword terminator
   data.push_back(0); // compression method
   const bytes z = deflate_bytes(profile, 15, 9);
   data.insert(data.end(), z.begin(), z.end());
   insert_chunk(png, after_idat ? "IEND" : "IDAT", "iCCP", data);
   return png;
}

bytes png_without_profile()
{
   png_options o;
   o.width = 4;
   o.height = 4;
   o.color_type = PNG_COLOR_TYPE_GRAY;
   return make_png(o);
}

} // namespace

TEST(ProfilexOutput, WritesExactlyTheDecompressedProfile)
{
   scratch_dir dir;
   const bytes profile = make_profile(1);
   write_file(dir / "photo.png", png_with_profile(profile));
   const run_result r = run_program("profilex", {dir / "photo.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, dir / "photo.png" + " -> " + dir / "photo.icc" + "\n");
   EXPECT_EQ(r.err, "");
   EXPECT_EQ(read_file(dir / "photo.icc"), profile);
}

TEST(ProfilexOutput, ExtractsTheProfileThatForgenEmbedded)
{
   scratch_dir dir;
   const bytes profile = make_profile(3);
   write_file(dir / "display.icc", profile);
   const run_result made = run_program(
      "forgen",
      {"--insert", "iCCP", "test profile:<" + dir / "display.icc", "rgb", "8", dir / "card.png"});
   ASSERT_EQ(made.status, 0) << made.err;
   const run_result r = run_program("profilex", {"-q", dir / "card.png"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(read_file(dir / "card.icc"), profile);
}

TEST(ProfilexOutput, ReadProfileReturnsACopyOrTheMarker)
{
   const bytes profile = make_profile(2);
   std::FILE *in = stream_of(png_with_profile(profile));
   ASSERT_NE(in, nullptr);
   png_uint_32 length = 7;
   png_byte *copy = read_profile(in, &length);
   std::fclose(in);
   ASSERT_NE(copy, nullptr);
   ASSERT_NE(copy, no_profile);
   EXPECT_EQ(bytes(copy, copy + length), profile);
   std::free(copy);

   in = stream_of(png_without_profile());
   ASSERT_NE(in, nullptr);
   EXPECT_EQ(read_profile(in, &length), no_profile);
   std::fclose(in);

   in = stream_of(as_bytes("not a png, just some text"));
   ASSERT_NE(in, nullptr);
   EXPECT_EQ(read_profile(in, &length), nullptr);
   std::fclose(in);
}

TEST(ProfilexOutput, OutputNames)
{
   const struct
   {
      const char *in, *out;
   } cases[] = {
      {"photo.png", "photo.icc"},
      {"a.b.png", "a.b.icc"},
      {"noext", "noext.icc"},
      {"dir/pic.PNG", "dir/pic.icc"},
      {"trailing.", "trailing.icc"},
      // Only the last path component has an extension.
      {"d.x/image", "d.x/image.icc"},
      {"./photo", "./photo.icc"},
      {"../names/photo", "../names/photo.icc"},
      {"a.b/c.d/e.png", "a.b/c.d/e.icc"},
      // A leading dot starts a hidden name, not an extension.
      {".hidden", ".hidden.icc"},
      {"dir/.hidden", "dir/.hidden.icc"},
      {"dir/.hidden.png", "dir/.hidden.icc"},
   };
   for (const auto &c : cases)
   {
      char *name = profile_file_name(c.in);
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, c.out);
      std::free(name);
   }
}

TEST(ProfilexOutput, NamesWithDotsInDirectoriesStayInTheirDirectory)
{
   scratch_dir dir;
   ASSERT_EQ(mkdir((dir / "d.x").c_str(), 0700), 0);
   ASSERT_EQ(mkdir((dir / "names").c_str(), 0700), 0);
   ASSERT_EQ(mkdir((dir / "work").c_str(), 0700), 0);
   write_file(dir / "work/plain", png_with_profile(make_profile(3)));
   write_file(dir / "d.x/a", png_with_profile(make_profile(11)));
   write_file(dir / "d.x/b", png_with_profile(make_profile(12)));
   write_file(dir / "names/photo", png_with_profile(make_profile(13)));

   const run_result r = run_program(
      "profilex", {"./plain", "../d.x/a", "../d.x/b", "../names/photo"}, "", dir / "work");
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.err, "");
   EXPECT_EQ(r.out, "./plain -> ./plain.icc\n../d.x/a -> ../d.x/a.icc\n../d.x/b -> ../d.x/b.icc\n"
                    "../names/photo -> ../names/photo.icc\n");
   EXPECT_EQ(read_file(dir / "work/plain.icc"), make_profile(3));
   EXPECT_EQ(read_file(dir / "d.x/a.icc"), make_profile(11));
   EXPECT_EQ(read_file(dir / "d.x/b.icc"), make_profile(12));
   EXPECT_EQ(read_file(dir / "names/photo.icc"), make_profile(13));
   EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"d.x", "names", "work"}))
      << "no output outside the inputs' directories";
   EXPECT_EQ(list_dir(dir / "work"), (std::vector<std::string>{"plain", "plain.icc"}));
}

// Two inputs of one run that map to one output name: the first profile stays,
// the second input is reported and counts as not written.
TEST(ProfilexOutput, AnOutputOfThisRunIsNeverOverwritten)
{
   scratch_dir dir;
   write_file(dir / "a.png", png_with_profile(make_profile(14)));
   write_file(dir / "a.jpg", png_with_profile(make_profile(16)));

   run_result r = run_program("profilex", {"a.png", "a.jpg", "./a.png"}, "", dir.path);
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, "a.png -> a.icc\n");
   EXPECT_EQ(r.err, "a.jpg: output file a.icc was written for an earlier file, not written\n"
                    "./a.png: output file ./a.icc was written for an earlier file, not written\n");
   EXPECT_EQ(read_file(dir / "a.icc"), make_profile(14));

   // Only outputs this run wrote count: a later run replaces a.icc.
   r = run_program("profilex", {"a.jpg"}, "", dir.path);
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(read_file(dir / "a.icc"), make_profile(16));
}

TEST(ProfilexOutput, QuietSilencesTheFilesAfterIt)
{
   scratch_dir dir;
   write_file(dir / "a.png", png_with_profile(make_profile(4)));
   write_file(dir / "b.png", png_with_profile(make_profile(5)));
   write_file(dir / "c.png", png_without_profile());

   run_result r = run_program("profilex", {"-q", "a.png", "c.png"}, "", dir.path);
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, "");
   EXPECT_TRUE(file_exists(dir / "a.icc"));

   r = run_program("profilex", {"c.png", "a.png", "-q", "b.png", "c.png"}, "", dir.path);
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, "c.png has no profile\na.png -> a.icc\n");
   EXPECT_EQ(read_file(dir / "b.icc"), make_profile(5));
}

TEST(ProfilexOutput, FilesWithoutProfileExitOne)
{
   scratch_dir dir;
   write_file(dir / "none.png", png_without_profile());
   write_file(dir / "late.png", png_with_profile(make_profile(6), true));
   ASSERT_NO_THROW(find_chunk(read_file(dir / "late.png"), "iCCP"));

   run_result r = run_program("profilex", {"none.png", "late.png"}, "", dir.path);
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, "none.png has no profile\nlate.png has no profile\n");
   EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"late.png", "none.png"}));

   // No file: the help on standard error, the same status.
   r = run_program("profilex", {});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, run_program("profilex", {"--help"}).out);
}

TEST(ProfilexErrors, BadFilesOnlyAffectThemselves)
{
   scratch_dir dir;
   const bytes good = png_with_profile(make_profile(7));
   write_file(dir / "good.png", good);
   write_file(dir / "text.png", std::string("no PNG here"));
   write_file(dir / "empty.png", bytes());
   write_file(dir / "cut.png", truncated(good, 30));
   bytes bad_crc = good;
   flip_crc(bad_crc, "IHDR");
   write_file(dir / "crc.png", bad_crc);

   struct
   {
      const char *file;
      std::string err;
   } cases[] = {
      {"missing.png", "missing.png: could not open file\n"},
      {"text.png", "text.png: libpng error: Not a PNG file\n"},
      {"empty.png", "empty.png: libpng error: Read Error\n"},
      {"cut.png", "cut.png: libpng error: Read Error\n"},
      {"crc.png", "crc.png: libpng error: IHDR: CRC error\n"},
   };
   for (const auto &c : cases)
   {
      run_result r = run_program("profilex", {c.file}, "", dir.path);
      EXPECT_EQ(r.status, 1) << c.file;
      EXPECT_EQ(r.out, "") << c.file;
      EXPECT_EQ(r.err, c.err);

      // A good file after the bad one is still extracted.
      r = run_program("profilex", {c.file, "good.png"}, "", dir.path);
      EXPECT_EQ(r.status, 0) << c.file;
      EXPECT_EQ(r.out, "good.png -> good.icc\n") << c.file;
      EXPECT_EQ(r.err, c.err);
   }
   std::vector<std::string> names = list_dir(dir.path);
   EXPECT_EQ(names, (std::vector<std::string>{"crc.png", "cut.png", "empty.png", "good.icc",
                                              "good.png", "text.png"}));
}

// Outputs that cannot be written: the reason follows the output's name, and
// nothing but a regular file is ever opened (a pipe nobody reads would block
// the run for good; a run limited to 20 s shows it does not).
TEST(ProfilexErrors, OutputsThatAreNotRegularFilesAreRefused)
{
   scratch_dir dir;
   write_file(dir / "dir.png", png_with_profile(make_profile(8)));
   ASSERT_EQ(mkdir((dir / "dir.icc").c_str(), 0700), 0);
   write_file(dir / "fifo.png", png_with_profile(make_profile(8)));
   ASSERT_EQ(mkfifo((dir / "fifo.icc").c_str(), 0600), 0);
   write_file(dir / "dev.png", png_with_profile(make_profile(8)));
   ASSERT_EQ(symlink("/dev/null", (dir / "dev.icc").c_str()), 0);
   write_file(dir / "nodir.png", png_with_profile(make_profile(8)));
   ASSERT_EQ(symlink("no/such/dir/x.icc", (dir / "nodir.icc").c_str()), 0);

   const struct
   {
      const char *file, *err;
   } cases[] = {
      {"dir.png", "dir.icc: failed to open output file: Is a directory\n"},
      {"fifo.png", "fifo.icc: failed to open output file: not a regular file\n"},
      {"dev.png", "dev.icc: failed to open output file: not a regular file\n"},
      {"nodir.png", "nodir.icc: failed to open output file: No such file or directory\n"},
   };
   run_limits limits;
   limits.wall_seconds = 20;
   for (const auto &c : cases)
   {
      const run_result r = run_program_limited(
         "/bin/sh",
         {"-c", "cd \"$1\" && exec \"$0\" \"$2\"", program_path("profilex"), dir.path, c.file},
         limits);
      EXPECT_FALSE(r.timed_out) << c.file;
      EXPECT_EQ(r.status, 1) << c.file;
      EXPECT_EQ(r.out, "") << c.file;
      EXPECT_EQ(r.err, c.err);
   }
   EXPECT_EQ(list_dir(dir.path),
             (std::vector<std::string>{"dev.icc", "dev.png", "dir.icc", "dir.png", "fifo.icc",
                                       "fifo.png", "nodir.icc", "nodir.png"}));
}

// A write that fails half-way (a file size limit of 4 blocks against a 64 KiB
// profile) leaves an earlier file of that name as it was, and nothing else.
TEST(ProfilexErrors, AFailedWriteLeavesNothingBehind)
{
   scratch_dir dir;
   bytes profile = make_profile(9);
   profile.resize(65536, 0x5a);
   put32(profile, 0, 65536); // the profile's own length
   write_file(dir / "big.png", png_with_profile(profile));
   write_file(dir / "big.icc", std::string("an earlier profile"));
   const run_result r = run_program(
      "/bin/sh",
      {"-c", "trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$@\"", program_path("profilex"), "big.png"},
      "", dir.path);
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, "big.icc: error writing profile: File too large\n");
   EXPECT_EQ(as_string(read_file(dir / "big.icc")), "an earlier profile");
   EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"big.icc", "big.png"}));
}

// Progress lines that cannot be written make the run fail, and with both
// streams on one pipe every line keeps its place.
TEST(ProfilexErrors, ProgressLinesOnStandardOutput)
{
   scratch_dir dir;
   write_file(dir / "good.png", png_with_profile(make_profile(17)));
   write_file(dir / "nopng.png", std::string("no PNG here"));
   write_file(dir / "noprof.png", png_without_profile());
   write_file(dir / "empty.png", bytes());

   run_result r = run_program("/bin/sh",
                              {"-c", "exec \"$0\" \"$@\" 2>&1", program_path("profilex"),
                               "good.png", "nopng.png", "noprof.png", "empty.png"},
                              "", dir.path);
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, "good.png -> good.icc\n"
                    "nopng.png: libpng error: Not a PNG file\n"
                    "noprof.png has no profile\n"
                    "empty.png: libpng error: Read Error\n");

   struct stat st;
   if (stat("/dev/full", &st) != 0)
      GTEST_SKIP() << "no /dev/full";
   r = run_program(
      "/bin/sh",
      {"-c", "exec \"$0\" \"$@\" >/dev/full", program_path("profilex"), "good.png", "noprof.png"},
      "", dir.path);
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err, "profilex: standard output: No space left on device\n");
   EXPECT_EQ(read_file(dir / "good.icc"), make_profile(17)) << "the profile is still written";

   // With -q nothing goes to standard output, so nothing can fail there.
   r = run_program(
      "/bin/sh",
      {"-c", "exec \"$0\" \"$@\" >/dev/full", program_path("profilex"), "-q", "good.png"}, "",
      dir.path);
   EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ProfilexErrors, DamagedProfileIsDroppedByTheLibrary)
{
   // libpng warns about an iCCP chunk whose compressed data is broken and
   // discards it, so the file has no profile.
   scratch_dir dir;
   bytes png = png_with_profile(make_profile(10));
   const chunk_ref iccp = find_chunk(png, "iCCP");
   for (std::size_t i = iccp.data() + 16; i < iccp.data() + 24; ++i)
      png[i] = 0xff;
   fix_crc(png, "iCCP");
   write_file(dir / "broken.png", png);
   const run_result r = run_program("profilex", {"broken.png"}, "", dir.path);
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, "broken.png has no profile\n");
   EXPECT_EQ(r.err.rfind("broken.png: libpng warning: iCCP: ", 0), 0u) << r.err;
   EXPECT_FALSE(file_exists(dir / "broken.icc"));
}
