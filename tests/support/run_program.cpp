/*
 * Starts a program as a child process, feeds its standard input from a string or from a
 * pseudo-terminal, and collects its standard output and standard error until both pipes close. The
 * three public entry points only fill a child_setup and pass it to run_child. run_child forks,
 * redirects descriptors and applies resource limits in the child. The parent then polls the pipes,
 * kills the child once its wall-time deadline has passed, and reaps it with wait4 to get the exit
 * status, peak memory and CPU time.
 */
#include "run_program.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

std::string program_path(const std::string &name)
{
   // Joins the build directory macro and the name without checking that the file exists; a missing
   // program shows up later as exit status 127 from the child.
   return std::string(CRCANARY_BIN_DIR) + "/" + name;
}

namespace {
// How one child is started: its standard input is `input` through a pipe, or
// the terminal `terminal` when that is set; a child still running after
// `kill_after_seconds` (0: never) is killed.
struct child_setup
{
   std::string input;
   // Empty: the child stays in the parent's working directory.
   std::string cwd;
   // All zeros by default, which apply_limit treats as leaving each limit as inherited.
   run_limits limits;
   // Slave path of a pseudo-terminal; when set, no input pipe is made and `input` is not used.
   std::string terminal;
   int kill_after_seconds = 0;
};

run_result run_child(const std::string &program, const std::vector<std::string> &args,
                     const child_setup &setup);
} // namespace

run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const std::string &input, const std::string &cwd)
{
   child_setup setup;
   setup.input = input;
   setup.cwd = cwd;
   setup.kill_after_seconds = run_program_wall_seconds;
   return run_child(program, args, setup);
}

run_result run_program_limited(const std::string &program, const std::vector<std::string> &args,
                               const run_limits &limits, const std::string &input)
{
   child_setup setup;
   setup.input = input;
   setup.limits = limits;
   // A zero or negative wall time falls back to the suite default, so a limited run still gets a
   // deadline.
   setup.kill_after_seconds = limits.wall_seconds > 0 ? limits.wall_seconds
                                                      : run_program_wall_seconds;
   return run_child(program, args, setup);
}

run_result run_program_on_terminal(const std::string &program, const std::vector<std::string> &args,
                                   int limit_seconds)
{
   // O_NOCTTY keeps the master from becoming this process's controlling terminal, and O_CLOEXEC
   // keeps it out of the child, which opens the slave by name instead.
   const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
   if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
      throw std::runtime_error("no pseudo-terminal");
   const char *slave_name = ptsname(master);
   if (slave_name == nullptr)
   {
      close(master);
      throw std::runtime_error("no pseudo-terminal");
   }
   child_setup setup;
   setup.terminal = slave_name;
   // Zero here means the child is never killed, because run_child then polls without a timeout.
   setup.kill_after_seconds = limit_seconds;
   // The master stays open until the child has been reaped, so the slave the child opened keeps
   // its peer. Nothing is written to the master, so the child has nothing to read.
   const run_result result = run_child(program, args, setup);
   close(master);
   return result;
}

