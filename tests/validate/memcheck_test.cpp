// validate-libpng --memcheck: the valgrind prefix, the reading of memcheck
// logs, the verdict and report of a job with a memory error, and real runs
// of a program with deliberate memory errors under valgrind.
#include "validate.h"

#include "files.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// A memcheck log as valgrind writes it with --quiet: an over-read, a
// definite leak, and blocks still reachable and possibly lost that do not
// count.
const char sample_log[] =
   "==4242== Invalid read of size 1\n"
   "==4242==    at 0x48A1C2: png_do_quantize (pngrtran.c:4099)\n"
   "==4242==    by 0x48B010: png_do_read_transformations (pngrtran.c:4900)\n"
   "==4242==  Address 0x4a9f048 is 0 bytes after a block of size 8 alloc'd\n"
   "==4242==    at 0x483877F: malloc (vg_replace_malloc.c:307)\n"
   "==4242== \n"
   "==4242== Use of uninitialised value of size 8\n"
   "==4242==    at 0x10A2B3: check_rows (knobcheck.cpp:120)\n"
   "==4242== \n"
   "==4242== 16 bytes in 1 blocks are definitely lost in loss record 2 of 3\n"
   "==4242==    at 0x483877F: malloc (vg_replace_malloc.c:307)\n"
   "==4242== \n"
   "==4242== 64 bytes in 1 blocks are still reachable in loss record 3 of 3\n"
   "==4242== 32 bytes in 1 blocks are possibly lost in loss record 1 of 3\n";

TEST(MemcheckLog, CountsEveryErrorKindAndKeepsTheFirstErrorsLines)
{
   const memcheck_report r = parse_memcheck_log(sample_log);
   EXPECT_EQ(r.errors, 3);
   const std::vector<std::string> first = {
      "Invalid read of size 1", "   at 0x48A1C2: png_do_quantize (pngrtran.c:4099)",
      "   by 0x48B010: png_do_read_transformations (pngrtran.c:4900)",
      " Address 0x4a9f048 is 0 bytes after a block of size 8 alloc'd",
      "   at 0x483877F: malloc (vg_replace_malloc.c:307)"};
   EXPECT_EQ(r.first_lines, first);

   struct
   {
      const char *log;
      int errors;
   } cases[] = {
      {"", 0},
      {"==1== 64 bytes in 1 blocks are still reachable in loss record 1 of 1\n", 0},
      {"==1== 8 bytes in 1 blocks are possibly lost in loss record 1 of 1\n", 0},
      {"==17== Invalid write of size 4\n", 1},
      {"==17== Invalid free() / delete / delete[] / realloc()\n", 1},
      {"==17== Conditional jump or move depends on uninitialised value(s)\n", 1},
      {"==17== Syscall param write(buf) points to uninitialised byte(s)\n", 1},
      {"==17== Source and destination overlap in memcpy(0x1, 0x2, 9)\n", 1},
      {"==17== Mismatched free() / delete / delete []\n", 1},
   };
   for (const auto &c : cases)
      EXPECT_EQ(parse_memcheck_log(c.log).errors, c.errors) << c.log;
}

TEST(MemcheckLog, MemoryErrorFailsTheJobWhateverItsOwnResult)
{
   job j;
   j.name = "roundtrex -m chunks-p8.png";
   j.program = "roundtrex";
   j.args = {"-m", "/tmp/x/images/chunks-p8.png"};
   j.stage = 1;

   job_outcome passed;
   passed.status = MEMCHECK_STATUS;
   passed.result = PASS;
   passed.memcheck_log = sample_log;
   classify_memcheck(&passed);
   EXPECT_EQ(passed.result, FAIL);
   EXPECT_EQ(passed.message, "memcheck: 3 errors, first: Invalid read of size 1");

   // A known defect with a memory error is a failure too.
   job_outcome known;
   known.status = 1;
   known.result = KNOWN;
   known.known = "some-defect";
   known.memcheck_log = "==9== Invalid write of size 2\n==9==    at 0x1: f (a.c:1)\n";
   classify_memcheck(&known);
   EXPECT_EQ(known.result, FAIL);
   EXPECT_EQ(known.known, "");
   EXPECT_EQ(known.message, "memcheck: 1 error: Invalid write of size 2");

   // The checker's status with nothing in its log still fails.
   job_outcome silent;
   silent.status = MEMCHECK_STATUS;
   silent.result = FAIL;
   classify_memcheck(&silent);
   EXPECT_EQ(silent.message, "memcheck: exit status 97 but no error in the memcheck log");

   // A clean log leaves the job's own verdict.
   job_outcome clean;
   clean.status = 0;
   clean.result = PASS;
   clean.memcheck_log = "==9== 8 bytes in 1 blocks are still reachable in loss record 1 of 1\n";
   classify_memcheck(&clean);
   EXPECT_EQ(clean.result, PASS);
   EXPECT_EQ(clean.message, "");

   // The summary names the job, its call and its input, then the checker's
   // first lines.
   const std::string text = format_summary({j}, {passed}, false, 1.0, 2, nullptr);
   EXPECT_NE(text.find("roundtrex -m chunks-p8.png  FAIL  "), std::string::npos) << text;
   EXPECT_NE(text.find("memcheck: 3 errors, first: Invalid read of size 1\n"
                       "    call: roundtrex -m /tmp/x/images/chunks-p8.png\n"
                       "    input: /tmp/x/images/chunks-p8.png\n"
                       "    | Invalid read of size 1\n"
                       "    |    at 0x48A1C2: png_do_quantize (pngrtran.c:4099)\n"),
             std::string::npos)
      << text;
}

