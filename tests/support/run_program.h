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
   bool timed_out = false; // killed at its wall-time limit (then `err` ends
                           // with a line saying so)
};

// The wall time after which run_program() kills a child that has not ended,
// so that a program that hangs fails its test instead of stopping the suite.
constexpr int run_program_wall_seconds = 600;

// Path of a program built by this project ("trialux", "peekel", ...).
std::string program_path(const std::string &name);

// Runs `program` (a name of this project's programs or a path containing "/")
// with `args`, feeding `input` on standard input, optionally in directory `cwd`.
// Standard output and standard error are captured separately.  A child still
// running after run_program_wall_seconds is killed (`timed_out`).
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
// SIGXCPU, then SIGKILL a second later); and its wall time in seconds, after
// which it is killed (0: run_program_wall_seconds).
struct run_limits
{
   unsigned long address_space = 0;
   unsigned long cpu_seconds = 0;
   int wall_seconds = 0;
};

// run_program() under `limits`.
run_result run_program_limited(const std::string &program, const std::vector<std::string> &args,
                               const run_limits &limits, const std::string &input = std::string());

#endif
