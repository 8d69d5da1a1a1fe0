// Checks of the shared test support itself: the fixture writer, the chunk
// walker and damage helpers, the program runner, stream capture and the text
// helpers.
//   ctest -R Support
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <vector>

#include <unistd.h>

#include "capture.h"
#include "files.h"
#include "png_damage.h"
#include "png_maker.h"
#include "run_program.h"
#include "test_random.h"
#include "text.h"
#include "zlib_stream.h"

TEST(SupportMaker, EveryFormatAndInterlaceDecodesToThePattern)
{
   for (const png_format &f : every_png_format())
      for (int interlace = 0; interlace < 2; ++interlace)
      {
         // 13 is not a multiple of 8, so rows of 1-, 2- and 4-bit samples end in a partly filled
         // byte.
         png_options o = format_options(f, 13, 9, interlace);
         // tRNS is requested only for gray, RGB and palette images, because the types with alpha
         // (4 and 6) cannot carry it.
         o.trns = f.color_type != 4 && f.color_type != 6;
         const bytes png = make_png(o);
         const decoded_png d = decode_png(png);
         ASSERT_TRUE(d.ok) << d.error;
         EXPECT_EQ(d.color_type, f.color_type);
         EXPECT_EQ(d.bit_depth, f.bit_depth);
         EXPECT_EQ(d.interlace, interlace);
         EXPECT_TRUE(d.has_trns == o.trns);
         // Palette images use the full 1 << depth entries, the same count make_png picks when
         // palette_size is 0, so the expected indices match those written.
         const int palette = f.color_type == 3 ? 1 << f.bit_depth : 0;
         for (std::uint32_t y = 0; y < o.height; ++y)
            for (std::uint32_t x = 0; x < o.width; ++x)
               for (int c = 0; c < channels_of(f.color_type); ++c)
                  ASSERT_EQ(d.sample(x, y, c), pattern_sample(x, y, c, f.bit_depth, palette))
                     << "type " << f.color_type << " depth " << f.bit_depth << " at " << x << ","
                     << y;
      }
}

TEST(SupportMaker, AncillaryTextAndUnknownChunksAreWritten)
{
   png_options o;
   o.color_type = PNG_COLOR_TYPE_PALETTE;
   o.ancillary = png_ancillary::all();
   o.texts = {{PNG_TEXT_COMPRESSION_NONE, "Title", "plain", "", ""},
              {PNG_TEXT_COMPRESSION_zTXt, "Comment", "squeezed", "", ""},
              {PNG_ITXT_COMPRESSION_NONE, "Author", "intl", "en", "Auteur"}};
   // One unknown chunk goes at each of the three locations, and prVc has zero-length data.
   o.unknowns = {{"prVa", {1, 2, 3}, PNG_HAVE_IHDR},
                 {"prVb", {4}, PNG_HAVE_PLTE},
                 {"prVc", {}, PNG_AFTER_IDAT}};
   const bytes png = make_png(o);
   std::vector<std::string> order;
   for (const chunk_ref &c : list_chunks(png))
   {
      order.push_back(c.type);
      EXPECT_TRUE(crc_ok(png, c)) << c.type;
   }
   // sRGB is left out because png_ancillary::all() does not set it.
   for (const char *t : {"gAMA", "cHRM", "iCCP", "sBIT", "bKGD", "hIST", "pHYs", "oFFs", "pCAL",
                         "sCAL", "sPLT", "tIME", "eXIf", "tEXt", "zTXt", "iTXt"})
      EXPECT_NE(std::find(order.begin(), order.end(), t), order.end()) << t;
   // A missing name gives order.size(), one past the last position.
   auto at = [&](const char *t) {
      return std::find(order.begin(), order.end(), t) - order.begin();
   };
   EXPECT_LT(at("prVa"), at("PLTE"));
   EXPECT_GT(at("prVb"), at("PLTE"));
   EXPECT_LT(at("prVb"), at("IDAT"));
   EXPECT_GT(at("prVc"), at("IDAT"));
   const decoded_png d = decode_png(png);
   ASSERT_TRUE(d.ok) << d.error;
   ASSERT_EQ(d.texts.size(), 3u);
   EXPECT_EQ(d.texts[1].text, "squeezed");
   EXPECT_EQ(d.texts[2].lang_key, "Auteur");
   EXPECT_EQ(d.unknown_chunks.size(), 3u);
   EXPECT_EQ(d.warnings, 0) << d.last_warning;
   EXPECT_TRUE(d.has_bkgd);
   // A palette image stores bKGD as an index, so only `index` is compared.
   EXPECT_EQ(d.bkgd.index, 1);
   // PLTE is included to confirm that the palette itself was read.
   for (png_uint_32 bit :
        {PNG_INFO_gAMA, PNG_INFO_cHRM, PNG_INFO_iCCP, PNG_INFO_sBIT, PNG_INFO_bKGD, PNG_INFO_hIST,
         PNG_INFO_pHYs, PNG_INFO_oFFs, PNG_INFO_pCAL, PNG_INFO_sCAL, PNG_INFO_sPLT, PNG_INFO_tIME,
         PNG_INFO_eXIf, PNG_INFO_PLTE})
      EXPECT_TRUE(d.valid & bit) << std::hex << bit;
}

