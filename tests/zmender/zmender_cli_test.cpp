// zmender run as a user runs it: the command line and help text, output
// names, the status bits and exit status, the summary and ERR lines and the
// message options.  Run with `ctest -R 'Zmender(CommandLine|Status|Summary|Messages)'`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "text.h"
#include "zmender_fixtures.h"

namespace {

// Names for the zlib header's two FLEVEL bits, indexed by the second header byte shifted right by
// 6 (0 to 3), in the order the summary lines print them.
const char *const flevels[] = {"supfast", "stdfast", "default", "maximum"};

// A 16x16 image with one uncompressed tEXt chunk before IDAT, so tests have a text chunk to
// damage, resize or remove and an IDAT stream to compare against.
bytes base_png()
{
   png_options o;
   o.width = 16;
   o.height = 16;
   o.texts.push_back({PNG_TEXT_COMPRESSION_NONE, "Comment", "a plain text chunk", "", ""});
   return make_png(o);
}

// The summary line that an unchanged, valid IDAT stream gets without "-o".
std::string idat_ok_line(const bytes &png, const std::string &file)
{
   // The window size comes from the header's CINFO nibble plus 8: a first byte of 0x78 gives 7 + 8
   // = 15 bits. Without "-o" the line repeats that value as the second window field.
   bytes s = idat_stream(png);
   int bits = (s[0] >> 4) + 8;
   // Fields in order: kind, level name, stated window, window again, compressed size, inflated
   // size, file name. "OK" is followed by two spaces so it lines up with the three-letter "OPT".
   return "IDAT OK  " + std::string(flevels[s[1] >> 6]) + " " + std::to_string(bits) + " " +
          std::to_string(bits) + " " + std::to_string(s.size()) + " " +
          std::to_string(inflate_bytes(s).size()) + " " + file + "\n";
}

// The usage text is the help text, tests/zmender/golden/help.txt, on standard
// error, naming the program as it was run.
void expect_usage(const run_result &r)
{
   // A usage error exits with 255, unlike the status bits that files produce.
   EXPECT_EQ(r.status, 255);
   // The usage line names the program by the path it was started with, so the expected text is
   // built from program_path.
   EXPECT_EQ(lines_of(r.err).at(0), "Usage: " + program_path("zmender") + " {[options] png-file}");
   // The run path is swapped back to the bare name so the golden text does not depend on where the
   // test binary lives.
   EXPECT_TRUE(matches_golden(replace_all(r.err, program_path("zmender"), "zmender"),
                              "zmender/golden/help.txt"));
}

} // namespace

TEST(ZmenderCommandLine, BadArgumentsPrintHelpAndExit255)
{
   scratch_dir dir;
   write_file(dir / "a.png", base_png());
   // In order: no arguments, an unknown short option, a lone "-", a bad strip value, "--out=" with
   // no file after it, options with no file, and "--maximum", which is refused even though "--max"
   // is accepted elsewhere.
   const std::vector<std::vector<std::string>> cases = {{},
                                                        {"-x", dir / "a.png"},
                                                        {"-"},
                                                        {"--strip=bogus", dir / "a.png"},
                                                        {"--out=x"},
                                                        {"-q", "-e", "-w", "-o"},
                                                        {"--maximum", dir / "a.png"}};
   for (const auto &args : cases)
   {
      SCOPED_TRACE(args.empty() ? std::string("(none)") : args[0]);
      run_result r = run_program("zmender", args);
      EXPECT_EQ(r.out, "");
      expect_usage(r);
   }
   // The "--out=x" case must not create x in the working directory before the command line is
   // refused.
   EXPECT_FALSE(file_exists("x"));

   // A file before the bad option has been checked already.
   run_result r = run_program("zmender", {dir / "a.png", "-z"});
   EXPECT_EQ(r.out, idat_ok_line(base_png(), dir / "a.png"));
   expect_usage(r);
}

