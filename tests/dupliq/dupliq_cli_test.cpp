// dupliq's command line as a user meets it: rejected options and their
// messages (status 99), the "directory required" rule, message levels and
// their thresholds, the PASS/FAIL log lines, "sizes" and "log-depth".
// Run with: ctest -R DupliqCli
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "files.h"
#include "png_damage.h"
#include "png_maker.h"
#include "results_line.h"
#include "run_program.h"
#include "zlib_stream.h"

namespace {

TEST(DupliqCli, BadOptionsExit99WithTheirMessage)
{
   // Each arg is put between "--search" and the two file names; message is what follows "options:
   // " in the expected error.
   struct row
   {
      const char *arg;
      const char *message;
   } rows[] = {
      {"--bogus", "bogus: unknown option"},
      {"--no-bogus=1", "bogus: unknown option"},
      {"--Level", "Level: unknown option"},
      {"--", ": unknown option"},
      {"--level=10", "level: unknown value setting '10'"},
      {"--level=", "level: unknown value setting ''"},
      {"--level= 5", "level: unknown value setting ' 5'"},
      {"--level=-1", "level: unknown value setting '-1'"},
      {"--level=9x", "level: unknown value setting '9x'"},
      {"--strategy=2", "strategy: unknown value setting '2'"},
      {"--IDAT-size=0", "IDAT-size: unknown value setting '0'"},
      {"--IDAT-size=2147483648", "IDAT-size: unknown value setting '2147483648'"},
      {"--memLevel=0", "memLevel: unknown value setting '0'"},
      {"--windowBits=16", "windowBits: unknown value setting '16'"},
      {"--log-depth=9", "log-depth: unknown value setting '9'"},
      {"--filter=sub,bad", "filter: unknown value setting 'bad'"},
      {"--filter=sub,", "filter: unknown value setting ''"},
      {"--filter=16", "filter: unknown value setting '16'"},
      {"--search=maybe", "search: unknown value setting 'maybe'"},
      {"--no-level=5", "level: option=arg cannot be negated"},
      {"--no-strategy=RLE", "strategy: option=arg cannot be negated"},
      {"--no-verbose", "verbose: messages cannot be turned off individually; set a message level"},
      {"--quiet=off", "quiet: messages cannot be turned off individually; set a message level"},
   };
   scratch_dir dir;
   for (const row &r : rows)
   {
      SCOPED_TRACE(r.arg);
      // never.png is never created, so the status and message come from option checking alone.
      const run_result res = run_program("dupliq",
                                         {"--search", r.arg, dir / "never.png", dir / "out.png"});
      EXPECT_EQ(res.status, 99);
      EXPECT_EQ(res.out, "");
      EXPECT_EQ(res.err, std::string("command line: error (user): options: ") + r.message + "\n");
      // A rejected command line must not create the output file.
      EXPECT_FALSE(file_exists(dir / "out.png"));
   }
}

TEST(DupliqCli, ThreeArgumentsNeedADirectory)
{
   scratch_dir dir;
   const bytes png = make_png(png_options());
   write_file(dir / "a.png", png);
   write_file(dir / "b.png", png);
   write_file(dir / "c.png", png);
   // With no directory among three names, the last, c.png, is taken as the output and refused.
   run_result r = run_program("dupliq", {dir / "a.png", dir / "b.png", dir / "c.png"});
   EXPECT_EQ(r.status, 99);
   EXPECT_EQ(r.err,
             "dupliq: " + dir / "c.png" + ": directory required with more than two arguments\n");
   // The refused output keeps its earlier contents byte for byte.
   EXPECT_EQ(as_bytes(as_string(read_file(dir / "c.png"))), png);

   // The same rule holds when the last name does not exist: it is not created.
   r = run_program("dupliq", {dir / "a.png", dir / "b.png", dir / "none"});
   EXPECT_EQ(r.status, 99);
   EXPECT_FALSE(file_exists(dir / "none"));

   // With "nowrite" every argument is an input.
   r = run_program("dupliq", {"--nowrite", dir / "a.png", dir / "b.png", dir / "c.png"});
   EXPECT_EQ(r.status, 0) << r.err;
}

TEST(DupliqCli, SizesLineDescribesTheCopy)
{
   scratch_dir dir;
   png_options o;
   o.width = 5;
   o.height = 3;
   o.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
   o.bit_depth = 16;
   const bytes png = make_png(o);
   write_file(dir / "ga.png", png);
   const run_result r = run_program("dupliq", {"--sizes", dir / "ga.png", dir / "out.png"});
   ASSERT_EQ(r.status, 0) << r.err;
   // The sizes line gives the input name, its header, the input file size, the written file size
   // and "[0x0]".
   const std::size_t written = read_file(dir / "out.png").size();
   // 5 pixels of 4 bytes, plus a filter byte, in each of 3 rows.
   EXPECT_EQ(r.out, dir / "ga.png" + " [5 x 3 32 bpp GA, 63 bytes] " + std::to_string(png.size()) +
                       " -> " + std::to_string(written) + " [0x0]\n");
}

TEST(DupliqCli, MessageLevelsSetWhatIsPrintedAndStrictFailsWarnings)
{
   scratch_dir dir;
   png_options o;
   o.width = 16;
   o.height = 16; // 16 x 49 bytes of image data: windowBits can only be 9..10
   const bytes png = make_png(o);
   write_file(dir / "in.png", png);

   // "--IDAT-size=minimal" is refused by libpng with a warning (level 3).
   const std::string warning =
      dir / "in.png" +
      ": warning (libpng): write: Compression buffer size cannot be reduced below 6\n";
   // Each row gives options, the expected status, standard error and the first word of the log
   // line; "--errors" and "--quiet" hide the level-3 warning, "--strict" makes it a failure.
   struct row
   {
      std::vector<std::string> options;
      int status;
      std::string err;
      std::string log;
   } rows[] = {
      {{"--IDAT-size=minimal"}, 0, warning, "PASS"},
      {{"--IDAT-size=minimal", "--errors"}, 0, "", "PASS"},
      {{"--IDAT-size=minimal", "--quiet"}, 0, "", "PASS"},
      {{"--IDAT-size=minimal", "--strict"}, 1, warning, "FAIL"},
      {{"--IDAT-size=minimal", "--strict", "--quiet"}, 1, "", "FAIL"},
      {{"--strict"}, 0, "", "PASS"},
   };
   for (const row &r : rows)
   {
      // The trace names the first and last option of the row, which tell the rows apart.
      SCOPED_TRACE(r.options[0] + " " + r.options.back());
      std::vector<std::string> args = r.options;
      // "--log" is put first, and opts is built before the file names are added, so the log line
      // repeats exactly the options as given, then the input name.
      args.insert(args.begin(), "--log");
      std::string opts;
      for (const std::string &a : args)
         opts += " " + a;
      args.push_back(dir / "in.png");
      args.push_back(dir / "out.png");
      const run_result res = run_program("dupliq", args);
      EXPECT_EQ(res.status, r.status);
      EXPECT_EQ(res.err, r.err);
      // Standard output holds only the log line: "PASS" or "FAIL", ": dupliq", the options and the
      // input.
      EXPECT_EQ(res.out, r.log + ": dupliq" + opts + " " + dir / "in.png" + "\n");
   }

   // The "only testing one value" program warning is level 4: printed at the
   // warnings level, a failure with "strict".
   write_file(dir / "small.png", make_png([] {
                 png_options s;
                 s.width = 10;
                 // 10 rows of 10 × 3 + 1 bytes give 310.
                 s.height = 10; // 310 bytes: windowBits 9 only
                 return s;
              }()));
   // With strategy and level fixed, windowBits is the only setting left to search, and on this
   // image it has one value, which brings the warning.
   run_result res = run_program(
      "dupliq", {"--search", "--strategy=fixed", "--level=9", dir / "small.png", dir / "s.png"});
   EXPECT_EQ(res.status, 0);
   EXPECT_EQ(res.err,
             dir / "small.png" + ": warning (dupliq): write: windowBits: only testing one value\n");
   res = run_program("dupliq", {"--search", "--strict", "--strategy=fixed", "--level=9",
                                dir / "small.png", dir / "s.png"});
   // The same warning under "--strict" turns the status into 1.
   EXPECT_EQ(res.status, 1);
}

TEST(DupliqCli, ResultsLineShowsTheChosenSettings)
{
   scratch_dir dir;
   png_options o;
   o.width = 1;
   o.height = 1;
   o.color_type = PNG_COLOR_TYPE_GRAY;
   // A 1 × 1 gray image has one pixel byte plus the filter byte: the "2 bytes" of the header.
   write_file(dir / "one.png", make_png(o));

   // Given settings are recorded in the text; windowBits is 8 on a 1 x 1 image.
   run_result r = run_program("dupliq",
                              {"--search", "--strategy=huffman", dir / "one.png", dir / "o.png"});
   ASSERT_EQ(r.status, 0) << r.err;
   const std::string size = std::to_string(read_file(dir / "o.png").size());
   EXPECT_EQ(r.out, dir / "one.png" + " [1 x 1 8 bpp G, 2 bytes] " +
                       std::to_string(read_file(dir / "one.png").size()) + " -> " + size +
                       " with ' --strategy=huffman --windowBits=8 --level=1 --memLevel=9'\n");
   EXPECT_EQ(r.err, "");

   r = run_program(
      "dupliq", {"--search", "--strategy=default", "--level=best", dir / "one.png", dir / "o.png"});
   ASSERT_EQ(r.status, 0) << r.err;
   // parse_results_line gives the settings text after "with"; "--level=best" is reported by that
   // name, not as a number.
   EXPECT_EQ(parse_results_line(r.out).settings,
             " --strategy=default --windowBits=8 --level=best --memLevel=9");
   EXPECT_EQ(r.err, "");
}

TEST(DupliqCli, LogDepthPrintsALineEachTimeAnOuterValueIsDone)
{
   scratch_dir dir;
   png_options o;
   o.width = 8;
   o.height = 8;
   write_file(dir / "in.png", make_png(o));
   // Depth 1: a line for each of the five strategies.
   const run_result r = run_program(
      "dupliq", {"--search", "--log-depth=1", "--quiet", dir / "in.png", dir / "o.png"});
   ASSERT_EQ(r.status, 0) << r.err;
   std::vector<std::string> strategies;
   std::istringstream lines(r.out);
   for (std::string l; std::getline(lines, l);)
   {
      const results_line line = parse_results_line(l + "\n");
      ASSERT_TRUE(line.ok) << l;
      ASSERT_FALSE(line.options.empty());
      // The first option of each line names the strategy just finished; "--strategy=" is 11
      // characters, so substr(11) is its value.
      ASSERT_EQ(line.options[0].substr(0, 11), "--strategy=");
      strategies.push_back(line.options[0].substr(11));
   }
   EXPECT_EQ(strategies,
             (std::vector<std::string>{"huffman", "RLE", "fixed", "filtered", "default"}));
   // No ".tmp" file beside the output may remain after the search.
   EXPECT_FALSE(file_exists(dir / "o.png.tmp"));
}

} // namespace

