// The xformex program run as a user runs it: every image format through the
// single-transform and exhaustive forms, the known-bad-combination handling,
// the per-file result, the message levels, and bad input.  Files are written
// to a scratch directory and named relative to it, so messages are exact.
//   ctest -R Xformex
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <sys/stat.h>

#include "files.h"
#include "fixtures.h"
#include "png_damage.h"
#include "run_program.h"

namespace {

struct written_file
{
   std::string name;
   png_format format;
   int interlace;
};

// The installed libpng writes interlaced 1-, 2- and 4-bit images wrongly when
// PNG_TRANSFORM_PACKSWAP is given: the write side picks the pixels of each
// interlace pass before it undoes the swapped pixel order.  xformex reports
// this as a failure of every combination that writes with PACKSWAP.
bool hits_packswap_write_defect(const written_file &f)
{
   return f.interlace != PNG_INTERLACE_NONE && f.format.bit_depth < 8;
}

// Writes the format interlaced and not, plain and with extras.
void write_format(const scratch_dir &dir, const png_format &f, std::vector<written_file> &files)
{
   for (int extras = 0; extras < 2; ++extras)
      for (int interlace = 0; interlace < 2; ++interlace)
      {
         const std::string name = format_file_name(f, interlace, extras != 0);
         write_file(dir / name, format_image(f, interlace, extras != 0));
         files.push_back({name, f, interlace});
      }
}

std::vector<std::string> names_of(const std::vector<written_file> &files)
{
   std::vector<std::string> names;
   for (const written_file &f : files)
      names.push_back(f.name);
   return names;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
   a.insert(a.end(), b.begin(), b.end());
   return a;
}

// Checks the PASS/FAIL line of every file and that every message on standard
// error is a comparison failure of a PACKSWAP write of an affected file.
// Whether the defect shows in a given file depends on its pixels, so an
// affected file may pass or fail; every other file must pass.
void expect_results(const run_result &r, const std::vector<written_file> &files,
                    const std::string &options)
{
   const std::vector<std::string> out = lines_of(r.out);
   ASSERT_EQ(out.size(), files.size()) << r.out;
   int failures = 0;
   for (std::size_t i = 0; i < files.size(); ++i)
   {
      const written_file &f = files[i];
      if (out[i] == "FAIL: xformex " + options + f.name && hits_packswap_write_defect(f))
      {
         ++failures;
         EXPECT_NE(r.err.find(f.name + ": error (continuable): write("), std::string::npos)
            << f.name;
      }
      else
         EXPECT_EQ(out[i], "PASS: xformex " + options + f.name);
   }
   EXPECT_EQ(r.status, failures > 0 ? 1 : 0) << r.err;

   for (const std::string &line : lines_of(r.err))
   {
      const std::string file = line.substr(0, line.find(':'));
      const auto f = std::find_if(files.begin(), files.end(),
                                  [&](const written_file &w) { return w.name == file; });
      ASSERT_NE(f, files.end()) << line;
      EXPECT_TRUE(hits_packswap_write_defect(*f)) << line;
      EXPECT_EQ(line.find(file + ": error (continuable): write("), 0U) << line;
      const std::string combo = line.substr(line.find("write(") + 6);
      EXPECT_NE(combo.substr(0, combo.find(')')).find("PACKSWAP"), std::string::npos) << line;
   }
}

} // namespace

TEST(XformexFormats, EveryFormatPassesEverySingleTransform)
{
   scratch_dir dir;
   std::vector<written_file> files;
   for (const png_format &f : every_png_format())
      write_format(dir, f, files);
   ASSERT_EQ(files.size(), 60U);

   const run_result r = run_program("xformex", concat({"--log", "--list-combos"}, names_of(files)),
                                    "", dir.path);
   expect_results(r, files, "--list-combos ");
}