// 16-bit RGBA rows hold every sample widened (palette entries through the
// palette), an opaque alpha where the file has none, and the file's own format
// in the other fields.
TEST(SupportMaker, Rgba16WidensEveryFormat)
{
   for (const png_format &f : every_png_format())
   {
      SCOPED_TRACE(::testing::PrintToString(f));
      png_options o = format_options(f, 6, 4);
      // bKGD is turned on to check that it is still reported when rows go through the expansions.
      o.ancillary.bKGD = true;
      const decoded_png d = decode_png_rgba16(make_png(o));
      ASSERT_TRUE(d.ok) << d.error;
      EXPECT_EQ(d.color_type, f.color_type);
      EXPECT_EQ(d.bit_depth, f.bit_depth);
      EXPECT_TRUE(d.has_bkgd);
      ASSERT_EQ(d.rows.size(), o.height);
      const int palette = f.color_type == PNG_COLOR_TYPE_PALETTE ? 1 << f.bit_depth : 0;
      // The largest d-bit sample maps to 65535, and the division is exact for depths 1, 2, 4, 8
      // and 16. For example, depth 4 gives 65535 / 15 = 4369, and a sample of 15 becomes 65535.
      const std::uint32_t scale = 65535u / ((1u << f.bit_depth) - 1u);
      for (std::uint32_t y = 0; y < o.height; ++y)
      {
         ASSERT_EQ(d.rows[y].size(), o.width * 8u);
         for (std::uint32_t x = 0; x < o.width; ++x)
         {
            // Alpha defaults to opaque because no tRNS is requested here.
            std::uint32_t want[4] = {0, 0, 0, 65535};
            if (palette > 0)
            {
               const png_color c = pattern_palette(
                  static_cast<int>(pattern_sample(x, y, 0, f.bit_depth, palette)));
               // Multiplying by 257 widens 8-bit palette values exactly; 255 * 257 = 65535.
               want[0] = c.red * 257u;
               want[1] = c.green * 257u;
               want[2] = c.blue * 257u;
            }
            else
            {
               const bool colour = (f.color_type & PNG_COLOR_MASK_COLOR) != 0;
               for (int c = 0; c < 3; ++c)
                  want[c] = pattern_sample(x, y, colour ? c : 0, f.bit_depth, 0) * scale;
               if (f.color_type & PNG_COLOR_MASK_ALPHA)
                  want[3] = pattern_sample(x, y, colour ? 3 : 1, f.bit_depth, 0) * scale;
            }
            for (int c = 0; c < 4; ++c)
            {
               const bytes &row = d.rows[y];
               // Each channel is two bytes, high byte first.
               ASSERT_EQ(row[x * 8 + c * 2] << 8 | row[x * 8 + c * 2 + 1],
                         static_cast<int>(want[c]))
                  << "at " << x << "," << y << " channel " << c;
            }
         }
      }
   }
}

