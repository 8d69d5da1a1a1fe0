// tickbench: the assembly of datastreams (exact bytes, trailing data dropped,
// rejected files rolled back), "--assemble"/"--dissemble" against a plain run,
// the transform options and their masks, the file list from standard input,
// command-line errors and decode failures while timing.
// Run with: cd build && ctest -R Tickbench
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capture.h"
#include "files.h"
#include "png_damage.h"
#include "png_maker.h"
#include "run_program.h"
#include "tempfile.h"
#include "text.h"
#include "tickbench.h"

namespace {

// "seconds.nanoseconds\n" with nine digits after the point.
bool is_time(const std::string &out)
{
   // The size check is digits before the point, the point, nine digits and the newline: for
   // "3.000000012\n" the point is at 1 and the size 12; a point at 0 means no whole seconds were
   // printed.
   const std::size_t point = out.find('.');
   if (point == 0 || point == std::string::npos || out.size() != point + 11 || out.back() != '\n')
      return false;
   // Every character but the final newline and the point must be a digit, so signs, spaces or a
   // second point fail.
   for (std::size_t i = 0; i + 1 < out.size(); ++i)
      if (i != point && (out[i] < '0' || out[i] > '9'))
         return false;
   return true;
}

bytes concat(const std::vector<bytes> &parts)
{
   bytes all;
   for (const bytes &p : parts)
      all.insert(all.end(), p.begin(), p.end());
   return all;
}

// Three small images of different formats; the second carries text and an
// unknown chunk after the image data so that png_read_end has work to do.
std::vector<bytes> sample_images()
{
   // Small sizes keep each datastream short; the three differ in colour type, bit depth and
   // interlacing so that the assembly tests cover more than one decode path.
   png_options a;
   a.width = 37;
   a.height = 21;
   a.color_type = PNG_COLOR_TYPE_RGB;

   png_options b;
   b.width = 19;
   b.height = 23;
   b.color_type = PNG_COLOR_TYPE_PALETTE;
   b.bit_depth = 4;
   b.interlace = PNG_INTERLACE_ADAM7;
   b.trns = true;
   b.texts.push_back({PNG_TEXT_COMPRESSION_zTXt, "Comment", "after the rows", "", ""});
   // PNG_AFTER_IDAT places the private chunk behind the image data, so a reader that stopped at
   // the last row would leave it unread.
   b.unknowns.push_back({"prVt", as_bytes("private"), PNG_AFTER_IDAT});

   png_options c;
   c.width = 64;
   c.height = 40;
   c.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
   c.bit_depth = 16;
   c.ancillary = png_ancillary::all();

   return {make_png(a), make_png(b), make_png(c)};
}

bytes with_trailer(const bytes &png, const std::string &trailer)
{
   bytes b = png;
   const bytes t = as_bytes(trailer);
   b.insert(b.end(), t.begin(), t.end());
   return b;
}

} // namespace

TEST(TickbenchAssembly, HoldsExactlyEachAcceptedDatastreamBackToBack)
{
   scratch_dir dir;
   const std::vector<bytes> images = sample_images();
   write_file(dir / "a.png", with_trailer(images[0], "trailing bytes after IEND\n"));
   write_file(dir / "notes.txt", std::string("not an image, only a few words of text\n"));
   write_file(dir / "b.png", with_trailer(images[1], std::string(300, 'x')));
   write_file(dir / "c.png", images[2]);

   const std::string assembly = dir / "bench.asm";
   // notes.txt sits between accepted files, so the run must go on after a rejection and the next
   // datastream must start right where the previous one ended.
   const run_result r = run_program("tickbench", {"--assemble", assembly, dir / "a.png",
                                                  dir / "notes.txt", dir / "b.png", dir / "c.png"});
   EXPECT_EQ(r.status, 0);
   // The program prints the assembly name and the number of datastreams it holds; the text file is
   // not counted.
   EXPECT_EQ(r.out, assembly + " 3\n");
   EXPECT_EQ(r.err, "libpng error: Not a PNG file\n" + (dir / "notes.txt") + ": file not added\n");
   // The trailing text after IEND in a.png and the 300 'x' bytes after b.png are both absent: only
   // each datastream itself is copied.
   EXPECT_EQ(read_file(assembly), concat(images));
}

