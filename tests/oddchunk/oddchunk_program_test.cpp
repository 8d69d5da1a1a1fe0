// Runs the built oddchunk program as a user would: the built-in test list on
// files holding known and unknown chunks in every position, keep settings given
// on the command line, the "--touch" file, usage errors and bad input files,
// with exact output, messages and exit statuses.
//
// Run: cd build && ctest -R Oddchunk

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"
#include "oddchunk_fixtures.h"
#include "png_damage.h"
#include "run_program.h"

namespace {

const std::vector<std::string> test_names = {"discard", "save", "if-safe", "vpAg",
                                             "sTER",    "IDAT", "sAPI"};

// The PASS/FAIL lines of a --default run; `failing` names the tests that fail.
std::string result_lines(const std::vector<std::string> &failing = {})
{
   std::string out;
   for (const std::string &name : test_names)
   {
      bool fails = false;
      for (const std::string &f : failing)
         fails = fails || f == name;
      out += (fails ? "FAIL: " : "PASS: ") + program_path("oddchunk") + " " + name + "\n";
   }
   return out;
}

const std::string usage_tail =
   ": usage:\n " + program_path("oddchunk") +
   " [--strict] --default|{(CHNK|default|all)=(default|discard|if-safe|save)} testfile.png\n";

std::string usage_error(const std::string &reason) { return "oddchunk: " + reason + usage_tail; }

} // namespace

TEST(OddchunkFixtures, HoldTheChunksTheirNamesPromise)
{
   EXPECT_EQ(chunk_types(palette_fixture()),
             (std::vector<std::string>{
                "IHDR", "gAMA", "iCCP", "sBIT", "cHRM", "sTER", "prVt", "PLTE", "tRNS", "bKGD",
                "eXIf", "hIST", "oFFs", "pCAL", "sCAL", "pHYs", "sPLT", "tEXt", "zTXt", "iTXt",
                "vpAg", "prVT", "IDAT", "eXIf", "afTr", "afTR", "tEXt", "tIME", "IEND"}));
   EXPECT_EQ(
      chunk_types(rgb_fixture(3)),
      (std::vector<std::string>{"IHDR", "gAMA", "sRGB", "sBIT", "cHRM", "bKGD", "eXIf", "pHYs",
                                "IDAT", "IDAT", "IDAT", "eXIf", "sTER", "vpAg", "IEND"}));
   EXPECT_EQ(chunk_types(plain_fixture()), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));

   // libpng reads every known chunk of the palette file, iCCP included, and
   // keeps all six unknown chunks when asked to.
   const decoded_png d = decode_png(palette_fixture());
   ASSERT_TRUE(d.ok) << d.error;
   const png_uint_32 wanted = PNG_INFO_gAMA | PNG_INFO_iCCP | PNG_INFO_sBIT | PNG_INFO_cHRM |
                              PNG_INFO_PLTE | PNG_INFO_tRNS | PNG_INFO_bKGD | PNG_INFO_eXIf |
                              PNG_INFO_hIST | PNG_INFO_oFFs | PNG_INFO_pCAL | PNG_INFO_sCAL |
                              PNG_INFO_pHYs | PNG_INFO_sPLT;
   EXPECT_EQ(d.valid & wanted, wanted);
   EXPECT_EQ(d.texts.size(), 4u);
   EXPECT_EQ(d.unknown_chunks,
             (std::vector<std::string>{"sTER", "prVt", "vpAg", "prVT", "afTr", "afTR"}));

   const decoded_png r = decode_png(rgb_fixture(3));
   ASSERT_TRUE(r.ok) << r.error;
   EXPECT_EQ(r.interlace, PNG_INTERLACE_ADAM7);
   EXPECT_EQ(r.bit_depth, 16);
}

TEST(OddchunkBuiltin, AllTestsPassOnFilesWithKnownAndUnknownChunks)
{
   scratch_dir dir;
   struct file_case
   {
      const char *name;
      bytes png;
   };
   // One column: three of the seven interlace passes are empty and libpng
   // skips them, so they must not be read.
   png_options narrow;
   narrow.width = 1;
   narrow.height = 9;
   narrow.color_type = PNG_COLOR_TYPE_GRAY;
   narrow.interlace = PNG_INTERLACE_ADAM7;
   narrow.unknowns = {{"sTER", {0}, PNG_AFTER_IDAT}};
   const std::vector<file_case> files = {{"palette.png", palette_fixture()},
                                         {"rgb-one-idat.png", rgb_fixture(1)},
                                         {"plain.png", plain_fixture()},
                                         {"narrow-adam7.png", make_png(narrow)}};
   for (const file_case &f : files)
   {
      SCOPED_TRACE(f.name);
      write_file(dir / f.name, f.png);
      for (const char *strict : {"", "--strict"})
      {
         std::vector<std::string> args = {"--default", dir / f.name};
         if (*strict)
            args.insert(args.begin(), strict);
         const run_result r = run_program("oddchunk", args);
         EXPECT_EQ(r.status, 0);
         EXPECT_EQ(r.out, result_lines());
         EXPECT_EQ(r.err, "");
      }
   }
}