TEST(SupportDamage, DamageIsSeenByLibpng)
{
   png_options o;
   o.width = 40;
   o.height = 40;
   const bytes good = make_png(o);
   bool complete = false;
   ASSERT_EQ(list_chunks(good, &complete).back().type, "IEND");
   EXPECT_TRUE(complete);

   bytes bad_crc = good;
   // A bad IHDR CRC makes libpng reject the file. fix_crc then restores it byte for byte.
   flip_crc(bad_crc, "IHDR");
   EXPECT_FALSE(crc_ok(bad_crc, find_chunk(bad_crc, "IHDR")));
   EXPECT_FALSE(decode_png(bad_crc).ok);
   fix_crc(bad_crc, "IHDR");
   EXPECT_EQ(bad_crc, good);

   const chunk_ref idat = find_chunk(good, "IDAT");
   // The stream is cut halfway through the IDAT data.
   EXPECT_FALSE(decode_png(truncated(good, idat.data() + idat.length / 2)).ok);

   bytes bad_length = good;
   // The stated length is 3 bytes longer than the data that follows it.
   set_chunk_length(bad_length, "IDAT", 0, idat.length + 3);
   EXPECT_FALSE(decode_png(bad_length).ok);

   bytes extra = good;
   // The length 9 is given because the literal contains a NUL, at which the plain constructor
   // would stop.
   insert_chunk(extra, "IDAT", "tEXt", as_bytes(std::string("Key\0value", 9)));
   const decoded_png d = decode_png(extra);
   ASSERT_TRUE(d.ok) << d.error;
   ASSERT_EQ(d.texts.size(), 1u);
   EXPECT_EQ(d.texts[0].text, "value");
   // Removing the inserted chunk must give back the original bytes exactly.
   remove_chunk(extra, "tEXt");
   EXPECT_EQ(extra, good);
}

// The stream in each compressed chunk starts where compressed_start() says,
// whatever the keyword and the iTXt language fields (empty ones too).
TEST(SupportDamage, ChunkDataAndCompressedStreams)
{
   png_options o;
   o.ancillary.iCCP = true;
   // The last iTXt has empty language and translated-keyword fields.
   o.texts = {{PNG_TEXT_COMPRESSION_zTXt, "Comment", "zipped text", "", ""},
              {PNG_ITXT_COMPRESSION_zTXt, "Author", "international", "en-GB", "Autor"},
              {PNG_ITXT_COMPRESSION_zTXt, "Title", "no language", "", ""}};
   bytes png = make_png(o);
   EXPECT_EQ(inflate_bytes(compressed_stream(png, "iCCP")), fixture_icc_profile());
   EXPECT_EQ(as_string(inflate_bytes(compressed_stream(png, "zTXt"))), "zipped text");
   EXPECT_EQ(as_string(inflate_bytes(compressed_stream(png, "iTXt"))), "international");
   // Index 1 selects the second iTXt chunk.
   EXPECT_EQ(as_string(inflate_bytes(compressed_stream(png, "iTXt", 1))), "no language");

   const bytes data = chunk_data(png, "zTXt");
   // The zTXt data is the keyword, a NUL and the method byte 0, so the stream starts at 7 + 2 = 9.
   EXPECT_EQ(as_string(data).substr(0, 9), std::string("Comment\0\0", 9));
   EXPECT_EQ(compressed_start("zTXt", data), 9u);
   // Keyword 3 + NUL = 4, flag and method bytes = 6, "en" + NUL = 9, "kk" + NUL = 12, so the
   // stream starts at 12.
   EXPECT_EQ(compressed_start("iTXt", as_bytes(std::string("Key\0\1\0en\0kk\0z", 13))), 12u);
   // Without a NUL, the start is the data length; "no terminator" has 13 bytes.
   EXPECT_EQ(compressed_start("zTXt", as_bytes("no terminator")), 13u);
   insert_chunk(png, "IEND", "prIv", {7, 8, 9});
   EXPECT_EQ(chunk_data(png, "prIv"), (bytes{7, 8, 9}));
   EXPECT_EQ(chunk_data(png, find_chunk(png, "prIv")), (bytes{7, 8, 9}));
   // Only one prIv exists, so asking for the second one throws.
   EXPECT_THROW(chunk_data(png, "prIv", 1), std::out_of_range);
}

