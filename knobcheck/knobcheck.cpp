// knobcheck: the command line and the report.
#include "knobcheck.h"

#include "cli.h"

#include <cstdio>
#include <cstring>

// Every call counts one case in run->checks, and a false ok also counts in run->failed. The
// message goes to standard output, not standard error. The function returns ok unchanged, so a
// caller can make later cases depend on this one.
bool knob_expect(knob_run *run, const char *check, bool ok, const std::string &message)
{
   ++run->checks;
   if (!ok)
   {
      ++run->failed;
      std::printf("knobcheck: %s: %s\n", check, message.c_str());
      // Out before a crash in a later case can lose it.
      std::fflush(stdout);
   }
   return ok;
}

namespace {

// The usage line is a macro so that usage, printed after a bad argument, and help_text can share
// it through string literal concatenation.
#define KNOBCHECK_USAGE \
   "usage: knobcheck [--only NAME]... [--list] [--verbose] [--help] [--version]\n"

const char usage[] = KNOBCHECK_USAGE;

const char help_text[] = KNOBCHECK_USAGE
   "Checks that each libpng setting has its documented effect, on images made and\n"
   "read in memory (no file is read or written); prints each failed case and a\n"
   "final PASS or FAIL line.\n"
   "\n"
   "Options:\n"
   "  --only NAME     run only the check family NAME (repeatable; see --list)\n"
   "  --list          print the check families and exit\n"
   "  -v, --verbose   print each family's name and count of cases as it ends\n"
   "  -h, --help      print this text and exit\n"
   "  --version       print the program, suite, libpng and zlib versions and exit\n"
   "\n"
   "Exit status:\n"
   "  0   every case passed\n"
   "  1   a case failed\n"
   "  99  a bad command line\n";

} // namespace

int knobcheck_main(int argc, char **argv)
{
   knob_run run;
   std::vector<std::string> only;
   bool list = false;
   for (int i = 1; i < argc; ++i)
   {
      const char *a = argv[i];
      // Help and version are answered as soon as they are seen, and answering exits. Any arguments
      // after them are never checked.
      if (is_help_or_version(a, true))
         answer_help_or_version(a, "knobcheck", help_text, true); // exits
      else if (std::strcmp(a, "--list") == 0)
         list = true;
      else if (std::strcmp(a, "--verbose") == 0 || std::strcmp(a, "-v") == 0)
         run.verbose = true;
      else if (std::strcmp(a, "--only") == 0 && i + 1 < argc)
      {
         const char *name = argv[++i];
         // The name must match a family's name exactly. An unknown name ends the run with status
         // 99 before any family runs.
         bool known = false;
         for (const knob_check &c : knob_checks())
            known = known || std::strcmp(c.name, name) == 0;
         if (!known)
         {
            std::fprintf(stderr, "knobcheck: %s: no such check (see --list)\n", name);
            return 99;
         }
         // Giving the same name twice does no harm, because each family below is chosen once
         // however many entries match it.
         only.push_back(name);
      }
      else
      {
         // A trailing --only with no name also lands here, because its branch needs i + 1 < argc.
         std::fprintf(stderr, "knobcheck: %s: unknown or incomplete argument\n%s", a, usage);
         return 99;
      }
   }
   // --list takes precedence over --only and --verbose: it prints the families and exits with 0
   // without running any of them.
   if (list)
   {
      for (const knob_check &c : knob_checks())
         std::printf("%-20s %s\n", c.name, c.what);
      return 0;
   }
   int families = 0;
   for (const knob_check &c : knob_checks())
   {
      // With no --only every family is chosen. Families always run in knob_checks() order,
      // whatever order the --only names were given in.
      bool chosen = only.empty();
      for (const std::string &o : only)
         chosen = chosen || o == c.name;
      if (!chosen)
         continue;
      // Per-family counts are differences of the run-wide counters. For example, 40 checks before
      // and 52 after gives 12 cases.
      const int before = run.checks, failed_before = run.failed;
      c.run(&run);
      ++families;
      if (run.verbose)
         std::printf("knobcheck: %s: %d cases, %d failed\n", c.name, run.checks - before,
                     run.failed - failed_before);
      std::fflush(stdout);
   }
   if (run.failed)
      std::printf("FAIL: knobcheck: %d of %d cases failed in %d families\n", run.failed, run.checks,
                  families);
   else
      std::printf("PASS: knobcheck: %d cases in %d families\n", run.checks, families);
   // Status 1 means some case failed. Status 99 is reserved for command-line errors, which return
   // above.
   return run.failed ? 1 : 0;
}
