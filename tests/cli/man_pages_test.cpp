// The manual pages agree with the programs: every option a program accepts
// is on its page and every option on the page is accepted, and the exit
// statuses of the page are those of the program's help.
//   ctest -R ManPages
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dupliq.h"
#include "run_program.h"

namespace {

using name_set = std::set<std::string>;

std::string read_text(const std::string &path)
{
   std::ifstream in(path);
   if (!in)
      throw std::runtime_error(path + ": cannot read");
   std::ostringstream text;
   text << in.rdbuf();
   return text.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
   std::vector<std::string> lines;
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);)
      lines.push_back(line);
   return lines;
}

// Every option name (-x, --name; without "=value") in `text`.
name_set option_names(const std::string &text)
{
   static const std::regex option(R"((^|[^A-Za-z0-9_-])(--?[A-Za-z0-9][A-Za-z0-9_.-]*))");
   name_set names;
   for (std::sregex_iterator i(text.begin(), text.end(), option), end; i != end; ++i)
   {
      std::string name = (*i)[2];
      while (!name.empty() && (name.back() == '.' || name.back() == '-'))
         name.pop_back();
      names.insert(name);
   }
   return names;
}

// Plain text of a roff line: font changes and quotes dropped, "\-" as "-".
std::string roff_text(std::string line)
{
   line = std::regex_replace(line, std::regex(R"(^\.[A-Z]+\s*)"), "");
   line = std::regex_replace(line, std::regex(R"(\\f[A-Z])"), "");
   line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
   line = std::regex_replace(line, std::regex("\""), " ");
   return line;
}

struct man_page
{
   name_set options;  // from the tags of the OPTIONS section
   name_set statuses; // from the tags of the EXIT STATUS section
};

man_page read_page(const std::string &name)
{
   const std::vector<std::string> lines =
      lines_of(read_text(std::string(PNGSUITE_MAN_DIR) + "/" + name + ".1"));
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
      std::smatch m;
      if (in_status && std::regex_match(line, m, std::regex(R"(\s+(\d+)\s.*)")))
         h.statuses.insert(m[1]);
      else if (!in_status && std::regex_match(line, std::regex(R"(\s+-.*)")))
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
   EXPECT_EQ(program, page) << what << " of the program missing from the page:"
                            << difference(program, page) << "\n"
                            << what << " on the page that the program does not have:"
                            << difference(page, program);
}

} // namespace

TEST(ManPages, OptionsAndExitStatusesMatchEachProgramsHelp)
{
   const char *const programs[] = {"trialux",   "xformex",  "roundtrex", "oddchunk",
                                   "tickbench", "forgen",   "spritelay", "profilex",
                                   "peekel",    "rowdrain", "recodel"};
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
   // zmender prints its help text on standard error when given no file.
   const run_result r = run_program("zmender", {});
   ASSERT_EQ(r.status, 255);
   const man_page help = read_help(r.err);
   ASSERT_FALSE(help.options.empty());
   expect_same("options", help.options, read_page("zmender").options);
}

TEST(ManPages, DupliqOptionsMatchItsOptionTable)
{
   name_set table;
   for (const option_def &o : options)
      table.insert(std::string("--") + o.name);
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