// A stream made from bytes reads them from the start, and its contents are
// read again from the start wherever the stream stands.
TEST(SupportFiles, StreamsOfBytes)
{
   bytes data(5000);
   for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
   std::FILE *f = stream_of(data);
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(std::getc(f), data[0]);
   // stream_contents returns every byte even after getc has moved the position, and leaves the
   // stream at its end.
   EXPECT_EQ(stream_contents(f), data);
   EXPECT_EQ(std::getc(f), EOF);
   std::fclose(f);

   f = stream_of({});
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(std::getc(f), EOF);
   // A stream made from no bytes is still writable.
   std::fputs("written", f);
   EXPECT_EQ(as_string(stream_contents(f)), "written");
   std::fclose(f);
}

TEST(SupportRunner, CapturesStatusOutputsAndInput)
{
   const run_result r = run_program("/bin/sh", {"-c", "cat; echo err >&2; exit 3"}, "hello");
   EXPECT_EQ(r.status, 3);
   EXPECT_EQ(r.out, "hello");
   EXPECT_EQ(r.err, "err\n");

   // One MiB is far larger than a pipe buffer, so cat's output must be drained while the input is
   // still being written.
   std::string big(1 << 20, 'x');
   const run_result echo = run_program("/bin/cat", {}, big);
   EXPECT_EQ(echo.status, 0);
   EXPECT_EQ(echo.out.size(), big.size());

   // The shell kills itself, so there is no exit status to report.
   const run_result killed = run_program("/bin/sh", {"-c", "kill -SEGV $$"});
   EXPECT_EQ(killed.status, -1);
   EXPECT_EQ(killed.signal, SIGSEGV);
   EXPECT_FALSE(killed.timed_out);
}

TEST(SupportRunner, AChildPastItsWallTimeIsKilledAndSaysSo)
{
   run_limits limits;
   limits.wall_seconds = 1;
   // exec makes sleep replace the shell. If sleep ran as a separate grandchild it would keep
   // stderr open after the kill, and the loop would wait the full 60 s.
   const run_result r = run_program_limited("/bin/sh", {"-c", "echo started >&2; exec sleep 60"},
                                            limits);
   EXPECT_TRUE(r.timed_out);
   EXPECT_EQ(r.status, -1);
   EXPECT_EQ(r.signal, SIGKILL);
   EXPECT_EQ(r.err, "started\n\n[run_program: /bin/sh killed after 1 s]\n");
   // Sleeping uses almost no processor time, so CPU time stays far below the wall time.
   EXPECT_LT(r.cpu_seconds, 1.0);
}

TEST(SupportCapture, CatchesStdioStreamsAndDescriptorWrites)
{
   capture_stdout();
   std::printf("printf %d\n", 1);
   std::cout << "cout\n";
   std::fflush(stdout); // stdio buffers: without it the write() below comes first
   ASSERT_EQ(write(STDOUT_FILENO, "write\n", 6), 6);
   EXPECT_EQ(captured_stdout(), "printf 1\ncout\nwrite\n");

   // No flush is needed here: stderr is unbuffered and cerr flushes after each output.
   capture_stderr();
   std::fputs("to stderr\n", stderr);
   std::cerr << "cerr";
   EXPECT_EQ(captured_stderr(), "to stderr\ncerr");

   // Captures end cleanly: a second one starts empty.
   capture_stdout();
   EXPECT_EQ(captured_stdout(), "");
}

