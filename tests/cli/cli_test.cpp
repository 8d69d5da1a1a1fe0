// What every program does with --help, -h and --version, and what the
// programs that read standard input or need a file do when started bare from
// a terminal.
//   ctest -R Cli
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <png.h>

#include "files.h"
#include "run_program.h"

namespace {

struct program_case
{
   const char *name;
   const char *usage_start; // how the help text begins
   const char *status_heading = "Exit status:\n";
};

const program_case programs[] = {
   {"trialux", "Usage: trialux [OPTION]...\n"},
   {"xformex", "Usage: xformex [OPTION]... FILE...\n"},
   {"roundtrex", "usage: "},
   {"oddchunk", "Usage:\n oddchunk [--strict]"},
   {"tickbench", "Usage:\n tickbench --assemble <assembly> {files}\n"},
   {"forgen", "usage: forgen [--small]"},
   {"spritelay", "spritelay: usage: spritelay background.png [output.png]\n"},
   {"profilex", "Usage: profilex [-q] PNG-FILE...\n"},
   {"peekel", "peekel: usage: peekel x y png-file\n"},
   {"rowdrain", "Usage: rowdrain < FILE.png\n"},
   {"recodel", "recodel: usage: recodel input-file output-file\n"},
   {"zmender", "Usage: ", "\nEXIT CODES\n"},
   {"dupliq", "Usage: dupliq [OPTIONS] [INPUT [OUTPUT]]\n", "Exit status: "},
   {"validate-libpng", "usage: validate-libpng [--jobs N]"},
   {"simplux", "Usage: simplux [--exhaustive]"},
   {"scarread", "Usage: scarread [--seed N]"},
   {"knobcheck", "usage: knobcheck [--only NAME]"},
};

// Whether this machine can give a program a pseudo-terminal.
bool terminal_available()
{
   const int fd = posix_openpt(O_RDWR | O_NOCTTY);
   if (fd < 0)
      return false;
   close(fd);
   return true;
}

std::string version_line(const std::string &name)
{
   return name + " (crcanary) " CRCANARY_VERSION "\n";
}

} // namespace

TEST(CliHelp, EveryProgramAnswersHelpAndVersionOnStandardOutput)
{
   for (const program_case &p : programs)
   {
      SCOPED_TRACE(p.name);
      const run_result help = run_program(p.name, {"--help"});
      EXPECT_EQ(help.status, 0);
      EXPECT_EQ(help.err, "");
      EXPECT_EQ(help.out.rfind(p.usage_start, 0), 0u) << help.out;
      EXPECT_NE(help.out.find("--help"), std::string::npos);
      EXPECT_NE(help.out.find("--version"), std::string::npos);
      EXPECT_NE(help.out.find(p.status_heading), std::string::npos);

      // -h is the same as --help.
      const run_result h = run_program(p.name, {"-h"});
      EXPECT_EQ(h.status, 0);
      EXPECT_EQ(h.out, help.out);

      const run_result version = run_program(p.name, {"--version"});
      EXPECT_EQ(version.status, 0);
      EXPECT_EQ(version.err, "");
      EXPECT_EQ(version.out.substr(0, version.out.find('\n') + 1), version_line(p.name));
      EXPECT_NE(version.out.find("\nlibpng " PNG_LIBPNG_VER_STRING " compiled, "),
                std::string::npos)
         << version.out;
      EXPECT_NE(version.out.find("\nzlib "), std::string::npos) << version.out;
   }
}

TEST(CliHelp, HelpAfterOptionsIsStillAnswered)
{
   // Programs that read options in a loop answer --help wherever an option
   // may stand.
   struct
   {
      const char *name;
      std::vector<std::string> args;
   } cases[] = {
      {"trialux", {"--nostrict", "--help"}},  {"xformex", {"--log", "--exhaustive", "--help"}},
      {"oddchunk", {"--strict", "--help"}},   {"tickbench", {"--by-image", "--help"}},
      {"forgen", {"--small", "0", "--help"}},
   };
   for (const auto &c : cases)
   {
      SCOPED_TRACE(c.name);
      const run_result r = run_program(c.name, c.args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, run_program(c.name, {"--help"}).out);
   }
}

TEST(CliHelp, HelpAfterAnOutputNameWritesNothing)
{
   // tickbench --assemble names its output first; a help request among the
   // options that follow is answered without creating that file.
   scratch_dir dir;
   for (const char *request : {"--help", "--version"})
   {
      SCOPED_TRACE(request);
      const run_result r = run_program("tickbench",
                                       {"--assemble", dir / "assembly", "--by-image", request});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, run_program("tickbench", {request}).out);
      EXPECT_FALSE(file_exists(dir / "assembly"));
   }
}

TEST(CliUsage, NoFileOnATerminalPrintsTheUsageInsteadOfWaiting)
{
   if (!terminal_available())
      GTEST_SKIP() << "no pseudo-terminal";
   // tickbench reads file names from standard input when none are given.
   run_result r = run_program_on_terminal("tickbench", {});
   EXPECT_EQ(r.signal, 0) << "tickbench waited for input";
   EXPECT_EQ(r.status, 99);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err.rfind("Usage:\n tickbench --assemble <assembly> {files}\n", 0), 0u) << r.err;

   r = run_program_on_terminal("tickbench", {"--by-image"});
   EXPECT_EQ(r.signal, 0);
   EXPECT_EQ(r.status, 99);

   // rowdrain decodes standard input: its usage status is its failure status.
   r = run_program_on_terminal("rowdrain", {});
   EXPECT_EQ(r.signal, 0) << "rowdrain waited for input";
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, run_program("rowdrain", {"--help"}).out);
}

TEST(CliUsage, StandardInputThatIsNotATerminalIsStillRead)
{
   // An empty pipe: no file counted (tickbench's usage) and no datastream
   // (libpng's error for rowdrain), as before.
   run_result r = run_program("tickbench", {});
   EXPECT_EQ(r.status, 99);
   r = run_program("rowdrain", {});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
}

TEST(CliUsage, NoFileGivenPrintsTheHelpOnStandardError)
{
   struct
   {
      const char *name;
      std::vector<std::string> args;
      int status;
   } cases[] = {
      {"xformex", {}, 99},
      {"xformex", {"--log", "--exhaustive"}, 99},
      {"profilex", {}, 1},
      {"profilex", {"-q"}, 1},
   };
   for (const auto &c : cases)
   {
      SCOPED_TRACE(c.name);
      const run_result r = run_program(c.name, c.args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, run_program(c.name, {"--help"}).out);
   }
}

TEST(CliUsage, TerminalRunnerGivesATerminalAndStopsAWaitingProgram)
{
   if (!terminal_available())
      GTEST_SKIP() << "no pseudo-terminal";
   // What the tests above rely on: standard input is a terminal, and a
   // program that waits for it is killed rather than hanging the test.
   run_result r = run_program_on_terminal("/usr/bin/tty", {});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out.rfind("/dev/pts/", 0), 0u) << r.out;
   r = run_program_on_terminal("/bin/cat", {}, 1);
   EXPECT_EQ(r.signal, SIGKILL);
}