// The exhaustive form reads thousands of combinations per file: one case per
// format keeps each run short and lets CTest spread them.
class XformexExhaustive : public ::testing::TestWithParam<png_format>
{
};

TEST_P(XformexExhaustive, EveryCombinationPasses)
{
   scratch_dir dir;
   std::vector<written_file> files;
   write_format(dir, GetParam(), files);

   const run_result r = run_program(
      "xformex", concat({"--exhaustive", "--continue", "--list-combos", "--log"}, names_of(files)),
      "", dir.path);
   expect_results(r, files, "--exhaustive --continue --list-combos ");
}

INSTANTIATE_TEST_SUITE_P(Formats, XformexExhaustive, ::testing::ValuesIn(every_png_format()),
                         [](const ::testing::TestParamInfo<png_format> &info) {
                            std::string name = format_file_name(info.param, 0, false);
                            name = name.substr(0, name.find('-'));
                            return name;
                         });

namespace {

// An 8-bit RGBA image whose sBIT says 7 significant bits in every channel.
bytes rgba_uniform_sbit()
{
   return format_image({PNG_COLOR_TYPE_RGB_ALPHA, 8}, PNG_INTERLACE_NONE, true);
}

std::size_t count_prefix(const std::vector<std::string> &lines, const std::string &prefix)
{
   return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
}

} // namespace

// SHIFT with INVERT_ALPHA is the one known bad combination.  The exhaustive
// walk tries every number above the current combination as a candidate, so
// besides the 2^12 subsets of the 14 read transforms that hold both bits it
// also skips candidates that carry a write-only bit (STRIP_FILLER_BEFORE or
// STRIP_FILLER_AFTER) on top of a read part above the current combination:
// 1344 of them for this file, 5440 skips in all, each logged once.
TEST(XformexKnownBugs, SkipBugsLogsEverySkippedCombination)
{
   scratch_dir dir;
   write_file(dir / "rgba.png", rgba_uniform_sbit());

   const run_result r = run_program(
      "xformex", {"--exhaustive", "--skip-bugs", "--log-skipped", "--log", "rgba.png"}, "",
      dir.path);
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.err, "");

   const std::vector<std::string> out = lines_of(r.out);
   ASSERT_EQ(out.size(), 5441U);
   EXPECT_EQ(out.front(), "SKIP: rgba.png transforms SHIFT+INVERT_ALPHA");
   EXPECT_EQ(out.back(), "PASS: xformex --exhaustive --skip-bugs --log-skipped rgba.png");

   std::set<std::string> combos, read_parts;
   std::size_t with_write_only = 0;
   for (std::size_t i = 0; i + 1 < out.size(); ++i)
   {
      const std::string prefix = "SKIP: rgba.png transforms ";
      ASSERT_EQ(out[i].rfind(prefix, 0), 0U) << out[i];
      std::string combo = "+" + out[i].substr(prefix.size()) + "+";
      EXPECT_NE(combo.find("+SHIFT+"), std::string::npos) << out[i];
      EXPECT_NE(combo.find("+INVERT_ALPHA+"), std::string::npos) << out[i];
      combos.insert(combo);

      bool write_only = false;
      for (const std::string name : {"+STRIP_FILLER_BEFORE+", "+STRIP_FILLER_AFTER+"})
         for (std::string::size_type at; (at = combo.find(name)) != std::string::npos;)
         {
            combo.erase(at, name.size() - 1);
            write_only = true;
         }
      with_write_only += write_only;
      read_parts.insert(combo);
   }
   EXPECT_EQ(combos.size(), 5440U); // no combination is skipped twice
   EXPECT_EQ(read_parts.size(), 4096U);
   EXPECT_EQ(with_write_only, 1344U);
}