namespace {

// FLEVEL of a zlib header: 0 fastest (level 0, 1 or huffman/RLE) .. 3 slowest.
int flevel(const bytes &z) { return z.size() < 2 ? -1 : z[1] >> 6; }

// The top four bits of the first zlib header byte hold the window size less 8: 0x78 gives 7 + 8 =
// 15.
int window_bits(const bytes &z) { return z.empty() ? -1 : (z[0] >> 4) + 8; }

TEST(DupliqCli, SettingsReachTheWriter)
{
   scratch_dir dir;
   png_options o;
   o.width = 128;
   o.height = 128; // 49 KiB of image data: libpng keeps the 32 KiB window
   // A 2000-character zTXt text lets the text compression be checked beside the image data.
   o.texts = {{PNG_TEXT_COMPRESSION_zTXt, "Comment", std::string(2000, 'c') + "end", "", ""}};
   write_file(dir / "in.png", make_png(o));
   // rowbytes is 3 bytes for each of 128 pixels, so the inflated image data is 128 × 385 = 49280
   // bytes.
   const std::size_t rows = 128, rowbytes = 128 * 3;

   struct row
   {
      std::vector<std::string> options;
      std::function<void(const bytes &)> check;
   } rows_[] = {
      {{"--IDAT-size=100"},
       [](const bytes &png) {
          std::vector<std::uint32_t> lengths;
          for (const chunk_ref &c : list_chunks(png))
             if (c.type == "IDAT")
                lengths.push_back(c.length);
          // More than two IDAT chunks: every one but the last is exactly 100 bytes, the last at
          // most 100.
          ASSERT_GT(lengths.size(), 2u);
          for (std::size_t i = 0; i + 1 < lengths.size(); ++i)
             EXPECT_EQ(lengths[i], 100u);
          EXPECT_LE(lengths.back(), 100u);
       }},
      {{"--filter=none"},
       [&](const bytes &png) {
          const bytes raw = inflate_bytes(idat_stream(png));
          ASSERT_EQ(raw.size(), rows * (rowbytes + 1));
          // The first byte of each row is its filter type: 0 for none, 1 for sub.
          for (std::size_t y = 0; y < rows; ++y)
             EXPECT_EQ(raw[y * (rowbytes + 1)], 0) << y;
       }},
      {{"--filter=sub"},
       [&](const bytes &png) {
          const bytes raw = inflate_bytes(idat_stream(png));
          ASSERT_EQ(raw.size(), rows * (rowbytes + 1));
          for (std::size_t y = 0; y < rows; ++y)
             EXPECT_EQ(raw[y * (rowbytes + 1)], 1) << y;
       }},
      {{"--level=0"}, [](const bytes &png) { EXPECT_EQ(flevel(idat_stream(png)), 0); }},
      {{"--level=best"}, [](const bytes &png) { EXPECT_EQ(flevel(idat_stream(png)), 3); }},
      {{"--level=4"}, [](const bytes &png) { EXPECT_EQ(flevel(idat_stream(png)), 1); }},
      {{"--strategy=huffman", "--level=9"},
       [](const bytes &png) { EXPECT_EQ(flevel(idat_stream(png)), 0); }},
      {{"--windowBits=10"}, [](const bytes &png) { EXPECT_EQ(window_bits(idat_stream(png)), 10); }},
      {{},
       [](const bytes &png) {
          EXPECT_EQ(window_bits(idat_stream(png)), 15);
          EXPECT_EQ(flevel(compressed_stream(png, "zTXt")), 2);
       }},
      {{"--text-level=0"},
       [](const bytes &png) {
          const chunk_ref z = find_chunk(png, "zTXt");
          // Level 0 stores the text, so the chunk is longer than the text itself.
          EXPECT_GT(z.length, 2000u); // stored
          EXPECT_EQ(flevel(compressed_stream(png, "zTXt")), 0);
       }},
   };
   // Each row then checks that pixels and the zTXt text came through unchanged, whatever the
   // settings.
   for (const row &r : rows_)
   {
      SCOPED_TRACE(r.options.empty() ? "(none)" : r.options[0]);
      std::vector<std::string> args = r.options;
      args.push_back(dir / "in.png");
      args.push_back(dir / "out.png");
      const run_result res = run_program("dupliq", args);
      ASSERT_EQ(res.status, 0) << res.err;
      EXPECT_EQ(res.err, "");
      const bytes out = read_file(dir / "out.png");
      r.check(out);
      const decoded_png d = decode_png(out);
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.rows, decode_png(read_file(dir / "in.png")).rows);
      ASSERT_EQ(d.texts.size(), 1u);
      EXPECT_EQ(d.texts[0].text, std::string(2000, 'c') + "end");
   }
}

