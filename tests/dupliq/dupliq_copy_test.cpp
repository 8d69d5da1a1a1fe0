// dupliq copying files: lossless copies of every colour type, bit depth and
// interlace method with text, unknown and other ancillary chunks kept; the
// search keeping its smallest trial; output names in directories; the palette
// repair; and what is left behind when a copy fails.
// Run with: ctest -R DupliqCopy
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "files.h"
#include "png_damage.h"
#include "png_maker.h"
#include "results_line.h"
#include "run_program.h"

namespace {

png_options rich_image(const png_format &f, int interlace)
{
   png_options o = format_options(f, 13, 11, interlace);
   o.trns = f.color_type == PNG_COLOR_TYPE_PALETTE || f.color_type == PNG_COLOR_TYPE_GRAY ||
            f.color_type == PNG_COLOR_TYPE_RGB;
   o.ancillary = png_ancillary::all();
   o.ancillary.hIST = f.color_type == PNG_COLOR_TYPE_PALETTE;
   // Left out: libpng 1.6.39 writes eXIf a second time after the image data,
   // so a copy would not hold the same chunks as its input.
   o.ancillary.eXIf = false;
   o.texts = {
      {PNG_TEXT_COMPRESSION_NONE, "Title", "plain text", "", ""},
      {PNG_TEXT_COMPRESSION_zTXt, "Comment", std::string(300, 'z'), "", ""},
      {PNG_ITXT_COMPRESSION_zTXt, "Description", "compressed international", "en", "Beschreibung"},
      {PNG_ITXT_COMPRESSION_NONE, "Author", "plain international", "fr", "Auteur"},
   };
   o.unknowns = {
      {"prVa", {1, 2, 3}, PNG_HAVE_IHDR},
      {"prVb", {4, 5}, PNG_HAVE_PLTE},
      {"prVc", {6}, PNG_AFTER_IDAT},
   };
   return o;
}

// The non-IDAT chunk types of a datastream, counted.
std::map<std::string, int> chunk_counts(const bytes &png)
{
   std::map<std::string, int> m;
   for (const chunk_ref &c : list_chunks(png))
      if (c.type != "IDAT")
         ++m[c.type];
   return m;
}

// Position of a chunk relative to the image data: -1 before, +1 after.
int side_of_idat(const bytes &png, const std::string &type)
{
   const std::vector<chunk_ref> chunks = list_chunks(png);
   std::size_t idat = 0, at = 0;
   for (std::size_t i = 0; i < chunks.size(); ++i)
   {
      if (chunks[i].type == "IDAT" && idat == 0)
         idat = i;
      if (chunks[i].type == type)
         at = i;
   }
   return at < idat ? -1 : +1;
}

// Rows with the unused bits after the last pixel cleared: libpng's reader
// leaves them as its row buffer had them.
std::vector<bytes> pixel_rows(const decoded_png &d)
{
   std::vector<bytes> rows = d.rows;
   const std::uint64_t bits = std::uint64_t{d.width} *
                              static_cast<unsigned>(d.bit_depth * channels_of(d.color_type));
   if (bits % 8 != 0)
      for (bytes &r : rows)
         r[bits / 8] &= static_cast<std::uint8_t>(0xff << (8 - bits % 8));
   return rows;
}

void expect_same_image(const bytes &in, const bytes &out)
{
   const decoded_png a = decode_png(in), b = decode_png(out);
   ASSERT_TRUE(a.ok) << a.error;
   ASSERT_TRUE(b.ok) << b.error;
   EXPECT_EQ(b.width, a.width);
   EXPECT_EQ(b.height, a.height);
   EXPECT_EQ(b.color_type, a.color_type);
   EXPECT_EQ(b.bit_depth, a.bit_depth);
   EXPECT_EQ(b.interlace, a.interlace);
   EXPECT_EQ(pixel_rows(b), pixel_rows(a));
   ASSERT_EQ(b.palette.size(), a.palette.size());
   for (std::size_t i = 0; i < a.palette.size(); ++i)
      EXPECT_TRUE(a.palette[i].red == b.palette[i].red &&
                  a.palette[i].green == b.palette[i].green &&
                  a.palette[i].blue == b.palette[i].blue)
         << "palette entry " << i;
   EXPECT_EQ(b.has_trns, a.has_trns);
   EXPECT_EQ(b.trns_alpha, a.trns_alpha);
   EXPECT_EQ(b.valid, a.valid);
   ASSERT_EQ(b.texts.size(), a.texts.size());
   for (std::size_t i = 0; i < a.texts.size(); ++i)
   {
      EXPECT_EQ(b.texts[i].key, a.texts[i].key);
      EXPECT_EQ(b.texts[i].text, a.texts[i].text);
      EXPECT_EQ(b.texts[i].compression, a.texts[i].compression);
      EXPECT_EQ(b.texts[i].lang, a.texts[i].lang);
      EXPECT_EQ(b.texts[i].lang_key, a.texts[i].lang_key);
   }
   EXPECT_EQ(b.unknown_chunks, a.unknown_chunks);
   EXPECT_EQ(chunk_counts(out), chunk_counts(in));
}

TEST(DupliqCopy, EveryFormatIsCopiedLosslesslyWithItsChunks)
{
   scratch_dir dir;
   for (const png_format &f : every_png_format())
      for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7})
      {
         SCOPED_TRACE("colour type " + std::to_string(f.color_type) + " depth " +
                      std::to_string(f.bit_depth) + " interlace " + std::to_string(interlace));
         const bytes in = make_png(rich_image(f, interlace));
         // The fixture holds what the test is about.
         ASSERT_EQ(decode_png(in).unknown_chunks.size(), 3u);
         ASSERT_EQ(decode_png(in).texts.size(), 4u);
         write_file(dir / "in.png", in);

         const run_result r = run_program("dupliq", {dir / "in.png", dir / "out.png"});
         ASSERT_EQ(r.status, 0) << r.err;
         EXPECT_EQ(r.out, "");
         EXPECT_EQ(r.err, "");
         const bytes out = read_file(dir / "out.png");
         expect_same_image(in, out);
         EXPECT_EQ(side_of_idat(out, "prVa"), -1);
         EXPECT_EQ(side_of_idat(out, "prVb"), -1);
         EXPECT_EQ(side_of_idat(out, "prVc"), +1);
         EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"in.png", "out.png"}));
      }
}