TEST(ZmenderCommandLine, OutNameIsForTheNextFileOnly)
{
   // Two different inputs, so that the output shows which file it holds.
   scratch_dir dir;
   // b lacks the tEXt chunk, so the bytes in x.png show which input was written there.
   bytes a = base_png(), b = a;
   remove_chunk(b, "tEXt");
   write_file(dir / "a.png", a);
   write_file(dir / "b.png", b);
   run_result r = run_program("zmender",
                              {"--out=" + (dir / "x.png"), dir / "a.png", dir / "b.png"});
   EXPECT_EQ(r.status, 0) << r.err;
   // The second file gets no output name, so only x.png is added to the directory.
   EXPECT_EQ(r.out, idat_ok_line(a, dir / "a.png") + idat_ok_line(b, dir / "b.png"));
   EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.png", "b.png", "x.png"}));
   // A valid input with nothing to change is copied byte for byte.
   EXPECT_EQ(read_file(dir / "x.png"), a);

   // The same with the second file given its own name.
   r = run_program("zmender", {"--out=" + (dir / "x.png"), dir / "b.png",
                               "--out=" + (dir / "y.png"), dir / "a.png", dir / "a.png"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(read_file(dir / "x.png"), b);
   EXPECT_EQ(read_file(dir / "y.png"), a);
   EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.png", "b.png", "x.png", "y.png"}));
}

TEST(ZmenderCommandLine, PrefixAndSuffixMakeTheOutputName)
{
   scratch_dir dir;
   bytes png = base_png();
   write_file(dir / "a.png", png);
   write_file(dir / "b.png", png);
   // Runs in the scratch directory. The prefix stays set, so b gets both prefix and suffix
   // ("p_b.png.s"), while "--out=" names the third file outright and overrides both.
   run_result r = run_program(
      "zmender", {"--prefix=p_", "a.png", "--suffix=.s", "b.png", "--out=c.png", "a.png"}, "",
      dir.path);
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(list_dir(dir.path),
             (std::vector<std::string>{"a.png", "b.png", "c.png", "p_a.png", "p_b.png.s"}));
   for (const char *name : {"c.png", "p_a.png", "p_b.png.s"})
      EXPECT_TRUE(same_pixels(read_file(dir / name), png)) << name;
}

// An output name that cannot be used is refused before the input is read
// (a missing input shows it: no error for it), with 0x20, on the only file as
// on any other; the run goes on with the next file.
TEST(ZmenderCommandLine, UnusableOutputNamesSkipTheFile)
{
   scratch_dir dir;
   bytes png = base_png();
   write_file(dir / "a.png", png);
   const std::string program = program_path("zmender");
   const std::string long_prefix(4092, 'p'); // 4092 + "a.png" = 4097
   const std::string long_suffix(4092, 's');
   std::string long_name; // too long by itself
   // "./" is added 2050 times, giving 4100 characters; with "a.png" the input name is 4105
   // characters, so any output name made from it is too long.
   while (long_name.size() < 4100)
      long_name += "./";
   long_name += "a.png";
   const std::string long_out(4097, 'o');

   const struct
   {
      const char *name;
      std::vector<std::string> args;
      std::string err;
   } table[] = {
      {"prefix",
       {"--prefix=" + long_prefix, "missing.png"},
       program + ": output file name too long: " + long_prefix + "missing.png\n"},
      {"suffix",
       {"--suffix=" + long_suffix, "a.png"},
       program + ": output file name too long: a.png" + long_suffix + "\n"},
      {"long file name",
       {"--suffix=.s", long_name},
       program + ": output file name too long: " + long_name + ".s\n"},
      {"long --out=",
       {"--out=" + long_out, "missing.png"},
       program + ": output file name too long: " + long_out + "\n"},
      {"empty --out=",
       {"--out=", "missing.png"},
       program + ": empty output file name for missing.png\n"},
   };
   for (const auto &row : table)
   {
      SCOPED_TRACE(row.name);
      // Run in the scratch directory so the relative names and the directory listing refer to the
      // same place.
      run_result r = run_program("zmender", row.args, "", dir.path);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, row.err);
      EXPECT_EQ(r.status, 0x20);
      // A refused name creates no file.
      EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.png"});

      // On a later file the same, and the files around it are checked.
      std::vector<std::string> args = {"-q", "--out=" + (dir / "first.png"), "a.png"};
      args.insert(args.end(), row.args.begin(), row.args.end());
      args.insert(args.end(), {"--out=" + (dir / "last.png"), "a.png"});
      r = run_program("zmender", args, "", dir.path);
      EXPECT_EQ(r.err, row.err);
      EXPECT_EQ(r.status, 0x20);
      EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.png", "first.png", "last.png"}));
      // Removed so that the next row's listing again starts with a.png alone.
      std::remove((dir / "first.png").c_str());
      std::remove((dir / "last.png").c_str());
   }

   // 4096 characters are allowed: the name is tried (and is too long for the
   // file system, so the open fails with 0x20 and a system error line).
   run_result r = run_program("zmender", {"--prefix=" + std::string(4091, 'p'), "a.png"}, "",
                              dir.path);
   EXPECT_EQ(r.status, 0x20);
   EXPECT_EQ(r.err.find("output file name too long"), std::string::npos);
   EXPECT_NE(r.err.find("File name too long"), std::string::npos) << r.err;
}

TEST(ZmenderCommandLine, MaxRaisesStrippingUnlessCancelledLater)
{
   bytes png = base_png();
   // "prIV" has an upper-case fourth letter, marking it unsafe to copy under the PNG naming rules;
   // "prIv" is safe to copy.
   insert_chunk(png, "IDAT", "prIV", as_bytes("unsafe to copy"));
   insert_chunk(png, "IDAT", "prIv", as_bytes("safe to copy"));
   const std::vector<std::uint32_t> lengths = idat_lengths(png);
   const struct
   {
      std::vector<std::string> args;
      bool unsafe_kept;
   } table[] = {
      {{}, true},
      {{"--max=0"}, false},
      {{"--max="}, false},
      {{"--max=0", "--strip=none"}, true},
      {{"--strip=none", "--max=0"}, false},
      {{"--strip=crc", "--max"}, false},
      {{"--strip=unused", "--max"}, false},
   };
   for (const auto &row : table)
   {
      std::string name;
      // Each argument is followed by a space, so "--max " below matches only the bare option, not
      // "--max=0" or "--max=".
      for (const auto &a : row.args)
         name += a + " ";
      SCOPED_TRACE(name);
      zmender_run r = run_zmender(png, row.args);
      ASSERT_EQ(r.result.status, 0) << r.result.err;
      std::vector<std::string> types = chunk_types(r.output);
      bool unsafe = std::find(types.begin(), types.end(), "prIV") != types.end();
      bool safe = std::find(types.begin(), types.end(), "prIv") != types.end();
      EXPECT_EQ(unsafe, row.unsafe_kept);
      // The safe-to-copy chunk is dropped only when "unused" stripping is selected.
      EXPECT_EQ(safe, name.find("unused") == std::string::npos);
      // Only a bare "--max" may recompress IDAT, so sizes are compared in every other row.
      if (name.find("--max ") == std::string::npos)
      {
         EXPECT_EQ(idat_lengths(r.output), lengths); // "--max=0" keeps the sizes
      }
   }
}

TEST(ZmenderCommandLine, VerboseCountsInThreeBits)
{
   bytes png = base_png();
   zmender_run r = run_zmender(png, {"-v"}, false);
   EXPECT_EQ(r.result.err, "FILE " + r.file + " -> <none>\n INFO\n END\n");
   // The verbose count is kept in three bits: eight "-v" wrap around to 0 and print nothing.
   r = run_zmender(png, std::vector<std::string>(8, "-v"), false);
   EXPECT_EQ(r.result.err, "");
   // Nine wrap to 1 and give the same trace as a single "-v".
   r = run_zmender(png, std::vector<std::string>(9, "--verbose"), false);
   EXPECT_EQ(r.result.err, "FILE " + r.file + " -> <none>\n INFO\n END\n");
}

// Each status bit from a file made to cause it.
TEST(ZmenderStatus, EachBitFromItsCause)
{
   bytes png = base_png();
   const std::uint32_t text_length = find_chunk(png, "tEXt").length;

   bytes far = make_png(far_reference_image());
   // The image data is recompressed at 15 bits and level 9; its smallest usable window is 10 bits,
   // so it needs distances up to 1024 bytes.
   bytes stream = deflate_bytes(inflate_bytes(idat_stream(far)), 15, 9);
   ASSERT_EQ(smallest_window(stream), 10);
   // The header is rewritten to claim a 9-bit window, smaller than the stream needs, which
   // triggers the too-far-back bit 0x01.
   bytes too_far_back = with_idat(far, with_window(stream, 9));

   bytes bad_crc = png;
   flip_crc(bad_crc, "IDAT");
   bytes long_text = png;
   // A length 4 bytes too long can still be resynchronised, giving 0x04.
   set_chunk_length(long_text, "tEXt", 0, text_length + 4);
   bytes beyond_end = png;
   // A length reaching far past the end of the file adds 0x08 to 0x04, giving 0x0c.
   set_chunk_length(beyond_end, "tEXt", 0, text_length + 100000);

   // One bit of the zlib header's check value flipped: libpng rejects the
   // file ("incorrect header check").
   bytes check_bit = idat_stream(png);
   // The zlib header check requires CMF*256 + FLG to be a multiple of 31; flipping the low bit of
   // FLG breaks that, so the sum is no longer divisible.
   check_bit[1] ^= 0x01;
   check_bit = with_idat(png, check_bit);
   ASSERT_FALSE(decode_png(check_bit).ok);
   // A zTXt stream cut by 8 bytes: the chunk is removed.
   bytes ztxt_cut = png;
   {
      // The keyword, its null terminator, then a compression method byte of 0 before the stream.
      bytes data = as_bytes(std::string("Title\0\0", 7));
      bytes stream = deflate_bytes(bytes(300, 'z'));
      // Dropping the last 8 bytes removes the 4-byte Adler-32 trailer and part of the compressed
      // data.
      data.insert(data.end(), stream.begin(), stream.end() - 8);
      insert_chunk(ztxt_cut, "IDAT", "zTXt", data);
   }
   bytes ztxt_extra = png;
   {
      bytes data = as_bytes(std::string("Title\0\0", 7));
      bytes stream = deflate_bytes(bytes(300, 'z'));
      data.insert(data.end(), stream.begin(), stream.end());
      data.insert(data.end(), {1, 2, 3});
      insert_chunk(ztxt_extra, "IDAT", "zTXt", data);
   }
   bytes reserved = png;
   // "prvt" has a lower-case third letter, setting the reserved bit, yet libpng still reads the
   // file and the expected status is 0.
   insert_chunk(reserved, "IDAT", "prvt", as_bytes("private"));
   ASSERT_TRUE(decode_png(reserved).ok);

   const struct
   {
      const char *name;
      bytes input;
      int status;
      bool readable;
   } table[] = {
      {"clean", png, 0x00, true},
      {"too far back", too_far_back, 0x01, true},
      {"bad CRC", bad_crc, 0x02, true},
      {"wrong length", long_text, 0x04, true},
      {"length beyond the end of the file", beyond_end, 0x0c, true},
      {"header check value", check_bit, 0x80, true},
      {"zTXt stream cut", ztxt_cut, 0x80, true},
      {"data after a zTXt stream", ztxt_extra, 0x80, true},
      {"reserved bit", reserved, 0x00, true},
      {"IEND missing", truncated(png, find_chunk(png, "IEND").offset), 0x08, true},
      {"cut to 5 bytes", truncated(png, 5), 0x18, false},
      {"cut in IDAT", truncated(png, find_chunk(png, "IDAT").data() + 3), 0x1c, false},
   };
   for (const auto &row : table)
   {
      SCOPED_TRACE(row.name);
      zmender_run r = run_zmender(row.input, {});
      EXPECT_EQ(r.result.status, row.status) << r.result.out << r.result.err;
      // Only a file read to its end leaves an output.
      EXPECT_EQ(r.has_output, row.readable);
      if (row.readable)
      {
         // The too-far-back input's own pixels differ from png, so it is compared with the image
         // it came from.
         EXPECT_TRUE(same_pixels(r.output, row.input == too_far_back ? far : png));
      }
   }

   // Unreadable input: the system error line, no ERR line.
   scratch_dir dir;
   // A missing input sets 0x10; the message is the path and the system error, with no program name
   // and no summary line.
   run_result r = run_program("zmender", {dir / "missing.png"});
   EXPECT_EQ(r.status, 0x10);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, dir / "missing.png" + ": No such file or directory\n");

   // Unwritable output: the input is not read.
   write_file(dir / "a.png", png);
   // The output directory does not exist, so opening the output fails with 0x20 before the input
   // is read, and no summary line is printed.
   r = run_program("zmender", {"--out=" + (dir / "no/such/dir.png"), dir / "a.png"});
   EXPECT_EQ(r.status, 0x20);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, dir / "no/such/dir.png" + ": No such file or directory\n");
}