TEST(XformexKnownBugs, SkipsAreInformationMessagesWithoutLogSkipped)
{
   scratch_dir dir;
   write_file(dir / "rgba.png", rgba_uniform_sbit());

   // Information is below the default threshold: nothing is printed.
   run_result r = run_program("xformex", {"--exhaustive", "--skip-bugs", "rgba.png"}, "", dir.path);
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, "");

   r = run_program("xformex", {"--verbose", "--exhaustive", "--skip-bugs", "rgba.png"}, "",
                   dir.path);
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, "");
   const std::vector<std::string> err = lines_of(r.err);
   ASSERT_EQ(err.size(), 5440U);
   // The combination before the first skipped one, 0x43f, holds read-only
   // transforms, so its read was the last operation.
   EXPECT_EQ(
      err.front(),
      "rgba.png: information: active transforms(0x43f): rgba.png: skipped known bad combo 0x440");
   EXPECT_EQ(count_prefix(err, "rgba.png: information: "), 5440U);

   // "--test-all" undoes "--skip-bugs": nothing is skipped and, with the
   // installed libpng, the combination passes.
   r = run_program(
      "xformex",
      {"--exhaustive", "--skip-bugs", "--log-skipped", "--test-all", "--log", "rgba.png"}, "",
      dir.path);
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out, "PASS: xformex --exhaustive --skip-bugs --log-skipped --test-all rgba.png\n");
}

// The installed libpng shifts written samples before it restores the channel
// order, so SHIFT with SWAP_ALPHA corrupts images whose alpha sBIT differs from
// the colour channels', and SHIFT with BGR those whose red and blue sBIT
// differ.  These combinations are not on the known list: they are found and
// summarised.
TEST(XformexKnownBugs, FindBadCombosSummarisesFailingCombinations)
{
   scratch_dir dir;
   write_file(dir / "rgba.png", rgba_uniform_sbit());
   write_file(dir / "mixed.png", with_sbit(rgba_uniform_sbit(), {7, 7, 7, 8}));
   const bytes rgb = format_image({PNG_COLOR_TYPE_RGB, 8}, PNG_INTERLACE_NONE, true);
   write_file(dir / "red-blue.png", with_sbit(rgb, {5, 8, 7}));
   write_file(dir / "red-is-blue.png", with_sbit(rgb, {6, 8, 6}));

   struct
   {
      std::vector<std::string> args;
      int status;
      std::string out;
   } cases[] = {
      // Single transforms never make a bad combination.
      {{"--find-bad-combos", "rgba.png", "mixed.png"},
       0,
       "rgba.png: no bad combos found\nmixed.png: no bad combos found\n"},
      {{"--find-bad-combos", "--skip-bugs", "rgba.png"},
       0,
       "rgba.png: no additional bad combos found\n"},
      {{"--exhaustive", "--find-bad-combos", "rgba.png"}, 0, "rgba.png: no bad combos found\n"},
      {{"--exhaustive", "--find-bad-combos", "--nofind-bad-combos", "rgba.png"}, 0, ""},
      // Every failing combination holds SHIFT and SWAP_ALPHA (0x140); the
      // failures touch every reversible transform, so none is an antidote.
      {{"--exhaustive", "--continue", "--find-bad-combos", "mixed.png"},
       1,
       "mixed.png[0x45c2]: PROBLEM: 0x140[0x7ec] ANTIDOTE: 0x0\n"},
      // Every failing combination holds SHIFT and BGR (0xc0).
      {{"--exhaustive", "--continue", "--find-bad-combos", "red-blue.png"},
       1,
       "red-blue.png[0x40d0]: PROBLEM: 0xc0[0x7ec] ANTIDOTE: 0x0\n"},
      {{"--exhaustive", "--continue", "--find-bad-combos", "red-is-blue.png"},
       0,
       "red-is-blue.png: no bad combos found\n"},
   };
   for (const auto &c : cases)
   {
      const run_result r = run_program("xformex", c.args, "", dir.path);
      EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.err;
      EXPECT_EQ(r.out, c.out) << c.args.back();
   }
}

