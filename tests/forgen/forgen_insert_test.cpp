// forgen "--insert": every chunk kind (tEXt, zTXt, iTXt, iCCP, hIST, sBIT)
// read back through libpng, every data source (literal text, "<file",
// "count*pattern"), the parameter splitting, and the messages and statuses
// of bad requests and unreadable files.
// Run with: cd build && ctest -R Forgen
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "files.h"
#include "forgen.h"
#include "forgen_facts.h"
#include "png_damage.h"
#include "png_maker.h"
#include "run_program.h"
#include "test_random.h"

namespace {

// A well-formed ICC v2 header for an RGB display profile with no tags,
// followed by arbitrary bytes (libpng checks the header fields before it
// accepts an iCCP chunk).  The tail keeps the compressed chunk long enough for
// libpng's reader.
bytes icc_profile(std::size_t size, std::uint32_t recorded_length)
{
   // The buffer starts zeroed, so every header field not set below, including the tag count at
   // 128, reads as zero.
   bytes p(size, 0);
   // Bytes 0 to 131 are the header and the tag count, so only a profile longer than 132 bytes gets
   // random filler after them.
   if (size > 132)
   {
      const bytes tail = test_random(12345).fill(size - 132);
      std::copy(tail.begin(), tail.end(), p.begin() + 132);
   }
   // A write that would run past the end is skipped, so a short profile still builds. At 130 bytes
   // every field below fits, since the last one ends at 80, and only the tag count is cut short.
   auto put32 = [&](std::size_t o, std::uint32_t v) {
      if (o + 4 <= p.size())
         write_be32(p, o, v);
   };
   // The length field is set apart from the real size so that a test can make the two disagree, as
   // icc_profile(530, 530) padded to 532 or icc_profile(130, 132) do.
   put32(0, recorded_length);
   put32(8, 0x02100000);  // version 2.1
   put32(12, 0x6d6e7472); // 'mntr'
   put32(16, 0x52474220); // 'RGB '
   put32(20, 0x58595a20); // 'XYZ '
   put32(36, 0x61637370); // 'acsp'
   put32(68, 0x0000f6d6); // D50
   put32(72, 0x00010000);
   put32(76, 0x0000d32d);
   return p; // the tag count at 128 stays 0
}

// Holds one run's process result together with the bytes of the image it wrote.
struct forgen_run
{
   run_result r;
   bytes png;
};

// Runs forgen with an output file in `dir`; the image is empty when none was
// left behind.
forgen_run run_to_file(const scratch_dir &dir, std::vector<std::string> args,
                       const std::string &input = "")
{
   // Callers reuse one directory across many runs, so the last output is removed first; otherwise
   // a stale out.png would pass for this run's image.
   const std::string out = dir / "out.png";
   std::remove(out.c_str());
   // The output path always goes last, after the image type arguments the caller gave.
   args.push_back(out);
   forgen_run run;
   run.r = run_program("forgen", args, input);
   // An empty png is how the tests recognise that forgen left no file behind.
   if (file_exists(out))
      run.png = read_file(out);
   return run;
}

// Returns the first text with this key, or nullptr. The pointer is into d.texts, so it is valid
// only while d lives.
const png_text_spec *find_text(const decoded_png &d, const std::string &key)
{
   for (const png_text_spec &t : d.texts)
      if (t.key == key)
         return &t;
   return nullptr;
}

} // namespace

