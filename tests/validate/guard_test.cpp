// validate-libpng --guard: the page-guarded allocator itself (each kind of
// memory error ends a program at once, ordinary use keeps the data), the
// command and environment of a guarded job, and the verdict of a job that
// the allocator stopped.
#include "validate.h"

#include "files.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

std::string built_bin_dir()
{
   const std::string probe = program_path("guard_probe");
   return probe.substr(0, probe.rfind('/'));
}

TEST(GuardAllocator, EachMemoryErrorStopsTheProgramAndIsNamed)
{
   struct
   {
      const char *mode;
      int signal;
      const char *report; // part of the allocator's line on standard error
   } cases[] = {
      {"read-after-end", SIGSEGV, "byte 0 past the end of a block of 64 bytes"},
      {"write-after-end", SIGSEGV, "byte 0 past the end of a block of 64 bytes"},
      {"read-after-byte", SIGSEGV, "byte 0 past the end of a block of 1 bytes"},
      {"read-before-start", SIGSEGV, "1 bytes before the start of a block of 4096 bytes"},
      {"read-after-free", SIGSEGV, "inside a freed block (a use after free)"},
      {"write-after-realloc", SIGSEGV, "inside a freed block (a use after free)"},
      {"write-in-padding", SIGABRT, "free: the bytes after the end of the block were overwritten"},
      {"double-free", SIGABRT, "free: a block freed already"},
   };
   for (const auto &c : cases)
   {
      const run_result r = run_program("guard_probe", {c.mode});
      SCOPED_TRACE(std::string(c.mode) + ": " + r.out + r.err);
      EXPECT_EQ(r.status, -1);
      EXPECT_EQ(r.signal, c.signal);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind(GUARD_PREFIX, 0), 0u);
      EXPECT_NE(r.err.find(c.report), std::string::npos);
   }
}

TEST(GuardAllocator, OrdinaryUseKeepsTheData)
{
   const run_result r = run_program("guard_probe", {"normal"});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(r.out, "normal 0\n");
   EXPECT_EQ(r.err, "");
}

TEST(GuardDriver, CommandAndEnvironmentPreloadTheLibrary)
{
   validate_settings s;
   s.bin_dir = built_bin_dir();
   s.guard = true;
   s.guard_library = guard_library(s.bin_dir);
   EXPECT_EQ(s.guard_library, s.bin_dir + "/libcrcanary-guard.so");
   scratch_dir empty;
   EXPECT_EQ(guard_library(empty.path), "");

   // Natively: the program as it is, the library in LD_PRELOAD, ahead of
   // one the driver was given.
   const std::vector<std::string> plain = {"/b/knobcheck", "--sig-bytes"};
   EXPECT_EQ(guarded_command(s, "/b/knobcheck", {"--sig-bytes"}), plain);
   EXPECT_EQ(guard_environment(s, nullptr),
             std::vector<std::string>{"LD_PRELOAD=" + s.guard_library});
   EXPECT_EQ(guard_environment(s, "/x/other.so"),
             std::vector<std::string>{"LD_PRELOAD=" + s.guard_library + ":/x/other.so"});

   // Under an emulator: qemu-user hands the library to the program; the
   // emulator's own environment is left alone.
   s.emulator = {"qemu-aarch64", "-L", "/r"};
   const std::vector<std::string> emulated = {
      "qemu-aarch64", "-L",         "/r", "-E", "LD_PRELOAD=" + s.guard_library,
      "/b/knobcheck", "--sig-bytes"};
   EXPECT_EQ(guarded_command(s, "/b/knobcheck", {"--sig-bytes"}), emulated);
   EXPECT_TRUE(guard_environment(s, nullptr).empty());

   // A guarded job may take 10 times as long; --timeout is kept as given.
   EXPECT_EQ(job_timeout(s), 30000);
   s.timeout = 42;
   EXPECT_EQ(job_timeout(s), 42);
   s.timeout = 0;
   s.emulator.clear();
   EXPECT_EQ(job_timeout(s), 3000);
   s.emulator = {"qemu-aarch64", "-L", "/r"};

   // Without --guard nothing changes.
   s.guard = false;
   EXPECT_EQ(guarded_command(s, "/b/knobcheck", {}), program_command(s, "/b/knobcheck", {}));
   s.emulator.clear();
   EXPECT_TRUE(guard_environment(s, nullptr).empty());
}