TEST(XformexKnownBugs, FirstFailureEndsTheFileWithoutContinue)
{
   scratch_dir dir;
   write_file(dir / "mixed.png", with_sbit(rgba_uniform_sbit(), {7, 7, 7, 8}));

   for (const std::vector<std::string> &args :
        {std::vector<std::string>{"--exhaustive", "--list-combos", "--find-bad-combos", "--log",
                                  "mixed.png"},
         std::vector<std::string>{"--exhaustive", "--list-combos", "--find-bad-combos",
                                  "--continue", "--stop", "--log", "mixed.png"}})
   {
      const run_result r = run_program("xformex", args, "", dir.path);
      EXPECT_EQ(r.status, 1);
      // The file ended at its first difference: no summary line.
      EXPECT_EQ(lines_of(r.out).size(), 1U) << r.out;
      EXPECT_EQ(r.out.rfind("FAIL: xformex --exhaustive", 0), 0U) << r.out;
      const std::vector<std::string> err = lines_of(r.err);
      ASSERT_EQ(err.size(), 1U) << r.err;
      EXPECT_EQ(err[0].rfind("mixed.png: error (continuable): write(SHIFT+SWAP_ALPHA): "
                             "significant bits at (0[2],0) changed ",
                             0),
                0U)
         << err[0];
   }
}

// The installed libpng's interlaced PACKSWAP write, shown on a 2-bit image.
TEST(XformexKnownBugs, InterlacedPackswapWriteIsReported)
{
   scratch_dir dir;
   write_file(dir / "g2.png", format_image({PNG_COLOR_TYPE_GRAY, 2}, PNG_INTERLACE_ADAM7, false));

   const run_result r = run_program("xformex", {"--log", "g2.png"}, "", dir.path);
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, "FAIL: xformex g2.png\n");
   EXPECT_EQ(r.err.rfind("g2.png: error (continuable): write(PACKSWAP): byte(", 0), 0U) << r.err;
   EXPECT_EQ(lines_of(r.err).size(), 1U) << r.err;
}

// With "--skip-bugs" the interlaced PACKSWAP write of images below 8 bits is
// a known bad combination: skipped alone as in every combination, and only
// for those images.
TEST(XformexKnownBugs, InterlacedPackswapIsSkippedWithSkipBugs)
{
   scratch_dir dir;
   write_file(dir / "g2.png", format_image({PNG_COLOR_TYPE_GRAY, 2}, PNG_INTERLACE_ADAM7, false));
   write_file(dir / "g2n.png", format_image({PNG_COLOR_TYPE_GRAY, 2}, PNG_INTERLACE_NONE, false));
   write_file(dir / "p4.png", format_image({PNG_COLOR_TYPE_PALETTE, 4}, PNG_INTERLACE_ADAM7, true));

   run_result r = run_program(
      "xformex", {"--skip-bugs", "--log-skipped", "--log", "g2.png", "g2n.png", "p4.png"}, "",
      dir.path);
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.err, "");
   EXPECT_EQ(r.out, "SKIP: g2.png transforms PACKSWAP\n"
                    "PASS: xformex --skip-bugs --log-skipped g2.png\n"
                    "PASS: xformex --skip-bugs --log-skipped g2n.png\n"
                    "SKIP: p4.png transforms PACKSWAP\n"
                    "PASS: xformex --skip-bugs --log-skipped p4.png\n");

   // Without --log-skipped the skip is an information message.
   r = run_program("xformex", {"--verbose", "--skip-bugs", "g2.png"}, "", dir.path);
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.err, "g2.png: information: write(PACKING): g2.png: skipped known bad combo 0x8\n");

   // Exhaustively, every combination that holds PACKSWAP is skipped (with
   // those of SHIFT and INVERT_ALPHA, skipped for any image), and nothing
   // else fails.
   r = run_program("xformex", {"--exhaustive", "--skip-bugs", "--log-skipped", "--log", "g2.png"},
                   "", dir.path);
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.err, "");
   const std::vector<std::string> out = lines_of(r.out);
   ASSERT_GT(out.size(), 1U);
   EXPECT_EQ(out.front(), "SKIP: g2.png transforms PACKSWAP");
   EXPECT_EQ(out.back(), "PASS: xformex --exhaustive --skip-bugs --log-skipped g2.png");
   std::size_t with_packswap = 0;
   for (std::size_t i = 0; i + 1 < out.size(); ++i)
   {
      ASSERT_EQ(out[i].rfind("SKIP: g2.png transforms ", 0), 0U) << out[i];
      const std::string combo = "+" + out[i].substr(out[i].rfind(' ') + 1) + "+";
      const bool packswap = combo.find("+PACKSWAP+") != std::string::npos;
      with_packswap += packswap;
      EXPECT_TRUE(packswap || (combo.find("+SHIFT+") != std::string::npos &&
                               combo.find("+INVERT_ALPHA+") != std::string::npos))
         << out[i];
   }
   EXPECT_GT(with_packswap, 1U);
}