TEST(ForgenInsert, TextChunksFromLiteralsFilesAndPatterns)
{
   scratch_dir dir;
   write_file(dir / "note.txt", std::string("line one\nline two: with a colon\n"));
   std::string big;
   // Builds about 1,490 bytes of text: 10 six-byte, 90 seven-byte and 100 eight-byte rows.
   for (int i = 0; i < 200; ++i)
      big += "row " + std::to_string(i) + ";";
   write_file(dir / "big.txt", big);

   // Each request is a chunk kind and a parameter string: key and text, or for iTXt key, language,
   // translated key and text. "0x10*ABC" repeats ABC up to 16 bytes, and "7abc" has no '*' so it
   // stays literal. The Lines request separates its values with newlines, so its translated key
   // can hold a space.
   const forgen_run run = run_to_file(dir,
                                      {"--insert", "tEXt", "Title:A word",
                                       "--insert", "zTXt", "Note:<" + (dir / "note.txt"),
                                       "--insert", "iTXt", "Intl:fr:Titre:12*ab",
                                       "--insert", "tEXt", "Big:<" + (dir / "big.txt"),
                                       "--insert", "zTXt", "Five:5*x",
                                       "--insert", "tEXt", "Hex:0x10*ABC",
                                       "--insert", "tEXt", "Digits:7abc",
                                       "--insert", "iTXt", "Lines\nen-GB\nLines translated\n3*",
                                       "rgb",      "8"});
   // The run must succeed with nothing written to standard error.
   ASSERT_EQ(run.r.status, 0) << run.r.err;
   EXPECT_EQ(run.r.err, "");

   const decoded_png d = decode_png(run.png);
   ASSERT_TRUE(d.ok) << d.error;
   // Entries follow the chunks' order in the file. The last two are texts the image carries
   // besides the eight requested above.
   const struct
   {
      const char *key;
      int compression;
      std::string text, lang, lang_key;
   } want[] = {
      {"Title", PNG_TEXT_COMPRESSION_NONE, "A word", "", ""},
      {"Note", PNG_TEXT_COMPRESSION_zTXt, "line one\nline two: with a colon\n", "", ""},
      {"Intl", PNG_ITXT_COMPRESSION_zTXt, "abababababab", "fr", "Titre"},
      {"Big", PNG_TEXT_COMPRESSION_NONE, big, "", ""},
      {"Five", PNG_TEXT_COMPRESSION_zTXt, "xxxxx", "", ""},
      {"Hex", PNG_TEXT_COMPRESSION_NONE, "ABCABCABCABCABCA", "", ""},
      {"Digits", PNG_TEXT_COMPRESSION_NONE, "7abc", "", ""},
      // An empty pattern is one zero byte: libpng stores an empty text, and
      // an empty iTXt text uncompressed.
      {"Lines", PNG_ITXT_COMPRESSION_NONE, "", "en-GB", "Lines translated"},
      {"Copyright", PNG_TEXT_COMPRESSION_NONE, "", "", ""},
      {"Licensing", PNG_ITXT_COMPRESSION_zTXt, "", "en", ""},
   };
   // There are ten texts in all, so none of the requests was dropped or duplicated.
   ASSERT_EQ(d.texts.size(), sizeof want / sizeof want[0]);
   for (std::size_t i = 0; i < d.texts.size(); ++i)
   {
      SCOPED_TRACE(want[i].key);
      EXPECT_EQ(d.texts[i].key, want[i].key);
      EXPECT_EQ(d.texts[i].compression, want[i].compression);
      if (i + 2 < d.texts.size()) // the two fixed texts are checked elsewhere
      {
         EXPECT_EQ(d.texts[i].text, want[i].text);
      }
      EXPECT_EQ(d.texts[i].lang, want[i].lang);
      EXPECT_EQ(d.texts[i].lang_key, want[i].lang_key);
   }

   // The chunk types written.
   std::vector<std::string> types;
   // Raw chunk types are listed in file order. The zTXt requests map to zTXt chunks, and both iTXt
   // requests stay iTXt chunks whether they are compressed or not.
   for (const chunk_ref &c : list_chunks(run.png))
      if (c.type == "tEXt" || c.type == "zTXt" || c.type == "iTXt")
         types.push_back(c.type);
   EXPECT_EQ(types, std::vector<std::string>({"tEXt", "zTXt", "iTXt", "tEXt", "zTXt", "tEXt",
                                              "tEXt", "iTXt", "tEXt", "iTXt"}));
}