TEST(GuardDriver, AStoppedJobFailsAndIsNeverKnown)
{
   job j;
   j.name = "knobcheck sig-bytes";
   j.program = "knobcheck";
   j.args = {"--sig-bytes"};
   // A job that matched a known defect, but the allocator reported it.
   job_outcome o;
   o.status = 1;
   o.result = KNOWN;
   o.known = "some defect";
   o.err = "knobcheck: warning\n"
           "crcanary-guard: SIGSEGV at address 0x10, byte 0 past the end of a block of 8 bytes "
           "at 0x8\n";
   classify_guard(&o);
   EXPECT_EQ(o.result, FAIL);
   EXPECT_EQ(o.known, "");
   EXPECT_EQ(o.message, "guard: crcanary-guard: SIGSEGV at address 0x10, byte 0 past the end "
                        "of a block of 8 bytes at 0x8");
   // Killed by SIGSEGV in a program whose own handler said nothing useful.
   job_outcome killed;
   killed.signal = SIGSEGV;
   killed.result = FAIL;
   classify_guard(&killed);
   EXPECT_EQ(killed.result, FAIL);
   EXPECT_EQ(killed.message, "guard: killed by signal " + std::to_string(SIGSEGV));
   // A clean job keeps its verdict.
   job_outcome clean;
   clean.status = 0;
   clean.result = PASS;
   classify_guard(&clean);
   EXPECT_EQ(clean.result, PASS);
   EXPECT_EQ(clean.message, "");
}

// Real guarded runs through the driver: the jobs that read past a block and
// read a freed one fail with the allocator's report and their call; clean
// ones pass.
TEST(GuardRun, TheDriverReportsEachGuardedFaultAsAFailure)
{
   scratch_dir work;
   validate_settings s;
   s.bin_dir = built_bin_dir();
   s.work_dir = work.path;
   s.jobs = 2;
   s.quiet = true;
   s.guard = true;
   s.guard_library = guard_library(s.bin_dir);
   ASSERT_NE(s.guard_library, "");
   struct
   {
      const char *mode;
      verdict result;
      const char *message;
   } cases[] = {
      {"overread", FAIL, "past the end of a block of 8 bytes"},
      {"freed", FAIL, "inside a freed block (a use after free)"},
      {"reachable", PASS, ""},
      {"clean", PASS, ""},
   };
   std::vector<job> jobs;
   for (const auto &c : cases)
   {
      job j;
      j.name = std::string("bad ") + c.mode;
      j.program = "memcheck_bad";
      j.args = {c.mode};
      j.stage = 2;
      jobs.push_back(j);
   }
   std::vector<job_outcome> outcomes;
   ASSERT_TRUE(run_jobs(s, jobs, &outcomes));
   ASSERT_EQ(outcomes.size(), jobs.size());
   for (size_t i = 0; i < jobs.size(); ++i)
   {
      const job_outcome &o = outcomes[i];
      SCOPED_TRACE(jobs[i].name + ": " + o.message + "\n" + o.err);
      EXPECT_EQ(o.result, cases[i].result);
      if (cases[i].result == PASS)
         continue;
      EXPECT_EQ(o.signal, SIGSEGV);
      EXPECT_EQ(o.message.rfind("guard: crcanary-guard: SIGSEGV at address ", 0), 0u);
      EXPECT_NE(o.message.find(cases[i].message), std::string::npos);
   }
   int failed = 0;
   const std::string text = format_summary(jobs, outcomes, false, 1.0, 2, &failed);
   EXPECT_EQ(failed, 2);
   EXPECT_NE(text.find("    call: memcheck_bad overread\n"
                       "    input: none (the program makes its images in memory)\n"),
             std::string::npos)
      << text;
}

} // namespace