TEST(ZmenderStatus, WriteFailureOnFlush)
{
   // /dev/full accepts the open but fails every write with "No space left on device"; the test is
   // skipped where it does not exist.
   if (!file_exists("/dev/full"))
      GTEST_SKIP() << "no /dev/full";
   scratch_dir dir;
   bytes png = base_png();
   write_file(dir / "a.png", png);
   run_result r = run_program("zmender", {"-q", "--out=/dev/full", dir / "a.png"});
   EXPECT_EQ(r.status, 0x20);
   // Two stderr lines are expected: the system error for the output path, then a line for the
   // input naming the write error.
   EXPECT_EQ(r.err, "/dev/full: No space left on device\n" + (dir / "a.png") +
                       ": write error output write error [No space left on device]\n");
}

TEST(ZmenderStatus, OutputNeverReplacesTheInput)
{
   scratch_dir dir;
   bytes png = base_png();
   write_file(dir / "a.png", png);
   // An empty prefix makes the output name equal to the input name; that is refused with 0x20 and
   // the input file is left unchanged.
   run_result r = run_program("zmender", {"--prefix=", dir / "a.png"});
   EXPECT_EQ(r.status, 0x20);
   EXPECT_EQ(read_file(dir / "a.png"), png);
   EXPECT_EQ(r.err, dir / "a.png" + ": output is the input file\n");
}