TEST(ForgenInsert, TextFromAPipeOfUnknownLength)
{
   scratch_dir dir;
   // 70,000 bytes go through a pipe, whose size cannot be known in advance, so the whole stream
   // has to be read.
   const std::string input(70000, 'q');
   const forgen_run run = run_to_file(dir, {"--insert", "zTXt", "Piped:</dev/stdin", "gray", "1"},
                                      input);
   ASSERT_EQ(run.r.status, 0) << run.r.err;
   const decoded_png d = decode_png(run.png);
   const png_text_spec *t = find_text(d, "Piped");
   ASSERT_NE(t, nullptr);
   // The whole input comes back, not only a prefix.
   EXPECT_EQ(t->text, input);
}

TEST(ForgenInsert, IccProfileFromAFile)
{
   scratch_dir dir;
   // 400 is a multiple of 4 and matches its length field, so nothing is reported and the profile
   // is stored byte for byte.
   const bytes good = icc_profile(400, 400);
   write_file(dir / "good.icc", good);
   forgen_run run = run_to_file(dir,
                                {"--insert", "iCCP", "Display:<" + (dir / "good.icc"), "rgb", "8"});
   ASSERT_EQ(run.r.status, 0) << run.r.err;
   EXPECT_EQ(run.r.err, "");
   png_facts facts = read_facts(run.png);
   ASSERT_TRUE(facts.ok) << facts.error;
   ASSERT_TRUE(facts.has_iCCP);
   EXPECT_EQ(facts.iccp_name, "Display");
   EXPECT_EQ(facts.iccp, good);

   // 530 bytes: padded to 532 with zeros, and the length field corrected.
   const bytes odd = icc_profile(530, 530);
   write_file(dir / "odd.icc", odd);
   // The messages quote the parameter that follows the key, "<" included.
   std::string source = "<" + (dir / "odd.icc");
   run = run_to_file(dir, {"--insert", "iCCP", "Odd:" + source, "rgb", "8"});
   ASSERT_EQ(run.r.status, 0) << run.r.err;
   // There are two reports, in order: first the padding, then the length field, comparing the
   // padded size 532 with the recorded 530.
   EXPECT_EQ(run.r.err, "forgen: --insert iCCP " + source +
                           ": profile length made a multiple of 4\n" + "--insert iCCP " + source +
                           ": profile length field wrong:\n" +
                           "  actual 532, recorded value 530 (corrected)\n");
   facts = read_facts(run.png);
   ASSERT_TRUE(facts.has_iCCP);
   // The expected profile is the file zero-padded to 532 bytes, with 532 written big-endian at
   // offset 0.
   bytes expected = odd;
   expected.resize(532, 0);
   write_be32(expected, 0, 532);
   EXPECT_EQ(facts.iccp, expected);

   // A 130-byte header-only profile becomes 132 bytes (read with zlib: the
   // chunk is too short for libpng's reader).
   const bytes header = icc_profile(130, 130);
   write_file(dir / "short.icc", header);
   source = "<" + (dir / "short.icc");
   run = run_to_file(dir, {"--insert", "iCCP", "Short:" + source, "rgb", "8"});
   ASSERT_EQ(run.r.status, 0) << run.r.err;
   EXPECT_EQ(run.r.err, "forgen: --insert iCCP " + source +
                           ": profile length made a multiple of 4\n" + "--insert iCCP " + source +
                           ": profile length field wrong:\n" +
                           "  actual 132, recorded value 130 (corrected)\n");
   expected = header;
   expected.resize(132, 0);
   write_be32(expected, 0, 132);
   EXPECT_EQ(iccp_chunk_profile(run.png), expected);

   // When the field already holds the padded length only the padding is told.
   write_file(dir / "short132.icc", icc_profile(130, 132));
   run = run_to_file(dir, {"--insert", "iCCP", "S:<" + (dir / "short132.icc"), "rgb", "8"});
   ASSERT_EQ(run.r.status, 0) << run.r.err;
   EXPECT_EQ(run.r.err, "forgen: --insert iCCP <" + (dir / "short132.icc") +
                           ": profile length made a multiple of 4\n");
   // The profile is still padded to 132 bytes.
   EXPECT_EQ(iccp_chunk_profile(run.png).size(), 132u);
}