TEST(XformexFormats, EveryFormatPassesWithKnownBugsSkipped)
{
   scratch_dir dir;
   std::vector<written_file> files;
   for (const png_format &f : every_png_format())
      write_format(dir, f, files);

   const run_result r = run_program("xformex", concat({"--skip-bugs", "--log"}, names_of(files)),
                                    "", dir.path);
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.err, "");
   const std::vector<std::string> out = lines_of(r.out);
   ASSERT_EQ(out.size(), files.size()) << r.out;
   for (std::size_t i = 0; i < files.size(); ++i)
      EXPECT_EQ(out[i], "PASS: xformex --skip-bugs " + files[i].name);
}

namespace {

bytes good_png() { return format_image({PNG_COLOR_TYPE_RGB, 8}, PNG_INTERLACE_NONE, false); }

} // namespace

TEST(XformexBadInput, EachFileGetsItsMessageAndStatus)
{
   scratch_dir dir;
   const bytes good = good_png();
   write_file(dir / "good.png", good);

   bytes crc = good;
   flip_crc(crc, "IDAT");
   const chunk_ref idat = find_chunk(good, "IDAT");
   ASSERT_GT(idat.length, 5U);

   struct
   {
      std::string name;
      bool create;
      bytes content;
      bool directory;
      std::string err;
      int status;
   } cases[] = {
      {"text.png", true, as_bytes("hello world, this is not a PNG\n"), false,
       "text.png: error (libpng): original read: Not a PNG file\n", 1},
      {"crc.png", true, crc, false, "crc.png: error (libpng): original read: IDAT: CRC error\n", 1},
      {"dir.png",
       false,
       {},
       true,
       "dir.png: error (xformex): cache file: read failed: Is a directory\n",
       1},
      // Truncation and open failures are user errors: the run stops.
      {"cut.png", true, truncated(good, idat.data() + 5), false,
       "cut.png: error (user): original read: file truncated (" + std::to_string(idat.length - 5) +
          " bytes)\n",
       99},
      {"empty.png",
       true,
       {},
       false,
       "empty.png: error (user): original read: file truncated (8 bytes)\n",
       99},
      {"missing.png",
       false,
       {},
       false,
       "missing.png: error (user): cache file: open failed: No such file or directory\n",
       99},
   };
   for (const auto &c : cases)
   {
      if (c.create)
         write_file(dir / c.name, c.content);
      if (c.directory)
      {
         ASSERT_EQ(mkdir((dir / c.name).c_str(), 0700), 0);
      }

      const run_result r = run_program("xformex", {"--log", c.name, "good.png"}, "", dir.path);
      EXPECT_EQ(r.status, c.status) << c.name;
      EXPECT_EQ(r.signal, 0) << c.name;
      EXPECT_EQ(r.err, c.err) << c.name;
      if (c.status == 99)
         EXPECT_EQ(r.out, "") << c.name; // later files are not tested
      else
         EXPECT_EQ(r.out, "FAIL: xformex " + c.name + "\nPASS: xformex good.png\n") << c.name;
   }
}