TEST(ZmenderStatus, ExitStatusIsTheOrOfTheFiles)
{
   scratch_dir dir;
   bytes png = base_png();
   bytes bad_crc = png;
   flip_crc(bad_crc, "tEXt");
   write_file(dir / "crc.png", bad_crc);
   write_file(dir / "short.png", truncated(png, 5));
   write_file(dir / "good.png", png);
   // "-q -q" silences every summary line, leaving only the exit status to check.
   run_result r = run_program("zmender",
                              {"-q", "-q", dir / "crc.png", dir / "short.png", dir / "good.png"});
   // 0x02 (bad CRC) | 0x18 (cut to 5 bytes) | 0x00 (good) = 0x1a.
   EXPECT_EQ(r.status, 0x1a);
   r = run_program("zmender", {"-q", "-q", dir / "good.png", dir / "crc.png", dir / "missing.png"});
   // 0x00 | 0x02 | 0x10 (missing input) = 0x12, whatever the order of the files.
   EXPECT_EQ(r.status, 0x12);
}

TEST(ZmenderSummary, StreamLinesOkAndOptimized)
{
   bytes text(100, 'x');
   bytes stream = deflate_bytes(text, 15, 6);
   ASSERT_EQ(stream[0], 0x78);
   ASSERT_EQ(stream[1] >> 6, 2); // "default"
   bytes ztxt = as_bytes(std::string("Title\0\0", 7));
   ztxt.insert(ztxt.end(), stream.begin(), stream.end());
   bytes png = base_png();
   insert_chunk(png, "IDAT", "zTXt", ztxt);

   zmender_run r = run_zmender(png, {});
   EXPECT_EQ(r.result.status, 0);
   EXPECT_EQ(r.result.out, "zTXt OK  default 15 15 " + std::to_string(stream.size()) + " 100 " +
                              r.file + "\n" + idat_ok_line(png, r.file));
   EXPECT_EQ(r.output, png); // nothing to change

   // With "-o" the second window field is the smallest window that still inflates the stream: 100
   // bytes fit in 8 bits, so zTXt becomes "OPT ... 15 8".
   r = run_zmender(png, {"-o"});
   EXPECT_EQ(r.result.status, 0);
   bytes idat = idat_stream(png);
   int idat_bits = (idat[0] >> 4) + 8, idat_best = smallest_window(idat);
   EXPECT_EQ(r.result.out, "zTXt OPT default 15 8 " + std::to_string(stream.size()) + " 100 " +
                              r.file + "\n" + "IDAT " + (idat_best == idat_bits ? "OK " : "OPT") +
                              " " + flevels[idat[1] >> 6] + " " + std::to_string(idat_bits) + " " +
                              std::to_string(idat_best) + " " + std::to_string(idat.size()) + " " +
                              std::to_string(inflate_bytes(idat).size()) + " " + r.file + "\n");

   // The output states the smallest windows, with valid check values.
   chunk_ref z = find_chunk(r.output, "zTXt");
   // The zTXt data starts with the 7-byte "Title\0\0" prefix, so offset 7 is the first zlib header
   // byte; 0x08 means method 8 with CINFO 0, an 8-bit window.
   EXPECT_EQ(r.output[z.data() + 7], 0x08);
   // The rewritten header still passes the multiple-of-31 check.
   EXPECT_EQ((r.output[z.data() + 7] * 256 + r.output[z.data() + 8]) % 31, 0);
   bytes out_idat = idat_stream(r.output);
   EXPECT_EQ((out_idat[0] >> 4) + 8, idat_best);
   EXPECT_EQ((out_idat[0] * 256 + out_idat[1]) % 31, 0);
   EXPECT_TRUE(same_pixels(r.output, png));
   decoded_png d = decode_png(r.output);
   // Two texts: the tEXt "Comment", then the zTXt "Title" at index 1.
   ASSERT_EQ(d.texts.size(), 2u);
   EXPECT_EQ(d.texts[1].text, std::string(100, 'x'));
}