TEST(ForgenInsert, IccProfileFromAPattern)
{
   size_t length = 0;
   // A pattern is cut down to a multiple of 4 rather than padded. Here 130 'x' bytes become 128,
   // and the first four are replaced by the length field, leaving 'x' from offset 4 on.
   png_bytep data = iccp_profile_data("130*x", &length);
   ASSERT_NE(data, nullptr);
   ASSERT_EQ(length, 128u);
   EXPECT_EQ(png_get_uint_32(data), 128u);
   for (size_t i = 4; i < length; ++i)
      ASSERT_EQ(data[i], 'x') << i;
   // The buffer is released with std::free.
   std::free(data);

   // A hex count with an empty pattern: 134 rounds down to 132.
   data = iccp_profile_data("0x86*", &length); // 134 zero bytes: 132 kept
   ASSERT_EQ(length, 132u);
   EXPECT_EQ(png_get_uint_32(data), 132u);
   std::free(data);

   // libpng itself refuses such a profile with a warning: no iCCP chunk.
   scratch_dir dir;
   // All-'x' bytes carry no valid ICC header. forgen still exits with 0 and passes on libpng's
   // warning, prefixed with the output path.
   forgen_run run = run_to_file(dir, {"--insert", "iCCP", "Fake:130*x", "rgb", "8"});
   EXPECT_EQ(run.r.status, 0);
   EXPECT_NE(run.r.err.find((dir / "out.png") + ": warning: profile 'Fake'"), std::string::npos)
      << run.r.err;
   EXPECT_FALSE(read_facts(run.png).has_iCCP);

   // Fewer than four bytes: nothing to insert, nothing said.
   run = run_to_file(dir, {"--insert", "iCCP", "Tiny:3*x", "rgb", "8"});
   EXPECT_EQ(run.r.status, 0);
   EXPECT_EQ(run.r.err, "");
   EXPECT_FALSE(read_facts(run.png).has_iCCP);
}

