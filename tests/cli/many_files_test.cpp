// The command lines of docs/many-files.md, taken from that file itself and
// run on a small collection, give what the file says they give.
//   ctest -R ManyFiles
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "files.h"
#include "png_damage.h"
#include "png_maker.h"
#include "run_program.h"
#include "text.h"

namespace {

// The shell code block that follows "<!-- many-files: NAME -->" in
// docs/many-files.md.
std::string doc_block(const std::string &name)
{
   const std::string doc = as_string(
      read_file(std::string(CRCANARY_SOURCE_DIR) + "/docs/many-files.md"));
   const std::string marker = "<!-- many-files: " + name + " -->\n```sh\n";
   const std::size_t start = doc.find(marker);
   if (start == std::string::npos)
      throw std::runtime_error("docs/many-files.md has no block " + name);
   const std::size_t begin = start + marker.size();
   const std::size_t end = doc.find("```", begin);
   return doc.substr(begin, end - begin);
}

// Runs `script` with sh in `dir`, with this build's programs first on PATH.
run_result run_script(const std::string &dir, const std::string &script)
{
   const std::string bin = program_path("");
   const std::string path = bin + ":" +
                            (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
   return run_program("/usr/bin/env", {"PATH=" + path, "sh", "-c", script}, "", dir);
}

// 18 sound files (more than one run of 16), one with a damaged IDAT CRC
// and, when `with_truncated`, one cut short inside its image data.
void make_photos(const std::string &dir, bool with_truncated)
{
   const std::string photos = dir + "/photos";
   mkdir(photos.c_str(), 0755);
   png_options o;
   o.width = o.height = 16;
   for (int i = 0; i < 18; ++i)
   {
      o.bit_depth = 8;
      o.color_type = i % 2 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
      write_file(photos + "/good" + std::to_string(i) + ".png", make_png(o));
   }
   bytes bad = make_png(o);
   flip_crc(bad, "IDAT");
   write_file(photos + "/bad.png", bad);
   if (with_truncated)
   {
      png_options big;
      big.width = big.height = 64;
      const bytes whole = make_png(big);
      const chunk_ref idat = find_chunk(whole, "IDAT");
      write_file(photos + "/cut.png", truncated(whole, idat.data() + idat.length / 2));
   }
}

std::vector<std::string> sorted_lines(const std::string &text)
{
   std::vector<std::string> lines = lines_of(text);
   std::sort(lines.begin(), lines.end());
   return lines;
}

} // namespace

TEST(ManyFiles, XformexLineReportsTheFailedFile)
{
   scratch_dir dir;
   make_photos(dir.path, false);
   const run_result r = run_script(dir.path, doc_block("xformex"));
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out, "xargs: 123\nFAIL: xformex --errors photos/bad.png\n");
   const std::vector<std::string> log = sorted_lines(as_string(read_file(dir / "xformex.log")));
   EXPECT_EQ(log.size(), 19u);
   EXPECT_EQ(std::count_if(log.begin(), log.end(),
                           [](const std::string &l) {
                              return l.rfind("PASS: xformex --errors photos/good", 0) == 0;
                           }),
             18);
}

TEST(ManyFiles, ZmenderLineOrsTheStatusOfEveryRun)
{
   scratch_dir dir;
   make_photos(dir.path, true);
   const run_result r = run_script(dir.path, doc_block("zmender"));
   EXPECT_EQ(r.status, 0) << r.err;
   // 0x02 (the CRC) from bad.png; 0x04, 0x08 and 0x10 from cut.png, which
   // also has its ERR line: 0x1e, whichever runs the two files fell into.
   const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
   EXPECT_EQ(last, "zmender: 30\n") << r.out;
   EXPECT_NE(r.out.find(" photos/cut.png\n"), std::string::npos) << r.out;
   EXPECT_EQ(r.out.find("status "), std::string::npos) << r.out;
}

TEST(ManyFiles, RowdrainLineNamesTheFilesLibpngCannotDecode)
{
   scratch_dir dir;
   make_photos(dir.path, true);
   const run_result r = run_script(dir.path, doc_block("rowdrain"));
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(sorted_lines(r.out), (std::vector<std::string>{"photos/bad.png", "photos/cut.png"}));
}
