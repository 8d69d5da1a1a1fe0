// Runs a command and prints the processor time it used (user + system, all
// its threads and children) in microseconds on standard output; the
// command's own output goes to /dev/null.  Exit status: the command's, or
// 127 when it could not be started.  For the benchmark scripts, which need
// a finer clock than GNU time's hundredths for runs on small files.
//   cpu_us COMMAND [ARGUMENTS...]
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
   if (argc < 2)
   {
      std::fprintf(stderr, "usage: cpu_us COMMAND [ARGUMENTS...]\n");
      return 2;
   }
   const pid_t pid = fork();
   if (pid < 0)
   {
      std::perror("cpu_us: fork");
      return 127;
   }
   if (pid == 0)
   {
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0)
         dup2(null, 1);
      execvp(argv[1], argv + 1);
      std::fprintf(stderr, "cpu_us: %s: %s\n", argv[1], std::strerror(errno));
      _exit(127);
   }
   int status = 0;
   struct rusage ru;
   if (wait4(pid, &status, 0, &ru) != pid)
   {
      std::perror("cpu_us: wait4");
      return 127;
   }
   const long long us = (static_cast<long long>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) *
                           1000000 +
                        ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
   std::printf("%lld\n", us);
   return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
