// rowdrain: exit status 0 for complete, valid datastreams on standard input
// (every format, interlaced, with ancillary and unknown chunks, trailing bytes)
// and 1 with libpng's message for empty, truncated and damaged ones.
//   ctest -R Rowdrain
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "files.h"
#include "png_damage.h"
#include "png_maker.h"
#include "rowdrain.h"
#include "run_program.h"

namespace {

bytes sample_png(int color_type, int bit_depth, int interlace)
{
   return make_png(format_options({color_type, bit_depth}, 37, 23, interlace));
}

// Runs drain_png() on an in-memory stream.
int drain(const bytes &png)
{
   std::FILE *in = stream_of(png);
   if (in == nullptr)
      throw std::runtime_error("no temporary stream");
   const int result = drain_png(in);
   std::fclose(in);
   return result;
}

} // namespace

TEST(RowdrainValid, EveryFormatInterlacedAndNot)
{
   for (const png_format &f : every_png_format())
      for (int interlace = 0; interlace < 2; ++interlace)
         EXPECT_EQ(drain(sample_png(f.color_type, f.bit_depth, interlace)), 1)
            << "type " << f.color_type << " depth " << f.bit_depth << " interlace " << interlace;
}

TEST(RowdrainValid, SmallInterlacedImagesWithEmptyPasses)
{
   // Images so small that some Adam7 passes hold no pixel: every pass is
   // still read height times.
   for (std::uint32_t width : {1u, 2u, 3u, 5u, 9u})
      for (std::uint32_t height : {1u, 2u, 3u, 5u, 9u})
      {
         png_options o;
         o.width = width;
         o.height = height;
         o.color_type = PNG_COLOR_TYPE_GRAY;
         o.bit_depth = 2;
         o.interlace = PNG_INTERLACE_ADAM7;
         EXPECT_EQ(drain(make_png(o)), 1) << width << " x " << height;
      }
}

TEST(RowdrainValid, ProgramExitsZeroOnValidStreams)
{
   png_options o;
   o.width = 61;
   o.height = 17;
   o.color_type = PNG_COLOR_TYPE_PALETTE;
   o.interlace = PNG_INTERLACE_ADAM7;
   o.trns = true;
   o.ancillary = png_ancillary::all();
   o.texts = {{PNG_TEXT_COMPRESSION_NONE, "Title", "rows", "", ""},
              {PNG_TEXT_COMPRESSION_zTXt, "Comment", std::string(300, 'z'), "", ""},
              {PNG_ITXT_COMPRESSION_NONE, "Author", "x", "en", "Autor"}};
   // Unknown ancillary chunks before PLTE, between PLTE and IDAT and after IDAT.
   o.unknowns = {{"prVa", bytes(10, 1), PNG_HAVE_IHDR},
                 {"prVb", bytes(2000, 2), PNG_HAVE_PLTE},
                 {"prVc", bytes(), PNG_AFTER_IDAT}};
   const bytes png = make_png(o);
   ASSERT_EQ(decode_png(png).unknown_chunks.size(), 3u);

   bytes trailing = sample_png(PNG_COLOR_TYPE_RGB, 16, PNG_INTERLACE_ADAM7);
   for (char c : std::string("bytes after IEND are never read"))
      trailing.push_back(static_cast<std::uint8_t>(c));

   for (const bytes &input : {png, trailing, sample_png(PNG_COLOR_TYPE_GRAY, 1, 0)})
   {
      const run_result r = run_program("rowdrain", {"ignored", "arguments"}, as_string(input));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
   }
}

