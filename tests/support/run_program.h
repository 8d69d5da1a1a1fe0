#ifndef CRCANARY_RUN_PROGRAM_H
#define CRCANARY_RUN_PROGRAM_H

#include <string>
#include <vector>

// What a finished child process left behind.  `status` is the exit status, or
// -1 when the child died of a signal (then `signal` names it).
struct run_result
{
   int status = -1;
   int signal = 0;
   std::string out;
   std::string err;
   long max_rss_kb = 0;    // the child's peak resident memory
   double cpu_seconds = 0; // the child's user and system time
};

// Path of a program built by this project ("trialux", "peekel", ...).
std::string program_path(const std::string &name);

// Runs `program` (a name of this project's programs or a path containing "/")
// with `args`, feeding `input` on standard input, optionally in directory `cwd`.
// Standard output and standard error are captured separately.
run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const std::string &input = std::string(),
                       const std::string &cwd = std::string());

// Runs `program` with `args` and a terminal (a new pseudo-terminal) as its
// standard input, as when a user starts it from a shell with nothing piped
// in; nothing is typed.  A program still running after `limit_seconds` is
// killed (then `signal` is SIGKILL), so one that waits for input fails
// instead of hanging the test.
run_result run_program_on_terminal(const std::string &program, const std::vector<std::string> &args,
                                   int limit_seconds = 60);

// Resource limits of a child (0: not limited): its address space in bytes
// (RLIMIT_AS) and its processor time in seconds (RLIMIT_CPU; the child gets
// SIGXCPU, then SIGKILL a second later).
struct run_limits
{
   unsigned long address_space = 0;
   unsigned long cpu_seconds = 0;
};

// run_program() under `limits`.
run_result run_program_limited(const std::string &program, const std::vector<std::string> &args,
                               const run_limits &limits, const std::string &input = std::string());

#endif