TEST(TickbenchAssembly, RejectedLastFileIsCutFromTheAssembly)
{
   scratch_dir dir;
   const std::vector<bytes> images = sample_images();
   // The file is cut ten bytes into the IDAT data, so it passes the signature and header and fails
   // only during decoding, after part of it has been copied.
   const bytes cut = truncated(images[2], find_chunk(images[2], "IDAT").data() + 10);
   write_file(dir / "a.png", images[0]);
   write_file(dir / "b.png", images[1]);
   write_file(dir / "cut.png", cut);

   const std::string assembly = dir / "bench.asm";
   run_result r = run_program(
      "tickbench", {"--assemble", assembly, dir / "a.png", dir / "b.png", dir / "cut.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, assembly + " 2\n");
   // find is used because the libpng message that precedes this line is not fixed by this test.
   EXPECT_NE(r.err.find((dir / "cut.png") + ": file not added\n"), std::string::npos) << r.err;

   // The rejected file's partial copy is cut off behind the counted datastreams.
   EXPECT_EQ(read_file(assembly), concat({images[0], images[1]}));

   // Dissembling with the count the assembly run printed must succeed, which shows the partial
   // copy of cut.png left no bytes to trip the second decode.
   r = run_program("tickbench", {"--dissemble", assembly, "2"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_TRUE(is_time(r.out)) << r.out;
}

// A large file rejected late, between two small accepted ones, leaves none of
// its copy behind: the assembly ends at the rollback position.
TEST(TickbenchAssembly, RejectedLargeFileInTheMiddleLeavesNothing)
{
   scratch_dir dir;
   const std::vector<bytes> images = sample_images();
   png_options large;
   large.width = 160;
   large.height = 120;
   large.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
   // Compression level 0 stores the rows uncompressed, making this file far larger than the two
   // small images.
   large.compression_level = 0;
   const bytes big = make_png(large);
   // Dropping the last 20 bytes removes more than the 12-byte IEND chunk, so the failure comes
   // only at the very end, after nearly the whole file has been copied.
   const bytes cut = truncated(big, big.size() - 20);
   // The margin makes any leftover of the copy large enough that it cannot hide inside the
   // comparison below.
   ASSERT_GT(cut.size(), 10 * (images[0].size() + images[1].size()));
   write_file(dir / "a.png", images[0]);
   write_file(dir / "cut.png", cut);
   write_file(dir / "b.png", images[1]);

   const std::string assembly = dir / "bench.asm";
   const run_result r = run_program(
      "tickbench", {"--assemble", assembly, dir / "a.png", dir / "cut.png", dir / "b.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, assembly + " 2\n");
   // b.png follows the rejected file, so it must have been written from the rollback position and
   // not after the partial copy.
   EXPECT_EQ(read_file(assembly), concat({images[0], images[1]}));
}

TEST(TickbenchAssembly, AppendPngCopiesWhatThePlainRunTimes)
{
   // The plain form collects into a temporary stream with append_png: the
   // same bytes "--assemble" writes to its named file.
   scratch_dir dir;
   const std::vector<bytes> images = sample_images();
   write_file(dir / "a.png", with_trailer(images[0], "junk"));
   write_file(dir / "b.png", images[1]);
   write_file(dir / "empty.png", bytes());

   std::FILE *stream = open_temporary_file();
   ASSERT_NE(stream, nullptr);
   // a.png counts as one datastream although it has trailing junk; the empty file and the missing
   // file each return 0 and add nothing.
   EXPECT_EQ(append_png(stream, (dir / "a.png").c_str()), 1);
   EXPECT_EQ(append_png(stream, (dir / "empty.png").c_str()), 0);
   EXPECT_EQ(append_png(stream, (dir / "missing.png").c_str()), 0);
   EXPECT_EQ(append_png(stream, (dir / "b.png").c_str()), 1);
   // The stream holds exactly the two datastreams, showing that failed appends leave nothing
   // behind in the stream.
   EXPECT_EQ(stream_contents(stream), concat({images[0], images[1]}));
   std::fclose(stream);
}

TEST(TickbenchAssembly, DissembleDecodesTheSameDatastreamsAsAPlainRun)
{
   scratch_dir dir;
   const std::vector<bytes> images = sample_images();
   std::vector<std::string> files;
   for (std::size_t i = 0; i < images.size(); ++i)
   {
      files.push_back(dir / ("img" + std::to_string(i) + ".png"));
      // Each file carries "TAIL" after IEND, so both runs must decode while ignoring bytes the
      // assembly does not contain.
      write_file(files.back(), with_trailer(images[i], "TAIL"));
   }

   const run_result plain = run_program("tickbench", files);
   EXPECT_EQ(plain.status, 0) << plain.err;
   EXPECT_TRUE(is_time(plain.out)) << plain.out;
   // The plain run gets only valid images, so it must write nothing to standard error.
   EXPECT_EQ(plain.err, "");

   std::vector<std::string> args = {"--assemble", dir / "set.asm"};
   args.insert(args.end(), files.begin(), files.end());
   const run_result assembled = run_program("tickbench", args);
   ASSERT_EQ(assembled.status, 0) << assembled.err;
   ASSERT_EQ(assembled.out, (dir / "set.asm") + " 3\n");

   // The printed name and count are the arguments of "--dissemble".
   const std::string name = assembled.out.substr(0, assembled.out.find(' '));
   // The count keeps the trailing newline of the output, "3\n"; it is accepted because only the
   // leading number is read, as CountIsTheLeadingNumber checks.
   const std::string count = assembled.out.substr(assembled.out.find(' ') + 1);
   run_result timed = run_program("tickbench", {"--dissemble", name, count});
   EXPECT_EQ(timed.status, 0) << timed.err;
   EXPECT_TRUE(is_time(timed.out)) << timed.out;
   EXPECT_EQ(timed.err, "");

   // Each datastream ends where the next begins: decoding all three in
   // order consumes the assembly exactly.
   std::FILE *f = std::fopen(name.c_str(), "rb");
   ASSERT_NE(f, nullptr);
   for (std::size_t i = 0; i < images.size(); ++i)
      EXPECT_EQ(decode_one(f, -1, nullptr), 1) << i;
   // Reading one more byte must hit end of file: the three datastreams fill the assembly with no
   // gap and no trailing data.
   EXPECT_EQ(std::getc(f), EOF);
   EXPECT_TRUE(std::feof(f));
   std::fclose(f);

   // A count beyond the datastreams held fails on the first missing one.
   timed = run_program("tickbench", {"--dissemble", name, "4"});
   EXPECT_EQ(timed.status, 1);
   EXPECT_EQ(timed.out, "");
   // Files are numbered from 0, so "file 3" is the fourth datastream, the first one the assembly
   // lacks.
   EXPECT_NE(timed.err.find("file 3: error from libpng\n"), std::string::npos) << timed.err;
}

TEST(TickbenchAssembly, ForgenImagesOfEveryFormat)
{
   // forgen's small images: every colour type and bit depth, with gamma
   // chunks, tRNS and text, as a ready-made set of inputs.
   scratch_dir dir;
   // Each request is forgen's colour type and bit depth, optionally preceded by options; the pairs
   // follow the combinations the PNG format allows.
   const std::vector<std::vector<std::string>> requests = {{"0", "1"},
                                                           {"0", "2"},
                                                           {"0", "4"},
                                                           {"0", "8"},
                                                           {"0", "16"},
                                                           {"2", "8"},
                                                           {"2", "16"},
                                                           {"3", "1"},
                                                           {"3", "2"},
                                                           {"3", "4"},
                                                           {"3", "8"},
                                                           {"4", "8"},
                                                           {"4", "16"},
                                                           {"6", "8"},
                                                           {"6", "16"},
                                                           {"--tRNS", "0", "16"},
                                                           {"--linear", "2", "8"},
                                                           {"--sRGB", "--tRNS", "3", "8"}};
   std::vector<std::string> args = {"--assemble", dir / "forgen.asm"};
   bytes expected;
   for (std::size_t i = 0; i < requests.size(); ++i)
   {
      std::vector<std::string> forgen_args = {"--small"};
      forgen_args.insert(forgen_args.end(), requests[i].begin(), requests[i].end());
      const std::string name = dir / ("f" + std::to_string(i) + ".png");
      // The output name goes last, after "--small" and the request.
      forgen_args.push_back(name);
      const run_result made = run_program("forgen", forgen_args);
      ASSERT_EQ(made.status, 0) << made.err;
      const bytes png = read_file(name);
      // The expected assembly is the plain concatenation of forgen's files, so each file must be a
      // single datastream with nothing after IEND.
      expected.insert(expected.end(), png.begin(), png.end());
      args.push_back(name);
   }

   const run_result r = run_program("tickbench", args);
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out, (dir / "forgen.asm") + " " + std::to_string(requests.size()) + "\n");
   EXPECT_EQ(read_file(dir / "forgen.asm"), expected);

   for (const char *option : {"--by-row", "--by-image", "--EXPAND_16", "--SCALE_16"})
   {
      std::vector<std::string> timing = {"--dissemble", dir / "forgen.asm",
                                         std::to_string(requests.size())};
      // "--by-row" is not passed: it labels the run with no option, the default decoding.
      if (std::string(option) != "--by-row")
         timing.push_back(option);
      const run_result t = run_program("tickbench", timing);
      EXPECT_EQ(t.status, 0) << option << ": " << t.err;
      EXPECT_TRUE(is_time(t.out)) << option << ": " << t.out;
   }
}

TEST(TickbenchTiming, DamagedAssemblyFailsWithoutATime)
{
   scratch_dir dir;
   const std::vector<bytes> images = sample_images();

   struct damage_case
   {
      const char *what;
      bytes assembly;
      const char *libpng_text;
      const char *failure;
   };
   // Each damaged image is a copy of the interlaced palette image, placed at a chosen position
   // between intact ones.
   bytes bad_crc = images[1];
   flip_crc(bad_crc, "IDAT");
   bytes bad_header = images[1];
   bad_header[find_chunk(bad_header, "IHDR").data() + 8] = 3; // bit depth 3
   // The IHDR CRC is recomputed after writing bit depth 3, so only the check of the header values
   // can fail, not the CRC check.
   fix_crc(bad_header, "IHDR");
   const bytes cut = truncated(images[1], images[1].size() - 30);
   // Each case gives the libpng message and the zero-based file number expected to fail; "cut
   // inside" runs into the next image's bytes, "cut at the end" into end of file.
   const damage_case cases[] = {
      {"IDAT CRC", concat({images[0], bad_crc, images[2]}), "libpng error: IDAT: CRC error\n",
       "file 1: error from libpng\n"},
      {"bad bit depth", concat({images[0], bad_header, images[2]}),
       "libpng error: Invalid IHDR data\n", "file 1: error from libpng\n"},
      {"cut inside", concat({images[0], cut, images[2]}), "invalid chunk type\n",
       "file 1: error from libpng\n"},
      {"cut at the end", concat({images[0], images[2], cut}), "libpng error: Read Error\n",
       "file 2: error from libpng\n"},
   };
   for (const damage_case &c : cases)
   {
      SCOPED_TRACE(c.what);
      const std::string assembly = dir / "damaged.asm";
      write_file(assembly, c.assembly);
      // The same damage must fail whether decoding by image or with a transform, and the no-option
      // run below covers the default path.
      for (const char *option : {"--by-image", "--EXPAND", "--SWAP_ENDIAN"})
      {
         const run_result r = run_program("tickbench", {"--dissemble", assembly, "3", option});
         EXPECT_EQ(r.status, 1);
         // A failed run prints no time at all, not a partial one.
         EXPECT_EQ(r.out, "");
         EXPECT_NE(r.err.find(c.libpng_text), std::string::npos) << r.err;
         EXPECT_NE(r.err.find(c.failure), std::string::npos) << r.err;
      }
      const run_result r = run_program("tickbench", {"--dissemble", assembly, "3"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(c.libpng_text), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.failure), std::string::npos) << r.err;
   }
}

TEST(TickbenchTiming, TimeAllReadsCountDatastreamsAndPrintsATime)
{
   const std::vector<bytes> images = sample_images();
   std::FILE *f = stream_of(concat(images));
   ASSERT_NE(f, nullptr);
   // Leaving the position at the end checks that time_all rewinds: without it, the first
   // datastream read would already hit end of file.
   std::fseek(f, 0, SEEK_END); // time_all rewinds first

   capture_stdout();
   // A return of 1 and a printed time mean both requested datastreams decoded.
   EXPECT_EQ(time_all(f, 2, -1), 1);
   EXPECT_TRUE(is_time(captured_stdout()));
   // The position right after the second image shows time_all read exactly two datastreams and no
   // further.
   EXPECT_EQ(std::ftell(f), static_cast<long>(images[0].size() + images[1].size()));

   capture_stdout();
   capture_stderr();
   // The same stream, rewound again, holds only three datastreams, so asking for four fails on
   // file 3 with a return of 0.
   EXPECT_EQ(time_all(f, 4, PNG_TRANSFORM_EXPAND), 0);
   EXPECT_EQ(captured_stdout(), "");
   EXPECT_NE(captured_stderr().find("file 3: error from libpng\n"), std::string::npos);
   std::fclose(f);

   struct timespec a, b;
   ASSERT_EQ(cpu_time_now(&a), 1);
   ASSERT_EQ(cpu_time_now(&b), 1);
   // Two successive readings of the CPU clock must never go backwards: the later one is equal or
   // greater.
   EXPECT_TRUE(b.tv_sec > a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_nsec >= a.tv_nsec));
}

TEST(TickbenchTransforms, EachOptionNamesItsMaskBit)
{
   const struct
   {
      const char *name;
      int bit;
   } table[] = {
      {"by-image", 0},
      {"STRIP_16", 0x0001},
      {"STRIP_ALPHA", 0x0002},
      {"PACKING", 0x0004},
      {"PACKSWAP", 0x0008},
      {"EXPAND", 0x0010},
      {"INVERT_MONO", 0x0020},
      {"SHIFT", 0x0040},
      {"BGR", 0x0080},
      {"SWAP_ALPHA", 0x0100},
      {"SWAP_ENDIAN", 0x0200},
      {"INVERT_ALPHA", 0x0400},
      {"STRIP_FILLER", 0x0800},
      {"STRIP_FILLER_BEFORE", 0x0800},
      {"STRIP_FILLER_AFTER", 0x1000},
      {"GRAY_TO_RGB", 0x2000},
      {"EXPAND_16", 0x4000},
      {"SCALE_16", 0x8000},
   };
   for (const auto &t : table)
      EXPECT_EQ(transform_bit(t.name), t.bit) << t.name;
   // Names match exactly: lowercase, underscores in place of dashes, prefixes, and the assemble
   // and dissemble modes are all unknown, which is why a lone "--assemble" is reported as an
   // unrecognized transform.
   for (const char *unknown : {"", "by_image", "expand", "STRIP", "assemble", "dissemble"})
      EXPECT_EQ(transform_bit(unknown), -1) << unknown;
}

TEST(TickbenchTransforms, OptionsSetTheMaskAndEndAtTheFirstOtherArgument)
{
   struct parse_case
   {
      std::vector<std::string> args;
      int mask;
      int next;
   };
   const parse_case cases[] = {
      {{"a.png", "--EXPAND"}, -1, 0},
      {{"--by-image", "a.png"}, 0, 1},
      {{"--by-image", "--by-image"}, 0, 2},
      {{"--EXPAND", "--BGR", "--STRIP_16", "x"}, 0x0091, 3},
      {{"--SCALE_16", "--STRIP_FILLER_AFTER", "--STRIP_FILLER", "--by-image"}, 0x9800, 4},
      {{"--SWAP_ALPHA", "-x", "--BGR"}, 0x0100, 1},
   };
   for (const parse_case &c : cases)
   {
      std::vector<char *> argv;
      for (const std::string &a : c.args)
         argv.push_back(const_cast<char *>(a.c_str()));
      int argi = 0;
      EXPECT_EQ(parse_transforms(static_cast<int>(argv.size()), argv.data(), &argi), c.mask);
      EXPECT_EQ(argi, c.next);
   }
}

TEST(TickbenchTransforms, EveryOptionDecodesEveryFormatByImage)
{
   // One image of each colour type and bit depth, some interlaced, some with
   // sBIT (for SHIFT) and tRNS (for EXPAND).
   scratch_dir dir;
   // Each pair is a colour type and a bit depth; every combination the PNG format allows appears
   // once.
   const int formats[][2] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                             {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
   std::vector<bytes> images;
   for (const auto &f : formats)
   {
      png_options o;
      o.width = 13;
      o.height = 9;
      o.color_type = f[0];
      o.bit_depth = f[1];
      // Odd positions in the list are interlaced, so each transform meets both layouts.
      o.interlace = images.size() % 2 ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
      // tRNS is added only to types without an alpha channel, giving EXPAND something to turn into
      // alpha.
      o.trns = (f[0] & PNG_COLOR_MASK_ALPHA) == 0;
      o.ancillary.sBIT = true;
      images.push_back(make_png(o));
   }
   const std::string assembly = dir / "formats.asm";
   write_file(assembly, concat(images));
   const std::string count = std::to_string(images.size());

   const char *options[] = {"by-image",
                            "STRIP_16",
                            "STRIP_ALPHA",
                            "PACKING",
                            "PACKSWAP",
                            "EXPAND",
                            "INVERT_MONO",
                            "SHIFT",
                            "BGR",
                            "SWAP_ALPHA",
                            "SWAP_ENDIAN",
                            "INVERT_ALPHA",
                            "STRIP_FILLER",
                            "STRIP_FILLER_BEFORE",
                            "STRIP_FILLER_AFTER",
                            "GRAY_TO_RGB",
                            "EXPAND_16",
                            "SCALE_16"};
   for (const char *name : options)
   {
      SCOPED_TRACE(name);
      const int mask = transform_bit(name);

      // In process: png_read_png with the mask takes exactly one datastream.
      std::FILE *f = std::fopen(assembly.c_str(), "rb");
      ASSERT_NE(f, nullptr);
      long end = 0;
      for (const bytes &image : images)
      {
         // After each decode the position must be exactly at the end of that image, so no
         // transform may make the reader consume more or less than one datastream.
         ASSERT_EQ(decode_one(f, mask, nullptr), 1);
         end += static_cast<long>(image.size());
         ASSERT_EQ(std::ftell(f), end);
      }
      std::fclose(f);

      // The same option is then passed to the program with its leading dashes, timing the whole
      // assembly.
      const run_result r = run_program("tickbench",
                                       {"--dissemble", assembly, count, std::string("--") + name});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(is_time(r.out)) << r.out;
      EXPECT_EQ(r.err, "");
   }

   // Several options together, in the plain form.
   std::vector<std::string> args = {"--EXPAND", "--STRIP_16", "--GRAY_TO_RGB", "--BGR"};
   for (std::size_t i = 0; i < 3; ++i)
   {
      args.push_back(dir / ("f" + std::to_string(i) + ".png"));
      // images[0], images[5] and images[10] are grey 1-bit, RGB 8-bit and palette 8-bit, so the
      // combined options meet three colour types.
      write_file(args.back(), images[i * 5]);
   }
   const run_result r = run_program("tickbench", args);
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_TRUE(is_time(r.out)) << r.out;
}

TEST(TickbenchFileList, NamesComeFromStandardInputOnePerLine)
{
   scratch_dir dir;
   const std::vector<bytes> images = sample_images();
   write_file(dir / "a.png", images[0]);
   write_file(dir / "b.png", images[1]);
   write_file(dir / "t.txt", std::string("a text file, not an image\n"));

   // With no file arguments the names come from standard input, one per line; the text file is
   // reported and skipped without ending the run.
   run_result r = run_program("tickbench", {"--by-image"},
                              (dir / "a.png") + "\n" + (dir / "t.txt") + "\n" + (dir / "b.png") +
                                 "\n");
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_TRUE(is_time(r.out)) << r.out;
   EXPECT_EQ(r.err, "libpng error: Not a PNG file\n" + (dir / "t.txt") + ": file not added\n");

   // "--assemble" with no files also reads the list from standard input.
   r = run_program("tickbench", {"--assemble", dir / "in.asm"},
                   (dir / "b.png") + "\n" + (dir / "a.png") + "\n");
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out, (dir / "in.asm") + " 2\n");
   // The assembly follows the order of the input lines, b.png first.
   EXPECT_EQ(read_file(dir / "in.asm"), concat({images[1], images[0]}));
}

TEST(TickbenchFileList, ALineWithoutNewlineFailsTheRun)
{
   scratch_dir dir;
   const std::vector<bytes> images = sample_images();
   const std::string a = dir / "a.png";
   write_file(a, images[0]);

   // The last line lacks its newline.
   run_result r = run_program("tickbench", {}, a + "\n" + a);
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, "");
   // The message shows the last 32 characters of the unterminated name after "...".
   EXPECT_EQ(r.err, "tickbench: file name too long: ..." + a.substr(a.size() - 32) + "\n");

   // A name longer than a line may be: the message shows the last 32
   // characters read.
   const std::string long_name = std::string(4000, 'd') + std::string(200, 'e') + "/z.png";
   r = run_program("tickbench", {}, a + "\n" + long_name + "\n" + a + "\n");
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, "");
   // All 32 characters shown are 'e', so reading stopped inside the run of 200 'e's, before
   // "/z.png" was reached.
   EXPECT_EQ(r.err, "tickbench: file name too long: ..." + std::string(32, 'e') + "\n");

   // A short last line without newline.
   r = run_program("tickbench", {}, "x");
   EXPECT_EQ(r.status, 1);
   // Even with fewer than 32 characters read, the "..." prefix is printed.
   EXPECT_EQ(r.err, "tickbench: file name too long: ...x\n");
}

TEST(TickbenchCommandLine, UsageErrorsExitWith99)
{
   scratch_dir dir;
   const std::vector<bytes> images = sample_images();
   const std::string a = dir / "a.png";
   write_file(a, images[0]);
   write_file(dir / "t.txt", std::string("a text file, not an image\n"));
   write_file(dir / "ok.asm", images[0]);
   const std::string missing = dir / "missing.asm";
   const std::string unwritable = dir / "no-such-dir/out.asm";

   // The usage text, tests/tickbench/golden/usage.txt, follows most command-line errors.
   const std::string usage = golden_text("tickbench/golden/usage.txt");
   struct usage_case
   {
      const char *what;
      std::vector<std::string> args;
      std::string input;
      std::string err;
   };
   const usage_case cases[] = {
      {"empty file list", {}, "", usage},
      {"no file counted",
       {dir / "t.txt"},
       "",
       "libpng error: Not a PNG file\n" + (dir / "t.txt") + ": file not added\n" + usage},
      {"unknown option",
       {"--frobnicate", a},
       "",
       std::string("tickbench frobnicate: unrecognized transform\n") + usage},
      {"lone --assemble",
       {"--assemble"},
       "",
       std::string("tickbench assemble: unrecognized transform\n") + usage},
      {"incomplete --dissemble",
       {"--dissemble", dir / "ok.asm"},
       "",
       std::string("tickbench dissemble: unrecognized transform\n") + usage},
      {"files after a count", {"--dissemble", dir / "ok.asm", "1", a}, "", usage},
      {"count 0",
       {"--dissemble", dir / "ok.asm", "0"},
       "",
       "tickbench --dissemble <file> <count>: 0 is not a count\n"},
      {"negative count",
       {"--dissemble", dir / "ok.asm", "-3"},
       "",
       "tickbench --dissemble <file> <count>: -3 is not a count\n"},
      {"not a number",
       {"--dissemble", dir / "ok.asm", "many"},
       "",
       "tickbench --dissemble <file> <count>: many is not a count\n"},
      {"missing assembly",
       {"--dissemble", missing, "1"},
       "",
       missing + ": No such file or directory\ntickbench --dissemble " + missing +
          ": could not open for read\n" + usage},
      {"unwritable assembly",
       {"--assemble", unwritable, a},
       "",
       unwritable + ": No such file or directory\ntickbench --assemble " + unwritable +
          ": could not open for write\n" + usage},
      {"unknown option after --dissemble",
       {"--dissemble", dir / "ok.asm", "1", "--BGRA"},
       "",
       std::string("tickbench BGRA: unrecognized transform\n") + usage},
   };
   for (const usage_case &c : cases)
   {
      SCOPED_TRACE(c.what);
      const run_result r = run_program("tickbench", c.args, c.input);
      // Every case exits with 99 and writes nothing to standard output.
      EXPECT_EQ(r.status, 99);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
   }
}

TEST(TickbenchCommandLine, CountIsTheLeadingNumber)
{
   scratch_dir dir;
   const std::vector<bytes> images = sample_images();
   write_file(dir / "one.asm", images[0]);
   // Only the leading "1" is read as the count; " file" after it is ignored.
   const run_result r = run_program("tickbench", {"--dissemble", dir / "one.asm", "1 file"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_TRUE(is_time(r.out)) << r.out;
}

TEST(TickbenchCommandLine, UnopenableInputIsSkipped)
{
   scratch_dir dir;
   const std::vector<bytes> images = sample_images();
   write_file(dir / "a.png", images[0]);
   // Three bytes are a prefix of the PNG signature: the file opens but ends before the signature
   // does.
   write_file(dir / "tiny", std::string("\x89PN"));
   const std::string missing = dir / "gone.png";
   // dir.path is a directory: opening it is expected to succeed, and reading it then fails inside
   // libpng.
   const run_result r = run_program("tickbench", {missing, dir / "a.png", dir / "tiny", dir.path});
   // Only a.png is counted, which is enough for status 0; a missing file reports "open failed",
   // the others "file not added".
   EXPECT_EQ(r.status, 0);
   EXPECT_TRUE(is_time(r.out)) << r.out;
   EXPECT_EQ(r.err, missing + ": No such file or directory\n" + missing + ": open failed\n" +
                       "libpng error: unexpected end of file\n" + (dir / "tiny") +
                       ": file not added\n" + "libpng error: Is a directory\n" + dir.path +
                       ": file not added\n");
}

TEST(TickbenchCommandLine, OutputErrorsFailTheRun)
{
   scratch_dir dir;
   const std::vector<bytes> images = sample_images();
   write_file(dir / "a.png", images[0]);

   // The assembly cannot be written: found when it is flushed and closed.
   run_result r = run_program("tickbench", {"--assemble", "/dev/full", dir / "a.png"});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, "/dev/full: No space left on device\n/dev/full: close failed\n");

   // A larger datastream fails while it is copied.
   png_options big;
   big.width = 600;
   big.height = 600;
   // Level 0 stores the 600 by 600 image uncompressed, so the copy is large.
   big.compression_level = 0;
   write_file(dir / "big.png", make_png(big));
   r = run_program("tickbench", {"--assemble", "/dev/full", dir / "big.png"});
   EXPECT_EQ(r.status, 1);
   // The expected error comes from the write during the copy, not from closing the assembly.
   EXPECT_EQ(r.err, "temporary file: No space left on device\ntemporary file PNG write failed\n");
}