TEST(SupportText, LinesOfAndReplaceAll)
{
   // An empty string gives no lines at all.
   EXPECT_EQ(lines_of(""), std::vector<std::string>{});
   EXPECT_EQ(lines_of("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
   // A trailing newline does not add an empty last line.
   EXPECT_EQ(lines_of("a\nb\n"), (std::vector<std::string>{"a", "b"}));
   EXPECT_EQ(replace_all("/x/p run /x/p", "/x/p", "p"), "p run p");
   // Replacements are not scanned again, so "aaa" becomes six a's instead of growing without end.
   EXPECT_EQ(replace_all("aaa", "a", "aa"), "aaaaaa");
}

TEST(SupportText, GoldenMismatchNamesTheFirstDifferingLine)
{
   const std::string golden = golden_text("tickbench/golden/usage.txt");
   ASSERT_FALSE(golden.empty());
   EXPECT_TRUE(matches_golden(golden, "tickbench/golden/usage.txt"));

   std::vector<std::string> lines = lines_of(golden);
   std::string changed;
   for (std::size_t i = 0; i < lines.size(); ++i)
      changed += (i == 2 ? std::string("changed") : lines[i]) + "\n";
   const ::testing::AssertionResult r = matches_golden(changed, "tickbench/golden/usage.txt");
   ASSERT_FALSE(r);
   const std::string message = r.message();
   // The golden path is reported with a "tests/" prefix.
   EXPECT_NE(message.find("tests/tickbench/golden/usage.txt at line 3 "), std::string::npos)
      << message;
   EXPECT_NE(message.find("  output: \"changed\"\n"), std::string::npos) << message;
   EXPECT_NE(message.find("  golden: \"" + lines[2] + "\"\n"), std::string::npos) << message;

   // A golden file that does not exist counts as a mismatch.
   EXPECT_FALSE(matches_golden(golden, "no/such/golden.txt"));
}

// Fixtures made from a seed are made again the same way: the same seed gives
// the same values, other seeds (0 too) give others, and noise() is the
// generator's bytes.
TEST(SupportRandom, SeedsRepeatAndDiffer)
{
   // For 0xffffffffu, seed + 1 wraps to 0, so `other` is then seed 0.
   for (std::uint32_t seed : {0u, 1u, 2u, 12345u, 0xffffffffu})
   {
      SCOPED_TRACE(seed);
      test_random a(seed), b(seed), other(seed + 1);
      std::vector<std::uint32_t> values, again, others;
      for (int i = 0; i < 64; ++i)
      {
         values.push_back(a.next());
         again.push_back(b.next());
         others.push_back(other.next());
      }
      EXPECT_EQ(values, again);
      EXPECT_NE(values, others);
      std::sort(values.begin(), values.end());
      // After sorting, the 64 values must all be distinct.
      EXPECT_EQ(std::unique(values.begin(), values.end()), values.end()); // no cycle, no stuck 0
      EXPECT_EQ(noise(300, seed), test_random(seed).fill(300));
   }

   // below(n) stays below n and reaches every value of a small range.
   test_random r(7);
   std::vector<int> seen(10);
   for (int i = 0; i < 1000; ++i)
   {
      const std::uint32_t v = r.below(10);
      ASSERT_LT(v, 10u);
      ++seen[v];
   }
   // 1000 draws over 10 values average 100 each, so 50 leaves a wide margin.
   for (int count : seen)
      EXPECT_GT(count, 50);
   // below(1) has only one possible result.
   EXPECT_EQ(test_random(7).below(1), 0u);

   // byte() is the top of next(), which fill() and noise() use.
   test_random c(3), d(3);
   for (int i = 0; i < 16; ++i)
      EXPECT_EQ(c.byte(), d.next() >> 24);
}