TEST(OddchunkBuiltin, SplitImageDataWarnsOnlyWhenKeptAsUnknown)
{
   // Kept as unknown chunks, the second and third IDAT make libpng warn
   // "Too many IDATs found" once each, with and without the callback; the
   // warnings fail the IDAT test only under --strict.
   scratch_dir dir;
   const std::string path = dir / "rgb-three-idat.png";
   write_file(path, rgb_fixture(3));

   const std::string warning = path + "(IDAT): libpng warning: IDAT: .Too many IDATs found\n";
   const std::string warnings = warning + warning + warning + warning;

   run_result r = run_program("oddchunk", {"--default", path});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, result_lines());
   EXPECT_EQ(r.err, warnings);

   r = run_program("oddchunk", {"--strict", "--default", path});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, result_lines({"IDAT"}));
   EXPECT_EQ(r.err, warnings);
}

TEST(OddchunkBuiltin, LibpngErrorFailsOneTestAndTheListContinues)
{
   scratch_dir dir;
   const std::string path = dir / "critical.png";
   write_file(path, critical_fixture());

   const run_result r = run_program("oddchunk", {"--default", "--touch", dir / "touched", path});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, result_lines(test_names));
   // Each test stops at its first libpng error.  "save" survives its first
   // read; with the callback the chunk is kept only if safe, so it fails too.
   std::string expected;
   for (const std::string &name : test_names)
      expected += path + "(" + name + "): libpng error: CRit: unhandled critical chunk\n";
   EXPECT_EQ(r.err, expected);
   EXPECT_FALSE(file_exists(dir / "touched"));
}