TEST(DupliqCopy, SearchKeepsTheSmallestTrialAndNoTemporaryFile)
{
   scratch_dir dir;
   for (const png_format &f :
        {png_format{PNG_COLOR_TYPE_RGB, 8}, png_format{PNG_COLOR_TYPE_PALETTE, 4},
         png_format{PNG_COLOR_TYPE_GRAY_ALPHA, 16}})
   {
      SCOPED_TRACE(f.color_type);
      png_options o = rich_image(f, PNG_INTERLACE_NONE);
      o.width = 20;
      o.height = 16;
      o.compression_level = 0; // stored: any compression beats it
      const bytes in = make_png(o);
      write_file(dir / "in.png", in);

      const run_result plain = run_program("dupliq", {dir / "in.png", dir / "plain.png"});
      ASSERT_EQ(plain.status, 0) << plain.err;
      const run_result r = run_program("dupliq", {"--search", dir / "in.png", dir / "best.png"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");

      const bytes best = read_file(dir / "best.png");
      expect_same_image(in, best);
      EXPECT_LE(best.size(), read_file(dir / "plain.png").size());
      EXPECT_LT(best.size(), in.size());
      EXPECT_FALSE(file_exists(dir / "best.png.tmp"));

      // One results line; its size is the output's and its settings are the
      // ones that reproduce the output.
      const results_line line = parse_results_line(r.out);
      ASSERT_TRUE(line.ok) << r.out;
      EXPECT_EQ(line.name, dir / "in.png");
      EXPECT_EQ(line.header.substr(0, 9), "[20 x 16 ");
      EXPECT_EQ(line.read, in.size());
      EXPECT_EQ(line.best, best.size());
      // the zlib settings and the filter, then "--libdeflate" when its
      // stream replaced zlib's
      ASSERT_GE(line.options.size(), 5u) << line.settings;
      ASSERT_LE(line.options.size(), 6u) << line.settings;
      if (line.options.size() == 6)
      {
         EXPECT_EQ(line.options[5], "--libdeflate");
      }
      EXPECT_EQ(line.options[0].substr(0, 11), "--strategy=");
      EXPECT_EQ(line.options[1].substr(0, 13), "--windowBits=");
      EXPECT_EQ(line.options[2].substr(0, 8), "--level=");
      EXPECT_EQ(line.options[3], "--memLevel=9");
      EXPECT_EQ(line.options[4].substr(0, 9), "--filter=");

      std::vector<std::string> args = line.options;
      args.push_back(dir / "in.png");
      args.push_back(dir / "again.png");
      const run_result again = run_program("dupliq", args);
      ASSERT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(read_file(dir / "again.png"), best);
   }
}

// Above 64 KiB of image data the search's libdeflate stream is made at
// level 10, which its results line names; the line still reproduces the
// output byte for byte, every chunk and pixel kept.
TEST(DupliqCopy, SearchNamesTheLibdeflateLevelItUsed)
{
   scratch_dir dir;
   png_options o = rich_image(png_format{PNG_COLOR_TYPE_RGB, 8}, PNG_INTERLACE_NONE);
   o.width = 160;
   o.height = 160; // 160 x 481 bytes of image data
   o.compression_level = 0;
   const bytes in = make_png(o);
   write_file(dir / "in.png", in);

   const run_result r = run_program("dupliq", {"--search", dir / "in.png", dir / "best.png"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.err, "");
   const bytes best = read_file(dir / "best.png");
   expect_same_image(in, best);
   EXPECT_EQ(chunk_counts(best), chunk_counts(in));
   const results_line line = parse_results_line(r.out);
   ASSERT_TRUE(line.ok) << r.out;
   EXPECT_EQ(line.best, best.size());
   ASSERT_GE(line.options.size(), 7u) << line.settings;
   EXPECT_EQ(line.options[line.options.size() - 2], "--libdeflate") << line.settings;
   EXPECT_EQ(line.options.back(), "--libdeflate-level=10") << line.settings;

   std::vector<std::string> args = line.options;
   args.push_back(dir / "in.png");
   args.push_back(dir / "again.png");
   const run_result again = run_program("dupliq", args);
   ASSERT_EQ(again.status, 0) << again.err;
   EXPECT_EQ(read_file(dir / "again.png"), best);
}

// --libdeflate replaces the image data by libdeflate's stream of the same
// filtered rows, in one IDAT chunk, and leaves every other chunk as libpng
// wrote it; the search uses it only where it is smaller than zlib's.
TEST(DupliqCopy, LibdeflateKeepsEveryChunkAndPixel)
{
   scratch_dir dir;
   auto inflated = [](const bytes &stream) {
      bytes out(1 << 20);
      uLongf len = out.size();
      EXPECT_EQ(uncompress(out.data(), &len, stream.data(), stream.size()), Z_OK);
      out.resize(len);
      return out;
   };
   auto without_idat = [](const bytes &png) {
      std::vector<bytes> chunks;
      for (const chunk_ref &c : list_chunks(png))
         if (c.type != "IDAT")
            chunks.emplace_back(png.begin() + static_cast<std::ptrdiff_t>(c.offset),
                                png.begin() + static_cast<std::ptrdiff_t>(c.crc() + 4));
      return chunks;
   };
   for (const png_format &f :
        {png_format{PNG_COLOR_TYPE_RGB, 8}, png_format{PNG_COLOR_TYPE_PALETTE, 4},
         png_format{PNG_COLOR_TYPE_GRAY_ALPHA, 16}})
      for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7})
      {
         SCOPED_TRACE(std::to_string(f.color_type) + (interlace ? " adam7" : ""));
         png_options o = rich_image(f, interlace);
         o.width = 61;
         o.height = 47;
         const bytes in = split_idat(make_png(o), 3);
         write_file(dir / "in.png", in);

         const run_result plain = run_program("dupliq", {dir / "in.png", dir / "plain.png"});
         ASSERT_EQ(plain.status, 0) << plain.err;
         const run_result r = run_program("dupliq",
                                          {"--libdeflate", dir / "in.png", dir / "deflated.png"});
         ASSERT_EQ(r.status, 0) << r.err;
         EXPECT_EQ(r.err, "");
         const bytes a = read_file(dir / "plain.png"), b = read_file(dir / "deflated.png");
         EXPECT_EQ(idat_lengths(b).size(), 1u);
         EXPECT_EQ(without_idat(b), without_idat(a));
         EXPECT_EQ(inflated(idat_stream(b)), inflated(idat_stream(a)));
         const decoded_png got = decode_png_rgba16(b), want = decode_png_rgba16(in);
         ASSERT_TRUE(got.ok) << got.error;
         EXPECT_EQ(got.rows, want.rows);

         // The search: never larger than without libdeflate, smaller when it
         // says it used it.
         const run_result s = run_program(
            "dupliq", {"--search", "--reduce", dir / "in.png", dir / "search.png"});
         const run_result z = run_program("dupliq", {"--search", "--reduce", "--no-libdeflate",
                                                     dir / "in.png", dir / "zlib.png"});
         ASSERT_EQ(s.status, 0) << s.err;
         ASSERT_EQ(z.status, 0) << z.err;
         EXPECT_EQ(s.err, "");
         const std::size_t with = read_file(dir / "search.png").size();
         const std::size_t without = read_file(dir / "zlib.png").size();
         EXPECT_EQ(z.out.find("--libdeflate"), std::string::npos) << z.out;
         if (s.out.find(" --libdeflate'") != std::string::npos)
            EXPECT_LT(with, without) << s.out;
         else
            EXPECT_EQ(with, without) << s.out;
         EXPECT_EQ(decode_png_rgba16(read_file(dir / "search.png")).rows, want.rows);
      }
}

TEST(DupliqCopy, SearchToStandardOutputWritesOnlyTheBest)
{
   scratch_dir dir;
   png_options o = rich_image({PNG_COLOR_TYPE_GRAY, 8}, PNG_INTERLACE_NONE);
   o.compression_level = 0;
   const bytes in = make_png(o);
   write_file(dir / "in.png", in);

   const run_result r = run_program("dupliq",
                                    {"--search", "--quiet", dir / "in.png", dir / "out.png"});
   ASSERT_EQ(r.status, 0) << r.err;
   const bytes best = read_file(dir / "out.png");
   const std::string line = r.out;

   // One argument: the output is standard output, and it gets the results
   // line (printed when the search ends) and one PNG, the smallest.
   const run_result s = run_program("dupliq", {"--search", "--quiet", dir / "in.png"});
   ASSERT_EQ(s.status, 0) << s.err;
   ASSERT_EQ(s.out.size(), line.size() + best.size());
   EXPECT_EQ(s.out.substr(0, line.size()), line);
   EXPECT_EQ(as_bytes(s.out.substr(line.size())), best);
}

TEST(DupliqCopy, StandardInputToStandardOutput)
{
   const bytes in = make_png(rich_image({PNG_COLOR_TYPE_RGB_ALPHA, 8}, PNG_INTERLACE_ADAM7));
   const run_result r = run_program("dupliq", {}, as_string(in));
   ASSERT_EQ(r.status, 0) << r.err;
   expect_same_image(in, as_bytes(r.out));

   const run_result s = run_program("dupliq", {"--nowrite", "--sizes"}, as_string(in));
   ASSERT_EQ(s.status, 0) << s.err;
   const std::string head = "<stdin> [13 x 11 32 bpp RGBA, 583 bytes] " +
                            std::to_string(in.size()) + " -> ";
   ASSERT_GT(s.out.size(), head.size());
   EXPECT_EQ(s.out.substr(0, head.size()), head);
   const std::string tail = s.out.substr(head.size());
   EXPECT_GT(std::strtoul(tail.c_str(), nullptr, 10), 0u) << tail;
   EXPECT_EQ(tail.substr(tail.find(' ')), " [0x0]\n") << tail;
}

TEST(DupliqCopy, OutputIntoADirectoryTakesTheLastPathComponent)
{
   scratch_dir dir;
   const bytes a = make_png(rich_image({PNG_COLOR_TYPE_GRAY, 4}, PNG_INTERLACE_NONE));
   const bytes b = make_png(rich_image({PNG_COLOR_TYPE_RGB, 16}, PNG_INTERLACE_ADAM7));
   for (const char *d : {"src", "src/deep", "dst"})
      ASSERT_EQ(mkdir((dir / d).c_str(), 0700), 0);
   write_file(dir / "src/deep/a.png", a);
   write_file(dir / "src/b.png", b);

   run_result r = run_program("dupliq", {dir / "src/deep/a.png", dir / "src/b.png", dir / "dst"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(list_dir(dir / "dst"), (std::vector<std::string>{"a.png", "b.png"}));
   expect_same_image(a, read_file(dir / "dst/a.png"));
   expect_same_image(b, read_file(dir / "dst/b.png"));

   // A trailing "/" on the directory, and one input.
   r = run_program("dupliq", {"--search", dir / "src/deep/a.png", dir / "dst/"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(list_dir(dir / "dst"), (std::vector<std::string>{"a.png", "b.png"}));

   // An empty output name is no directory: nothing is written, not even
   // over the input in the current directory.
   const std::vector<std::string> before = list_dir(dir / "src");
   r = run_program(program_path("dupliq"), {"b.png", ""}, "", dir / "src");
   EXPECT_EQ(r.status, 99);
   EXPECT_EQ(r.err, "b.png: error (user): write: '': invalid output name (empty)\n");
   r = run_program(program_path("dupliq"), {"b.png", "deep/a.png", ""}, "", dir / "src");
   EXPECT_EQ(r.status, 99);
   EXPECT_EQ(r.err, "command line: error (user): options: '': invalid output name (empty)\n");
   EXPECT_EQ(read_file(dir / "src/b.png"), b);
   EXPECT_EQ(list_dir(dir / "src"), before);
}

// A palette image whose PLTE has `entries` entries while its pixels use
// indexes up to `used` - 1.
bytes short_palette_image(int depth, std::uint32_t width, const std::vector<bytes> &rows,
                          int entries, int used)
{
   png_options o;
   o.width = width;
   o.height = static_cast<std::uint32_t>(rows.size());
   o.color_type = PNG_COLOR_TYPE_PALETTE;
   o.bit_depth = depth;
   o.palette_size = used;
   o.rows = rows;
   bytes png = make_png(o);
   bytes plte;
   for (int i = 0; i < entries; ++i)
   {
      const png_color c = pattern_palette(i);
      plte.insert(plte.end(), {c.red, c.green, c.blue});
   }
   replace_chunk_data(png, "PLTE", plte);
   return png;
}

TEST(DupliqCopy, FixPaletteIndexExtendsAShortPalette)
{
   struct row
   {
      int depth;
      std::uint32_t width;
      std::vector<bytes> rows;
      int entries, used;
   } rows[] = {
      {8, 6, {{0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}}, 4, 6},
      {2, 4, {{0x1b}, {0x00}}, 3, 4},              // indexes 0 1 2 3
      {4, 3, {{0x01, 0x20}, {0x90, 0x00}}, 5, 10}, // index 9 in the second row
      {1, 9, {{0x00, 0x80}}, 1, 2},                // the last pixel of the row
   };
   for (const row &r : rows)
   {
      SCOPED_TRACE(r.depth);
      scratch_dir dir;
      const bytes in = short_palette_image(r.depth, r.width, r.rows, r.entries, r.used);
      ASSERT_EQ(find_chunk(in, "PLTE").length, 3u * static_cast<unsigned>(r.entries));
      write_file(dir / "in.png", in);

      const run_result fixed = run_program(
         "dupliq", {"--fix-palette-index", dir / "in.png", dir / "out.png"});
      EXPECT_EQ(fixed.status, 0) << fixed.err;
      const decoded_png out = decode_png(read_file(dir / "out.png"));
      ASSERT_TRUE(out.ok) << out.error;
      ASSERT_EQ(out.palette.size(), static_cast<std::size_t>(r.used));
      for (int i = 0; i < r.entries; ++i)
         EXPECT_EQ(out.palette[static_cast<std::size_t>(i)].blue, pattern_palette(i).blue);
      for (int i = r.entries; i < r.used; ++i)
      {
         const png_color c = out.palette[static_cast<std::size_t>(i)];
         EXPECT_EQ(c.red, 190);
         EXPECT_EQ(c.green, 173);
         EXPECT_EQ(c.blue, 237);
      }
      EXPECT_EQ(pixel_rows(out), r.rows);

      // Without the repair the palette stays short and libpng warns when it
      // writes the image, "strict" making that a failure.  (libpng only
      // notices an index above the palette length, not one equal to it.)
      const bool libpng_notices = r.used - 1 > r.entries;
      const run_result plain = run_program("dupliq", {dir / "in.png", dir / "plain.png"});
      EXPECT_EQ(plain.status, 0);
      EXPECT_EQ(decode_png(read_file(dir / "plain.png")).palette.size(),
                static_cast<std::size_t>(r.entries));
      EXPECT_EQ(plain.err,
                libpng_notices
                   ? dir / "in.png" +
                        ": warning (libpng): write: Wrote palette index exceeding num_palette\n"
                   : "");
      const run_result strict = run_program(
         "dupliq", {"--strict", "--log", dir / "in.png", dir / "strict.png"});
      EXPECT_EQ(strict.status, libpng_notices ? 1 : 0);
      EXPECT_EQ(strict.out, (libpng_notices ? "FAIL" : "PASS") +
                               std::string(": dupliq --strict --log ") + dir / "in.png" + "\n");

      const run_result ignore = run_program(
         "dupliq", {"--ignore-palette-index", "--strict", dir / "in.png", dir / "ignored.png"});
      EXPECT_EQ(ignore.status, 0) << ignore.err;
      EXPECT_EQ(ignore.err, "");
   }
}

// An image that compresses badly, so that its copy is several kilobytes.
bytes noisy_image()
{
   png_options o;
   o.width = 64;
   o.height = 64;
   o.color_type = PNG_COLOR_TYPE_RGB;
   o.rows = noise_rows(o, 7);
   return make_png(o);
}

TEST(DupliqCopy, BadInputsGetTheirLevelMessageAndStatus)
{
   scratch_dir dir;
   const bytes good = make_png(rich_image({PNG_COLOR_TYPE_RGB, 8}, PNG_INTERLACE_NONE));
   write_file(dir / "good.png", good);
   write_file(dir / "text.png", std::string("this is not a PNG file at all"));
   write_file(dir / "cut.png", truncated(good, good.size() - 40));
   bytes bad_crc = good;
   flip_crc(bad_crc, "IHDR");
   write_file(dir / "crc.png", bad_crc);

   struct row
   {
      const char *name;
      int status;
      std::string err;
   } rows[] = {
      {"missing.png", 99,
       ": error (user): read: " + dir / "missing.png" +
          ": invalid file name (No such file or directory)\n"},
      {"text.png", 1, ": error (libpng): read: Not a PNG file\n"},
      {"cut.png", 1, ": error (libpng): read: PNG file truncated\n"},
      {"crc.png", 1, ": error (libpng): read: IHDR: CRC error\n"},
   };
   for (const row &r : rows)
   {
      SCOPED_TRACE(r.name);
      // An existing output is left as it was.
      write_file(dir / "out.png", std::string("previous contents"));
      const run_result res = run_program("dupliq", {"--log", dir / r.name, dir / "out.png"});
      EXPECT_EQ(res.status, r.status);
      EXPECT_EQ(res.err, dir / r.name + r.err);
      EXPECT_EQ(res.out, r.status == 99 ? "" : "FAIL: dupliq --log " + dir / r.name + "\n");
      EXPECT_EQ(as_string(read_file(dir / "out.png")), "previous contents");
      EXPECT_FALSE(file_exists(dir / "out.png.tmp"));
   }

   // A failed file does not stop the next; a user error does.
   ASSERT_EQ(mkdir((dir / "out").c_str(), 0700), 0);
   run_result r = run_program("dupliq", {"--log", dir / "text.png", dir / "good.png", dir / "out"});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, "FAIL: dupliq --log " + dir / "text.png" + "\nPASS: dupliq --log " +
                       dir / "good.png" + "\n");
   EXPECT_TRUE(file_exists(dir / "out/good.png"));
   EXPECT_FALSE(file_exists(dir / "out/text.png"));

   r = run_program("dupliq", {"--log", dir / "missing.png", dir / "cut.png", dir / "out"});
   EXPECT_EQ(r.status, 99);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, dir / "missing.png" + ": error (user): read: " + dir / "missing.png" +
                       ": invalid file name (No such file or directory)\n");
}

TEST(DupliqCopy, AFailedWriteLeavesTheExistingOutputAlone)
{
   scratch_dir dir;
   const bytes in = noisy_image();
   ASSERT_GT(in.size(), 8192u);
   write_file(dir / "in.png", in);
   write_file(dir / "out.png", std::string("previous contents"));

   // A file size limit of 4 KiB: the copy fails part way through its write.
   const std::string cmd = "trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$@\"";
   for (const char *search : {"--warnings", "--search"})
   {
      SCOPED_TRACE(search);
      const run_result r = run_program(
         "/bin/sh", {"-c", cmd, program_path("dupliq"), search, dir / "in.png", dir / "out.png"});
      EXPECT_EQ(r.status, 99);
      // The first write is the copy itself, and its messages name the output.
      EXPECT_EQ(r.err, dir / "in.png" + ": error (user): write: " + dir / "out.png" +
                          ": PNG file write failed (File too large)\n");
      EXPECT_EQ(as_string(read_file(dir / "out.png")), "previous contents");
      EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"in.png", "out.png"}));
   }
}

