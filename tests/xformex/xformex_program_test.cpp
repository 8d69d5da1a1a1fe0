// The xformex program run as a user runs it: every image format through the
// single-transform and exhaustive forms, the known-bad-combination handling,
// the per-file result, the message levels, and bad input.  Files are written
// to a scratch directory and named relative to it, so messages are exact.
//   ctest -R Xformex
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "files.h"
#include "fixtures.h"
#include "png_damage.h"
#include "run_program.h"

namespace
{

struct written_file
{
   std::string name;
   image_format format;
   int interlace;
};

// The installed libpng writes interlaced 1-, 2- and 4-bit images wrongly when
// PNG_TRANSFORM_PACKSWAP is given: the write side picks the pixels of each
// interlace pass before it undoes the swapped pixel order.  xformex reports
// this as a failure of every combination that writes with PACKSWAP.
bool hits_packswap_write_defect(const written_file &f)
{
   return f.interlace != PNG_INTERLACE_NONE && f.format.bit_depth < 8;
}

// Writes the format interlaced and not, plain and with extras.
void write_format(const scratch_dir &dir, const image_format &f, std::vector<written_file> &files)
{
   for (int extras = 0; extras < 2; ++extras)
      for (int interlace = 0; interlace < 2; ++interlace)
      {
         const std::string name = format_file_name(f, interlace, extras != 0);
         write_file(dir / name, format_image(f, interlace, extras != 0));
         files.push_back({name, f, interlace});
      }
}

std::vector<std::string> names_of(const std::vector<written_file> &files)
{
   std::vector<std::string> names;
   for (const written_file &f : files)
      names.push_back(f.name);
   return names;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
   a.insert(a.end(), b.begin(), b.end());
   return a;
}

// Checks the PASS/FAIL line of every file and that every message on standard
// error is a comparison failure of a PACKSWAP write of an affected file.
// Whether the defect shows in a given file depends on its pixels, so an
// affected file may pass or fail; every other file must pass.
void expect_results(const run_result &r, const std::vector<written_file> &files,
                    const std::string &options)
{
   const std::vector<std::string> out = lines_of(r.out);
   ASSERT_EQ(out.size(), files.size()) << r.out;
   int failures = 0;
   for (std::size_t i = 0; i < files.size(); ++i)
   {
      const written_file &f = files[i];
      if (out[i] == "FAIL: xformex " + options + f.name && hits_packswap_write_defect(f))
      {
         ++failures;
         EXPECT_NE(r.err.find(f.name + ": error (continuable): write("), std::string::npos)
            << f.name;
      }
      else
         EXPECT_EQ(out[i], "PASS: xformex " + options + f.name);
   }
   EXPECT_EQ(r.status, failures > 0 ? 1 : 0) << r.err;

   for (const std::string &line : lines_of(r.err))
   {
      const std::string file = line.substr(0, line.find(':'));
      const auto f = std::find_if(files.begin(), files.end(),
                                  [&](const written_file &w) { return w.name == file; });
      ASSERT_NE(f, files.end()) << line;
      EXPECT_TRUE(hits_packswap_write_defect(*f)) << line;
      EXPECT_EQ(line.find(file + ": error (continuable): write("), 0U) << line;
      const std::string combo = line.substr(line.find("write(") + 6);
      EXPECT_NE(combo.substr(0, combo.find(')')).find("PACKSWAP"), std::string::npos) << line;
   }
}

} // namespace

TEST(XformexFormats, EveryFormatPassesEverySingleTransform)
{
   scratch_dir dir;
   std::vector<written_file> files;
   for (const image_format &f : every_format())
      write_format(dir, f, files);
   ASSERT_EQ(files.size(), 60U);

   const run_result r =
      run_program("xformex", concat({"--log", "--list-combos"}, names_of(files)), "", dir.path);
   expect_results(r, files, "--list-combos ");
}

// The exhaustive form reads thousands of combinations per file: one case per
// format keeps each run short and lets CTest spread them.
class XformexExhaustive : public ::testing::TestWithParam<image_format>
{
};

TEST_P(XformexExhaustive, EveryCombinationPasses)
{
   scratch_dir dir;
   std::vector<written_file> files;
   write_format(dir, GetParam(), files);

   const run_result r = run_program(
      "xformex", concat({"--exhaustive", "--continue", "--list-combos", "--log"}, names_of(files)),
      "", dir.path);
   expect_results(r, files, "--exhaustive --continue --list-combos ");
}

INSTANTIATE_TEST_SUITE_P(Formats, XformexExhaustive, ::testing::ValuesIn(every_format()),
                         [](const ::testing::TestParamInfo<image_format> &info) {
                            std::string name = format_file_name(info.param, 0, false);
                            name = name.substr(0, name.find('-'));
                            return name;
                         });