TEST(ZmenderSummary, TooFarBackAndChecksumLines)
{
   bytes far = make_png(far_reference_image());
   bytes stream = deflate_bytes(inflate_bytes(idat_stream(far)), 15, 9);
   const std::string sizes = std::to_string(stream.size()) + " " +
                             std::to_string(inflate_bytes(stream).size());

   // The header claims 9 bits while 10 are needed: a TFB line with "9 10" and status 0x01.
   bytes tfb = with_idat(far, with_window(stream, 9));
   ASSERT_FALSE(decode_png(tfb).ok);
   zmender_run r = run_zmender(tfb, {});
   EXPECT_EQ(r.result.status, 0x01);
   EXPECT_EQ(r.result.out, "IDAT TFB maximum 9 10 " + sizes + " " + r.file + "\n");

   bytes bad_check = stream;
   bad_check[1] ^= 0x01;
   ASSERT_NE((bad_check[0] * 256 + bad_check[1]) % 31, 0);
   bytes chk = with_idat(far, bad_check);
   ASSERT_FALSE(decode_png(chk).ok);
   // "-e" adds the stderr line; the CHK line keeps the stated 15 bits and shows 10 as the smallest
   // window.
   r = run_zmender(chk, {"-e"});
   EXPECT_EQ(r.result.status, 0x80); // libpng cannot read the file as it is
   EXPECT_EQ(r.result.out, "IDAT CHK maximum 15 10 " + sizes + " " + r.file + "\n");
   EXPECT_EQ(r.result.err, r.file + ": IDAT: zlib checksum\n");
}

TEST(ZmenderSummary, ErrLines)
{
   bytes png = base_png();
   bytes signature = png;
   // Byte 1 of a PNG signature is 'P'; any other value fails the signature check.
   signature[1] = 'Q';
   bytes no_ihdr = png;
   remove_chunk(no_ihdr, "tEXt");
   // insert_chunk places the new chunk before the named one, so tEXt becomes the first chunk
   // instead of IHDR.
   insert_chunk(no_ihdr, "IHDR", "tEXt", as_bytes(std::string("a\0b", 3)));
   // A 1x1 8-bit greyscale image needs two bytes per row (one filter byte plus one pixel), but its
   // IDAT inflates to a single byte.
   bytes tiny = assemble_png({make_chunk("IHDR", ihdr_data(1, 1, 8, 0)),
                              make_chunk("IDAT", deflate_bytes(bytes{0})), make_chunk("IEND", {})});
   bytes tiny_stream = deflate_bytes(bytes{0});

   const struct
   {
      const char *name;
      bytes input;
      std::string out;
      int status;
   } table[] = {
      {"5 bytes", truncated(png, 5), "HEAD ERR 08 read Success Success not_a_PNG_(too_short)",
       0x18},
      {"signature", signature, "MJZJ ERR 00 libpng Success Success not_a_PNG_(signature)", 0x10},
      {"first chunk", no_ihdr, "tEXt ERR 00 libpng Success Success not_a_PNG_(IHDR)", 0x10},
      {"too little data", tiny,
       "IDAT OK  maximum 15 15 " + std::to_string(tiny_stream.size()) +
          " 1 @\n"
          "IDAT ERR 00 libpng Success Success IDAT:_uncompressed_data_too_small",
       0x10},
   };
   for (const auto &row : table)
   {
      SCOPED_TRACE(row.name);
      zmender_run r = run_zmender(row.input, {});
      std::string expected = row.out;
      // Only the first '@' is replaced; the rows have at most one.
      std::size_t at = expected.find('@');
      if (at != std::string::npos)
         expected.replace(at, 1, r.file);
      EXPECT_EQ(r.result.out, expected + " " + r.file + "\n");
      EXPECT_EQ(r.result.status, row.status);
      EXPECT_EQ(r.result.err, "");
   }
}

TEST(ZmenderSummary, InvalidHeaderFields)
{
   const struct
   {
      int depth, colour;
      std::uint32_t width, height;
      int comp, filter, interlace;
      const char *message;
   } table[] = {
      {8, 1, 4, 4, 0, 0, 0, "IHDR:_colour_type"},
      {8, 7, 4, 4, 0, 0, 0, "IHDR:_colour_type"},
      {4, 2, 4, 4, 0, 0, 0, "IHDR:_bit_depth"},
      {16, 3, 4, 4, 0, 0, 0, "IHDR:_bit_depth"},
      {3, 0, 4, 4, 0, 0, 0, "IHDR:_bit_depth"},
      {8, 0, 0, 4, 0, 0, 0, "IHDR:_width"},
      {8, 0, 4, 0x80000000u, 0, 0, 0, "IHDR:_height"},
      {8, 0, 4, 4, 1, 0, 0, "IHDR:_compression_method"},
      {8, 0, 4, 4, 0, 1, 0, "IHDR:_filter_method"},
      {8, 0, 4, 4, 0, 0, 2, "IHDR:_interlace_method"},
   };
   for (const auto &row : table)
   {
      SCOPED_TRACE(row.message);
      // ihdr_data sets the other fields; bytes 10 and 11 of IHDR (after width, height, depth and
      // colour type) are the compression and filter methods, set directly.
      bytes ihdr = ihdr_data(row.width, row.height, row.depth, row.colour, row.interlace);
      ihdr[10] = static_cast<std::uint8_t>(row.comp);
      ihdr[11] = static_cast<std::uint8_t>(row.filter);
      bytes png = assemble_png({make_chunk("IHDR", ihdr),
                                make_chunk("IDAT", deflate_bytes(bytes(20))),
                                make_chunk("IEND", {})});
      zmender_run r = run_zmender(png, {"-e"});
      // Invalid fields give stage "invalid" and status 0x10. Height 0x80000000 is above the PNG
      // limit of 2^31 - 1.
      EXPECT_EQ(r.result.out, "IHDR ERR 00 invalid Success Success " + std::string(row.message) +
                                 " " + r.file + "\n");
      std::string plain = row.message;
      // The "-e" message is the same text with spaces in place of underscores.
      std::replace(plain.begin(), plain.end(), '_', ' ');
      EXPECT_EQ(r.result.err, r.file + ": invalid " + plain + "\n");
      EXPECT_EQ(r.result.status, 0x10);
   }
}

