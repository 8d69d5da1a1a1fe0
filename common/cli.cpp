/*
 * Answers the suite's help and version arguments, matched exactly, on standard output and ends the
 * process; also tells whether standard input is a terminal.
 */
#include "cli.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "version.h"

bool is_help_or_version(const char *arg, bool short_help)
{
   return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "--version") == 0 ||
          (short_help && std::strcmp(arg, "-h") == 0);
}

void answer_help_or_version(const char *arg, const char *program, const char *help_text,
                            bool short_help)
{
   if (!is_help_or_version(arg, short_help))
      return;
   if (std::strcmp(arg, "--version") == 0)
      print_version(stdout, program);
   else
      std::fputs(help_text, stdout);
   // A failed flush or write to standard output exits with status 1, not 0.
   std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
}

bool stdin_is_terminal() { return isatty(0) == 1; }
