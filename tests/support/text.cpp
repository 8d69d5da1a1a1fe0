/*
 * Test text helpers: splitting output into lines, replacing substrings, and comparing output with
 * golden files read through source_path; on a mismatch matches_golden splits both sides with
 * lines_of to report the first differing line.
 */
#include "text.h"

#include <fstream>
#include <sstream>

#include "files.h"

std::vector<std::string> lines_of(const std::string &text)
{
   std::vector<std::string> lines;
   std::string::size_type start = 0;
   while (start < text.size())
   {
      std::string::size_type end = text.find('\n', start);
      if (end == std::string::npos)
         end = text.size();
      lines.push_back(text.substr(start, end - start));
      // Stepping past the newline means a trailing newline opens no empty last line: "a\n" gives
      // {"a"}, while "a\n\nb" gives {"a", "", "b"}.
      start = end + 1;
   }
   return lines;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
   if (from.empty())
      return text;
   // Each search resumes after the inserted text, so a `to` containing `from` is not rescanned:
   // "aa" with "a" to "aa" gives "aaaa" and the loop ends.
   for (std::string::size_type at = text.find(from); at != std::string::npos;
        at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
   return text;
}

namespace {

bool read_text(const std::string &path, std::string *text)
{
   // Binary mode keeps every byte, carriage returns included, so the comparison is exact.
   std::ifstream in(path, std::ios::binary);
   if (!in)
      return false;
   std::ostringstream all;
   all << in.rdbuf();
   *text = all.str();
   return true;
}

} // namespace

std::string golden_text(const std::string &relative)
{
   std::string text;
   if (!read_text(source_path(relative), &text))
      ADD_FAILURE() << "missing golden file tests/" << relative
                    << " (write it with tests/update_goldens.sh BUILD_DIR)";
   return text;
}

::testing::AssertionResult matches_golden(const std::string &actual, const std::string &relative)
{
   std::string expected;
   if (!read_text(source_path(relative), &expected))
      return ::testing::AssertionFailure() << "missing golden file tests/" << relative
                                           << " (write it with tests/update_goldens.sh BUILD_DIR)";
   if (actual == expected)
      return ::testing::AssertionSuccess();

   const std::vector<std::string> want = lines_of(expected), got = lines_of(actual);
   std::size_t line = 0;
   while (line < want.size() && line < got.size() && want[line] == got[line])
      ++line;
   ::testing::AssertionResult failure = ::testing::AssertionFailure();
   failure << "output differs from tests/" << relative << " at line " << line + 1 << " (golden "
           << want.size() << " lines, output " << got.size() << " lines)\n"
           << "  golden: " << (line < want.size() ? "\"" + want[line] + "\"" : "<end>") << "\n"
           << "  output: " << (line < got.size() ? "\"" + got[line] + "\"" : "<end>") << "\n";
   // Equal lines but unequal texts can only mean one side ends in a newline and the other does
   // not, as "x\n" against "x".
   if (line == want.size() && line == got.size())
      failure << "  (the texts differ only in the final newline)\n";
   failure << "If the change is intended, run tests/update_goldens.sh BUILD_DIR and review "
              "the diff.";
   return failure;
}
