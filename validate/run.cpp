// validate-libpng: running the jobs as child processes, splicing chunks into
// the images, the summary and the command line.
#include "validate.h"

#include "cli.h"
#include "libpng_source.h"
#include "version.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <png.h>
#include <zlib.h>

namespace {

// Seconds on the monotonic clock. Only the difference between two calls means anything, and it
// does not jump when the wall clock is changed.
double now()
{
   timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Builds one chunk as it sits in a PNG stream: a 4-byte big-endian length, the type, the data,
// then the CRC. A 3-byte chunk gives 8 + 3 + 4 = 15 bytes, with the CRC at offset 11. Only the
// first four characters of c.type are used, so it must hold at least four.
std::vector<unsigned char> chunk_bytes(const raw_chunk &c)
{
   std::vector<unsigned char> v(8 + c.data.size() + 4);
   png_save_uint_32(v.data(), static_cast<png_uint_32>(c.data.size()));
   std::copy(c.type.begin(), c.type.begin() + 4, v.begin() + 4);
   std::copy(c.data.begin(), c.data.end(), v.begin() + 8);
   // The CRC covers the type and the data.
   const uLong crc = crc32(0, v.data() + 4, static_cast<uInt>(4 + c.data.size()));
   // The CRC goes just past the data and is stored big-endian, like the length.
   png_save_uint_32(v.data() + 8 + c.data.size(), static_cast<png_uint_32>(crc));
   return v;
}

// Replaces `data` with the whole file. It gives false only when the file cannot be opened.
bool read_file(const std::string &name, std::vector<unsigned char> *data)
{
   std::ifstream in(name, std::ios::binary);
   if (!in)
      return false;
   data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
   return true;
}

// The result comes from the flush, so a failed open or a failed write leaves the stream failed and
// gives false.
bool write_file(const std::string &name, const std::vector<unsigned char> &data)
{
   std::ofstream out(name, std::ios::binary | std::ios::trunc);
   out.write(reinterpret_cast<const char *>(data.data()),
             static_cast<std::streamsize>(data.size()));
   return static_cast<bool>(out.flush());
}

// A missing or unreadable file gives an empty string, because read_file's result is ignored and
// `data` stays empty.
std::string slurp(const std::string &name)
{
   std::vector<unsigned char> data;
   read_file(name, &data);
   return std::string(data.begin(), data.end());
}

// In a child before exec: adds the NAME=VALUE settings to its environment.
void set_environment(const std::vector<std::string> &environment)
{
   // Entries without '=' are skipped, and an existing variable is overwritten. The value is
   // everything after the first '=', so "A=b=c" sets A to "b=c".
   for (const std::string &e : environment)
   {
      const size_t eq = e.find('=');
      if (eq != std::string::npos)
         setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
   }
}

// One started child: its process id, its index into the jobs, outcomes and log file names, and its
// start time on now()'s clock. The start time serves both the timeout and the job's seconds.
struct running
{
   pid_t pid;
   size_t index;
   double start;
};

// The words that start job `index`: the program's path and its arguments,
// after valgrind's under --memcheck.
std::vector<std::string> job_command(const validate_settings &s, const job &j, size_t index,
                                     const std::string &logs)
{
   std::vector<std::string> words;
   if (s.memcheck)
   {
      // Absolute, since a job may run in a directory of its own.
      std::string log = logs + "/" + std::to_string(index) + ".memcheck";
      // A relative log path is prefixed with the current directory. With logs "w/logs", index 3
      // and cwd "/home/x" this gives "/home/x/w/logs/3.memcheck". If getcwd fails, the path stays
      // relative.
      char cwd[4096];
      if (log[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr)
         log = std::string(cwd) + "/" + log;
      words = memcheck_prefix(log);
   }
   // The program is looked up under bin_dir, and whatever guarded_command makes of it follows any
   // valgrind words.
   const std::vector<std::string> command = guarded_command(s, s.bin_dir + "/" + j.program, j.args);
   words.insert(words.end(), command.begin(), command.end());
   return words;
}

// Starts job `index`: standard output and standard error go to files in
// `logs`, standard input is /dev/null.
pid_t start_job(const validate_settings &s, const job &j, size_t index, const std::string &logs)
{
   // The whole child environment is built in the parent: child_environment's library path plus the
   // guard settings, which are derived from the caller's current LD_PRELOAD.
   const std::vector<std::string> words = job_command(s, j, index, logs);
   std::vector<std::string> environment = child_environment(s);
   const std::vector<std::string> guard = guard_environment(s, std::getenv("LD_PRELOAD"));
   environment.insert(environment.end(), guard.begin(), guard.end());
   const std::string out = logs + "/" + std::to_string(index) + ".out";
   const std::string err = logs + "/" + std::to_string(index) + ".err";
   std::string dir;
   // The job gets a directory of its own, "<index>.dir" under logs. mkdir's result is not checked;
   // if the directory is missing, the chdir in the child fails and the child exits with 127.
   if (j.own_dir)
   {
      dir = logs + "/" + std::to_string(index) + ".dir";
      mkdir(dir.c_str(), 0700);
   }
   // These pointers point into `words`, which stays alive until this function returns, and in the
   // child until exec replaces it.
   std::vector<char *> argv;
   for (const std::string &w : words)
      argv.push_back(const_cast<char *>(w.c_str()));
   argv.push_back(nullptr);

   // Flushing every stdio stream before fork keeps buffered output from being written twice, once
   // by each process.
   std::fflush(nullptr);
   pid_t pid = fork();
   // The parent returns the child's pid, or -1 when fork fails; run_jobs reports that as an error.
   if (pid != 0)
      return pid;
   // From here on the code runs only in the child. Any failure to set up the descriptors ends the
   // child with status 127, which the parent then sees as an ordinary exit status.
   int in = open("/dev/null", O_RDONLY);
   int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
      _exit(127);
   if (!dir.empty() && chdir(dir.c_str()) != 0)
      _exit(127);
   // The settings are made only in the child, after the chdir, so the parent's environment is
   // unchanged.
   set_environment(environment);
   // The program's path has a "/", so only a prefix's first word is looked
   // up in PATH.
   execvp(argv[0], argv.data());
   // This is reached only when execvp fails. Standard error already points at the job's .err file,
   // so the message lands in the job's output.
   std::fprintf(stderr, "validate-libpng: %s: %s\n", argv[0], std::strerror(errno));
   _exit(127);
}

// The files a job reads that image jobs made, for the report of a failure.
std::string job_inputs(const job &j)
{
   // Counts arguments longer than four characters that end in ".png", joined with spaces. "a.png"
   // counts; ".png" alone does not.
   std::string files;
   for (const std::string &a : j.args)
      if (a.size() > 4 && a.compare(a.size() - 4, 4, ".png") == 0)
         files += (files.empty() ? "" : " ") + a;
   return files.empty() ? "none (the program makes its images in memory)" : files;
}

} // namespace

// Runs `command` with standard input on /dev/null and standard output on a pipe; standard error is
// inherited. Returns all the child wrote. *status is the exit status, or -1 when the pipe or fork
// fails or the child did not exit normally. A failed fork gives empty text.
std::string capture_output(const std::vector<std::string> &command, int *status,
                           const std::vector<std::string> &environment)
{
   *status = -1;
   std::vector<char *> argv;
   for (const std::string &a : command)
      argv.push_back(const_cast<char *>(a.c_str()));
   argv.push_back(nullptr);
   int fd[2];
   if (pipe(fd) != 0)
      return std::string();
   std::fflush(nullptr);
   pid_t pid = fork();
   if (pid == 0)
   {
      int in = open("/dev/null", O_RDONLY);
      if (in < 0 || dup2(in, 0) < 0 || dup2(fd[1], 1) < 0)
         _exit(127);
      // After dup2 the pipe's write end lives on as descriptor 1, so both original ends can be
      // closed.
      close(fd[0]);
      close(fd[1]);
      set_environment(environment);
      execvp(argv[0], argv.data());
      std::fprintf(stderr, "validate-libpng: %s: %s\n", argv[0], std::strerror(errno));
      _exit(127);
   }
   // The parent must close its copy of the write end. Otherwise read would never see end of file,
   // because a writer would remain.
   close(fd[1]);
   std::string text;
   char buffer[4096];
   ssize_t n;
   // Reads until end of file or an error other than EINTR; an interrupted read is retried. All
   // output is read before waitpid, because waiting first could block forever once the child
   // filled the pipe.
   while (pid > 0 && ((n = read(fd[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)))
      if (n > 0)
         text.append(buffer, static_cast<size_t>(n));
   close(fd[0]);
   int w = 0;
   if (pid > 0 && waitpid(pid, &w, 0) == pid && WIFEXITED(w))
      *status = WEXITSTATUS(w);
   return text;
}

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
   // A failed remove is ignored. Returning 0 lets nftw go on with the rest of the tree.
   return remove(path) == 0 ? 0 : 0;
}

} // namespace

void remove_tree(const std::string &path)
{
   // FTW_DEPTH visits a directory's contents before the directory itself, so each directory is
   // already empty when it is removed. FTW_PHYS removes symbolic links themselves instead of
   // following them. 16 bounds the descriptors nftw holds open.
   nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

namespace {

// Any verdict other than PASS or KNOWN is named FAIL.
const char *verdict_name(verdict v) { return v == PASS ? "PASS" : v == KNOWN ? "KNOWN" : "FAIL"; }

} // namespace

// Inserts the raw chunks at three places in an encoded PNG. It gives false, with the image
// unchanged, when the signature is wrong, a chunk's length runs past the end, or one of the three
// places is not found. All checks come before the first insertion.
bool splice_chunks(std::vector<unsigned char> *png, const std::vector<raw_chunk> &chunks)
{
   static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
   std::vector<unsigned char> &p = *png;
   if (p.size() < 8 || std::memcmp(p.data(), signature, 8) != 0)
      return false;
   // Offsets of the end of IHDR, the first IDAT and IEND.
   size_t at[3] = {0, 0, 0};
   size_t pos = 8;
   // Each chunk takes 12 + length bytes: length, type and CRC around the data. Fewer than 12
   // trailing bytes end the walk.
   while (pos + 12 <= p.size())
   {
      const unsigned long length = png_get_uint_32(&p[pos]);
      const std::string type(reinterpret_cast<const char *>(&p[pos + 4]), 4);
      // The loop condition guarantees pos + 12 <= size, so the subtraction cannot wrap. With size
      // 100, pos 80 and length 9, 9 > 8 and the image is refused.
      if (length > p.size() - pos - 12)
         return false;
      // IHDR counts only as the first chunk, and its place is its end. Only the first IDAT is
      // taken, and the last IEND seen. Every offset is at least 8, which lets 0 mean "not found".
      if (type == "IHDR" && pos == 8)
         at[AFTER_IHDR] = pos + 12 + length;
      else if (type == "IDAT" && at[BEFORE_IDAT] == 0)
         at[BEFORE_IDAT] = pos;
      else if (type == "IEND")
         at[BEFORE_IEND] = pos;
      pos += 12 + length;
   }
   if (at[AFTER_IHDR] == 0 || at[BEFORE_IDAT] == 0 || at[BEFORE_IEND] == 0)
      return false;
   // Insert from the end so that the earlier offsets stay right; chunks of
   // one place keep their order.
   for (int place = BEFORE_IEND; place >= AFTER_IHDR; --place)
   {
      std::vector<unsigned char> block;
      for (const raw_chunk &c : chunks)
         if (c.place == place)
         {
            std::vector<unsigned char> b = chunk_bytes(c);
            block.insert(block.end(), b.begin(), b.end());
         }
      // A place with no chunks inserts an empty block and changes nothing.
      p.insert(p.begin() + static_cast<std::ptrdiff_t>(at[place]), block.begin(), block.end());
   }
   return true;
}

// Splits at spaces and tabs only. Runs of them count as one separator, and leading or trailing
// blanks give no empty words, so "a  b\t" gives two words and "" gives none.
std::vector<std::string> split_words(const std::string &text)
{
   std::vector<std::string> words;
   size_t at = 0;
   while ((at = text.find_first_not_of(" \t", at)) != std::string::npos)
   {
      // find_first_of returns npos for the last word; the min turns that into the text's end.
      const size_t end = std::min(text.find_first_of(" \t", at), text.size());
      words.push_back(text.substr(at, end - at));
      at = end;
   }
   return words;
}

// The emulator's words come first. With --libpng as well, the library path is passed to the
// emulator as "-E LD_LIBRARY_PATH=DIR" rather than through the environment. Emulator
// {"qemu-aarch64"} and libpng_dir "/w/lib" give "qemu-aarch64 -E LD_LIBRARY_PATH=/w/lib PROGRAM
// ARGS...".
std::vector<std::string> program_command(const validate_settings &s, const std::string &program,
                                         const std::vector<std::string> &args)
{
   std::vector<std::string> command = s.emulator;
   if (!s.emulator.empty() && !s.libpng_dir.empty())
      command.insert(command.end(), {"-E", "LD_LIBRARY_PATH=" + s.libpng_dir});
   command.push_back(program);
   command.insert(command.end(), args.begin(), args.end());
   return command;
}

std::vector<std::string> child_environment(const validate_settings &s)
{
   // This is the counterpart of program_command. The library path goes into the environment only
   // without an emulator; under one, it travels as the emulator's argument instead.
   if (s.libpng_dir.empty() || !s.emulator.empty())
      return {};
   return {"LD_LIBRARY_PATH=" + s.libpng_dir};
}

// A positive --timeout wins. The memcheck factor is never combined with the others, because
// validate_main refuses --memcheck with --emulator or --guard. --guard with --emulator multiplies
// both factors.
double job_timeout(const validate_settings &s)
{
   if (s.timeout > 0)
      return s.timeout;
   if (s.memcheck)
      return DEFAULT_TIMEOUT * MEMCHECK_TIME_FACTOR;
   const double t = s.emulator.empty() ? DEFAULT_TIMEOUT
                                       : DEFAULT_TIMEOUT * EMULATOR_TIMEOUT_FACTOR;
   return s.guard ? t * GUARD_TIME_FACTOR : t;
}

std::string running_libpng(const std::string &version_answer)
{
   // print_version() writes "libpng 1.6.39 compiled, 1.6.39 running".
   for (const std::string &line : split_lines(version_answer))
   {
      // Only a line of exactly five words of that form matches, and w[3], the running version, is
      // returned. No matching line gives an empty string.
      const std::vector<std::string> w = split_words(line);
      if (w.size() == 5 && w[0] == "libpng" && w[2] == "compiled," && w[4] == "running")
         return w[3];
   }
   return std::string();
}

std::string format_summary(const std::vector<job> &jobs, const std::vector<job_outcome> &outcomes,
                           bool strict, double wall_seconds, unsigned processes, int *failed,
                           const std::string &libpng)
{
   // The name column is at least 4 wide, for "job", and only jobs with a stage above 0 widen it.
   // Stage-0 image jobs appear only when they fail.
   size_t width = 4;
   for (const job &j : jobs)
      if (j.stage > 0 && j.name.size() > width)
         width = j.name.size();
   std::string text;
   char line[256];
   std::snprintf(line, sizeof line, "%-*s  %-6s %8s  %s\n", static_cast<int>(width), "job",
                 "result", "seconds", "message");
   text += line;
   int pass = 0, known = 0, fail = 0, images = 0, image_fail = 0;
   for (size_t i = 0; i < jobs.size() && i < outcomes.size(); ++i)
   {
      const job_outcome &o = outcomes[i];
      if (jobs[i].stage == 0)
      {
         // Image jobs show only when they fail.
         ++images;
         if (o.result == PASS)
            continue;
         ++image_fail;
      }
      // With `strict` a KNOWN outcome is counted and labelled FAIL. The message still follows
      // o.result, so the row reads FAIL with "known libpng defect ...".
      verdict v = o.result;
      if (v == KNOWN && strict)
         v = FAIL;
      (v == PASS ? pass : v == KNOWN ? known : fail) += 1;
      std::string message = o.message;
      if (o.result == KNOWN)
         message = "known libpng defect " + o.known + ": " + o.message;
      // absent_note is added for every outcome that did not itself fail, judged before `strict`
      // applies.
      const std::string absent = o.result == FAIL ? std::string() : absent_note(o);
      if (!absent.empty())
         message += (message.empty() ? "" : "; ") + absent;
      std::snprintf(line, sizeof line, "%-*s  %-6s %8.2f  ", static_cast<int>(width),
                    jobs[i].name.c_str(), verdict_name(v), o.seconds);
      text += line + message + "\n";
      // Memory-check and guard failures are recognised by their message prefix and get the
      // command, the input images and the tool's lines. compare on a shorter message simply finds
      // no match.
      if (v == FAIL &&
          (o.message.compare(0, 10, "memcheck: ") == 0 || o.message.compare(0, 7, "guard: ") == 0))
      {
         text += "    call: " + command_line(jobs[i]) + "\n";
         text += "    input: " + job_inputs(jobs[i]) + "\n";
         for (const std::string &l : o.memcheck_lines)
            text += "    | " + l + "\n";
      }
   }
   // A failing image job counts in both `fail` and `image_fail`, and the verdict line subtracts it
   // once. Two failed runs plus one failed image job give fail 3, printed as "2 failed (N images
   // made, 1 failed)". *failed receives the full count, and a null `failed` is allowed.
   const bool ok = fail == 0;
   std::snprintf(line, sizeof line,
                 "%s: validate-libpng: %d runs passed, %d known defects, %d failed "
                 "(%d images made, %d failed); %.1f s on %u processes",
                 ok ? "PASS" : "FAIL", pass, known, fail - image_fail, images, image_fail,
                 wall_seconds, processes);
   text += line;
   text += libpng.empty() ? "\n" : "; libpng " + libpng + "\n";
   if (failed)
      *failed = fail;
   return text;
}

// Every program is checked for execute permission before any job starts, and valgrind too under
// --memcheck. False means a setup, fork or waitpid error; job failures only go into `outcomes`.
bool run_jobs(const validate_settings &s, const std::vector<job> &jobs,
              std::vector<job_outcome> *outcomes)
{
   for (const job &j : jobs)
      if (access((s.bin_dir + "/" + j.program).c_str(), X_OK) != 0)
      {
         std::fprintf(stderr, "validate-libpng: %s/%s: not an executable program\n",
                      s.bin_dir.c_str(), j.program.c_str());
         return false;
      }
   if (s.memcheck)
   {
      int status = 0;
      // The first word of memcheck_prefix is the valgrind program. A start failure gives status -1
      // (or 127 from the child), so it fails this check as well.
      capture_output({memcheck_prefix("").front(), "--version"}, &status);
      if (status != 0)
      {
         std::fprintf(stderr, "validate-libpng: --memcheck needs valgrind (./dev.sh memcheck "
                              "installs it)\n");
         return false;
      }
   }
   const std::string logs = s.work_dir + "/logs";
   mkdir(logs.c_str(), 0700);
   // One default outcome per job, indexed like `jobs`; earlier contents are dropped.
   outcomes->assign(jobs.size(), job_outcome());

   // Jobs not yet finished in each stage.
   size_t left[3] = {0, 0, 0};
   for (const job &j : jobs)
      ++left[j.stage < 0 ? 0 : j.stage > 2 ? 2 : j.stage];
   std::vector<bool> started(jobs.size(), false);
   std::vector<running> run;
   size_t done = 0;
   const double timeout = job_timeout(s);
   while (done < jobs.size())
   {
      // Start the first ready job while there is a free process.
      while (run.size() < s.jobs)
      {
         size_t next = jobs.size();
         for (size_t i = 0; i < jobs.size(); ++i)
            if (!started[i] && (jobs[i].stage < 1 || left[0] == 0) &&
                (jobs[i].stage < 2 || left[1] == 0))
            {
               next = i;
               break;
            }
         if (next == jobs.size())
            break;
         // The job is marked before start_job, so a job is never started twice.
         started[next] = true;
         pid_t pid = start_job(s, jobs[next], next, logs);
         if (pid < 0)
         {
            std::fprintf(stderr, "validate-libpng: fork: %s\n", std::strerror(errno));
            return false;
         }
         run.push_back({pid, next, now()});
      }

      int status = 0;
      // WNOHANG keeps the loop free to check timeouts; 0 means children are running but none has
      // ended.
      pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid == 0 || (pid < 0 && errno == EINTR))
      {
         // Nothing finished: look for jobs past their time, then wait a little.
         const double t = now();
         for (const running &r : run)
            if (t - r.start > timeout && !(*outcomes)[r.index].timed_out)
            {
               (*outcomes)[r.index].timed_out = true;
               kill(r.pid, SIGKILL);
            }
         // Polls every 5 ms while nothing has finished.
         struct timespec pause = {0, 5000000};
         nanosleep(&pause, nullptr);
         continue;
      }
      if (pid < 0)
      {
         std::fprintf(stderr, "validate-libpng: waitpid: %s\n", std::strerror(errno));
         return false;
      }
      size_t k = 0;
      while (k < run.size() && run[k].pid != pid)
         ++k;
      // A process that is not among the running jobs is skipped.
      if (k == run.size())
         continue;
      const running r = run[k];
      run.erase(run.begin() + static_cast<std::ptrdiff_t>(k));
      const job &j = jobs[r.index];
      job_outcome &o = (*outcomes)[r.index];
      // The time runs until waitpid noticed the end, so it can include up to one 5 ms pause.
      o.seconds = now() - r.start;
      // status -1 marks an abnormal end; signal stays 0 unless a signal ended the child.
      if (WIFEXITED(status))
         o.status = WEXITSTATUS(status);
      else
         o.status = -1, o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      // The logs are read only after the child ended, so they are complete.
      o.out = slurp(logs + "/" + std::to_string(r.index) + ".out");
      o.err = slurp(logs + "/" + std::to_string(r.index) + ".err");
      // Finishing a job can make later stages ready on the next pass of the start loop.
      --left[j.stage < 0 ? 0 : j.stage > 2 ? 2 : j.stage];
      // A job with `copies` that exited 0 has that file moved from its own directory to `makes`.
      // If the move fails, the job fails with a note in its error text.
      if (!j.copies.empty() && o.status == 0 &&
          rename((logs + "/" + std::to_string(r.index) + ".dir/" + j.copies).c_str(),
                 j.makes.c_str()) != 0)
         o.status = 1, o.err += "validate-libpng: " + j.makes + ": no copy written\n";
      if (!j.makes.empty())
      {
         // Chunks are spliced only after a successful run. Any failed step marks the job failed.
         // The write is attempted only after reading and splicing succeed.
         if (o.status == 0 && !j.splice.empty())
         {
            std::vector<unsigned char> png;
            if (!read_file(j.makes, &png) || !splice_chunks(&png, j.splice) ||
                !write_file(j.makes, png))
               o.status = 1, o.err += "validate-libpng: " + j.makes + ": cannot add chunks\n";
         }
      }
      // Classification runs after the status, output, copy and splice steps, so it sees their
      // effects. The memcheck log is read only under --memcheck.
      classify(j, &o, known_defects(), s.libpng_version);
      if (s.memcheck)
      {
         o.memcheck_log = slurp(logs + "/" + std::to_string(r.index) + ".memcheck");
         classify_memcheck(&o);
      }
      if (s.guard)
         classify_guard(&o);
      ++done;
      // The progress lines come in completion order, and the count is of jobs finished so far.
      if (!s.quiet)
         std::fprintf(stderr, "[%zu/%zu] %-5s %6.2f s  %s\n", done, jobs.size(),
                      verdict_name(o.result), o.seconds, j.name.c_str());
   }
   return true;
}

namespace {

// One literal shared by the short usage and the full help, joined by string literal concatenation.
#define VALIDATE_USAGE                                                                         \
   "usage: validate-libpng [--jobs N] [--strict] [--only TEXT]... [--bin-dir DIR]\n"           \
   "                       [--memcheck | --guard] [--libpng PATH]\n"                           \
   "                       [--work-dir DIR] [--keep] [--timeout SECONDS] [--quiet] [--list]\n" \
   "                       [--quick] [--emulator COMMAND] [--tap | --format=FORMAT]\n"         \
   "                       [--junit FILE] [--help] [--version]\n"

const char usage[] = VALIDATE_USAGE;

const char help_text[] = VALIDATE_USAGE
   "Runs every validator of the suite (trialux, xformex, roundtrex, oddchunk, on\n"
   "images that forgen makes, scarread on damaged copies of images, simplux and\n"
   "knobcheck) against the libpng the programs load, as many processes at a time\n"
   "as there are cores; known libpng defects show as KNOWN.\n"
   "\n"
   "Options:\n"
   "  --jobs N             processes at a time (default: the number of cores)\n"
   "  --strict             known libpng defects fail the run too\n"
   "  --only TEXT          only the jobs whose name contains TEXT (repeatable)\n"
   "  --list               print the jobs and their expected processor seconds\n"
   "  --bin-dir DIR        where the programs are (default: beside this program)\n"
   "  --work-dir DIR       scratch directory for images and job output\n"
   "  --keep               keep the scratch images and every job's output\n"
   "  --timeout SECONDS    per job (default 300, 3000 with --emulator, 12000 with\n"
   "                       --memcheck, 10 times as long with --guard); a job past\n"
   "                       it is killed and fails\n"
   "  --memcheck           run every job under valgrind's memcheck; any memory error\n"
   "                       or definite leak fails the job\n"
   "  --guard              run every job with the suite's page-guarded allocator\n"
   "                       (libcrcanary-guard.so, beside the programs) preloaded: a\n"
   "                       read or write past a block, before it or after its free\n"
   "                       stops the job and fails it; works with --emulator\n"
   "  --quick              the short validation: every kind of job and read path,\n"
   "                       fewer read modes per family and fewer image formats\n"
   "  --emulator COMMAND   start every program through COMMAND (words split at\n"
   "                       spaces), e.g. qemu-aarch64 for programs built for arm64\n"
   "  --libpng PATH        validate the libpng16.so.16 of PATH, installed or not: a\n"
   "                       Debian package (.deb, unpacked into the scratch\n"
   "                       directory), a tree that dpkg -x unpacked, or a directory\n"
   "                       holding the library; every program loads it\n"
   "                       (LD_LIBRARY_PATH in their environment only, passed on\n"
   "                       by qemu-user under --emulator); the reports name its\n"
   "                       version and package\n"
   "  -q, --quiet          no progress on standard error\n"
   "  --tap                TAP version 13 on standard output instead of the table\n"
   "  --format=FORMAT      standard output as table (the default), tap, or automake\n"
   "                       (PASS:/FAIL:/XFAIL: lines)\n"
   "  --junit FILE         also write the results as JUnit XML to FILE\n"
   "  -h, --help           print this text and exit\n"
   "  --version            print the program, suite, libpng and zlib versions and exit\n"
   "\n"
   "Exit status:\n"
   "  0   every job passed or hit only a known defect\n"
   "  1   a job failed (with --strict, also a known defect)\n"
   "  99  a bad command line, no matching job, a missing program or scratch directory,\n"
   "      a JUnit file that cannot be written, a first program that does not\n"
   "      answer --version (through the emulator), or a --libpng PATH without\n"
   "      libpng16.so.16 or whose library the programs do not load\n";

// The directory of the running executable, read from /proc/self/exe. readlink adds no terminator,
// hence the size - 1 and path[n] = 0. "." is returned when readlink fails or gives no slash.
std::string own_directory()
{
   char path[4096];
   ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
   if (n <= 0)
      return ".";
   path[n] = 0;
   char *slash = std::strrchr(path, '/');
   if (slash == nullptr)
      return ".";
   *slash = 0;
   return path;
}

// `path` from the root: jobs that run in a directory of their own still find
// the programs and the images.
std::string absolute(const std::string &path)
{
   // Empty stays empty. That matters because an empty work_dir asks for a fresh scratch directory
   // and an empty libpng_path means no --libpng.
   char cwd[4096];
   if (path.empty() || path[0] == '/' || getcwd(cwd, sizeof cwd) == nullptr)
      return path;
   return std::string(cwd) + "/" + path;
}

bool parse_number(const char *text, double *value)
{
   char *end = nullptr;
   errno = 0;
   *value = std::strtod(text, &end);
   // The whole text must be a positive number without a range error. "0", "-1", "3x" and "" are
   // refused, while "1.5" and "1e3" pass; --jobs then also demands an integer.
   return errno == 0 && end != text && *end == 0 && *value > 0;
}

} // namespace

// Parses the options, rejects conflicting ones, prepares directories, selects the jobs, then lists
// them or checks the library, prints the header, runs the jobs and reports. It returns 0, 1 when a
// job failed, or 99 for the setup errors.
int validate_main(int argc, char **argv)
{
   validate_settings s;
   std::string libpng_path;
   long cores = sysconf(_SC_NPROCESSORS_ONLN);
   s.jobs = cores > 0 ? static_cast<unsigned>(cores) : 1;
   for (int i = 1; i < argc; ++i)
   {
      const char *a = argv[i];
      // An option whose value is missing or invalid falls through to the final branch. "--jobs 0"
      // is rejected as an unknown or incomplete argument with status 99.
      const bool has_value = i + 1 < argc;
      double n = 0;
      if (std::strcmp(a, "--strict") == 0)
         s.strict = true;
      else if (std::strcmp(a, "--quiet") == 0 || std::strcmp(a, "-q") == 0)
         s.quiet = true;
      else if (std::strcmp(a, "--list") == 0)
         s.list = true;
      else if (std::strcmp(a, "--keep") == 0)
         s.keep = true;
      else if (std::strcmp(a, "--memcheck") == 0)
         s.memcheck = true;
      else if (std::strcmp(a, "--guard") == 0)
         s.guard = true;
      else if (is_help_or_version(a, true))
         answer_help_or_version(a, "validate-libpng", help_text, true); // exits
      else if (std::strcmp(a, "--jobs") == 0 && has_value && parse_number(argv[i + 1], &n) &&
               n == static_cast<unsigned>(n) && n <= 1024)
         s.jobs = static_cast<unsigned>(n), ++i;
      else if (std::strcmp(a, "--timeout") == 0 && has_value && parse_number(argv[i + 1], &n))
         s.timeout = n, ++i;
      else if (std::strcmp(a, "--only") == 0 && has_value)
         s.only.push_back(argv[++i]);
      else if (std::strcmp(a, "--libpng") == 0 && has_value && argv[i + 1][0] != 0)
         libpng_path = argv[++i];
      else if (std::strcmp(a, "--bin-dir") == 0 && has_value)
         s.bin_dir = argv[++i];
      else if (std::strcmp(a, "--work-dir") == 0 && has_value)
         s.work_dir = argv[++i];
      else if (parse_report_option(argc, argv, &i, &s.report))
         continue;
      else if (std::strcmp(a, "--quick") == 0)
         s.quick = true;
      else if (std::strcmp(a, "--emulator") == 0 && has_value && !split_words(argv[i + 1]).empty())
         s.emulator = split_words(argv[++i]);
      else
      {
         std::fprintf(stderr, "validate-libpng: %s: unknown or incomplete argument\n%s", a, usage);
         return 99;
      }
   }
   if (s.memcheck && !s.emulator.empty())
   {
      // valgrind would check the emulator, not the programs.
      std::fprintf(stderr, "validate-libpng: --memcheck and --emulator cannot be combined\n");
      return 99;
   }
   if (s.memcheck && s.guard)
   {
      // valgrind replaces the allocator itself.
      std::fprintf(stderr, "validate-libpng: --memcheck and --guard cannot be combined\n");
      return 99;
   }
   // The bin_dir must be settled first, because the guard library is looked for in it.
   s.bin_dir = s.bin_dir.empty() ? own_directory() : absolute(s.bin_dir);
   if (s.guard && (s.guard_library = guard_library(s.bin_dir)).empty())
   {
      std::fprintf(stderr, "validate-libpng: --guard: no %s beside the programs in %s\n",
                   GUARD_LIBRARY_NAME, s.bin_dir.c_str());
      return 99;
   }
   s.work_dir = absolute(s.work_dir);
   libpng_path = absolute(libpng_path);

   bool made_work_dir = false;
   // An empty work_dir gets a fresh directory that is removed at the end unless --keep is given. A
   // directory given by the user may already exist and is never removed.
   if (s.work_dir.empty())
   {
      char name[] = "/tmp/validate-libpng.XXXXXX";
      if (mkdtemp(name) == nullptr)
      {
         std::fprintf(stderr, "validate-libpng: cannot make a scratch directory: %s\n",
                      std::strerror(errno));
         return 99;
      }
      s.work_dir = name;
      made_work_dir = true;
   }
   else if (mkdir(s.work_dir.c_str(), 0700) != 0 && errno != EEXIST)
   {
      std::fprintf(stderr, "validate-libpng: %s: %s\n", s.work_dir.c_str(), std::strerror(errno));
      return 99;
   }
   const std::string images = s.work_dir + "/images";
   mkdir(images.c_str(), 0700);

   // --list prints the selected jobs before any library check and returns 0, even when nothing
   // matches.
   const std::vector<job> jobs = select_jobs(make_jobs(images, s.quick), s.only);
   if (s.list)
   {
      for (const job &j : jobs)
         std::printf("%6.2f  %s\n", j.cost, j.name.c_str());
      if (made_work_dir)
         remove_tree(s.work_dir);
      return 0;
   }
   if (jobs.empty())
   {
      std::fprintf(stderr, "validate-libpng: no job matches the --only texts\n");
      if (made_work_dir)
         remove_tree(s.work_dir);
      return 99;
   }

   // --libpng: the library that every program is to load (a package is
   // unpacked into the scratch directory).
   libpng_source source;
   if (!libpng_path.empty())
   {
      std::string error;
      if (!open_libpng_source(libpng_path, s.work_dir + "/libpng", &source, &error))
      {
         std::fprintf(stderr, "validate-libpng: --libpng %s\n", error.c_str());
         if (made_work_dir)
            remove_tree(s.work_dir);
         return 99;
      }
      s.libpng_dir = source.library_dir;
   }

   // The libpng that the programs load, as the first one to run reports it
   // (through the emulator, if any): not necessarily the one this program
   // is linked with.
   std::string libpng;
   const std::string first = s.bin_dir + "/" + jobs.front().program;
   // Only the first job's program is asked for its version. If it is not executable, libpng stays
   // empty ("unknown") and run_jobs then stops with 99.
   if (access(first.c_str(), X_OK) == 0)
   {
      int status = 0;
      const std::string answer = capture_output(program_command(s, first, {"--version"}), &status,
                                                child_environment(s));
      // A negative status, printed as "killed", also covers a child that could not be started.
      if (status != 0)
      {
         // With --libpng, most likely a library that does not load.
         std::fprintf(stderr, "validate-libpng: %s%s --version failed (%s)\n",
                      libpng_path.empty()
                         ? ""
                         : ("--libpng " + libpng_path + ": the library is not loaded: ").c_str(),
                      first.c_str(),
                      status < 0 ? "killed" : ("exit status " + std::to_string(status)).c_str());
         if (made_work_dir)
            remove_tree(s.work_dir);
         return 99;
      }
      libpng = running_libpng(answer);
      std::string error;
      if (!libpng_path.empty() && !check_libpng_loaded(s, jobs, source, libpng, &error))
      {
         std::fprintf(stderr, "validate-libpng: --libpng %s: the library is not loaded: %s\n",
                      libpng_path.c_str(), error.c_str());
         if (made_work_dir)
            remove_tree(s.work_dir);
         return 99;
      }
   }
   std::string through;
   // With emulator words {"qemu-aarch64", "-L", "/x"} this gives ", run through qemu-aarch64 -L
   // /x".
   for (const std::string &w : s.emulator)
      through += (through.empty() ? ", run through " : " ") + w;
   std::string loaded_from;
   // The source's name alone is shown when it has no package name or version; otherwise it reads
   // "package NAME (PATH)".
   if (!libpng_path.empty())
      loaded_from = ", loaded from " +
                    (source.package.package.empty() && source.package.version.empty()
                        ? libpng_source_name(source)
                        : "package " + libpng_source_name(source) + " (" + libpng_path + ")");
   std::fputs(report_header(s.report, jobs.size(),
                            "validate-libpng: libpng " + (libpng.empty() ? "unknown" : libpng) +
                               " (as " + jobs.front().program + " --version reports it)" +
                               loaded_from + ", programs in " + s.bin_dir + through + "\n")
                 .c_str(),
              stdout);
   std::fflush(stdout);
   // The wall time covers only run_jobs, not the checks before it.
   const double start = now();
   s.libpng_version = libpng;
   std::vector<job_outcome> outcomes;
   if (!run_jobs(s, jobs, &outcomes))
   {
      // Under --keep even a made scratch directory survives a failed run.
      if (made_work_dir && !s.keep)
         remove_tree(s.work_dir);
      return 99;
   }
   int failed = 0;
   const double wall = now() - start;
   // The verdict line names the library: its version and, with --libpng,
   // its package or file.
   std::string validated = libpng.empty() ? "unknown" : libpng;
   if (!libpng_path.empty())
      validated += " from " + libpng_source_name(source);
   const std::string summary = format_summary(jobs, outcomes, s.strict, wall, s.jobs, &failed,
                                              validated);
   std::fputs(report_results(s.report, jobs, outcomes, s.strict, summary).c_str(), stdout);
   if (failed && !s.keep)
      std::fputs(report_note(s.report, "(run again with --keep --work-dir DIR to keep every job's "
                                       "output in DIR/logs)\n")
                    .c_str(),
                 stdout);
   // A --work-dir directory is never removed, so its logs are reported as kept even without
   // --keep.
   if (made_work_dir && !s.keep)
      remove_tree(s.work_dir);
   else
      std::fputs(report_note(s.report, "job output kept in " + s.work_dir + "/logs\n").c_str(),
                 stdout);
   std::fflush(stdout);
   // A JUnit file that cannot be written gives 99 even when every job passed; errno comes from
   // write_report_file.
   if (!s.report.junit.empty() &&
       !write_report_file(s.report.junit, junit_xml(jobs, outcomes, s.strict, wall,
                                                    libpng.empty() ? "unknown" : libpng,
                                                    junit_libpng_properties(source))))
   {
      std::fprintf(stderr, "validate-libpng: %s: %s\n", s.report.junit.c_str(),
                   std::strerror(errno));
      return 99;
   }
   // `failed` counts every FAIL row, image jobs and, under --strict, known defects included.
   return failed ? 1 : 0;
}