TEST(ZmenderMessages, QuietErrorsWarningsVerbose)
{
   scratch_dir dir;
   bytes png = base_png();
   write_file(dir / "good.png", png);
   write_file(dir / "short.png", truncated(png, 5));
   const std::string good = dir / "good.png", bad = dir / "short.png";
   const std::string err_line = "HEAD ERR 08 read Success Success not_a_PNG_(too_short) " + bad +
                                "\n";

   run_result r = run_program("zmender", {good, bad});
   // By default the summary lines go to standard output and nothing goes to standard error.
   EXPECT_EQ(r.out, idat_ok_line(png, good) + err_line);
   EXPECT_EQ(r.err, "");
   // One "-q" keeps only the ERR lines; a second "-q" removes them too.
   r = run_program("zmender", {"-q", good, bad});
   EXPECT_EQ(r.out, err_line);
   r = run_program("zmender", {"--quiet", "-q", good, bad});
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, "");
   // "-e" prints the failure to standard error even when both quiet levels silence standard
   // output.
   r = run_program("zmender", {"-q", "-q", "-e", good, bad});
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, bad + ": read failure: not a PNG (too short)\n");
   EXPECT_EQ(r.status, 0x18);

   // A gAMA chunk of the wrong length draws a libpng warning.
   bytes warn = png;
   // gAMA holds 4 bytes; this 5-byte chunk makes libpng warn, which is shown only with "-w" and
   // does not change the status.
   insert_chunk(warn, "IDAT", "gAMA", bytes{0, 0, 0xb1, 0x8f, 0});
   write_file(dir / "warn.png", warn);
   r = run_program("zmender", {"-q", dir / "warn.png"});
   EXPECT_EQ(r.err, "");
   EXPECT_EQ(r.status, 0);
   r = run_program("zmender", {"-q", "-w", dir / "warn.png"});
   EXPECT_EQ(r.err, dir / "warn.png" + ": libpng warning: gAMA: invalid\n");

   // "-v" names the file and the stages; a resynchronised chunk is reported.
   bytes sync = png;
   // A length 4 bytes too long is resynchronised: "-v" reports it as a SYNC line between INFO and
   // END, and the status is 0x04.
   set_chunk_length(sync, "tEXt", 0, find_chunk(png, "tEXt").length + 4);
   write_file(dir / "sync.png", sync);
   r = run_program("zmender", {"-q", "-v", dir / "sync.png"});
   EXPECT_EQ(r.err, "FILE " + dir / "sync.png" + " -> <none>\n INFO\n SYNC tEXt\n END\n");
   EXPECT_EQ(r.status, 0x04);

   // "-v -v -v" traces every chunk as it is loaded, checked and handed over.
   r = run_program("zmender", {"-q", "-v", "-v", "-v", good});
   std::vector<std::string> lines = lines_of(r.err);
   // Holds "0x" plus eight hex digits and the terminating null.
   char crc[11];
   std::snprintf(crc, sizeof crc, "0x%.8x", read_be32(png, find_chunk(png, "IHDR").crc()));
   ASSERT_GE(lines.size(), 5u) << r.err;
   EXPECT_EQ(lines[3], "  IHDR 13 " + std::string(crc) + " " + crc);
   EXPECT_EQ(lines[4], "   IHDR 13 " + std::string(crc));
   EXPECT_EQ(lines[2], "   IHDR 13");
}

namespace {

// A zTXt chunk's data: keyword, separator, method, then `stream`.
bytes ztxt_data(const bytes &stream)
{
   bytes d = as_bytes(std::string("Title\0\0", 7));
   d.insert(d.end(), stream.begin(), stream.end());
   return d;
}

} // namespace

