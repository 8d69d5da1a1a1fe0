// The roundtrex program run as a user runs it: round trips of every image
// format with every ancillary chunk, text and unknown and private chunks; the
// byte comparison and its hint; damaged and missing files; strict, relaxed
// and expected-failure modes; the command line, the row marks and the report.
// Each test runs in its own scratch directory, with relative file names so
// that the expected texts are exact.
// Run with: ctest -R Roundtrex  (or build/tests/roundtrex/roundtrex_tests)

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include "files.h"
#include "png_damage.h"
#include "png_maker.h"
#include "run_program.h"

namespace {

// The lines every run starts with: the version figures of the headers this
// suite is built with and of the library it runs with (the same here).
std::string startup_text()
{
   // Builds the banner every run begins with. The header figures are compiled into this test, and
   // the library figures come from calls made while the test runs. They match what roundtrex
   // prints only while both programs use the same libpng. The preload test depends on this: it
   // compares this prefix and then the version warning that follows it.
   std::string s = "\n Testing libpng version " PNG_LIBPNG_VER_STRING "\n";
   s += "   with zlib   version " ZLIB_VERSION "\n";
   s += png_get_copyright(nullptr);
   // png_access_version_number is printed in decimal, the same form as PNG_LIBPNG_VER two lines
   // below, so the library figure and the roundtrex figure can be compared directly in the output.
   s += " library (" + std::to_string(png_access_version_number()) + "):";
   s += png_get_header_version(nullptr);
   s += " roundtrex (" + std::to_string(PNG_LIBPNG_VER) + "):" PNG_HEADER_VERSION_STRING;
   return s;
}

// Formats one limit line and prints zero as "unlimited". The caller pads the name, so that
// "cache_max " lines up with "malloc_max". For example, limit_line("cache_max ", 0) gives "
// cache_max  = unlimited\n".
std::string limit_line(const char *name, unsigned long value)
{
   return std::string("  ") + name + " = " + (value == 0 ? "unlimited" : std::to_string(value)) +
          "\n";
}

// The lines every completed run ends with.
std::string limits_text()
{
   // The read structure is created only to query the library's default limits, with no error
   // handlers, and is freed before returning. Width and height bypass limit_line, so a zero there
   // would print as "0" rather than "unlimited".
   png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
   std::string s = " Default limits:\n";
   s += "  width_max  = " + std::to_string(png_get_user_width_max(png)) + "\n";
   s += "  height_max = " + std::to_string(png_get_user_height_max(png)) + "\n";
   s += limit_line("cache_max ", png_get_chunk_cache_max(png));
   s += limit_line("malloc_max", png_get_chunk_malloc_max(png));
   png_destroy_read_struct(&png, nullptr, nullptr);
   return s;
}

// The verdict line followed by the limits block. Most tests compare the whole output, so this must
// be the exact tail of a completed run.
std::string passes() { return " libpng passes test\n" + limits_text(); }
std::string fails() { return " libpng FAILS test\n" + limits_text(); }

// The text printed after a byte-difference message. The IDAT size, heuristic and level are fixed
// strings, but the zlib version is this build's ZLIB_VERSION. The expected text therefore follows
// whichever zlib the suite is compiled against.
std::string hint(const std::string &file)
{
   return "   Was " + file +
          " written with the same maximum IDAT chunk size (8192 bytes),"
          "\n   filtering heuristic (libpng default), compression level (zlib default),\n"
          "   and zlib version (" ZLIB_VERSION ")?\n\n";
}

// For example, pass_line(46) gives "\n PASS (46 zero samples)\n".
std::string pass_line(unsigned long zeros)
{
   return "\n PASS (" + std::to_string(zeros) + " zero samples)\n";
}

// The two stdout lines of a failed read. The library message is relayed as a warning, then the
// arrow line names input and output. The output defaults to png-out.png, the name roundtrex uses
// with -m or with no output argument. The same message also reaches stderr as "libpng error: ...",
// which tests check separately.
std::string read_error(const std::string &file, const std::string &message,
                       const std::string &out = "png-out.png")
{
   return "\n" + file + ": libpng warning: " + message + "\n" + file + " -> " + out +
          ": libpng read error\n";
}

// Runs with empty stdin and the scratch directory as working directory, so the relative names in
// expected texts appear exactly as given.
run_result roundtrex(const scratch_dir &dir, const std::vector<std::string> &args)
{
   return run_program("roundtrex", args, "", dir.path);
}

// Zero samples of an image as roundtrex counts them: every grey or palette
// sample, every colour sample of the other types, never alpha.
unsigned long zero_samples(const bytes &png)
{
   // EXPECT rather than ASSERT, because this helper returns a value. A failed decode is reported,
   // and the count still runs over whatever d holds.
   const decoded_png d = decode_png(png);
   EXPECT_TRUE(d.ok) << d.error;
   const int channels = channels_of(d.color_type);
   // Alpha is the last channel of the alpha types, so it is dropped by counting one channel fewer.
   // Grey-alpha gives 1, RGBA gives 3, and grey, RGB and palette count every channel.
   const int colour = (d.color_type & PNG_COLOR_MASK_ALPHA) != 0 ? channels - 1 : channels;
   unsigned long zeros = 0;
   // Each comparison adds 0 or 1. For example, a 4 by 3 RGBA image examines 36 colour samples and
   // never its 12 alpha samples.
   for (std::uint32_t y = 0; y < d.height; ++y)
      for (std::uint32_t x = 0; x < d.width; ++x)
         for (int c = 0; c < colour; ++c)
            zeros += d.sample(x, y, c) == 0;
   return zeros;
}

// The first chunk whose bytes differ between two datastreams, for messages.
std::string first_difference(const bytes &a, const bytes &b)
{
   // Walks both chunk lists in step and compares the type and the whole byte span of each chunk.
   // It returns the first type that differs with its index. If one list is a prefix of the other
   // it returns "chunk count", and if all chunks match it returns "none".
   const std::vector<chunk_ref> ca = list_chunks(a), cb = list_chunks(b);
   for (std::size_t i = 0; i < ca.size() && i < cb.size(); ++i)
      if (ca[i].type != cb[i].type || bytes(a.begin() + ca[i].offset, a.begin() + ca[i].end()) !=
                                         bytes(b.begin() + cb[i].offset, b.begin() + cb[i].end()))
         return ca[i].type + " (chunk " + std::to_string(i) + ")";
   return ca.size() == cb.size() ? "none" : "chunk count";
}

// Counts exact matches of a chunk name in a list. The result is compared with 0, 1 or 2 in the
// tests.
int count_of(const std::vector<std::string> &names, const std::string &name)
{
   return static_cast<int>(std::count(names.begin(), names.end(), name));
}

// The search restarts one byte past each match, so overlapping matches are counted. "rwrw" holds
// "rw" twice, and "aaa" holds "aa" twice.
std::size_t count_of(const std::string &text, const std::string &what)
{
   std::size_t n = 0;
   for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
   return n;
}

// One byte: stereo mode 1, the only value besides 0 that the callback accepts.
const bytes sTER_one = {1};
// The unit byte, then ".25", a NUL, and ".5": the text libpng produces from the doubles, with no
// leading zero.
const bytes sCAL_as_libpng_writes = {PNG_SCALE_METER, '.', '2', '5', 0, '.', '5'};
// Width 256 and height 200 as big-endian 32-bit values, then unit byte 1. The verbose report
// prints these as "vpAg = 256 x 200, units = 1".
const bytes vpAg_256x200 = {0, 0, 1, 0, 0, 0, 0, 200, 1};

// An 8 by 8 RGB image at 8 bits. The pixels and other fields are png_options defaults.
png_options small_rgb()
{
   png_options o;
   o.width = 8;
   o.height = 8;
   o.color_type = PNG_COLOR_TYPE_RGB;
   o.bit_depth = 8;
   return o;
}

// The copy of a file written by libpng with the same settings is the same
// file, so another compression level in the zlib header (a field the decoder
// ignores) makes a file of the same size whose copy differs.
bytes same_size_but_different(const png_options &o)
{
   // Reads the two zlib header bytes at the start of the IDAT data. The expectations confirm that
   // the stream starts there and was written at libpng's default level.
   bytes png = make_png(o);
   const chunk_ref idat = find_chunk(png, "IDAT");
   const unsigned cmf = png[idat.data()];
   const unsigned flg = png[idat.data() + 1];
   EXPECT_EQ((cmf * 256 + flg) % 31, 0u) << "not a zlib header";
   EXPECT_EQ(flg >> 6, 2u) << "libpng's default level";
   // FLG is rebuilt with FLEVEL 0 and FDICT 0, and FCHECK is chosen so that CMF*256+FLG is a
   // multiple of 31. For a CMF of 120, 30720 % 31 is 30, so FCHECK is 1 and FLG is 1. The outer %
   // 31 turns a remainder of 0 into 0 instead of 31, which would not fit in five bits.
   unsigned level0 = 0; // "fastest", with the header check made valid again
   level0 += (31 - (cmf * 256 + level0) % 31) % 31;
   png[idat.data() + 1] = static_cast<std::uint8_t>(level0);
   // The IDAT bytes changed, so its CRC must be recomputed. Without this the reader would stop
   // with an IDAT CRC error instead of producing a copy that differs.
   fix_crc(png, "IDAT");
   return png;
}

// -------------------------------------------------------------------------
// Every colour type, bit depth and interlace method, with every ancillary
// chunk, texts, unknown chunks around PLTE and the image data, and the two
// private chunks.

struct format_case
{
   int color_type;
   int bit_depth;
   int interlace;
   // Both are never set together, because the expected chunk list holds exactly one of sRGB and
   // iCCP.
   bool srgb; // sRGB in place of iCCP (libpng writes only one of them)
};

// Gives names such as "gray8_adam7" or "palette4_adam7_sRGB". Type codes 1 and 5 are not PNG
// colour types and never occur in all_formats.
std::string format_name(const ::testing::TestParamInfo<format_case> &info)
{
   static const char *const types[7] = {"gray", "", "rgb", "palette", "grayalpha", "", "rgba"};
   const format_case &c = info.param;
   return std::string(types[c.color_type]) + std::to_string(c.bit_depth) +
          (c.interlace ? "_adam7" : "") + (c.srgb ? "_sRGB" : "");
}

png_options full_options(const format_case &c)
{
   png_options o = format_options({c.color_type, c.bit_depth}, 11, 9, c.interlace);
   // all() turns on every ancillary chunk. The next two lines then choose one of the colour-space
   // pair.
   o.ancillary = png_ancillary::all();
   o.ancillary.iCCP = !c.srgb;
   o.ancillary.sRGB = c.srgb;
   // tRNS is allowed only for types without an alpha channel, matching the tRNS entry of the
   // expected list.
   o.trns = (c.color_type & PNG_COLOR_MASK_ALPHA) == 0;
   // One text of each kind: tEXt, zTXt, and two iTXt entries, one uncompressed and one compressed.
   // This is why the test expects iTXt twice. The non-ASCII value exercises UTF-8 in iTXt.
   o.texts = {{PNG_TEXT_COMPRESSION_NONE, "Title", "round trip", "", ""},
              {PNG_TEXT_COMPRESSION_zTXt, "Comment", std::string(200, 'z'), "", ""},
              {PNG_ITXT_COMPRESSION_NONE, "Author", "Ünïcode", "de", "Autor"},
              {PNG_ITXT_COMPRESSION_zTXt, "Description", std::string(100, 'i'), "fr", "Descr"}};
   // Without a PLTE the reader places every chunk before the image data
   // ahead of PLTE's place; with one, prVb stays behind it.
   if (c.color_type == PNG_COLOR_TYPE_PALETTE)
      o.unknowns = {{"prVa", {1, 2, 3}, PNG_HAVE_IHDR},
                    {"sTER", sTER_one, PNG_HAVE_IHDR},
                    {"prVb", {4, 5}, PNG_HAVE_PLTE}};
   else
      o.unknowns = {{"prVa", {1, 2, 3}, PNG_HAVE_IHDR},
                    {"prVb", {4, 5}, PNG_HAVE_IHDR},
                    {"sTER", sTER_one, PNG_HAVE_IHDR}};
   // Both chunks are placed after the image data. The vpAg there reaches the private chunk
   // callback after IDAT.
   o.unknowns.push_back({"vpAg", vpAg_256x200, PNG_AFTER_IDAT});
   o.unknowns.push_back({"prVc", {6}, PNG_AFTER_IDAT});
   return o;
}

bytes full_png(const format_case &c)
{
   bytes png = make_png(full_options(c));
   // The sCAL values pass through doubles, which libpng writes as ".25"
   // (RoundtrexCompare covers the text "0.25").
   replace_chunk_data(png, "sCAL", sCAL_as_libpng_writes);
   return png;
}

class RoundtrexFormats : public ::testing::TestWithParam<format_case>
{
};

// Each case must survive the round trip byte for byte with all of these chunks. This is the
// broadest check that roundtrex copies everything the reader hands it.
TEST_P(RoundtrexFormats, CopyIsIdenticalWithEveryChunk)
{
   const format_case &c = GetParam();
   const bytes in = full_png(c);

   // The fixture holds what its name says.
   std::vector<std::string> expected = {"gAMA",
                                        "cHRM",
                                        "sBIT",
                                        "bKGD",
                                        "pHYs",
                                        "oFFs",
                                        "pCAL",
                                        "sCAL",
                                        "sPLT",
                                        "tIME",
                                        "eXIf",
                                        "tEXt",
                                        "zTXt",
                                        "prVa",
                                        "sTER",
                                        "prVb",
                                        "vpAg",
                                        "prVc",
                                        c.srgb ? "sRGB" : "iCCP"};
   // PLTE and hIST belong only to palette images. hIST requires a palette.
   if (c.color_type == PNG_COLOR_TYPE_PALETTE)
      expected.insert(expected.end(), {"PLTE", "hIST"});
   if ((c.color_type & PNG_COLOR_MASK_ALPHA) == 0)
      expected.push_back("tRNS");
   const std::vector<std::string> names = chunk_types(in);
   // Each listed chunk must occur exactly once, so that a fixture missing a chunk fails here
   // rather than passing the round trip vacuously.
   for (const std::string &name : expected)
      EXPECT_EQ(count_of(names, name), 1) << name;
   EXPECT_EQ(count_of(names, "iTXt"), 2);
   // IHDR data holds width and height in four bytes each. The 32-bit value at offset 8 therefore
   // starts with the bit depth byte, and shifting by 24 isolates it. The interlace byte is at
   // offset 12.
   ASSERT_EQ(read_be32(in, find_chunk(in, "IHDR").data() + 8) >> 24, unsigned(c.bit_depth));
   ASSERT_EQ(in[find_chunk(in, "IHDR").data() + 12], c.interlace);

   scratch_dir dir;
   write_file(dir / "in.png", in);
   // -m runs the file once and writes the copy to png-out.png.
   const run_result r = roundtrex(dir, {"-m", "in.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.err, "");
   // Only the eXIf line comes before the pass line, and the tIME line comes after it. The time is
   // the one in the fixture's tIME chunk.
   EXPECT_EQ(r.out, startup_text() + "\n Testing in.png: eXIf type MM, 14 bytes\n" +
                       pass_line(zero_samples(in)) + " tIME = 29 Feb 2024 13:14:15 +0000\n" +
                       passes());

   const bytes out = read_file(dir / "png-out.png");
   // The copy must keep the input's chunk order and every byte. On failure, the message names the
   // first chunk that differs.
   EXPECT_EQ(chunk_types(out), names);
   EXPECT_TRUE(out == in) << "the copy differs from the input at " << first_difference(in, out);
}

// Five colour types with 15 type-and-depth pairs in all, each non-interlaced and Adam7, make 30
// cases. Two sRGB cases bring the total to 32.
std::vector<format_case> all_formats()
{
   std::vector<format_case> cases;
   const struct
   {
      int type;
      std::vector<int> depths;
   } formats[] = {{PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}},
                  {PNG_COLOR_TYPE_RGB, {8, 16}},
                  {PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}},
                  {PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},
                  {PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}}};
   for (const auto &f : formats)
      for (int depth : f.depths)
         for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7})
            cases.push_back({f.type, depth, interlace, false});
   cases.push_back({PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, true});
   cases.push_back({PNG_COLOR_TYPE_PALETTE, 4, PNG_INTERLACE_ADAM7, true});
   return cases;
}

