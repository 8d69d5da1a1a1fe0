// The manual pages agree with the programs: every option a program accepts
// is on its page and every option on the page is accepted, and the exit
// statuses of the page are those of the program's help.
//   ctest -R ManPages
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "dupliq.h"
#include "files.h"
#include "run_program.h"
#include "text.h"

namespace {

using name_set = std::set<std::string>;

bool name_char(char c)
{
   return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

// Every option name (-x, --name; without "=value") in `text`: a "-" or "--"
// that does not continue a word, then a letter or digit and the name's
// characters.
name_set option_names(const std::string &text)
{
   name_set names;
   for (std::size_t i = 0; i < text.size(); ++i)
   {
      if (text[i] != '-' || (i > 0 && name_char(text[i - 1])))
         continue;
      std::size_t j = i + 1;
      if (j < text.size() && text[j] == '-')
         ++j;
      if (j >= text.size() || !std::isalnum(static_cast<unsigned char>(text[j])))
         continue;
      while (j < text.size() && name_char(text[j]))
         ++j;
      std::string name = text.substr(i, j - i);
      while (name.back() == '.' || name.back() == '-')
         name.pop_back();
      names.insert(name);
      i = j;
   }
   return names;
}

// Plain text of a roff line: the macro name, font changes and quotes
// dropped, "\-" as "-".
std::string roff_text(const std::string &line)
{
   std::size_t i = 0;
   if (!line.empty() && line[0] == '.')
   {
      i = line.find(' ');
      i = i == std::string::npos ? line.size() : i + 1;
   }
   std::string text;
   for (; i < line.size(); ++i)
   {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'f')
         i += 2; // \fB, \fR, ...
      else if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-')
      {
         text += '-';
         ++i;
      }
      else
         text += line[i] == '"' ? ' ' : line[i];
   }
   return text;
}

bool starts_indented(const std::string &line, bool (*what)(char))
{
   const std::size_t first = line.find_first_not_of(" \t");
   return first != std::string::npos && first > 0 && what(line[first]);
}

bool is_dash(char c) { return c == '-'; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

struct man_page
{
   name_set options;  // from the tags of the OPTIONS section
   name_set statuses; // from the tags of the EXIT STATUS section
};

man_page read_page(const std::string &name)
{
   const std::vector<std::string> lines = lines_of(
      as_string(read_file(std::string(CRCANARY_MAN_DIR) + "/" + name + ".1")));
   man_page page;
   std::string section;
   for (std::size_t i = 0; i < lines.size(); ++i)
   {
      const std::string &line = lines[i];
      if (line.rfind(".SH ", 0) == 0)
         section = line.substr(4);
      const bool tag = i > 0 && (lines[i - 1] == ".TP" || lines[i - 1] == ".TQ");
      if (!tag)
         continue;
      const std::string text = roff_text(line);
      if (section == "OPTIONS")
         for (const std::string &o : option_names(text))
            page.options.insert(o);
      else if (section == "EXIT STATUS")
         page.statuses.insert(text.substr(0, text.find(' ')));
   }
   return page;
}

// Options in a help text: the option names on its indented lines that begin
// with "-"; exit statuses: the numbers starting the lines after "Exit status:".
man_page read_help(const std::string &help)
{
   man_page h;
   bool in_status = false;
   for (const std::string &line : lines_of(help))
   {
      if (line.find("Exit status:") != std::string::npos)
      {
         in_status = true;
         continue;
      }
      if (in_status && starts_indented(line, is_digit))
      {
         const std::size_t first = line.find_first_not_of(" ");
         const std::size_t end = line.find_first_not_of("0123456789", first);
         if (end != std::string::npos && line[end] == ' ')
            h.statuses.insert(line.substr(first, end - first));
      }
      else if (!in_status && starts_indented(line, is_dash))
         for (const std::string &o : option_names(line))
            h.options.insert(o);
   }
   return h;
}

std::string difference(const name_set &a, const name_set &b)
{
   std::string missing;
   for (const std::string &x : a)
      if (b.count(x) == 0)
         missing += " " + x;
   return missing.empty() ? " (none)" : missing;
}

void expect_same(const std::string &what, const name_set &program, const name_set &page)
{
   EXPECT_EQ(program, page) << what
                            << " of the program missing from the page:" << difference(program, page)
                            << "\n"
                            << what << " on the page that the program does not have:"
                            << difference(page, program);
}

} // namespace

TEST(ManPages, OptionsAndExitStatusesMatchEachProgramsHelp)
{
   const char *const programs[] = {"trialux",   "xformex",  "roundtrex", "oddchunk",
                                   "tickbench", "forgen",   "spritelay", "profilex",
                                   "peekel",    "rowdrain", "recodel",   "validate-libpng",
                                   "simplux",   "scarread", "knobcheck"};
   for (const char *name : programs)
   {
      SCOPED_TRACE(name);
      const run_result r = run_program(name, {"--help"});
      ASSERT_EQ(r.status, 0);
      const man_page help = read_help(r.out);
      const man_page page = read_page(name);
      ASSERT_FALSE(help.options.empty());
      expect_same("options", help.options, page.options);
      expect_same("exit statuses", help.statuses, page.statuses);
   }
}

TEST(ManPages, ZmenderOptionsMatchItsHelpText)
{
   // zmender's help text has its own layout: its EXIT CODES are bit values
   // ("    0x01: ..."), which the page lists beside 255.
   const run_result r = run_program("zmender", {"--help"});
   ASSERT_EQ(r.status, 0);
   const man_page help = read_help(r.out);
   ASSERT_FALSE(help.options.empty());
   const man_page page = read_page("zmender");
   expect_same("options", help.options, page.options);
   name_set bits;
   for (const std::string &line : lines_of(r.out))
      if (line.rfind("    0x", 0) == 0 && line.size() > 9 && line[8] == ':')
         bits.insert(line.substr(4, 4));
   bits.insert("255");
   ASSERT_GT(bits.size(), 7u);
   expect_same("exit statuses", bits, page.statuses);
}

TEST(ManPages, DupliqOptionsMatchItsOptionTable)
{
   name_set table;
   for (const option_def &o : options)
      table.insert(std::string("--") + o.name);
   table.insert({"--help", "-h", "--version"}); // answered before the table is read
   expect_same("options", table, read_page("dupliq").options);
}

TEST(ManPages, TheReadersFindWhatTheyShould)
{
   // The readers themselves, on texts whose answer is known.
   const man_page help = read_help("Usage: x [-q] FILE\n"
                                   "Reads FILE --not-an-option here.\n"
                                   "  -q, --quiet=LEVEL   be quiet\n"
                                   "  --no-thing          other\n"
                                   "Exit status:\n"
                                   "  0   fine\n"
                                   "  99  bad\n");
   EXPECT_EQ(help.options, (name_set{"-q", "--quiet", "--no-thing"}));
   EXPECT_EQ(help.statuses, (name_set{"0", "99"}));
   EXPECT_EQ(option_names(roff_text(R"(.BR \-\-sprite= ", " \-h)")), (name_set{"--sprite", "-h"}));
   EXPECT_EQ(option_names(roff_text(R"(.BI \-\-color= v\fR[\fP,v\fR...]\fP)")),
             (name_set{"--color"}));
}