TEST(ForgenInsert, SignificantBits)
{
   scratch_dir dir;
   // A -1 marks a channel that this colour type has no sBIT value for, so it is not checked.
   // Values may be decimal, hex or octal: "0x9" and "011" are both 9. A palette image takes red,
   // green and blue values up to 8 whatever its bit depth, so a 1-bit palette accepts 5 and 7.
   const struct
   {
      std::vector<std::string> type;
      std::string values;
      int red, green, blue, gray, alpha;
   } good[] = {
      {{"rgb", "a", "8"}, "1:2:3:4", 1, 2, 3, -1, 4},
      {{"rgb", "16"}, "16:0x9:011", 16, 9, 9, -1, -1},
      {{"palette", "4"}, "8:8:8", 8, 8, 8, -1, -1},
      {{"palette", "1"}, "1:5:7", 1, 5, 7, -1, -1},
      {{"gray", "16"}, "12", -1, -1, -1, 12, -1},
      {{"gray", "a", "8"}, "7:8", -1, -1, -1, 7, 8},
      {{"gray", "2"}, "1", -1, -1, -1, 1, -1},
   };
   // Each run writes the same out.png, and run_to_file removes it between runs.
   for (const auto &c : good)
   {
      SCOPED_TRACE(c.values);
      std::vector<std::string> args = {"--insert", "sBIT", c.values};
      args.insert(args.end(), c.type.begin(), c.type.end());
      const forgen_run run = run_to_file(dir, args);
      ASSERT_EQ(run.r.status, 0) << run.r.err;
      EXPECT_EQ(run.r.err, "");
      const png_facts facts = read_facts(run.png);
      ASSERT_TRUE(facts.has_sBIT);
      if (c.red >= 0)
      {
         EXPECT_EQ(facts.sbit.red, c.red);
         EXPECT_EQ(facts.sbit.green, c.green);
         EXPECT_EQ(facts.sbit.blue, c.blue);
      }
      if (c.gray >= 0)
      {
         EXPECT_EQ(facts.sbit.gray, c.gray);
      }
      if (c.alpha >= 0)
      {
         EXPECT_EQ(facts.sbit.alpha, c.alpha);
      }
   }

   // Problems go through libpng's error: the write fails, the file is removed.
   const std::string out = dir / "out.png";
   // With "palette 2", 9 exceeds 8. With "gray 4", 5 exceeds the depth. "1:2:3z" has trailing
   // junk, and "1:2:" and "" split into two values and zero values.
   const struct
   {
      std::vector<std::string> type;
      std::string values, message;
   } bad[] = {
      {{"rgb", "a", "8"}, "1:2:3", "sBIT: incorrect parameter count"},
      {{"palette", "8"}, "1:2:3:4", "sBIT: incorrect parameter count"},
      {{"palette", "2"}, "9:1:1", "sBIT: invalid sBIT value"},
      {{"gray", "4"}, "5", "sBIT: invalid sBIT value"},
      {{"rgb", "8"}, "1:2:x", "sBIT: invalid sBIT value"},
      {{"rgb", "8"}, "1:2:3z", "sBIT: invalid sBIT value"},
      {{"rgb", "8"}, "1:2:", "sBIT: incorrect parameter count"},
      {{"gray", "8"}, "", "sBIT: incorrect parameter count"},
   };
   for (const auto &c : bad)
   {
      SCOPED_TRACE(c.values);
      std::vector<std::string> args = {"--insert", "sBIT", c.values};
      args.insert(args.end(), c.type.begin(), c.type.end());
      const forgen_run run = run_to_file(dir, args);
      // A bad request gives status 1, no file, and the warning as the only line on standard error.
      EXPECT_EQ(run.r.status, 1);
      EXPECT_EQ(run.r.err, out + ": warning: " + c.message + "\n");
      EXPECT_FALSE(file_exists(out));
   }
}

TEST(ForgenInsert, Histogram)
{
   scratch_dir dir;
   // "0x10" is 16 and "010" is octal 8. A 2-bit palette has four entries, and all four are given
   // here.
   forgen_run run = run_to_file(dir, {"--insert", "hIST", "1:2:0x10:010", "palette", "2"});
   ASSERT_EQ(run.r.status, 0) << run.r.err;
   png_facts facts = read_facts(run.png);
   ASSERT_TRUE(facts.has_hIST);
   EXPECT_EQ(facts.hist, std::vector<std::uint16_t>({1, 2, 16, 8}));

   // 256 values for an 8-bit palette; missing ones are zero.
   std::string values;
   // i * 257 runs from 0 to 65535, the full 16-bit range: entry 3 is 771 and entry 255 is 65535.
   for (int i = 0; i < 256; ++i)
      values += std::to_string(i * 257) + (i < 255 ? ":" : "");
   run = run_to_file(dir, {"--insert", "hIST", values, "palette", "8"});
   ASSERT_EQ(run.r.status, 0) << run.r.err;
   facts = read_facts(run.png);
   ASSERT_EQ(facts.hist.size(), 256u);
   EXPECT_EQ(facts.hist[255], 65535);
   EXPECT_EQ(facts.hist[3], 771);
   // With no values at all, a 4-bit palette still yields 16 zero entries.
   run = run_to_file(dir, {"--insert", "hIST", "", "palette", "4"});
   ASSERT_EQ(run.r.status, 0) << run.r.err;
   EXPECT_EQ(read_facts(run.png).hist, std::vector<std::uint16_t>(16, 0));

   // libpng 1.6 only warns about a histogram without a palette.
   run = run_to_file(dir, {"--insert", "hIST", "1:2", "gray", "8"});
   EXPECT_EQ(run.r.status, 0);
   EXPECT_EQ(run.r.err,
             (dir / "out.png") + ": warning: Invalid palette size, hIST allocation skipped\n");
   EXPECT_FALSE(read_facts(run.png).has_hIST);
}