TEST(OddchunkTouch, WrittenOnlyOnSuccess)
{
   scratch_dir dir;
   write_file(dir / "plain.png", plain_fixture());

   run_result r = run_program("oddchunk", {"--touch", dir / "ok", "--default", dir / "plain.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(as_string(read_file(dir / "ok")), "PNG unknown tests succeeded\n");

   // A command-line run writes it too.
   r = run_program("oddchunk", {"--touch", dir / "ok2", "default=discard", dir / "plain.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(as_string(read_file(dir / "ok2")), "PNG unknown tests succeeded\n");

   const std::string missing_dir = dir / "no-such-dir/touch";
   r = run_program("oddchunk", {"--touch", missing_dir, "--default", dir / "plain.png"});
   EXPECT_EQ(r.status, 99);
   EXPECT_EQ(r.out, result_lines());
   EXPECT_EQ(r.err, missing_dir + ": open failed\n");

   if (file_exists("/dev/full"))
   {
      r = run_program("oddchunk", {"--touch", "/dev/full", "--default", dir / "plain.png"});
      EXPECT_EQ(r.status, 99);
      EXPECT_EQ(r.err, "/dev/full: write failed\n");
   }
}

TEST(OddchunkCommandLine, EveryKeepFormIsAccepted)
{
   scratch_dir dir;
   const std::string path = dir / "palette.png";
   write_file(path, palette_fixture());

   const std::vector<std::vector<std::string>> settings = {
      {},
      {"default=default"},
      {"default=discard"},
      {"default=if-safe"},
      {"default=save"},
      {"all=default"},
      {"all=discard"},
      {"all=if-safe"},
      {"all=save"},
      {"sTER=save"},
      {"vpAg=discard"},
      {"vpAg=if-safe", "sTER=if-safe"},
      {"tEXt=save", "zTXt=discard", "iTXt=if-safe"},
      {"bKGD=save", "cHRM=if-safe", "hIST=discard", "tIME=save", "eXIf=default"},
      {"default=discard", "IDAT=save"},
      {"all=discard", "sTER=save", "iCCP=save"},
      {"gAMA=save", "all=default", "default=save"},
      {"--strict", "default=if-safe", "sPLT=save"},
   };
   for (const std::vector<std::string> &s : settings)
   {
      std::string label;
      for (const std::string &a : s)
         label += a + " ";
      SCOPED_TRACE(label);
      std::vector<std::string> args = s;
      args.push_back(path);
      const run_result r = run_program("oddchunk", args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
   }
}

TEST(OddchunkCommandLine, BadArgumentsExitWithTheirMessage)
{
   scratch_dir dir;
   const std::string path = dir / "plain.png";
   write_file(path, plain_fixture());

   struct bad_case
   {
      std::vector<std::string> args;
      int status;
      std::string err;
   };
   const std::vector<bad_case> cases = {
      {{"bKGD=keep", path}, 1, path + "(command line): bKGD=keep: unrecognized chunk option\n"},
      {{"bKGD", path}, 1, path + "(command line): bKGD: unrecognized chunk option\n"},
      {{"bKGD=Save", path}, 1, path + "(command line): bKGD=Save: unrecognized chunk option\n"},
      {{"--verbose", path}, 1, path + "(command line): --verbose: unrecognized chunk option\n"},
      {{"xxxx=save", path}, 1, path + "(command line): xxxx=save: unrecognized chunk argument\n"},
      {{"IHDR=save", path}, 1, path + "(command line): IHDR=save: unrecognized chunk argument\n"},
      {{"ALL=save", path}, 1, path + "(command line): ALL=save: unrecognized chunk argument\n"},
      {{"defaults=save", path},
       1,
       path + "(command line): defaults=save: unrecognized chunk argument\n"},
      {{"=save", path}, 1, path + "(command line): =save: unrecognized chunk argument\n"},
      // A good argument before a bad one does not help.
      {{"sTER=save", "bKGD=never", path},
       1,
       path + "(command line): bKGD=never: unrecognized chunk option\n"},
      // Options are only recognised before the first chunk argument.
      {{"sTER=save", "--strict", path},
       1,
       path + "(command line): --strict: unrecognized chunk option\n"},
      {{}, 99, usage_error("missing test file")},
      {{"--strict"}, 99, usage_error("missing test file")},
      {{"--touch"}, 99, usage_error("--touch: missing file name")},
      // After a chunk argument "--touch" is just the test file name.
      {{path, "--touch"}, 99, "--touch: No such file or directory\n"},
      {{"--default", "sTER=save", path}, 99, usage_error("extra arguments")},
   };
   for (const bad_case &c : cases)
   {
      std::string label;
      for (const std::string &a : c.args)
         label += a + " ";
      SCOPED_TRACE(label);
      const run_result r = run_program("oddchunk", c.args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
   }
}

TEST(OddchunkCommandLine, LibpngErrorExitsAtOnce)
{
   // Dropping the critical IDAT chunk is a libpng error: the run stops before
   // the second read (with the callback) and exits with status 1.
   scratch_dir dir;
   const std::string path = dir / "plain.png";
   write_file(path, plain_fixture());
   const run_result r = run_program("oddchunk", {"--touch", dir / "t", "IDAT=discard", path});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err, path + "(command line): libpng error: IDAT: unhandled critical chunk\n");
   EXPECT_FALSE(file_exists(dir / "t"));
}

TEST(OddchunkCommandLine, FindsTheKnownChunkLibpngCouldNotProcess)
{
   // Kept as unknown, PLTE never reaches libpng's palette, so the tRNS and
   // hIST that need it are rejected: the checker reports both as not processed
   // in both reads, and libpng's own warnings are passed through.
   scratch_dir dir;
   const std::string path = dir / "palette.png";
   write_file(path, palette_fixture());
   const run_result r = run_program("oddchunk", {"PLTE=save", path});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, "");
   std::string expected;
   for (const std::string label : {"(command line", "(command line,callback"})
      expected += path + "(command line): libpng warning: tRNS: invalid\n" + path +
                  "(command line): libpng warning: hIST: invalid\n" + path + label +
                  "): KNOWN tRNS before IDAT: DEFAULT: known chunk not processed\n" + path + label +
                  "): KNOWN hIST before IDAT: DEFAULT: known chunk not processed\n";
   EXPECT_EQ(r.err, expected);
}

TEST(OddchunkBadInput, MissingUnreadableOrNotPng)
{
   scratch_dir dir;
   const std::string missing = dir / "missing.png";
   run_result r = run_program("oddchunk", {"--default", missing});
   EXPECT_EQ(r.status, 99);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, missing + ": No such file or directory\n");

   const std::string text = dir / "text.png";
   write_file(text, std::string("this is not a PNG file at all\n"));
   for (const std::vector<std::string> &args :
        {std::vector<std::string>{"--default", text}, std::vector<std::string>{text}})
   {
      r = run_program("oddchunk", args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, text + "(initialization): libpng error: Not a PNG file\n");
   }

   const std::string empty = dir / "empty.png";
   write_file(empty, std::string());
   r = run_program("oddchunk", {"--default", empty});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err, empty + "(initialization): libpng error: Read Error\n");

   // A directory opens but cannot be read.
   r = run_program("oddchunk", {"--default", dir.path});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err, dir.path + "(initialization): libpng error: Read Error\n");
}

TEST(OddchunkBadInput, TruncatedFilesFailTheReferenceRead)
{
   // Cut inside the signature, inside IHDR, before PLTE, inside an unknown
   // chunk, inside the image data, after the image data and just before the
   // end: every cut fails the first read and exits with status 1.
   scratch_dir dir;
   const bytes png = palette_fixture();
   const std::vector<std::size_t> cuts = {
      4,
      20,
      find_chunk(png, "PLTE").offset,
      find_chunk(png, "prVt").data() + 1,
      find_chunk(png, "IDAT").data() + 5,
      find_chunk(png, "afTr").offset,
      png.size() - 1,
   };
   for (std::size_t cut : cuts)
   {
      SCOPED_TRACE(cut);
      const std::string path = dir / ("cut" + std::to_string(cut) + ".png");
      write_file(path, truncated(png, cut));
      for (const char *mode : {"--default", "default=save"})
      {
         const run_result r = run_program("oddchunk", {mode, path});
         EXPECT_EQ(r.status, 1);
         EXPECT_EQ(r.signal, 0);
         EXPECT_EQ(r.out, "");
         EXPECT_EQ(r.err.rfind(path + "(initialization): libpng error: ", 0), 0u) << r.err;
      }
   }
}