TEST(XformexBadInput, UnknownOptionStopsBeforeAnyFile)
{
   scratch_dir dir;
   write_file(dir / "good.png", good_png());

   for (const char *option : {"--frobnicate", "--", "--LOG"})
   {
      const run_result r = run_program("xformex", {"--log", option, "good.png"}, "", dir.path);
      EXPECT_EQ(r.status, 99) << option;
      EXPECT_EQ(r.out, "") << option;
      EXPECT_EQ(r.err, std::string("xformex: ") + option + ": unknown option\n");
   }

   // No file at all is a bad command line: the help goes to standard error.
   const run_result none = run_program("xformex", {}, "", dir.path);
   EXPECT_EQ(none.status, 99);
   EXPECT_EQ(none.out, "");
   EXPECT_EQ(none.err, run_program("xformex", {"--help"}).out);
}

// A tEXt chunk with a bad CRC draws a libpng warning (level 3) on every read;
// an IDAT CRC error is a libpng error (level 7); a missing file a user error
// (level 11).
TEST(XformexLevels, ThresholdsStrictnessAndTheLogLine)
{
   scratch_dir dir;
   png_options o;
   o.width = 3;
   o.height = 2;
   o.texts.push_back({PNG_TEXT_COMPRESSION_NONE, "Title", "x", "", ""});
   bytes warn = make_png(o);
   flip_crc(warn, "tEXt");
   write_file(dir / "warn.png", warn);
   bytes error = make_png(o);
   flip_crc(error, "IDAT");
   write_file(dir / "error.png", error);

   const std::string warning = "warn.png: warning (libpng): original read: tEXt: CRC error\n";
   const std::string failure = "error.png: error (libpng): original read: IDAT: CRC error\n";
   const std::string missing =
      "none.png: error (user): cache file: open failed: No such file or directory\n";

   struct
   {
      std::vector<std::string> args;
      int status;
      std::string out;
      std::string err_first; // the first line of standard error ("" = nothing printed)
   } cases[] = {
      {{"--log", "warn.png"}, 0, "PASS: xformex warn.png\n", warning},
      {{"--log", "--strict", "warn.png"}, 1, "FAIL: xformex --strict warn.png\n", warning},
      {{"--strict", "--relaxed", "--log", "warn.png"},
       0,
       "PASS: xformex --strict --relaxed warn.png\n",
       warning},
      // Only the last "--log" is left out of the line.
      {{"--log", "--nolog", "--log", "--strict", "warn.png"},
       1,
       "FAIL: xformex --log --nolog --strict warn.png\n",
       warning},
      {{"--log", "--nolog", "warn.png"}, 0, "", warning},
      {{"--errors", "warn.png"}, 0, "", ""},
      {{"--errors", "--warnings", "warn.png"}, 0, "", warning},
      {{"--errors", "error.png"}, 1, "", failure},
      {{"--quiet", "--log", "error.png", "warn.png"},
       1,
       "FAIL: xformex --quiet error.png\nPASS: xformex --quiet warn.png\n",
       ""},
      {{"--quiet", "none.png"}, 99, "", missing},
   };
   for (const auto &c : cases)
   {
      const run_result r = run_program("xformex", c.args, "", dir.path);
      const std::string what = c.args[0] + " " + c.args[1];
      EXPECT_EQ(r.status, c.status) << what;
      EXPECT_EQ(r.out, c.out) << what;
      EXPECT_EQ(r.err.substr(0, r.err.find('\n') == std::string::npos ? 0 : r.err.find('\n') + 1),
                c.err_first)
         << what << "\n"
         << r.err;
   }
}