TEST(ForgenInsert, BadRequestsExitWithStatusOne)
{
   scratch_dir dir;
   const std::string out = dir / "out.png";
   // An empty file, for the "empty file" cases of zTXt and iCCP.
   write_file(dir / "empty", bytes());
   const std::string missing = dir / "missing.txt";
   std::string too_many;
   // Builds 1,030 single digits joined by colons. The first 599 characters hold 300 values, more
   // than a 256-entry hIST can take. The quoted rest of the whole string begins at value 1024
   // (digit 4), so splitting stops after 1024 values.
   for (int i = 0; i < 1030; ++i)
      too_many += (i ? ":" : "") + std::to_string(i % 10);

   const struct
   {
      std::string name, params;
      std::string err;
   } cases[] = {
      {"tEXtX", "a:b", "forgen --insert \"tEXtX\": invalid chunk name\n"},
      {"tEX1", "a:b", "forgen --insert \"tEX1\": invalid chunk name\n"},
      {"tEX", "a:b", "forgen --insert \"tEX\": invalid chunk name\n"},
      {"abcd", "a:b", "forgen --insert \"abcd\": unrecognized chunk name\n"},
      {"TEXT", "a:b", "forgen --insert \"TEXT\": unrecognized chunk name\n"},
      {"tEXt", "key:word:more", "--insert tEXt: bad parameter count 3\n"},
      {"tEXt", "key", "--insert tEXt: bad parameter count 1\n"},
      {"zTXt", "", "--insert zTXt: bad parameter count 0\n"},
      {"iTXt", "k:en:text", "--insert iTXt: bad parameter count 3\n"},
      {"iCCP", "name", "--insert iCCP: bad parameter count 1\n"},
      {"sBIT", "1:2:3:4:5", "--insert sBIT: bad parameter count 5\n"},
      {"hIST", too_many.substr(0, 599), "--insert hIST: bad parameter count 300\n"},
      {"hIST", too_many, "--insert hIST: too many parameters (4:5:6:7:8:9)\n"},
      {"hIST", "1:70000", "hIST[1]: 70000: invalid frequency\n"},
      {"hIST", "1:x", "hIST[1]: x: invalid frequency\n"},
      {"hIST", "1:2junk", "hIST[1]: 2junk: invalid frequency\n"},
      {"hIST", "1:-2", "hIST[1]: -2: invalid frequency\n"},
      {"tEXt", "K:<" + missing,
       missing + ": No such file or directory\n" + missing + ": open failed\n"},
      {"tEXt", "K:<" + dir.path, dir.path + ": Is a directory\n" + dir.path + ": read error\n"},
      {"zTXt", "K:<" + (dir / "empty"), (dir / "empty") + ": empty file\n"},
      {"iCCP", "P:<" + (dir / "empty"), (dir / "empty") + ": empty file\n"},
      {"iCCP", "P:profile.icc",
       "--insert iCCP \"profile.icc\": unrecognized\n  use '<' to read a file: \"<filename\"\n"},
      {"iCCP", "P:12abc",
       "--insert iCCP \"12abc\": unrecognized\n  use '<' to read a file: \"<filename\"\n"},
      {"iCCP", "P:0*abcd",
       "--insert iCCP \"0*abcd\": unrecognized\n  use '<' to read a file: \"<filename\"\n"},
      {"iCCP", "P:0x100000000*x",
       "0x100000000*x: fake data too long (4294967296) for an ICC profile\n"},
      {"tEXt", "K:0xffffffffffffffff*ab", "0xffffffffffffffff*ab: size exceeds system limits\n"},
      {"tEXt", "  :text", out + ": warning: tEXt: invalid keyword\n"},
   };
   for (const auto &c : cases)
   {
      SCOPED_TRACE(c.name + " " + c.params.substr(0, 40));
      // Every case runs on an 8-bit gray image.
      const forgen_run run = run_to_file(dir, {"--insert", c.name, c.params, "gray", "8"});
      EXPECT_EQ(run.r.status, 1);
      // Nothing goes to standard output for any failure.
      EXPECT_EQ(run.r.out, "");
      EXPECT_EQ(run.r.err, c.err);
      // Loading problems are found while the image is written; everything
      // else before any output.  Either way no image is left behind.
      EXPECT_TRUE(run.png.empty());
   }
}

