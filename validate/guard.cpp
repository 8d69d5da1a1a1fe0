// validate-libpng --guard: the page-guarded allocator preloaded into every
// job, and the reading of what it reports.
#include "validate.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

std::string guard_library(const std::string &bin_dir)
{
   const std::string path = bin_dir + "/" + GUARD_LIBRARY_NAME;
   return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

std::vector<std::string> guard_environment(const validate_settings &s, const char *preload)
{
   // Under an emulator the library is the target's and the emulator passes
   // it on (guard_words); the emulator itself keeps its own allocator.
   if (!s.guard || !s.emulator.empty())
      return {};
   std::string value = s.guard_library;
   if (preload != nullptr && *preload != 0)
      value += std::string(":") + preload;
   return {"LD_PRELOAD=" + value};
}

std::vector<std::string> guarded_command(const validate_settings &s, const std::string &program,
                                         const std::vector<std::string> &args)
{
   std::vector<std::string> command = program_command(s, program, args);
   if (s.guard && !s.emulator.empty())
   {
      // qemu-user's option for the environment of the program it runs.
      const std::vector<std::string> words = {"-E", "LD_PRELOAD=" + s.guard_library};
      command.insert(command.begin() + static_cast<std::ptrdiff_t>(s.emulator.size()),
                     words.begin(), words.end());
   }
   return command;
}

void classify_guard(job_outcome *o)
{
   std::string report;
   for (const std::string &l : split_lines(o->err))
      if (l.compare(0, std::strlen(GUARD_PREFIX), GUARD_PREFIX) == 0)
      {
         report = l;
         break;
      }
   // A memory error stops the job at the faulting instruction (SIGSEGV), a
   // misused free() aborts it; some programs catch the signal and say so.
   const bool fault = o->signal == SIGSEGV || o->signal == SIGBUS;
   if (report.empty() && !fault)
      return;
   o->result = FAIL;
   o->known.clear();
   o->message = "guard: " + (report.empty() ? first_message(*o) : report);
}