TEST(ZmenderSummary, SkippedStreamsAndDroppedChunks)
{
   const bytes png = base_png();
   const bytes text = as_bytes(std::string(300, 't') + "the end of the text");
   const bytes stream = deflate_bytes(text, 15, 6);

   // A dictionary stream: with FDICT set inflate asks for the dictionary; with
   // FDICT and the dictionary id removed it refers back beyond its start.
   const bytes dict_stream = deflate_bytes(text, 15, 6, as_bytes("the end of the text"));
   ASSERT_EQ(dict_stream[1] & 0x20, 0x20);
   // Skipping 6 bytes drops the header and the dictionary id; a new header keeps only the FLEVEL
   // bits (mask 0xc0), clearing FDICT.
   bytes no_dict(dict_stream.begin() + 6, dict_stream.end());
   no_dict.insert(no_dict.begin(),
                  {dict_stream[0], static_cast<std::uint8_t>(dict_stream[1] & 0xc0)});
   // Rewritten to claim 15 bits, so the references into the missing dictionary point before the
   // start of the stream.
   no_dict = with_window(no_dict, 15);
   ASSERT_EQ(no_dict[1] & 0x20, 0);

   bytes cut_stream(stream.begin(), stream.end() - 5);
   bytes extra = stream;
   extra.insert(extra.end(), {1, 2, 3});

   const struct
   {
      const char *name;
      bytes data;
      std::string line;
      std::string err;
      int status;
      bool kept;
   } table[] = {
      {"truncated stream", ztxt_data(cut_stream),
       "zTXt SKP default 15 Z_BUF_ERROR " + std::to_string(cut_stream.size()) + " [truncated] @",
       "@: zTXt: zlib error: -5 (Z_BUF_ERROR) ([truncated])\n", 0x80, false},
      {"needs a dictionary", ztxt_data(dict_stream),
       "zTXt SKP default 15 Z_NEED_DICT 6 [no_message] @",
       "@: zTXt: zlib error: 2 (Z_NEED_DICT) ([no message])\n", 0x80, false},
      {"too far back at 15 bits", ztxt_data(no_dict),
       "zTXt SKP default 15 Z_DATA_ERROR # invalid_distance_too_far_back @",
       "@: zTXt: zlib error: -3 (Z_DATA_ERROR) (invalid distance too far back)\n", 0x81, false},
      {"keyword not terminated", as_bytes("TitleWithoutEnd"), "", "@: zTXt: too short\n", 0x80,
       false},
      {"data after the stream", ztxt_data(extra),
       "zTXt OK  default 15 15 " + std::to_string(stream.size()) + " " +
          std::to_string(text.size()) + " @",
       "@: zTXt: extra compressed data\n", 0x80, true},
   };
   for (const auto &row : table)
   {
      SCOPED_TRACE(row.name);
      bytes input = png;
      insert_chunk(input, "IDAT", "zTXt", row.data);
      zmender_run r = run_zmender(input, {"-e"});
      // Replaces every '@' with the run's file name, since the err rows contain more than one.
      auto fill = [&](std::string t) {
         std::size_t at;
         while ((at = t.find('@')) != std::string::npos)
            t.replace(at, 1, r.file);
         return t;
      };
      std::vector<std::string> lines = lines_of(r.result.out);
      ASSERT_EQ(lines.size(), row.line.empty() ? 1u : 2u) << r.result.out;
      std::string expected = fill(row.line);
      std::size_t hash = expected.find('#');
      if (hash != std::string::npos)
      {
         // The count of bytes inflate took before the error: digits.
         EXPECT_EQ(lines[0].substr(0, hash), expected.substr(0, hash));
         // The text from '#' to the next space must be one or more digits, and the rest must match
         // what follows '#'.
         std::size_t space = lines[0].find(' ', hash);
         ASSERT_NE(space, std::string::npos);
         EXPECT_GT(space, hash);
         EXPECT_EQ(lines[0].find_first_not_of("0123456789", hash), space);
         EXPECT_EQ(lines[0].substr(space), expected.substr(hash + 1));
      }
      else if (!expected.empty())
      {
         EXPECT_EQ(lines[0], expected);
      }
      // lines_of drops the newline, so the IDAT OK line is compared without its last character.
      EXPECT_EQ(lines.back(),
                idat_ok_line(png, r.file).substr(0, idat_ok_line(png, r.file).size() - 1));
      EXPECT_EQ(r.result.err, fill(row.err));
      EXPECT_EQ(r.result.status, row.status);
      std::vector<std::string> types = chunk_types(r.output);
      EXPECT_EQ(std::find(types.begin(), types.end(), "zTXt") != types.end(), row.kept);
      if (row.kept)
      {
         EXPECT_EQ(find_chunk(r.output, "zTXt").length, ztxt_data(stream).size());
      }
      EXPECT_TRUE(same_pixels(r.output, png));
   }

   // The same failures in the IDAT stream stop the file.
   bytes idat = idat_stream(png);
   // Cutting 5 bytes from the IDAT stream gives a SKP line and then an ERR line; unlike zTXt, the
   // file fails with 0x10.
   zmender_run r = run_zmender(with_idat(png, bytes(idat.begin(), idat.end() - 5)), {});
   std::vector<std::string> lines = lines_of(r.result.out);
   ASSERT_EQ(lines.size(), 2u) << r.result.out;
   EXPECT_EQ(lines[0].rfind("IDAT SKP ", 0), 0u);
   EXPECT_EQ(lines[1], "IDAT ERR 00 zlib Success Success could_not_uncompress_IDAT " + r.file);
   EXPECT_EQ(r.result.status, 0x10);
}

TEST(ZmenderSummary, ItxtFields)
{
   const bytes png = base_png();
   const bytes stream = deflate_bytes(as_bytes(std::string(50, 'i')), 15, 6);
   // Keyword, null, compression flag 1, method 0, language "en", null, translated keyword, null:
   // 18 bytes, followed by the stream.
   bytes good = as_bytes(std::string("Author\0\1\0en\0Autor\0", 18));
   good.insert(good.end(), stream.begin(), stream.end());
   bytes unterminated = as_bytes(std::string("Author\0\1\0en-without-end", 24));

   bytes input = png;
   insert_chunk(input, "IDAT", "iTXt", good);
   zmender_run r = run_zmender(input, {"-e"});
   EXPECT_EQ(lines_of(r.result.out)[0],
             "iTXt OK  default 15 15 " + std::to_string(stream.size()) + " 50 " + r.file);
   EXPECT_EQ(r.result.err, "");
   // A valid iTXt is left untouched.
   EXPECT_EQ(r.output, input);

   input = png;
   insert_chunk(input, "IDAT", "iTXt", unterminated);
   r = run_zmender(input, {"-e"});
   EXPECT_EQ(r.result.out, idat_ok_line(png, r.file));
   EXPECT_EQ(r.result.err, r.file + ": invalid iTXt chunk length\n");
   // The unterminated chunk is dropped from the output and reported with "-e".
   EXPECT_EQ(r.output, png);
}

