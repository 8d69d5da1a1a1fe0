// validate-libpng --memcheck: the valgrind command put before each job and
// the reading of its report.
#include "validate.h"

#include <cstring>

std::vector<std::string> memcheck_prefix(const std::string &log_file)
{
   // Definite leaks count as errors (a block nobody points to any more: a
   // missing free in the suite or in libpng); still reachable and possibly
   // lost blocks do not (libpng and the C library keep some to the end).
   return {"valgrind",
           "--tool=memcheck",
           "--quiet",
           "--error-exitcode=" + std::to_string(MEMCHECK_STATUS),
           "--log-file=" + log_file,
           "--leak-check=full",
           "--show-leak-kinds=definite",
           "--errors-for-leak-kinds=definite",
           "--num-callers=16"};
}

namespace {

// The start of each kind of report that memcheck counts as an error.
const char *const error_starts[] = {
   "Invalid read of size",
   "Invalid write of size",
   "Invalid free()",
   "Invalid free() / delete / delete[] / realloc()",
   "Mismatched free() / delete / delete []",
   "Use of uninitialised value",
   "Conditional jump or move depends on uninitialised value",
   "Syscall param",
   "Source and destination overlap",
   "Argument 'size' of function",
};

bool is_error_start(const std::string &line)
{
   for (const char *start : error_starts)
      if (line.compare(0, std::strlen(start), start) == 0)
         return true;
   // "8 bytes in 1 blocks are definitely lost in loss record 1 of 1"
   return line.find(" are definitely lost in loss record ") != std::string::npos;
}

// A log line without valgrind's "==PID== " margin; lines of other origins
// come back unchanged.
std::string without_margin(const std::string &line)
{
   if (line.compare(0, 2, "==") != 0)
      return line;
   const size_t end = line.find("== ", 2);
   if (end == std::string::npos)
      return line.find("==", 2) == line.size() - 2 ? std::string() : line;
   return line.substr(end + 3);
}

} // namespace

memcheck_report parse_memcheck_log(const std::string &log)
{
   const size_t most_lines = 8;
   memcheck_report r;
   bool in_first = false;
   for (const std::string &raw : split_lines(log))
   {
      const std::string line = without_margin(raw);
      if (is_error_start(line))
      {
         ++r.errors;
         in_first = r.errors == 1;
         if (in_first)
            r.first_lines.push_back(line);
         continue;
      }
      if (!in_first)
         continue;
      if (line.find_first_not_of(' ') == std::string::npos || r.first_lines.size() >= most_lines)
         in_first = false;
      else
         r.first_lines.push_back(line);
   }
   return r;
}

std::string command_line(const job &j)
{
   std::string s = j.program;
   for (const std::string &a : j.args)
   {
      const bool plain = !a.empty() && a.find_first_of(" '\"\\$`*?;&|<>()") == std::string::npos;
      if (plain)
         s += " " + a;
      else
      {
         s += " '";
         for (char c : a)
            s += c == '\'' ? std::string("'\\''") : std::string(1, c);
         s += "'";
      }
   }
   return s;
}

void classify_memcheck(job_outcome *o)
{
   const memcheck_report r = parse_memcheck_log(o->memcheck_log);
   o->memcheck_lines = r.first_lines;
   if (r.errors == 0 && o->status != MEMCHECK_STATUS)
      return;
   o->result = FAIL;
   o->known.clear();
   o->absent.clear();
   if (r.errors == 0)
      o->message = "memcheck: exit status " + std::to_string(MEMCHECK_STATUS) +
                   " but no error in the memcheck log";
   else
      o->message = "memcheck: " + std::to_string(r.errors) +
                   (r.errors == 1 ? " error: " : " errors, first: ") + r.first_lines.front();
}