// Outputs whose identity a rename would lose are written in place: a
// symbolic link still points at its target, every name of a file with
// several links sees the copy, and a name too long for a ".tmp" beside it
// is still written.
TEST(DupliqCopy, LinkedAndLongOutputsAreWrittenInPlace)
{
   scratch_dir dir;
   const bytes in = make_png(rich_image({PNG_COLOR_TYPE_RGB, 8}, PNG_INTERLACE_NONE));
   write_file(dir / "in.png", in);
   const std::string long_name(250, 'n');
   ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);

   for (const char *search : {"--warnings", "--search"})
   {
      SCOPED_TRACE(search);
      write_file(dir / "target.png", std::string("old target"));
      (void)unlink((dir / "link.png").c_str());
      ASSERT_EQ(symlink("target.png", (dir / "link.png").c_str()), 0);
      write_file(dir / "one.png", std::string("old linked"));
      (void)unlink((dir / "two.png").c_str());
      ASSERT_EQ(link((dir / "one.png").c_str(), (dir / "two.png").c_str()), 0);

      run_result r = run_program("dupliq", {search, "--quiet", dir / "in.png", dir / "link.png"});
      ASSERT_EQ(r.status, 0) << r.err;
      struct stat sb;
      ASSERT_EQ(lstat((dir / "link.png").c_str(), &sb), 0);
      EXPECT_TRUE(S_ISLNK(sb.st_mode)) << "the link was replaced";
      expect_same_image(in, read_file(dir / "target.png"));

      r = run_program("dupliq", {search, "--quiet", dir / "in.png", dir / "one.png"});
      ASSERT_EQ(r.status, 0) << r.err;
      expect_same_image(in, read_file(dir / "two.png"));

      // 250 characters fit in a directory entry; 254 with ".tmp" would not.
      write_file(dir / ("d/" + long_name), std::string("old long"));
      r = run_program("dupliq", {search, "--quiet", dir / "in.png", dir / ("d/" + long_name)});
      ASSERT_EQ(r.status, 0) << r.err;
      expect_same_image(in, read_file(dir / ("d/" + long_name)));
      EXPECT_EQ(list_dir(dir / "d"), std::vector<std::string>{long_name});
   }
}