TEST(ZmenderSummary, ImplausibleNextHeader)
{
   // The chunk after tEXt gets a type that is not letters: tEXt cannot be
   // resynchronised, since no plausible header follows any candidate end.
   bytes png = base_png();
   // Chunk 2 is IDAT. Offset + 4 starts its type, so offset + 5 is the type's second letter,
   // replaced with a digit.
   chunk_ref after = list_chunks(png)[2];
   ASSERT_EQ(list_chunks(png)[1].type, "tEXt");
   png[after.offset + 5] = '1';
   zmender_run r = run_zmender(png, {"-v"});
   // Resynchronising fails: stage "read", status byte 0x0c, exit status 0x1c, and the trace stops
   // after SYNC with no END line.
   EXPECT_EQ(r.result.out, "tEXt ERR 0c read Success Success damaged_PNG_stream " + r.file + "\n");
   // The trace names an output built from the file name with its last six characters replaced by
   // "out.png".
   EXPECT_EQ(r.result.err, "FILE " + r.file + " -> " + r.file.substr(0, r.file.size() - 6) +
                              "out.png\n INFO\n SYNC tEXt\n");
   EXPECT_EQ(r.result.status, 0x1c);
}

// A file cut after a complete chunk has lost IEND only: it is a truncation,
// read with IEND supplied once the image data is complete, and its output
// keeps every complete chunk.  Cut before the end of the image data there is
// nothing to read.
TEST(ZmenderStatus, FileCutAfterACompleteChunk)
{
   bytes png = base_png();
   // Seven bytes of tIME data are placed before IEND, so there is a complete ancillary chunk after
   // IDAT that a cut can keep or lose.
   insert_chunk(png, "IEND", "tIME", bytes{0x07, 0xea, 12, 13, 21, 0, 0});
   ASSERT_EQ(chunk_types(png), (std::vector<std::string>{"IHDR", "tEXt", "IDAT", "tIME", "IEND"}));
   bytes without_time = png;
   remove_chunk(without_time, "tIME");
   const std::size_t time_at = find_chunk(png, "tIME").offset;
   const std::size_t iend_at = find_chunk(png, "IEND").offset;

   const struct
   {
      const char *name;
      std::size_t size;
      bytes output;
      const char *last; // the last complete chunk
   } table[] = {
      {"IEND missing", iend_at, png, "tIME"},
      {"cut inside IEND's header", iend_at + 5, png, "tIME"},
      {"cut inside IEND's CRC", png.size() - 2, png, "IEND"},
      {"cut after IDAT", time_at, without_time, "IDAT"},
      {"cut inside the next header", time_at + 3, without_time, "IDAT"},
   };
   for (const auto &row : table)
   {
      SCOPED_TRACE(row.name);
      zmender_run r = run_zmender(truncated(png, row.size), {"-e"});
      EXPECT_EQ(r.result.status, 0x08);
      // A truncation after the image data gives 0x08 and no ERR line.
      EXPECT_EQ(r.result.out, idat_ok_line(png, r.file)); // no ERR line
      EXPECT_EQ(r.result.err,
                r.file + ": " + row.last + ": the file ends after this chunk: IEND supplied\n");
      ASSERT_TRUE(r.has_output);
      EXPECT_EQ(r.output, row.output);
   }

   // Cut before the image data is complete.
   zmender_run r = run_zmender(truncated(png, find_chunk(png, "IDAT").offset), {});
   EXPECT_EQ(r.result.status, 0x18);
   EXPECT_EQ(r.result.out,
             "tEXt ERR 08 read Success Success file_ends_before_the_image_data " + r.file + "\n");
   EXPECT_FALSE(r.has_output);
}

// A chunk type whose reserved bit is set (third letter lower case) is read by
// libpng like any unknown chunk: it is reported, not taken for garbage, and
// kept or stripped like an unknown chunk.
TEST(ZmenderStatus, ReservedBitIsAFindingOfItsOwn)
{
   const bytes base = base_png();
   const struct
   {
      const char *name;
      const char *type;
      const char *before;
   } places[] = {
      {"after IHDR", "prvt", "tEXt"},
      {"before IDAT", "prvt", "IDAT"},
      {"after IDAT", "prvt", "IEND"},
      {"unsafe to copy", "prvT", "IDAT"},
   };
   for (const auto &place : places)
   {
      SCOPED_TRACE(place.name);
      bytes png = base;
      // A fourth letter in lower case makes the chunk safe to copy; "prvT" is unsafe to copy.
      insert_chunk(png, place.before, place.type, as_bytes("private data"));
      ASSERT_TRUE(decode_png(png).ok);

      zmender_run r = run_zmender(png, {"-e"});
      EXPECT_EQ(r.result.status, 0);
      EXPECT_EQ(r.result.out, idat_ok_line(base, r.file));
      // "-e" reports the reserved bit, but the status stays 0 and the chunk is copied unchanged.
      EXPECT_EQ(r.result.err, r.file + ": " + place.type + ": reserved bit set\n");
      EXPECT_EQ(r.output, png);

      // Stripped like the unknown chunk it is.
      r = run_zmender(png, {"-q", "--strip=unsafe"});
      // "--strip=unsafe" removes only the unsafe-to-copy "prvT".
      EXPECT_EQ(r.output, std::string(place.type) == "prvT" ? base : png);
      // "--strip=unused" removes the chunk whatever its copy bit, leaving the pixels unchanged.
      r = run_zmender(png, {"-q", "--strip=unused"});
      const std::vector<std::string> types = chunk_types(r.output);
      EXPECT_EQ(std::find(types.begin(), types.end(), place.type), types.end());
      EXPECT_TRUE(same_pixels(r.output, base));

      // A bad CRC in it is a bad CRC, repaired.
      bytes bad = png;
      // The chunk's CRC is flipped; the output's match with png shows the CRC is rewritten, with
      // status 0x02.
      flip_crc(bad, place.type);
      r = run_zmender(bad, {"-q"});
      EXPECT_EQ(r.result.status, 0x02);
      EXPECT_EQ(r.output, png);
   }
}