TEST(MemcheckLog, PrefixPutsTheStatusAndLogFileBeforeTheProgram)
{
   const std::vector<std::string> p = memcheck_prefix("/w/logs/3.memcheck");
   ASSERT_FALSE(p.empty());
   EXPECT_EQ(p.front(), "valgrind");
   auto has = [&p](const std::string &w) { return std::find(p.begin(), p.end(), w) != p.end(); };
   EXPECT_TRUE(has("--error-exitcode=97"));
   EXPECT_TRUE(has("--log-file=/w/logs/3.memcheck"));
   EXPECT_TRUE(has("--errors-for-leak-kinds=definite"));

   job j;
   j.program = "knobcheck";
   j.args = {"--only", "a b", "it's"};
   EXPECT_EQ(command_line(j), "knobcheck --only 'a b' 'it'\\''s'");
}

bool valgrind_found()
{
   return access("/usr/bin/valgrind", X_OK) == 0 || access("/usr/local/bin/valgrind", X_OK) == 0;
}

// Real valgrind runs: each kind of error is caught with the checker's status
// and report, and clean programs (with still reachable memory) pass.
TEST(MemcheckRun, ValgrindCatchesEachKindOfMemoryError)
{
#ifdef CRCANARY_NO_VALGRIND
   GTEST_SKIP() << "valgrind cannot run programs built with the sanitizers";
#endif
   if (!valgrind_found())
      GTEST_SKIP() << "valgrind is not installed (./dev.sh memcheck installs it)";
   scratch_dir work;
   validate_settings s;
   const std::string bad = program_path("memcheck_bad");
   s.bin_dir = bad.substr(0, bad.rfind('/'));
   s.work_dir = work.path;
   s.jobs = 2;
   s.quiet = true;
   s.memcheck = true;
   struct
   {
      const char *mode;
      verdict result;
      const char *first_line; // start of the first line of the report
   } cases[] = {
      {"overread", FAIL, "Invalid read of size 1"},
      {"freed", FAIL, "Invalid read of size 1"},
      {"uninit", FAIL, "Conditional jump or move depends on uninitialised value"},
      {"leak", FAIL, "8 bytes in 1 blocks are definitely lost"},
      {"reachable", PASS, nullptr},
      {"clean", PASS, nullptr},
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
      SCOPED_TRACE(jobs[i].name + ": " + o.message + "\n" + o.memcheck_log + o.err);
      EXPECT_EQ(o.result, cases[i].result);
      EXPECT_EQ(o.out, std::string("memcheck_bad ") + cases[i].mode + "\n");
      if (cases[i].first_line == nullptr)
      {
         EXPECT_EQ(o.status, 0);
         EXPECT_TRUE(o.memcheck_lines.empty());
         continue;
      }
      EXPECT_EQ(o.status, MEMCHECK_STATUS);
      ASSERT_FALSE(o.memcheck_lines.empty());
      EXPECT_EQ(o.memcheck_lines[0].rfind(cases[i].first_line, 0), 0u);
      EXPECT_EQ(o.message.rfind("memcheck: 1 error: ", 0), 0u);
   }
   // The use of freed memory says where the block was freed.
   EXPECT_NE(outcomes[1].memcheck_log.find("free'd"), std::string::npos);
}

} // namespace