// A file in the output directory that may not be written is not replaced.
TEST(DupliqCopy, ReadOnlyOutputInADirectoryIsAUserError)
{
   if (geteuid() == 0)
      GTEST_SKIP() << "root may write any file";
   scratch_dir dir;
   write_file(dir / "in.png", make_png(png_options()));
   ASSERT_EQ(mkdir((dir / "out").c_str(), 0700), 0);
   write_file(dir / "out/in.png", std::string("read only"));
   ASSERT_EQ(chmod((dir / "out/in.png").c_str(), 0444), 0);
   const run_result r = run_program("dupliq", {dir / "in.png", dir / "out"});
   EXPECT_EQ(r.status, 99);
   EXPECT_EQ(r.err, dir / "in.png" + ": error (user): write: " + dir / "out/in.png" +
                       ": file open failed (Permission denied)\n");
   EXPECT_EQ(as_string(read_file(dir / "out/in.png")), "read only");
   EXPECT_EQ(list_dir(dir / "out"), std::vector<std::string>{"in.png"});
}

TEST(DupliqCopy, DeviceOutputIsWrittenInPlace)
{
   const bytes in = make_png(rich_image({PNG_COLOR_TYPE_GRAY, 2}, PNG_INTERLACE_NONE));
   scratch_dir dir;
   write_file(dir / "in.png", in);
   run_result r = run_program("dupliq", {"--search", "--quiet", dir / "in.png", "/dev/null"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_FALSE(file_exists("/dev/null.tmp"));
   // A full device fails the copy at the end of the write.
   r = run_program("dupliq", {dir / "in.png", "/dev/full"});
   EXPECT_EQ(r.status, 1) << r.err;
   EXPECT_EQ(r.err,
             dir / "in.png" +
                ": error (dupliq): write: /dev/full: write failed (No space left on device)\n");
}

TEST(DupliqCopy, NowriteCountsWithoutWriting)
{
   scratch_dir dir;
   const bytes a = make_png(rich_image({PNG_COLOR_TYPE_PALETTE, 2}, PNG_INTERLACE_NONE));
   write_file(dir / "a.png", a);
   write_file(dir / "b.png", a);
   const run_result plain = run_program("dupliq", {dir / "a.png", dir / "copy.png"});
   ASSERT_EQ(plain.status, 0);
   const std::size_t copy_size = read_file(dir / "copy.png").size();

   // Every argument is an input; "sizes" gives the bytes a write would make.
   const run_result r = run_program("dupliq",
                                    {"--nowrite", "--sizes", dir / "a.png", dir / "b.png"});
   ASSERT_EQ(r.status, 0) << r.err;
   const std::string tail = " [13 x 11 2 bpp P, 55 bytes] " + std::to_string(a.size()) + " -> " +
                            std::to_string(copy_size) + " [0x0]\n";
   EXPECT_EQ(r.out, dir / "a.png" + tail + dir / "b.png" + tail);
   EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.png", "b.png", "copy.png"}));
}

} // namespace