TEST(DupliqCli, TextSettingsCanBeSearchedToo)
{
   scratch_dir dir;
   png_options o;
   o.texts = {{PNG_TEXT_COMPRESSION_zTXt, "Comment", std::string(500, 'q'), "", ""},
              {PNG_ITXT_COMPRESSION_zTXt, "Title", "international", "de", "Titel"}};
   write_file(dir / "in.png", make_png(o));
   // "--text-level=all" searches the text compression level; the results line then carries only
   // the chosen text-level.
   const run_result r = run_program("dupliq",
                                    {"--text-level=all", dir / "in.png", dir / "out.png"});
   ASSERT_EQ(r.status, 0) << r.err;
   const results_line line = parse_results_line(r.out);
   ASSERT_TRUE(line.ok) << r.out;
   ASSERT_EQ(line.options.size(), 1u);
   EXPECT_EQ(line.options[0].substr(0, 13), "--text-level=");
   const decoded_png d = decode_png(read_file(dir / "out.png"));
   ASSERT_EQ(d.texts.size(), 2u);
   EXPECT_EQ(d.texts[0].text, std::string(500, 'q'));
   EXPECT_EQ(d.texts[1].lang_key, "Titel");
   // The best size reported is the size of the file written.
   EXPECT_EQ(line.best, read_file(dir / "out.png").size());
   EXPECT_FALSE(file_exists(dir / "out.png.tmp"));
}