TEST(RowdrainInvalid, EmptyTruncatedAndDamagedStreams)
{
   const bytes good = sample_png(PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_ADAM7);
   const chunk_ref idat = find_chunk(good, "IDAT");
   const chunk_ref iend = find_chunk(good, "IEND");

   bytes bad_signature = good;
   bad_signature[1] = 'Q';
   bytes idat_crc = good;
   flip_crc(idat_crc, "IDAT");
   bytes ihdr_crc = good;
   flip_crc(ihdr_crc, "IHDR");
   bytes long_ihdr = good;
   set_chunk_length(long_ihdr, "IHDR", 0, 14);
   bytes bad_zlib = good;
   bad_zlib[idat.data() + 1] ^= 1; // breaks the zlib header's check bits
   fix_crc(bad_zlib, "IDAT");
   bytes bad_deflate = good;
   for (std::size_t i = idat.data() + 2; i < idat.data() + 12; ++i)
      bad_deflate[i] = 0xff;
   fix_crc(bad_deflate, "IDAT");
   bytes no_idat = good;
   remove_chunk(no_idat, "IDAT");
   bytes short_idat = good;
   replace_chunk_data(
      short_idat, "IDAT",
      bytes(good.begin() + idat.data(), good.begin() + idat.data() + idat.length / 2));

   struct
   {
      const char *what;
      bytes input;
      std::string err;
   } cases[] = {
      {"empty", bytes(), "libpng error: Read Error\n"},
      {"signature only", truncated(good, 8), "libpng error: Read Error\n"},
      {"not a PNG", as_bytes("GIF89a and more bytes"), "libpng error: Not a PNG file\n"},
      {"bad signature", bad_signature, "libpng error: Not a PNG file\n"},
      {"cut in IHDR", truncated(good, 20), "libpng error: Read Error\n"},
      {"cut in IDAT", truncated(good, idat.data() + idat.length / 2), "libpng error: Read Error\n"},
      {"cut before IEND", truncated(good, iend.offset), "libpng error: Read Error\n"},
      {"IHDR CRC", ihdr_crc, "libpng error: IHDR: CRC error\n"},
      {"IDAT CRC", idat_crc, "libpng error: IDAT: CRC error\n"},
      {"IHDR length", long_ihdr, "libpng error: IHDR: invalid\n"},
      {"zlib header", bad_zlib, "libpng error: IDAT: incorrect header check\n"},
      {"deflate data", bad_deflate, "libpng error: IDAT: invalid block type\n"},
      {"no IDAT", no_idat, "libpng error: IEND: out of place\n"},
      {"short IDAT", short_idat, "libpng error: Not enough image data\n"},
   };
   for (const auto &c : cases)
   {
      EXPECT_EQ(drain(c.input), 0) << c.what;
      const run_result r = run_program("rowdrain", {}, as_string(c.input));
      EXPECT_EQ(r.status, 1) << c.what;
      EXPECT_EQ(r.out, "") << c.what;
      EXPECT_EQ(r.err, c.err) << c.what;
   }
}

// What exit status 0 promises: libpng read to IEND without an error.  It is
// not a verdict on the file: an unknown critical chunk is kept, a damaged
// ancillary chunk draws a warning, and text is skipped unread.
TEST(RowdrainExitStatus, WarningsAndUnknownChunksStillExitZero)
{
   const bytes good = sample_png(PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE);
   bytes critical = good;
   insert_chunk(critical, "IDAT", "ABCD", as_bytes(std::string("hello")));
   bytes bad_crc = good;
   insert_chunk(bad_crc, "IDAT", "abCd", as_bytes(std::string("hello")));
   flip_crc(bad_crc, "abCd");
   bytes bad_text = good;
   insert_chunk(bad_text, "IDAT", "zTXt", as_bytes(std::string("k\0\0not zlib", 12)));
   bytes text_crc = good;
   insert_chunk(text_crc, "IDAT", "tEXt", as_bytes(std::string("k\0v", 3)));
   flip_crc(text_crc, "tEXt");

   const struct
   {
      const char *what;
      bytes png;
      std::string err;
   } cases[] = {
      {"unknown critical chunk before IDAT", critical, ""},
      {"ancillary chunk with a bad CRC", bad_crc, "libpng warning: abCd: CRC error\n"},
      {"zTXt with bad compressed data (never inflated)", bad_text, ""},
      {"tEXt with a bad CRC (checked though skipped)", text_crc,
       "libpng warning: tEXt: CRC error\n"},
   };
   for (const auto &c : cases)
   {
      const run_result r = run_program("rowdrain", {}, as_string(c.png));
      EXPECT_EQ(r.status, 0) << c.what;
      EXPECT_EQ(r.err, c.err) << c.what;
   }
}

// Bytes after IEND: a regular file is left just after IEND for the next
// reader; from a pipe, the block that held IEND (at most 4 KiB) is consumed.
TEST(RowdrainExitStatus, BytesAfterIendOnAFileAndOnAPipe)
{
   scratch_dir dir;
   bytes png = sample_png(PNG_COLOR_TYPE_RGB, 16, PNG_INTERLACE_ADAM7);
   const std::size_t trailer = 100000;
   png.insert(png.end(), trailer, 'x');
   write_file(dir / "t.png", png);

   run_result r = run_program("/bin/sh", {"-c", "{ \"$0\"; echo \"status $?\"; wc -c; } < \"$1\"",
                                          program_path("rowdrain"), dir / "t.png"});
   EXPECT_EQ(r.out, "status 0\n" + std::to_string(trailer) + "\n");

   r = run_program("/bin/sh", {"-c", "\"$0\"; echo \"status $?\"; wc -c", program_path("rowdrain")},
                   as_string(png));
   ASSERT_EQ(r.out.rfind("status 0\n", 0), 0u) << r.out;
   const unsigned long left = std::stoul(r.out.substr(9));
   EXPECT_LE(left, trailer);
   EXPECT_GE(left, trailer - 4096);
}