namespace {
// Runs only in the forked child. A limit that cannot be set ends the child with 126, which differs
// from the 127 used when the child cannot start. A zero value leaves the resource unchanged.
void apply_limit(int resource, unsigned long value, unsigned long hard)
{
   if (value == 0)
      return;
   const rlimit limit = {value, hard};
   if (setrlimit(resource, &limit) != 0)
      _exit(126);
}

double seconds_now()
{
   timespec t;
   // The monotonic clock is used so that changes to the system time cannot move the deadline.
   clock_gettime(CLOCK_MONOTONIC, &t);
   return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

run_result run_child(const std::string &program, const std::vector<std::string> &args,
                     const child_setup &setup)
{
   // A name without a slash is taken as one of the project's programs. Anything containing a
   // slash, relative or absolute, is used as given.
   const std::string path = program.find('/') == std::string::npos ? program_path(program)
                                                                   : program;
   const std::string &input = setup.input;
   const bool on_terminal = !setup.terminal.empty();

   // in_pipe stays {-1, -1} on a terminal, so in_pipe[1] later reads as "no input descriptor".
   // O_CLOEXEC closes the original pipe ends at exec, while the dup2 copies on 0, 1 and 2 survive.
   int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
   if ((!on_terminal && pipe2(in_pipe, O_CLOEXEC) != 0) || pipe2(out_pipe, O_CLOEXEC) != 0 ||
       pipe2(err_pipe, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");

   // argv points into `path` and `args`, which outlive execv, so the child needs no allocation
   // after fork.
   std::vector<char *> argv;
   argv.push_back(const_cast<char *>(path.c_str()));
   for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
   argv.push_back(nullptr);

   const pid_t pid = fork();
   if (pid < 0)
      throw std::runtime_error("fork failed");
   if (pid == 0)
   {
      if (on_terminal)
      {
         // Only standard input is the terminal; standard output and standard error still go to the
         // pipes.
         const int terminal = open(setup.terminal.c_str(), O_RDWR | O_NOCTTY);
         if (terminal < 0)
            _exit(127);
         dup2(terminal, 0);
      }
      else
         dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
      if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0)
         _exit(127);
      // Soft and hard address-space limits are equal, so the child cannot raise its own limit.
      apply_limit(RLIMIT_AS, setup.limits.address_space, setup.limits.address_space);
      // The hard CPU limit is one second above the soft one. For example, cpu_seconds 5 gives
      // SIGXCPU at 5 s and SIGKILL at 6 s.
      apply_limit(RLIMIT_CPU, setup.limits.cpu_seconds, setup.limits.cpu_seconds + 1);
      execv(path.c_str(), argv.data());
      // Reached only when execv fails. _exit skips destructors and does not flush the stdio
      // buffers copied from the parent.
      _exit(127);
   }
   // The parent must drop the child's ends of the pipes. Otherwise read never sees end of file and
   // the loop below never ends.
   if (!on_terminal)
      close(in_pipe[0]);
   close(out_pipe[1]);
   close(err_pipe[1]);

   // The child may stop reading standard input early.
   std::signal(SIGPIPE, SIG_IGN);

   run_result result;
   size_t written = 0;
   int in_fd = in_pipe[1];
   // With no input, the write end is closed at once so the child reads end of file immediately. A
   // non-blocking write end keeps a full pipe from stalling the loop while the child waits for its
   // output to be drained.
   if (in_fd >= 0 && input.empty())
   {
      close(in_fd);
      in_fd = -1;
   }
   else if (in_fd >= 0)
      fcntl(in_fd, F_SETFL, O_NONBLOCK);

   // The deadline is compared only when poll times out with nothing ready, which happens only when
   // kill_after_seconds is positive.
   const double deadline = seconds_now() + setup.kill_after_seconds;
   bool out_open = true, err_open = true, killed = false;
   char buffer[65536];
   // The loop ends when both output pipes reach end of file or an error, whether or not all the
   // input was written.
   while (out_open || err_open)
   {
      pollfd fds[3];
      int n = 0, in_index = -1, out_index = -1, err_index = -1;
      if (in_fd >= 0)
      {
         fds[n] = {in_fd, POLLOUT, 0};
         in_index = n++;
      }
      if (out_open)
      {
         fds[n] = {out_pipe[0], POLLIN, 0};
         out_index = n++;
      }
      if (err_open)
      {
         fds[n] = {err_pipe[0], POLLIN, 0};
         err_index = n++;
      }
      // A 100 ms timeout is used only when there is a deadline to check; otherwise poll waits for
      // activity.
      const int ready = poll(fds, n, setup.kill_after_seconds > 0 ? 100 : -1);
      if (ready < 0)
      {
         if (errno == EINTR)
            continue;
         // Any other poll failure stops collecting, but the child is still reaped below.
         break;
      }
      if (ready == 0)
      {
         if (!killed && seconds_now() >= deadline)
         {
            // Only the signal is sent here. The loop goes on until the killed child's pipe ends
            // close.
            kill(pid, SIGKILL);
            killed = true;
         }
         continue;
      }
      // A child that closed its standard input also wakes this entry; the write then fails with
      // EPIPE rather than raising SIGPIPE.
      if (in_index >= 0 && fds[in_index].revents != 0)
      {
         const ssize_t w = write(in_fd, input.data() + written, input.size() - written);
         if (w > 0)
            written += static_cast<size_t>(w);
         // Any write error other than EAGAIN abandons the rest of the input.
         if (w < 0 && errno != EAGAIN)
            written = input.size();
         if (written >= input.size())
         {
            close(in_fd);
            in_fd = -1;
         }
      }
      if (out_index >= 0 && fds[out_index].revents != 0)
      {
         // A read of 0 (end of file) or an error closes this stream for the loop.
         const ssize_t r = read(out_pipe[0], buffer, sizeof buffer);
         if (r > 0)
            result.out.append(buffer, static_cast<size_t>(r));
         else
            out_open = false;
      }
      if (err_index >= 0 && fds[err_index].revents != 0)
      {
         const ssize_t r = read(err_pipe[0], buffer, sizeof buffer);
         if (r > 0)
            result.err.append(buffer, static_cast<size_t>(r));
         else
            err_open = false;
      }
   }
   // Still open only when both outputs closed before all the input was written.
   if (in_fd >= 0)
      close(in_fd);
   close(out_pipe[0]);
   close(err_pipe[0]);

   int wstatus = 0;
   struct rusage usage;
   std::memset(&usage, 0, sizeof usage);
   // Blocks until the child has ended, retrying when a signal interrupts the wait.
   while (wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR)
   {
   }
   result.max_rss_kb = usage.ru_maxrss;
   // The microsecond parts are added before dividing, so their sum may pass one second. For
   // example, 700000 + 600000 µs gives 1.3 s.
   result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
   // When the child died of a signal, `status` keeps its default of -1.
   if (WIFEXITED(wstatus))
      result.status = WEXITSTATUS(wstatus);
   else if (WIFSIGNALED(wstatus))
      result.signal = WTERMSIG(wstatus);
   // timed_out is set only when this loop sent the kill; a SIGKILL from elsewhere leaves it false.
   if (killed)
   {
      result.timed_out = true;
      // Uses the name as passed in, not the resolved path. For example, "/bin/sh" with 1 s gives
      // "\n[run_program: /bin/sh killed after 1 s]\n".
      result.err += "\n[run_program: " + program + " killed after " +
                    std::to_string(setup.kill_after_seconds) + " s]\n";
   }
   return result;
}
} // namespace