TEST(DupliqCli, NowriteSearchReportsWithoutWriting)
{
   scratch_dir dir;
   write_file(dir / "in.png", make_png(png_options()));
   const run_result r = run_program("dupliq", {"--nowrite", "--search", dir / "in.png"});
   ASSERT_EQ(r.status, 0) << r.err;
   const results_line line = parse_results_line(r.out);
   ASSERT_TRUE(line.ok) << r.out;
   EXPECT_EQ(line.name, dir / "in.png");
   // Default png_options give an 8 × 8 RGB image of 8 bits: 8 × (8 × 3 + 1) = 200 bytes.
   EXPECT_EQ(line.header, "[8 x 8 24 bpp RGB, 200 bytes]");
   // With "--nowrite" the directory still holds only the input.
   EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"in.png"});
}

TEST(DupliqCli, OutputUnderAFileIsAUserError)
{
   scratch_dir dir;
   write_file(dir / "in.png", make_png(png_options()));
   // An output path under a regular file fails with ENOTDIR, reported as a user error with status
   // 99.
   const run_result r = run_program("dupliq", {dir / "in.png", dir / "in.png/out.png"});
   EXPECT_EQ(r.status, 99);
   EXPECT_EQ(r.err, dir / "in.png" + ": error (user): write: " + dir / "in.png/out.png" +
                       ": invalid output name (Not a directory)\n");
}

