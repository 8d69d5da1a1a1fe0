// Every image the suite makes follows the PNG standard's chunk-order
// rules, so that a library that enforces them has nothing to refuse.
#include <gtest/gtest.h>

#include <png.h>

#include "chunk_order.h"
#include "files.h"
#include "run_program.h"
#include "validate.h"

namespace {

// Each chunk gets one zero byte of data, so the table's cases differ only in their chunk types and
// their order.
bytes chunks_of(const std::vector<std::string> &types)
{
   std::vector<bytes> chunks;
   for (const std::string &t : types)
      chunks.push_back(make_chunk(t, bytes{0}));
   return assemble_png(chunks);
}

// Puts "; " between items. Because the test is on the text built so far, an empty first item adds
// no separator: {"", "b"} gives "b", {"a", "b"} gives "a; b", and an empty list gives "".
std::string joined(const std::vector<std::string> &lines)
{
   std::string s;
   for (const std::string &l : lines)
      s += (s.empty() ? "" : "; ") + l;
   return s;
}

} // namespace

// Each row pairs a chunk sequence with the problems expected, joined in the order
// chunk_order_problems reports them. "" means the sequence is accepted, and one misplaced chunk
// can give two problems, as the row with gAMA first shows.
TEST(ChunkOrder, EveryRuleIsChecked)
{
   const struct
   {
      std::vector<std::string> types;
      std::string problems;
   } cases[] = {
      {{"IHDR", "gAMA", "PLTE", "tRNS", "hIST", "bKGD", "pHYs", "IDAT", "IDAT", "tEXt", "IEND"},
       ""},
      {{"IHDR", "sBIT", "cHRM", "iCCP", "sPLT", "oFFs", "pCAL", "sCAL", "tRNS", "IDAT", "tIME",
        "IEND"},
       ""},
      {{"gAMA", "IHDR", "IDAT", "IEND"}, "IHDR is not the first chunk; IHDR after another chunk"},
      {{"IHDR", "IDAT", "IEND", "tEXt"}, "IEND is not the last chunk; a chunk after IEND"},
      {{"IHDR", "IDAT", "PLTE", "IEND"}, "PLTE after IDAT"},
      {{"IHDR", "PLTE", "IDAT", "tEXt", "IDAT", "IEND"}, "IDAT chunks not consecutive"},
      {{"IHDR", "hIST", "PLTE", "IDAT", "IEND"}, "hIST before PLTE"},
      {{"IHDR", "hIST", "IDAT", "IEND"}, "hIST before PLTE"},
      {{"IHDR", "tRNS", "PLTE", "IDAT", "IEND"}, "tRNS before PLTE"},
      {{"IHDR", "bKGD", "PLTE", "IDAT", "IEND"}, "bKGD before PLTE"},
      {{"IHDR", "PLTE", "IDAT", "hIST", "IEND"}, "hIST after IDAT"},
      {{"IHDR", "PLTE", "IDAT", "tRNS", "bKGD", "IEND"}, "tRNS after IDAT; bKGD after IDAT"},
      {{"IHDR", "PLTE", "gAMA", "cHRM", "iCCP", "sBIT", "IDAT", "IEND"},
       "gAMA after PLTE; cHRM after PLTE; iCCP after PLTE; sBIT after PLTE"},
      {{"IHDR", "PLTE", "sRGB", "IDAT", "IEND"}, "sRGB after PLTE"},
      {{"IHDR", "IDAT", "gAMA", "IEND"}, "gAMA after IDAT"},
      {{"IHDR", "IDAT", "pHYs", "sPLT", "oFFs", "pCAL", "sCAL", "IEND"},
       "pHYs after IDAT; sPLT after IDAT; oFFs after IDAT; pCAL after IDAT; sCAL after IDAT"},
      {{"IHDR", "gAMA", "gAMA", "IDAT", "IEND"}, "two gAMA chunks"},
      {{"IHDR", "IDAT", "tIME", "tIME", "IEND"}, "two tIME chunks"},
      {{"IHDR", "PLTE", "PLTE", "IDAT", "IEND"}, "two PLTE chunks"},
      {{"IHDR", "sRGB", "iCCP", "IDAT", "IEND"}, "both iCCP and sRGB"},
      {{"IHDR", "IEND"}, "no IDAT"},
   };
   for (const auto &c : cases)
   {
      // Labels a failure with its chunk sequence, since the expected text alone does not tell
      // which row failed.
      SCOPED_TRACE(joined(c.types));
      EXPECT_EQ(joined(chunk_order_problems(chunks_of(c.types))), c.problems);
   }
}

// The images the validation makes: forgen's output (with its inserted
// chunks) and the chunks spliced into it.
TEST(SuiteImages, ValidationImagesFollowTheChunkOrder)
{
   scratch_dir dir;
   int checked = 0;
   // Each forgen job is run again here with its own arguments, and its image is read back from the
   // path the job says it makes.
   for (const job &j : make_jobs(dir.path))
   {
      if (j.program != "forgen")
         continue;
      SCOPED_TRACE(j.name);
      const run_result r = run_program("forgen", j.args);
      ASSERT_EQ(r.status, 0) << r.err;
      bytes png = read_file(j.makes);
      if (!j.splice.empty())
      {
         // splice_chunks takes a vector of unsigned char, so the bytes go into one and come back
         // after the splice.
         std::vector<unsigned char> spliced(png.begin(), png.end());
         ASSERT_TRUE(splice_chunks(&spliced, j.splice));
         png.assign(spliced.begin(), spliced.end());
      }
      EXPECT_EQ(joined(chunk_order_problems(png)), "");
      ++checked;
   }
   // Keeps the test from passing when the job table yields few or no forgen jobs, which would
   // leave the loop checking nothing.
   EXPECT_GT(checked, 90);
}

// forgen's inserts, every kind on each colour type that takes it.
TEST(SuiteImages, ForgenInsertsFollowTheChunkOrder)
{
   scratch_dir dir;
   // These text inserts go in front of each run below, so every colour type is also checked with
   // tEXt, zTXt and iTXt present.
   const std::vector<std::string> texts = {"--insert", "tEXt", "Title:x",
                                           "--insert", "zTXt", "Note:y",
                                           "--insert", "iTXt", "Author:en:Autor:z"};
   const std::vector<std::vector<std::string>> runs = {
      {"--insert", "hIST", "1:2:3", "--insert", "sBIT", "5:6:5", "--insert", "iCCP", "p:132*a",
       "--tRNS", "--1.8", "palette", "4"},
      {"--insert", "sBIT", "5:6:5", "--insert", "iCCP", "p:132*a", "--1.8", "rgb", "8"},
      {"--insert", "sBIT", "3", "--tRNS", "--sRGB", "gray", "4"},
      {"--insert", "sBIT", "12:9", "--linear", "gray", "a", "16"},
      {"--insert", "sBIT", "5:6:5:4", "--sRGB", "rgb", "a", "8"},
   };
   // args is a copy, so what is added here never changes runs. Every run names the same out.png,
   // which is read right after its run.
   for (std::vector<std::string> args : runs)
   {
      args.insert(args.begin(), texts.begin(), texts.end());
      args.push_back(dir / "out.png");
      SCOPED_TRACE(joined(args));
      const run_result r = run_program("forgen", args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(joined(chunk_order_problems(read_file(dir / "out.png"))), "");
   }
}