TEST(ForgenInsert, SplitParameters)
{
   // The character after each separator starts the next value even when it is itself ':' or '\n'.
   // That is why "a::b" keeps ":b", "a:\n" keeps "\n", and a leading ':' stays in the first value.
   const struct
   {
      std::string text;
      std::vector<std::string> params;
   } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"key:word", {"key", "word"}},
      {"key\nword", {"key", "word"}},
      {"a:b:", {"a", "b"}}, // a trailing separator adds nothing
      {":x", {":x"}},       // the first character is never a separator
      {"a::b", {"a", ":b"}},
      {"a:\n", {"a", "\n"}},
      {"k:en:t:text: more", {"k", "en", "t", "text", " more"}},
   };
   for (const auto &c : cases)
   {
      SCOPED_TRACE(c.text);
      std::vector<char> text(c.text.begin(), c.text.end());
      // This is a writable, NUL-terminated copy, since split_parameters takes a png_charp and its
      // results are read back as C strings.
      text.push_back('\0');
      png_charp params[8];
      // 8 is the capacity of params, and no case has more than five values.
      const int count = split_parameters("tEXt", text.data(), params, 8);
      ASSERT_EQ(count, static_cast<int>(c.params.size()));
      for (int i = 0; i < count; ++i)
         EXPECT_EQ(std::string(params[i]), c.params[static_cast<size_t>(i)]);
   }
}

TEST(ForgenInsert, PatternData)
{
   // A pattern is a count, a '*' and a text. The text repeats until there are count bytes and is
   // cut mid-repeat, so "7*abc" gives "abcabca". An empty text gives zero bytes, "010" is octal 8,
   // and only the first '*' splits, so "2*a*b" repeats "a*b" cut to "a*".
   const struct
   {
      const char *param;
      std::string data;
   } cases[] = {
      {"12*ab", "abababababab"},
      {"7*abc", "abcabca"},
      {"4*z", "zzzz"},
      {"3*", std::string(3, '\0')},
      {"0x5*0123456789", "01234"},
      {"010*xy", "xyxyxyxy"},
      {"2*a*b", "a*"},
   };
   for (const auto &c : cases)
   {
      SCOPED_TRACE(c.param);
      png_bytep data = nullptr;
      const size_t count = make_pattern_data(c.param, &data);
      ASSERT_EQ(count, c.data.size());
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(data), count), c.data);
      EXPECT_EQ(data[count], 0); // terminated for libpng's text functions
      std::free(data);
   }
   // No '*', a count that is not a number, a zero count or an empty string each return 0 and leave
   // data null.
   for (const char *not_a_pattern : {"12", "12ab", "x*3", "*3", "0*abc", ""})
   {
      png_bytep data = nullptr;
      EXPECT_EQ(make_pattern_data(not_a_pattern, &data), 0u) << not_a_pattern;
      EXPECT_EQ(data, nullptr);
   }
}

TEST(ForgenInsert, ReadWholeFileZeroPadsToFour)
{
   scratch_dir dir;
   write_file(dir / "five", std::string("12345"));
   size_t length = 0;
   // The reported length stays 5, the real size of the file.
   png_bytep data = read_whole_file((dir / "five").c_str(), &length);
   ASSERT_EQ(length, 5u);
   // Nine bytes are compared: the five read and four zeros after them, which covers the padding to
   // 8 and one byte beyond.
   EXPECT_EQ(std::memcmp(data, "12345\0\0\0\0", 9), 0);
   std::free(data);
}