TEST(DupliqCli, OutputNamesBuiltInADirectoryAreChecked)
{
   scratch_dir dir;
   write_file(dir / "in.png", make_png(png_options()));

   // The name the output would take is a directory.
   ASSERT_EQ(mkdir((dir / "out").c_str(), 0700), 0);
   ASSERT_EQ(mkdir((dir / "out/in.png").c_str(), 0700), 0);
   // With a directory as output, the name is the directory plus the input's name; here that name
   // is itself a directory.
   run_result r = run_program("dupliq", {dir / "in.png", dir / "out"});
   EXPECT_EQ(r.status, 99);
   EXPECT_EQ(r.err, dir / "in.png" + ": error (user): write: " + dir / "out/in.png" +
                       ": output file is a directory\n");

   // A directory and an input name that together pass 4095 characters.
   std::string deep = dir.path;
   // Nested directories of up to 200 'd's are made until the path has at least 4000 characters;
   // the min() keeps the last one short so the path stops near 4000.
   while (deep.size() < 4000)
   {
      deep += "/" + std::string(std::min<std::size_t>(200, 4000 - deep.size()), 'd');
      ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep.size();
   }
   // The input name has 124 characters, so directory, "/" and name come to more than 4095: at
   // least 4000 + 1 + 124 = 4125.
   const std::string long_in = std::string(120, 'i') + ".png";
   write_file(dir / long_in, make_png(png_options()));
   r = run_program("dupliq", {dir / long_in, deep});
   EXPECT_EQ(r.status, 99);
   EXPECT_EQ(r.err, dir / long_in + ": error (user): write: " + deep + "/" + long_in +
                       ": output file name too long\n");
}

} // namespace