INSTANTIATE_TEST_SUITE_P(All, RoundtrexFormats, ::testing::ValuesIn(all_formats()), format_name);

// -------------------------------------------------------------------------
// Single-file mode: three runs, the row marks of the second, output names.

TEST(RoundtrexSingleFile, ThreeRunsWithRowMarksInTheSecond)
{
   // A 1 by 70 one-bit grey image. Rows with y % 3 == 0 set their single pixel, through the top
   // bit of the byte. That is 24 rows (0, 3, ..., 69), leaving 70 - 24 = 46 zero samples.
   png_options o;
   o.width = 1;
   o.height = 70;
   o.color_type = PNG_COLOR_TYPE_GRAY;
   o.bit_depth = 1;
   for (int y = 0; y < 70; ++y)
      o.rows.push_back({static_cast<std::uint8_t>(y % 3 == 0 ? 0x80 : 0x00)});
   const bytes in = make_png(o);

   scratch_dir dir;
   write_file(dir / "p.png", in);
   // The second argument names the output, so png-out.png must not be created.
   const run_result r = roundtrex(dir, {"p.png", "copy.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.err, "");
   std::string marks = "\n Pass 0: ";
   // One "rw" per row. After every 30 rows a new line is indented nine spaces to sit under "Pass
   // 0: ". With 70 rows the lines hold 30, 30 and 10 marks.
   for (int y = 0; y < 70; ++y)
      marks += y > 0 && y % 30 == 0 ? "\n         rw" : "rw"; // 30 marks a line
   EXPECT_EQ(r.out, startup_text() + "\n Testing p.png:" + marks + pass_line(70 - 24) + passes());
   EXPECT_TRUE(read_file(dir / "copy.png") == in);
   EXPECT_FALSE(file_exists(dir / "png-out.png"));
}

TEST(RoundtrexSingleFile, InterlacedImageIsCopiedPassByPass)
{
   png_options o = small_rgb();
   o.width = 5;
   o.height = 13;
   o.interlace = PNG_INTERLACE_ADAM7;
   const bytes in = make_png(o);

   // Rows of the passes that have pixels in this image.
   std::size_t rows = 0;
   // A pass with no columns writes no rows. For width 5 every pass has columns, and height 13
   // gives the rows of passes 0 to 6 as 2, 2, 2, 4, 3, 7 and 6, 26 in all.
   for (int pass = 0; pass < 7; ++pass)
      if (PNG_PASS_COLS(o.width, pass) != 0)
         rows += PNG_PASS_ROWS(o.height, pass);
   ASSERT_EQ(rows, 2u + 2u + 2u + 4u + 3u + 7u + 6u);

   scratch_dir dir;
   write_file(dir / "i.png", in);
   const run_result r = roundtrex(dir, {"i.png"});
   EXPECT_EQ(r.status, 0);
   // Counting "rw" in the whole output relies on no other text containing that pair of letters.
   EXPECT_EQ(count_of(r.out, "rw"), rows); // one read and one write mark a row
   EXPECT_GE(count_of(r.out, "\n Pass "), 7u);
   EXPECT_TRUE(read_file(dir / "png-out.png") == in);
}

TEST(RoundtrexSingleFile, DefaultNamesWithoutArguments)
{
   scratch_dir dir;
   const bytes in = make_png(small_rgb());
   write_file(dir / "roundtrex.png", in);
   // With no arguments roundtrex reads roundtrex.png from the working directory and writes
   // png-out.png. The 8 rows give eight "rw" marks.
   const run_result r = roundtrex(dir, {});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, startup_text() + "\n Testing roundtrex.png:\n Pass 0: " + "rwrwrwrwrwrwrwrw" +
                       pass_line(zero_samples(in)) + passes());
   EXPECT_TRUE(read_file(dir / "png-out.png") == in);
}

TEST(RoundtrexSingleFile, VerboseRunsPrintEveryStep)
{
   png_options o;
   o.width = 3;
   o.height = 2;
   o.color_type = PNG_COLOR_TYPE_PALETTE;
   o.bit_depth = 2;
   o.texts = {{PNG_TEXT_COMPRESSION_NONE, "Title", "t", "", ""},
              {PNG_ITXT_COMPRESSION_zTXt, "Comment", "c", "", ""}};
   o.unknowns = {{"sTER", sTER_one, PNG_HAVE_IHDR}, {"vpAg", vpAg_256x200, PNG_HAVE_PLTE}};
   const bytes in = make_png(o);

   scratch_dir dir;
   write_file(dir / "v.png", in);
   const run_result r = roundtrex(dir, {"-v", "v.png", "o.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.err, "");
   // The values are the png_text compression codes: -1 for the uncompressed tEXt and 2 for the
   // compressed iTXt. The stereo and vpAg lines come from the private chunk callback.
   const std::string one_run_head = "\n Testing v.png:\n   Text compression[0]=-1\n"
                                    "   Text compression[1]=2\n\n stereo mode = 1\n"
                                    " vpAg = 256 x 200, units = 1\n";
   const std::string one_run_tail = "\n Image width = 3, height = 2\n" +
                                    pass_line(zero_samples(in));
   // The head and tail repeat for three runs. Only the first run puts its marks under a "Pass 0:"
   // heading, and the later runs print the bare marks right after the head.
   EXPECT_EQ(r.out, startup_text() + one_run_head + "\n Pass 0: rwrw" + one_run_tail +
                       one_run_head + "rwrw" + one_run_tail + one_run_head + "rwrw" + one_run_tail +
                       passes());
   const bytes out = read_file(dir / "o.png");
   // The copy keeps sTER before PLTE and vpAg between PLTE and IDAT, as placed in the input.
   EXPECT_EQ(chunk_types(out), (std::vector<std::string>{"IHDR", "sTER", "PLTE", "tEXt", "iTXt",
                                                         "vpAg", "IDAT", "IEND"}));
   EXPECT_TRUE(out == in);
}

TEST(RoundtrexSingleFile, FailingFileIsReportedInEveryRun)
{
   scratch_dir dir;
   // Three runs of the same failure. The first two print the head again with FAIL, and the last
   // puts FAIL right after its error before the closing verdict. Every run sends the library's
   // error to stderr.
   write_file(dir / "bad.png", std::string("this is not a PNG file at all"));
   const run_result r = roundtrex(dir, {"bad.png"});
   EXPECT_EQ(r.status, 1);
   const std::string error = read_error("bad.png", "Not a PNG file");
   const std::string head = "\n Testing bad.png:";
   EXPECT_EQ(r.out, startup_text() + head + error + head + " FAIL\n" + head + error + head +
                       " FAIL\n" + head + error + " FAIL\n" + fails());
   EXPECT_EQ(r.err, "libpng error: Not a PNG file\nlibpng error: Not a PNG file\n"
                    "libpng error: Not a PNG file\n");
}

TEST(RoundtrexSingleFile, VerboseRecoveryPathsReleaseEverything)
{
   scratch_dir dir;
   // Just the eight-byte signature, so the reader runs out of data. In verbose mode the cleanup
   // after the error lists both structures being destroyed.
   write_file(dir / "bad.png", std::string("\x89PNG\r\n\x1a\n", 8));
   run_result r = roundtrex(dir, {"-v", "bad.png"});
   EXPECT_EQ(r.status, 1);
   const std::string read_fail = "\n Testing bad.png:" + read_error("bad.png", "Read Error") +
                                 "   destroy read structs\n   destroy write structs\n FAIL\n";
   EXPECT_EQ(r.out, startup_text() + read_fail + read_fail + read_fail + fails());
   EXPECT_EQ(r.err, "libpng error: Read Error\nlibpng error: Read Error\n"
                    "libpng error: Read Error\n");

   // A write error: /dev/full takes the first buffer of output and refuses
   // the next.
   if (!file_exists("/dev/full"))
      GTEST_SKIP() << "no /dev/full here";
   png_options o = small_rgb();
   o.width = o.height = 64;
   // The seed makes the noise the same on each run. Incompressible rows make the copy larger than
   // the first buffer /dev/full accepts, so the write fails partway.
   o.rows = noise_rows(o, 12345); // incompressible: the copy exceeds the stream buffer
   write_file(dir / "big.png", make_png(o));
   r = roundtrex(dir, {"-v", "big.png", "/dev/full"});
   EXPECT_EQ(r.status, 1);
   // The write path prints "destroying" where the read path prints "destroy". The two texts are
   // compared exactly.
   const std::string write_fail = "\nbig.png: libpng warning: Write Error\n"
                                  "big.png -> /dev/full: libpng write error\n"
                                  "   destroying read structs\n   destroying write structs\n"
                                  " FAIL\n";
   EXPECT_EQ(count_of(r.out, write_fail), 3u);
   EXPECT_EQ(count_of(r.out, "PASS"), 0u);
   // The output must end with the failing verdict and its limits.
   EXPECT_EQ(r.out.substr(r.out.size() - fails().size()), fails());
   EXPECT_EQ(r.err, "libpng error: Write Error\nlibpng error: Write Error\n"
                    "libpng error: Write Error\n");
}

TEST(RoundtrexSingleFile, FilesThatCannotBeOpened)
{
   scratch_dir dir;
   // A missing input is reported by roundtrex itself, not by libpng, so stderr stays empty.
   run_result r = roundtrex(dir, {"missing.png"});
   EXPECT_EQ(r.status, 1);
   const std::string head = "\n Testing missing.png:";
   const std::string msg = "Could not find input file missing.png\n";
   EXPECT_EQ(r.out, startup_text() + head + msg + head + " FAIL\n" + head + msg + head + " FAIL\n" +
                       head + msg + " FAIL\n" + fails());
   EXPECT_EQ(r.err, "");

   write_file(dir / "in.png", make_png(small_rgb()));
   // A directory that does not exist makes the output file impossible to open in each of the three
   // runs.
   r = roundtrex(dir, {"in.png", "no/such/dir/out.png"});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(count_of(r.out, "Could not open output file no/such/dir/out.png\n"), 3u);
   EXPECT_EQ(r.err, "");
}

TEST(RoundtrexCommandLine, OutputThatIsTheInputIsRefusedAndTheInputKept)
{
   scratch_dir dir;
   const bytes png = make_png(small_rgb());
   write_file(dir / "png-out.png", png);
   // With one argument the default output png-out.png is also the input. The refusal must leave
   // the file unchanged.
   run_result r = roundtrex(dir, {"png-out.png"});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(count_of(r.out, "Output file png-out.png is the input file\n"), 3u);
   EXPECT_EQ(read_file(dir / "png-out.png"), png);

   // With -m there is a single run, so the refusal is printed once.
   r = roundtrex(dir, {"-m", "png-out.png"});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(count_of(r.out, "Output file png-out.png is the input file\n"), 1u);
   EXPECT_EQ(read_file(dir / "png-out.png"), png);
}

TEST(RoundtrexCommandLine, TooManyArgumentsPrintUsage)
{
   // The usage shows the program path as invoked, so the expected text is built from program_path.
   const std::string usage_head =
      "usage: " + program_path("roundtrex") + " [infile.png] [outfile.png]\n\t" +
      program_path("roundtrex") +
      " -m {infile.png}\n"
      "  reads/writes one PNG file (without -m) or multiple files (-m)\n";
   scratch_dir dir;
   run_result r = roundtrex(dir, {"a.png", "b.png", "c.png"});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out,
             startup_text() + usage_head + "  with -m png-out.png is used as a temporary file\n");
   EXPECT_EQ(r.err, "");

   // With -v one more argument is allowed; the usage names the default output.
   r = roundtrex(dir, {"-v", "a.png", "b.png", "c.png"});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out,
             startup_text() + usage_head + "  with -m png-out.png is used as a temporary file\n");
   // Neither refused command line may leave any file in the directory.
   EXPECT_TRUE(list_dir(dir.path).empty());
}

TEST(RoundtrexCommandLine, ModeOptionsSetVerboseAndRowMarks)
{
   scratch_dir dir;
   const bytes in = make_png(small_rgb());
   write_file(dir / "a.png", in);
   const std::string size = "\n Image width = 8, height = 8\n";
   const std::string marks = "\n Pass 0: rwrwrwrwrwrwrwrw";
   const std::string pass = pass_line(zero_samples(in));

   // -m runs quietly. -mv and -vm turn on both the verbose size line and the row marks. --strict,
   // --relaxed and --xfail are verbose without marks.
   const struct
   {
      const char *option;
      bool verbose, dots;
   } cases[] = {
      {"-m", false, false},      {"-mv", true, true},        {"-vm", true, true},
      {"--strict", true, false}, {"--relaxed", true, false}, {"--xfail", true, false},
   };
   for (const auto &c : cases)
   {
      const run_result r = roundtrex(dir, {c.option, "a.png"});
      EXPECT_EQ(r.status, 0) << c.option;
      EXPECT_EQ(r.err, "") << c.option;
      EXPECT_EQ(r.out, startup_text() + "\n Testing a.png:" + (c.dots ? marks : "") +
                          (c.verbose ? size : "") + pass + passes())
         << c.option;
   }

   // Only the first argument is an option: a later "-m" is a file name.
   const run_result r = roundtrex(dir, {"-m", "a.png", "-m"});
   EXPECT_EQ(r.status, 1);
   EXPECT_NE(r.out.find("\n Testing -m:Could not find input file -m\n FAIL\n"), std::string::npos)
      << r.out;
}

// -------------------------------------------------------------------------
// Multiple-file mode: comparison, hint, strict, relaxed and expected failure.

TEST(RoundtrexCompare, DifferencesAreReportedWithOneHintPerRun)
{
   // Three inputs: one whose copy is identical, one of the same size whose zlib header differs,
   // and one stored at level 0, so that its libpng copy has a different size.
   scratch_dir dir;
   const bytes same = make_png(small_rgb());
   const bytes differ = same_size_but_different(small_rgb());
   png_options stored = small_rgb();
   stored.compression_level = 0;
   const bytes bigger = make_png(stored);
   ASSERT_EQ(differ.size(), same.size());
   ASSERT_NE(bigger.size(), same.size());
   write_file(dir / "same.png", same);
   write_file(dir / "differ.png", differ);
   write_file(dir / "bigger.png", bigger);

   const run_result r = roundtrex(dir, {"-m", "differ.png", "same.png", "bigger.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.err, "");
   const std::string pass = pass_line(zero_samples(same));
   // differ.png gets the hint, but bigger.png's size message has none. The hint is printed once
   // per run, at the first difference. Differences alone leave the status at 0.
   EXPECT_EQ(r.out, startup_text() + "\n Testing differ.png:" +
                       "\nFiles differ.png and png-out.png are different\n" + hint("differ.png") +
                       pass + "\n Testing same.png:" + pass + "\n Testing bigger.png:" +
                       "\nFiles bigger.png and png-out.png are of a different size\n" + pass +
                       passes());
   // Each file overwrites png-out.png. The last copy, of bigger.png, equals same because the copy
   // is written with default settings.
   EXPECT_TRUE(read_file(dir / "png-out.png") == same) << "the last copy stays";
}

TEST(RoundtrexCompare, ScaleTextIsRewrittenFromItsValue)
{
   png_options o = small_rgb();
   o.ancillary.sCAL = true;
   const bytes in = make_png(o);
   // Skips the unit byte. The text "0.25", a NUL and "0.5" make eight bytes.
   ASSERT_EQ(as_string(chunk_data(in, "sCAL")).substr(1), std::string("0.25\0"
                                                                      "0.5",
                                                                      8));

   scratch_dir dir;
   write_file(dir / "scal.png", in);
   const run_result r = roundtrex(dir, {"-m", "scal.png"});
   EXPECT_EQ(r.status, 0);
   // ".25" is one byte shorter than "0.25", so the copy differs in size. As the first difference
   // of the run it carries the hint.
   EXPECT_EQ(r.out, startup_text() + "\n Testing scal.png:" +
                       "\nFiles scal.png and png-out.png are of a different size\n" +
                       hint("scal.png") + pass_line(zero_samples(in)) + passes());
   bytes expected = in;
   replace_chunk_data(expected, "sCAL", sCAL_as_libpng_writes);
   EXPECT_TRUE(read_file(dir / "png-out.png") == expected);
}

TEST(RoundtrexCompare, StrictModeFailsOnADifference)
{
   scratch_dir dir;
   write_file(dir / "same.png", make_png(small_rgb()));
   write_file(dir / "differ.png", same_size_but_different(small_rgb()));
   const std::string pass = pass_line(zero_samples(make_png(small_rgb())));
   const std::string size = "\n Image width = 8, height = 8\n";

   // --strict turns the byte difference of differ.png into a failure, while same.png still passes.
   run_result r = roundtrex(dir, {"--strict", "same.png", "differ.png"});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, startup_text() + "\n Testing same.png:" + size + pass +
                       "\n Testing differ.png:" + size +
                       "\nFiles differ.png and png-out.png are different\n" + hint("differ.png") +
                       " FAIL\n" + fails());

   // Expected failure: reported, not counted.
   r = roundtrex(dir, {"--xfail", "differ.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, startup_text() + "\n Testing differ.png:" + size +
                       "\nFiles differ.png and png-out.png are different\n" + hint("differ.png") +
                       pass + passes());
}

TEST(RoundtrexModes, StrictWarningFailsThisAndEveryLaterFile)
{
   // A tIME with month 13: the reader ignores it with a warning.
   bytes warned = make_png(small_rgb());
   // The tIME data is a big-endian year, then month 13, day 1 and a zero time. The month is out of
   // range, so the reader warns and ignores the chunk.
   insert_chunk(warned, "IDAT", "tIME", {0x07, 0xE8, 13, 1, 0, 0, 0});
   scratch_dir dir;
   write_file(dir / "w.png", warned);
   write_file(dir / "good.png", make_png(small_rgb()));
   const std::string warning = "\nw.png: libpng warning: Ignoring invalid time value\n";
   const std::string size = "\n Image width = 8, height = 8\n";

   // The warning count is not cleared between files. good.png reports the same count and also
   // fails under --strict.
   run_result r = roundtrex(dir, {"--strict", "w.png", "good.png"});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, startup_text() + "\n Testing w.png:" + warning + size +
                       "\n  w.png: 1 libpng warnings found FAIL\n" + "\n Testing good.png:" + size +
                       "\n  good.png: 1 libpng warnings found FAIL\n" + fails());
   EXPECT_EQ(r.err, "");

   // Without --strict the warning is only reported; the copy lacks the tIME.
   r = roundtrex(dir, {"-m", "w.png", "good.png"});
   EXPECT_EQ(r.status, 0);
   const std::string pass = pass_line(zero_samples(make_png(small_rgb())));
   EXPECT_EQ(r.out,
             startup_text() + "\n Testing w.png:" + warning + "\n  w.png: 1 libpng warnings found" +
                "\nFiles w.png and png-out.png are of a different size\n" + hint("w.png") + pass +
                "\n Testing good.png:\n  good.png: 1 libpng warnings found" + pass + passes());
}

TEST(RoundtrexModes, RelaxedModeUsesDataWithBadCrc)
{
   bytes bad = make_png(small_rgb());
   // Only the IDAT CRC is wrong. By default that is a read error.
   flip_crc(bad, "IDAT");
   scratch_dir dir;
   write_file(dir / "crc.png", bad);

   run_result r = roundtrex(dir, {"-m", "crc.png"});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, startup_text() + "\n Testing crc.png:" +
                       read_error("crc.png", "IDAT: CRC error") + " FAIL\n" + fails());
   EXPECT_EQ(r.err, "libpng error: IDAT: CRC error\n");

   // With --relaxed the data is used. The copy gets a correct CRC and equals a clean file, so it
   // differs from the input only in those four bytes.
   r = roundtrex(dir, {"--relaxed", "crc.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, startup_text() + "\n Testing crc.png:\n Image width = 8, height = 8\n" +
                       "\nFiles crc.png and png-out.png are different\n" + hint("crc.png") +
                       pass_line(zero_samples(make_png(small_rgb()))) + passes());
   EXPECT_TRUE(read_file(dir / "png-out.png") == make_png(small_rgb()));

   // Only the missing file is marked XFAIL. The file with the bad IDAT CRC is not counted as a
   // failure in this mode, and the run still ends with the passing verdict.
   r = roundtrex(dir, {"--xfail", "crc.png", "missing.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(count_of(r.out, " XFAIL\n"), 1u);
   EXPECT_NE(r.out.find("Could not find input file missing.png\n XFAIL\n"), std::string::npos);
   EXPECT_NE(r.out.find(passes()), std::string::npos);
}

TEST(RoundtrexModes, AncillaryCrcErrorPerMode)
{
   png_options o = small_rgb();
   o.texts = {{PNG_TEXT_COMPRESSION_NONE, "Title", "kept or dropped", "", ""}};
   const bytes good = make_png(o);
   bytes bad = good;
   flip_crc(bad, "tEXt");
   const std::string pass = pass_line(zero_samples(good));
   const std::string size = "\n Image width = 8, height = 8\n";
   const std::string warning = "\ncrc.png: libpng warning: tEXt: CRC error\n";

   const struct
   {
      const char *mode;
      int status;
      std::string report;
      bool text_kept;
   } cases[] = {
      // Default: the chunk is dropped with a warning; the file passes.
      {"-m", 0,
       warning + "\n  crc.png: 1 libpng warnings found" +
          "\nFiles crc.png and png-out.png are of a different size\n" + hint("crc.png") + pass,
       false},
      // Strict: the warning fails the file before the comparison.
      {"--strict", 1, warning + size + "\n  crc.png: 1 libpng warnings found FAIL\n", false},
      // Relaxed: the chunk is used as it is; only its CRC changes.
      {"--relaxed", 0,
       "\n   Text compression[0]=-1\n" + size + "\nFiles crc.png and png-out.png are different\n" +
          hint("crc.png") + pass,
       true},
   };
   // Each mode gets a fresh directory, so the png-out.png checked below comes from this run alone.
   for (const auto &c : cases)
   {
      scratch_dir dir;
      write_file(dir / "crc.png", bad);
      const run_result r = roundtrex(dir, {c.mode, "crc.png"});
      EXPECT_EQ(r.status, c.status) << c.mode;
      EXPECT_EQ(r.out, startup_text() + "\n Testing crc.png:" + c.report +
                          (c.status == 0 ? passes() : fails()))
         << c.mode;
      EXPECT_EQ(r.err, "") << c.mode;
      const bytes out = read_file(dir / "png-out.png");
      EXPECT_EQ(count_of(chunk_types(out), "tEXt"), c.text_kept ? 1 : 0) << c.mode;
      if (c.text_kept)
      {
         // With --relaxed the copy keeps the text with a recomputed CRC, so it equals the
         // undamaged file.
         EXPECT_TRUE(out == good) << c.mode;
      }
   }
}

// -------------------------------------------------------------------------
// Damaged input: the library's message, the read error line, status 1.

struct damage_case
{
   const char *name;
   bytes (*make)();
   // The message that must appear both in the read error line and on stderr.
   const char *message; // libpng's text
};

bytes good_png() { return make_png(small_rgb()); }

const damage_case damage_cases[] = {
   {"not_png", [] { return as_bytes("GIF89a, not a PNG file"); }, "Not a PNG file"},
   {"empty", [] { return bytes(); }, "Read Error"},
   {"ihdr_crc",
    [] {
       bytes b = good_png();
       flip_crc(b, "IHDR");
       return b;
    },
    "IHDR: CRC error"},
   {"idat_crc",
    [] {
       bytes b = good_png();
       flip_crc(b, "IDAT");
       return b;
    },
    "IDAT: CRC error"},
   {"truncated_idat",
    [] {
       bytes b = good_png();
       const chunk_ref idat = find_chunk(b, "IDAT");
       // The cut falls halfway through the IDAT data, so the reader runs out of bytes.
       return truncated(b, idat.data() + idat.length / 2);
    },
    "Read Error"},
   {"no_iend",
    [] {
       bytes b = good_png();
       // The file ends just before IEND.
       return truncated(b, find_chunk(b, "IEND").offset);
    },
    "Read Error"},
   {"interlace_2",
    [] {
       bytes b = good_png();
       // Interlace method 2 does not exist. The CRC is repaired so that only the value is
       // rejected.
       b[find_chunk(b, "IHDR").data() + 12] = 2;
       fix_crc(b, "IHDR");
       return b;
    },
    "Invalid IHDR data"},
   {"sTER_length_2",
    [] {
       bytes b = good_png();
       // A one-byte chunk is required, so a length of 2 makes the callback reject it.
       insert_chunk(b, "IDAT", "sTER", {0, 0});
       return b;
    },
    "sTER: error in user chunk"},
   {"sTER_mode_2",
    [] {
       bytes b = good_png();
       // Only modes 0 and 1 are accepted.
       insert_chunk(b, "IDAT", "sTER", {2});
       return b;
    },
    "sTER: error in user chunk"},
   {"vpAg_length_8",
    [] {
       bytes b = good_png();
       // The chunk is placed after the image data. Nine bytes are required and it holds eight.
       insert_chunk(b, "IEND", "vpAg", {0, 0, 0, 1, 0, 0, 0, 1});
       return b;
    },
    "vpAg: error in user chunk"},
   {"vpAg_top_bit",
    [] {
       bytes b = good_png();
       // A width with the top bit set is out of range for a PNG unsigned integer, so the library
       // raises the error itself with its own text.
       insert_chunk(b, "IDAT", "vpAg", {0x80, 0, 0, 1, 0, 0, 0, 1, 0});
       return b;
    },
    "PNG unsigned integer out of range"},
};

class RoundtrexDamage : public ::testing::TestWithParam<damage_case>
{
};

TEST_P(RoundtrexDamage, ReadErrorFailsTheFile)
{
   const damage_case &c = GetParam();
   scratch_dir dir;
   write_file(dir / "d.png", c.make());
   const run_result r = roundtrex(dir, {"-m", "d.png"});
   EXPECT_EQ(r.status, 1);
   // The library's own warnings (such as the one for a bad interlace method)
   // come first when there are any.
   const std::string tail = read_error("d.png", c.message) + " FAIL\n" + fails();
   // The size is asserted before substr, which would otherwise throw on an output shorter than the
   // expected tail.
   ASSERT_GE(r.out.size(), tail.size()) << r.out;
   EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
   const std::string head = startup_text() + "\n Testing d.png:";
   EXPECT_EQ(r.out.substr(0, head.size()), head);
   EXPECT_EQ(r.err, std::string("libpng error: ") + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(Inputs, RoundtrexDamage, ::testing::ValuesIn(damage_cases),
                         [](const ::testing::TestParamInfo<damage_case> &i) {
                            return std::string(i.param.name);
                         });

TEST(RoundtrexDamage, DirectoryAsInputIsAReadError)
{
   scratch_dir dir;
   // "." opens as a file but cannot be read. The failure is therefore a library Read Error rather
   // than roundtrex's "Could not find input file".
   const run_result r = roundtrex(dir, {"-m", "."});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, startup_text() + "\n Testing .:" + read_error(".", "Read Error") + " FAIL\n" +
                       fails());
   EXPECT_EQ(r.err, "libpng error: Read Error\n");
}

// -------------------------------------------------------------------------
// Private chunks, tRNS, tIME and zero samples through the whole program.

TEST(RoundtrexPrivateChunks, PositionsAreKeptAndASecondSterIsCopiedAsUnknown)
{
   png_options o;
   o.color_type = PNG_COLOR_TYPE_PALETTE;
   o.bit_depth = 8;
   // A four-entry palette, so the pixels are valid indices.
   o.palette_size = 4;
   // Two sTER chunks before PLTE. The callback refuses the second, so the library keeps it as an
   // unknown chunk and both reach the copy.
   o.unknowns = {{"sTER", {0}, PNG_HAVE_IHDR},
                 {"sTER", {1}, PNG_HAVE_IHDR},
                 {"vpAg", vpAg_256x200, PNG_AFTER_IDAT}};
   const bytes in = make_png(o);
   scratch_dir dir;
   write_file(dir / "s.png", in);
   const run_result r = roundtrex(dir, {"-m", "s.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.err, "");
   EXPECT_NE(r.out.find(pass_line(zero_samples(in))), std::string::npos);

   const bytes out = read_file(dir / "png-out.png");
   EXPECT_EQ(chunk_types(out),
             (std::vector<std::string>{"IHDR", "sTER", "sTER", "PLTE", "IDAT", "vpAg", "IEND"}));
   // The first is taken by the callback and written after the library has
   // written the second, which it kept as an unknown chunk.
   EXPECT_EQ(out[find_chunk(out, "sTER", 0).data()], 1);
   EXPECT_EQ(out[find_chunk(out, "sTER", 1).data()], 0);
   const chunk_ref vpag = find_chunk(out, "vpAg");
   // The vpAg payload must come through unchanged, and it must carry a valid CRC.
   EXPECT_EQ(bytes(out.begin() + vpag.data(), out.begin() + vpag.crc()), vpAg_256x200);
   EXPECT_TRUE(crc_ok(out, vpag));
}

TEST(RoundtrexTrns, OutOfRangeGreyValuesAreNotCopied)
{
   png_options o;
   o.color_type = PNG_COLOR_TYPE_GRAY;
   o.bit_depth = 8;
   o.trns = true;
   scratch_dir dir;

   // 300 is above 2^8: not handed to the writer.
   bytes above = make_png(o);
   // 0x012C is 300, above 2^8. The copy rule drops it, so the only warning is the reader's.
   replace_chunk_data(above, "tRNS", {0x01, 0x2C});
   write_file(dir / "above.png", above);
   // 256 is handed to the writer, which refuses to write it.
   bytes at = make_png(o);
   // 0x0100 is 256, equal to the limit. It is handed on, and the writer then emits its own warning
   // and leaves the chunk out.
   replace_chunk_data(at, "tRNS", {0x01, 0x00});
   write_file(dir / "at.png", at);

   const std::string reader =
      ": libpng warning: tRNS chunk has out-of-range samples for bit_depth\n";
   run_result r = roundtrex(dir, {"-m", "above.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_NE(r.out.find("\nabove.png" + reader + "\n  above.png: 1 libpng warnings found"),
             std::string::npos)
      << r.out;
   EXPECT_EQ(count_of(chunk_types(read_file(dir / "png-out.png")), "tRNS"), 0);

   r = roundtrex(dir, {"-m", "at.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_NE(r.out.find("\nat.png" + reader), std::string::npos) << r.out;
   EXPECT_NE(r.out.find("\nat.png: libpng warning: Ignoring attempt to write tRNS chunk "
                        "out-of-range for bit_depth\n"),
             std::string::npos)
      << r.out;
   EXPECT_EQ(count_of(chunk_types(read_file(dir / "png-out.png")), "tRNS"), 0);
}

TEST(RoundtrexTime, TimeLinePerFileAndImpossibleYear)
{
   png_options o = small_rgb();
   o.ancillary.tIME = true;
   const bytes dated = make_png(o);
   bytes far = dated;
   // Year 65535 makes the time text invalid, but the chunk is copied unchanged, so the last copy
   // equals far.png.
   replace_chunk_data(far, "tIME", {0xFF, 0xFF, 12, 31, 23, 59, 59}); // year 65535
   scratch_dir dir;
   write_file(dir / "dated.png", dated);
   write_file(dir / "far.png", far);
   write_file(dir / "plain.png", make_png(small_rgb()));

   const run_result r = roundtrex(dir, {"-m", "dated.png", "plain.png", "far.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.err, "");
   const std::string pass = pass_line(zero_samples(dated));
   // Only files with a tIME get a time line. plain.png has none.
   EXPECT_EQ(r.out, startup_text() + "\n Testing dated.png:" + pass +
                       " tIME = 29 Feb 2024 13:14:15 +0000\n" + "\n Testing plain.png:" + pass +
                       "\n Testing far.png:" + pass + " tIME = *** invalid time ***\n" + passes());
   EXPECT_TRUE(read_file(dir / "png-out.png") == far);
}

TEST(RoundtrexZeroSamples, AllZeroOneBitGreyAndTransparentRgba)
{
   png_options zero;
   zero.width = 13;
   zero.height = 6;
   zero.color_type = PNG_COLOR_TYPE_GRAY;
   zero.bit_depth = 1;
   // Width 13 at one bit needs two bytes per row. The three padding bits are not samples, so six
   // rows of zeros count 13 * 6 = 78.
   zero.rows.assign(6, bytes(2, 0));

   png_options rgba;
   rgba.width = 4;
   rgba.height = 3;
   rgba.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
   rgba.bit_depth = 8;
   // Every colour byte is non-zero, and the zero alpha bytes are never counted, so the expected
   // count is 0.
   for (int y = 0; y < 3; ++y)
      rgba.rows.push_back({1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 255});

   scratch_dir dir;
   write_file(dir / "zero.png", make_png(zero));
   write_file(dir / "rgba.png", make_png(rgba));
   const run_result r = roundtrex(dir, {"-m", "zero.png", "rgba.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, startup_text() + "\n Testing zero.png:" + pass_line(13 * 6) +
                       "\n Testing rgba.png:" + pass_line(0) + passes());
}

// -------------------------------------------------------------------------

TEST(RoundtrexReport, OnlyFileDependentTextVariesBetweenRuns)
{
   scratch_dir dir;
   // Interlace 1 is Adam7. a.png passes, b.png differs in bytes, and the junk c.png fails, so the
   // status is 1.
   write_file(dir / "a.png", full_png({PNG_COLOR_TYPE_RGB, 8, 1, false}));
   write_file(dir / "b.png", same_size_but_different(small_rgb()));
   write_file(dir / "c.png", as_bytes("junk"));
   const std::vector<std::string> args = {"-mv", "a.png", "b.png", "c.png"};
   const run_result first = roundtrex(dir, args);
   const run_result second = roundtrex(dir, args);
   EXPECT_EQ(first.status, 1);
   EXPECT_EQ(second.status, first.status);
   // Two runs over the same files must print the same text. Nothing time- or address-dependent may
   // appear.
   EXPECT_EQ(second.out, first.out);
   EXPECT_EQ(second.err, first.err);
   EXPECT_EQ(first.out.substr(0, startup_text().size()), startup_text());
   EXPECT_EQ(first.out.find("1.6.37"), std::string::npos);
   // With headers and library from the same release there must be no version warning.
   EXPECT_EQ(first.out.find("versions are different"), std::string::npos);
}

// A program built on one 1.6 release and run on another (every program after
// a library update) reports the difference and passes on what it tests.
TEST(RoundtrexReport, AnotherLibraryReleaseIsReportedNotFailed)
{
#if defined(__SANITIZE_ADDRESS__)
   // The preloaded library would come before AddressSanitizer's run time,
   // which refuses to start then.
   GTEST_SKIP() << "a preloaded library cannot come before AddressSanitizer";
#endif
   scratch_dir dir;
   write_file(dir / "a.png", full_png({PNG_COLOR_TYPE_RGB, 8, 1, false}));
   const std::string warning = "Warning: versions are different between png.h and png.c\n"
                               "  png.h version: " PNG_LIBPNG_VER_STRING "\n"
                               "  png.c version: 1.6.99\n\n";
   for (const std::vector<std::string> &args :
        {std::vector<std::string>{"-m", "a.png"}, std::vector<std::string>{"--strict", "a.png"},
         std::vector<std::string>{"a.png"}})
   {
      // env sets LD_PRELOAD only for roundtrex. The preloaded png_get_header_ver reports "1.6.99",
      // while the test's own startup_text still calls the real library.
      std::vector<std::string> env_args = {"LD_PRELOAD=" OTHER_RELEASE_PRELOAD,
                                           program_path("roundtrex")};
      env_args.insert(env_args.end(), args.begin(), args.end());
      const run_result r = run_program("/usr/bin/env", env_args, "", dir.path);
      SCOPED_TRACE(args.front());
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      // The version warning follows the banner directly. The status stays 0 in -m, --strict and
      // single-file mode alike.
      EXPECT_EQ(r.out.substr(0, startup_text().size() + warning.size()), startup_text() + warning);
      EXPECT_NE(r.out.find(passes()), std::string::npos) << r.out;
   }
}

} // namespace
