// validate-libpng: the job table, known-defect matching, the summary, chunk
// splicing, and whole runs on reduced job sets (real programs, and fake ones
// that fail on purpose).
#include "validate.h"

#include "files.h"
#include "png_damage.h"
#include "png_maker.h"
#include "run_program.h"
#include "text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads the whole file and turns its bytes into a string; used here for the emulator's log.
std::string read_text(const std::string &path)
{
   const bytes b = read_file(path);
   return std::string(b.begin(), b.end());
}
// The result word of the summary row of job `name` ("" when there is none).
std::string result_of(const std::string &out, const std::string &name)
{
   // A row matches when it starts with the name and a space, and the first such row wins. The
   // padding after the name is skipped and the word ends at the next space, so "roundtrex -m a.png
   // PASS       0.12" gives "PASS".
   for (const std::string &l : lines_of(out))
      if (l.rfind(name + " ", 0) == 0)
      {
         size_t at = l.find_first_not_of(' ', name.size());
         // When the result is the line's last word, find returns npos and substr takes the rest of
         // the line.
         return at == std::string::npos ? "" : l.substr(at, l.find(' ', at) - at);
      }
   return "";
}

// Returns a pointer into jobs, good only while that vector lives unchanged, or nullptr when no
// name is exactly equal.
const job *find_job(const std::vector<job> &jobs, const std::string &name)
{
   for (const job &j : jobs)
      if (j.name == name)
         return &j;
   return nullptr;
}

// Names are built as "trialux" plus a family, then optionally " --progressive-read" and "
// --interlace", e.g. "trialux --gamma-sbit --progressive-read --interlace". All 28 combinations
// must exist.
TEST(ValidateJobs, EveryTrialuxFamilyRunsInEveryReadModeThatChangesIt)
{
   const std::vector<job> jobs = make_jobs("/img");
   const char *const interlace_families[] = {
      "--transform",     "--gamma-threshold",  "--gamma-transform", "--gamma-sbit",
      "--gamma-16-to-8", "--gamma-background", "--gamma-alpha-mode"};
   for (const char *f : interlace_families)
      for (const char *mode : {"", " --progressive-read"})
         for (const char *il : {"", " --interlace"})
         {
            const std::string name = std::string("trialux ") + f + mode + il;
            const job *j = find_job(jobs, name);
            ASSERT_NE(j, nullptr) << name;
            // The ASSERT above stops the test before a null j is used. The next check compares the
            // job's last two arguments.
            EXPECT_EQ(j->program, "trialux");
            // No summary, and every failing test on a line of its own.
            EXPECT_EQ(std::vector<std::string>(j->args.end() - 2, j->args.end()),
                      (std::vector<std::string>{"-q", "--every-failure"}))
               << name;
            // Stage 2 is the stage of the checks, which comes after stages 0 and 1, the stages
            // that make images.
            EXPECT_EQ(j->stage, 2);
         }
   // The standard and size families pair the read modes with --use-update-info instead of
   // --interlace, giving four jobs each.
   for (const char *f : {"--standard", "--size"})
      for (const char *mode : {"", " --progressive-read"})
         for (const char *ui : {"", " --use-update-info"})
            EXPECT_NE(find_job(jobs, std::string("trialux ") + f + mode + ui), nullptr)
               << f << mode << ui;
   // --interlace does not change the standard and size families.
   EXPECT_EQ(find_job(jobs, "trialux --standard --interlace"), nullptr);
}

// Job names are unique, and every image a job reads is made at an earlier
// stage.
void expect_images_made_before_read(const std::vector<job> &jobs, int min_readers)
{
   // Only arguments under "/img/", the directory the callers pass to make_jobs, count as images,
   // and a job's own output is not a read. A file made by two jobs keeps the later job's stage,
   // since its map entry is overwritten.
   std::set<std::string> names;
   std::map<std::string, int> made_at; // file -> stage of the job that makes it
   for (const job &j : jobs)
   {
      EXPECT_TRUE(names.insert(j.name).second) << j.name;
      if (!j.makes.empty())
         made_at[j.makes] = j.stage;
   }
   int image_readers = 0;
   for (const job &j : jobs)
      for (const std::string &a : j.args)
         if (a.rfind("/img/", 0) == 0 && a != j.makes)
         {
            // An ASSERT in a void helper ends only this call, not the calling test. It also keeps
            // made_at[a] below from inserting a stage-0 entry for a file no job makes.
            ASSERT_TRUE(made_at.count(a)) << j.name << " reads " << a;
            EXPECT_LT(made_at[a], j.stage) << j.name << " reads " << a;
            EXPECT_TRUE(j.reads_images) << j.name;
            ++image_readers;
         }
   // min_readers keeps the check from passing on a table whose jobs read almost no images.
   EXPECT_GT(image_readers, min_readers);
}

TEST(ValidateJobs, NamesAreUniqueAndEveryImageIsMadeBeforeItIsRead)
{
   for (bool quick : {false, true})
   {
      SCOPED_TRACE(quick ? "quick" : "full");
      const std::vector<job> jobs = make_jobs("/img", quick);
      // The quick table has fewer image readers, hence a lower bound of 10 against 20.
      expect_images_made_before_read(jobs, quick ? 10 : 20);
   }
   // Every colour type and bit depth goes through xformex's exhaustive form.
   const std::vector<job> jobs = make_jobs("/img");
   // Fifteen format words, each letters then a depth; each must name an exhaustive xformex job in
   // the full table.
   for (const char *f : {"g1", "g2", "g4", "g8", "g16", "ga8", "ga16", "rgb8", "rgb16", "rgba8",
                         "rgba16", "p1", "p2", "p4", "p8"})
      EXPECT_NE(find_job(jobs, std::string("xformex --exhaustive ") + f), nullptr) << f;
}

// What a job does: the program and its first argument (forgen: the kind of
// image it makes; trialux: "trialux").
std::string kind_of(const std::string &name)
{
   // trialux, simplux and scarread: one kind each, whatever their
   // arguments (the quick validation leaves out simplux's run with its known
   // defects and scarread's run over the images with every chunk).
   const std::vector<std::string> w = split_words(name);
   // One word, or one of these three programs, gives just the program: "trialux --gamma-sbit
   // --sbitlow 5" gives "trialux". The name must have a word, as w[0] is read whenever w is not
   // one word long.
   if (w.size() == 1 || w[0] == "trialux" || w[0] == "simplux" || w[0] == "scarread")
      return w[0];
   // For forgen the second word is cut at its first '-': "forgen x-y.png" gives "forgen x". A word
   // with no '-' stays whole, since find returns npos.
   if (w[0] == "forgen")
      return w[0] + " " + w[1].substr(0, w[1].find('-'));
   // Otherwise the first two words: "xformex --exhaustive g1" gives "xformex --exhaustive".
   return w[0] + " " + w[1];
}

// The quick validation: a subset of the full one's jobs, every family of
// trialux once, every read mode, every kind of job and every colour type with
// low, 8- and 16-bit depths; much cheaper.
TEST(ValidateJobs, QuickKeepsEveryKindOfJobAndEveryReadMode)
{
   const std::vector<job> full = make_jobs("/img");
   const std::vector<job> quick = make_jobs("/img", true);
   // Both tables' costs are summed so the last check can compare them.
   double full_cost = 0, quick_cost = 0;
   for (const job &j : full)
      full_cost += j.cost;
   std::set<std::string> families, modes, kinds, full_kinds, colour_types, depths;
   for (const job &j : quick)
   {
      // Every quick job must be a full job of the same name with the same arguments. Only "xformex
      // 256x256 images" may pass fewer, and each of its arguments must be among the full job's.
      const job *same = find_job(full, j.name);
      ASSERT_NE(same, nullptr) << j.name;
      if (j.name == "xformex 256x256 images") // fewer of the same images
         for (const std::string &a : j.args)
            EXPECT_NE(std::find(same->args.begin(), same->args.end(), a), same->args.end()) << a;
      else
         EXPECT_EQ(same->args, j.args) << j.name;
      quick_cost += j.cost;
      const std::vector<std::string> w = split_words(j.name);
      kinds.insert(kind_of(j.name));
      // A trialux run counts as a family run when its name is the family alone or its third word
      // is a read mode, so runs with other options such as --low-depth-gray are left out.
      // insert(...).second fails when a family comes back in a second mode.
      if (w[0] == "trialux" && (w.size() == 2 || w[2] == "--progressive-read" ||
                                w[2] == "--interlace" || w[2] == "--use-update-info"))
      {
         EXPECT_TRUE(families.insert(w[1]).second) << "family twice: " << j.name;
         // The mode is what follows "trialux <family>": "trialux --standard --progressive-read
         // --use-update-info" gives " --progressive-read --use-update-info", and the plain run
         // gives "". This assumes single spaces between words.
         modes.insert(j.name.substr(w[0].size() + w[1].size() + 1));
      }
      if (j.name.rfind("xformex --exhaustive ", 0) == 0)
      {
         // The format word splits at its first digit: "rgba16" gives type "rgba" and depth 16,
         // while "p2" gives "p" and depth 2, filed as "low". A word with no digit would make the
         // second substr throw.
         const std::string f = w[2];
         const size_t digit = f.find_first_of("0123456789");
         colour_types.insert(f.substr(0, digit));
         const int depth = std::stoi(f.substr(digit));
         depths.insert(depth < 8 ? "low" : std::to_string(depth));
      }
   }
   for (const job &j : full)
      full_kinds.insert(kind_of(j.name));
   // Nine families, as many as the first test names: its seven plus --standard and --size.
   EXPECT_EQ(families.size(), 9u);
   // Each family runs in only one mode, yet between them the family runs must cover all six.
   EXPECT_EQ(modes, (std::set<std::string>{"", " --progressive-read", " --interlace",
                                           " --progressive-read --interlace", " --use-update-info",
                                           " --progressive-read --use-update-info"}));
   EXPECT_EQ(kinds, full_kinds);
   EXPECT_EQ(colour_types, (std::set<std::string>{"g", "ga", "rgb", "rgba", "p"}));
   EXPECT_EQ(depths, (std::set<std::string>{"low", "8", "16"}));
   // A known defect still shows as KNOWN; the file and screen background
   // gamma codes still run (no other run composes with them).
   EXPECT_NE(find_job(quick, "trialux --gamma-background --low-depth-gray"), nullptr);
   EXPECT_NE(find_job(quick, "trialux --gamma-background --all-background-codes"), nullptr);
   // The quick table must cost under a third of the full one: a full cost of 900 allows a quick
   // cost only below 300.
   EXPECT_LT(quick_cost, full_cost / 3);
}

// The settings that put an emulator before every program.
TEST(ValidateEmulator, CommandTimeoutAndTheRunningLibpng)
{
   // A default validate_settings has no emulator: the command is the program path and its
   // arguments, and the timeout is 300.
   validate_settings s;
   const std::vector<std::string> args = {"--standard", "-q"};
   EXPECT_EQ(program_command(s, "/b/trialux", args),
             (std::vector<std::string>{"/b/trialux", "--standard", "-q"}));
   EXPECT_EQ(job_timeout(s), 300);
   // The emulator's words go before the program path unchanged, and the default timeout grows to
   // 3000.
   s.emulator = split_words("qemu-arm -cpu cortex-a7");
   EXPECT_EQ(program_command(s, "/b/trialux", args),
             (std::vector<std::string>{"qemu-arm", "-cpu", "cortex-a7", "/b/trialux", "--standard",
                                       "-q"}));
   EXPECT_EQ(job_timeout(s), 3000);
   s.timeout = 42; // --timeout wins, with or without an emulator
   EXPECT_EQ(job_timeout(s), 42);
   s.emulator.clear();
   EXPECT_EQ(job_timeout(s), 42);

   // split_words splits on spaces and tabs and drops empty words, so all-blank text gives no
   // words.
   EXPECT_EQ(split_words("  a\tbc  d "), (std::vector<std::string>{"a", "bc", "d"}));
   EXPECT_TRUE(split_words(" \t ").empty());

   // Only the libpng line counts, and of it the running release, not the compiled one: 1.6.43
   // here, not 1.6.39.
   EXPECT_EQ(running_libpng("trialux (crcanary) 1.0\nlibpng 1.6.39 compiled, 1.6.43 running\n"
                            "zlib 1.2.13 compiled, 1.2.13 running\n"),
             "1.6.43");
   // A libpng line with no running release gives "", as does empty text.
   EXPECT_EQ(running_libpng("zlib 1.2.13 compiled, 1.2.13 running\nlibpng 1.6.39\n"), "");
   EXPECT_EQ(running_libpng(""), "");
}

TEST(ValidateJobs, SelectionPutsImagesFirstThenTheLongestChecks)
{
   const std::vector<job> all = make_jobs("/img");
   // An empty list of texts selects every job.
   const std::vector<job> jobs = select_jobs(all, {});
   size_t checks = 0;
   for (const job &j : all)
      checks += j.stage == 2;
   ASSERT_EQ(jobs.size(), all.size());
   for (size_t i = 1; i < jobs.size(); ++i)
   {
      EXPECT_LE(jobs[i - 1].stage, jobs[i].stage) << jobs[i].name;
      // Stages never fall along the order and the last job is at stage 2, so a stage-2 predecessor
      // means both jobs are checks. Among checks the costlier one must come first.
      if (jobs[i - 1].stage == 2)
      {
         EXPECT_GE(jobs[i - 1].cost, jobs[i].cost) << jobs[i].name;
      }
   }
   EXPECT_EQ(jobs.back().stage, 2);
   // More than 50 checks keeps the order checks above from passing on a nearly empty stage.
   EXPECT_GT(checks, 50u);

   // A subset of trialux runs needs no image; other checks get exactly the
   // images they name, and a copy brings the image it copies.
   const std::vector<job> standard = select_jobs(all, {"trialux --standard"});
   // "trialux --standard" selects exactly four jobs, all named starting with it: its combinations
   // of --progressive-read and --use-update-info, with no image job.
   ASSERT_EQ(standard.size(), 4u);
   for (const job &j : standard)
      EXPECT_EQ(j.name.rfind("trialux --standard", 0), 0u) << j.name;
   // For each text, an image job must be chosen exactly once when a chosen reader names its
   // output, and not at all otherwise. made must not be empty, so each of these three selections
   // brings images.
   for (const char *only : {"oddchunk", "roundtrex --strict copies", "xformex --exhaustive g1"})
   {
      const std::vector<job> chosen = select_jobs(all, {only});
      std::vector<std::string> named, made;
      for (const job &j : chosen)
      {
         if (j.reads_images)
            named.insert(named.end(), j.args.begin(), j.args.end());
         if (!j.makes.empty())
            made.push_back(j.makes);
      }
      for (const job &j : all)
         if (!j.makes.empty())
         {
            // std::count gives how many chosen jobs make this file, which must be 1 for a named
            // file and 0 for any other.
            const bool is_named = std::count(named.begin(), named.end(), j.makes) != 0;
            EXPECT_EQ(std::count(made.begin(), made.end(), j.makes), is_named ? 1 : 0)
               << only << ": " << j.name;
         }
      EXPECT_FALSE(made.empty()) << only;
   }
   // Copying selects three stage-1 jobs and the three stage-0 jobs that make what they copy.
   const std::vector<job> copies = select_jobs(all, {"roundtrex --strict copies"});
   EXPECT_EQ(std::count_if(copies.begin(), copies.end(), [](const job &j) { return j.stage == 1; }),
             3);
   EXPECT_EQ(std::count_if(copies.begin(), copies.end(), [](const job &j) { return j.stage == 0; }),
             3);
   // A text that matches no name selects nothing rather than everything.
   EXPECT_TRUE(select_jobs(all, {"no such job"}).empty());
}

// Two defects of one knobcheck job, as the real table writes them: one on
// 1.6.37 to 1.6.39 with a pattern and an exact case, one on 1.6.39 only.
std::vector<known_defect> two_defects()
{
   known_defect cache;
   cache.name = "cache-short";
   cache.job = "knobcheck limits";
   // '*' matches any run of characters, so the first case covers both "cache 5: 3 read" and "cache
   // 4: 2 read". The second case has no '*' and must match exactly.
   cache.cases = {"knobcheck: cache *: * read, 1 warnings", "knobcheck: exact case"};
   // Release ranges are inclusive, so this one holds 1.6.37, 1.6.38 and 1.6.39.
   cache.releases = {{"1.6.37", "1.6.39"}};
   cache.what = "the cache keeps too few";
   cache.promise = "man 3 libpng: \"the limit\"";
   // kept starts as a copy of cache, so it shares its job and promise and changes only its name,
   // cases, releases and what.
   known_defect kept = cache;
   kept.name = "malloc-kept";
   kept.cases = {"knobcheck: malloc max 107: 4 read"};
   kept.releases = {{"1.6.39", "1.6.39"}};
   kept.what = "a chunk past the limit is kept";
   return {cache, kept};
}

TEST(ValidateClassify, KnownOnlyWhenEveryFailingCaseIsADefectOfThisRelease)
{
   job j;
   j.name = "knobcheck limits";
   j.program = "knobcheck";
   const std::string cache5 = "knobcheck: cache 5: 3 read, 1 warnings\n";
   const std::string cache4 = "knobcheck: cache 4: 2 read, 1 warnings\n";
   const std::string kept = "knobcheck: malloc max 107: 4 read\n";
   // Builds knobcheck's closing line, whose first number is the count of failing cases that the
   // case lines shown must equal.
   const auto count = [](int n) {
      return "FAIL: knobcheck: " + std::to_string(n) + " of 14 cases failed in 1 families\n";
   };
   // Each row holds a label, the version, exit status and output given to classify, and the
   // verdict, known names, message and absent list that classify must set.
   struct
   {
      const char *what;
      std::string version;
      int status;
      std::string out;
      verdict expected;
      std::string known, message;
      std::vector<std::string> absent;
   } cases[] = {
      {"both defects on a release that has both",
       "1.6.39",
       1,
       cache5 + kept + count(2),
       KNOWN,
       "cache-short, malloc-kept",
       "the cache keeps too few; a chunk past the limit is kept",
       {}},
      {"one defect: the other is absent",
       "1.6.37",
       1,
       cache5 + count(1),
       KNOWN,
       "cache-short",
       "the cache keeps too few",
       {"malloc-kept"}},
      {"counts moved, every case matched",
       "1.6.38",
       1,
       cache5 + cache4 + "knobcheck: exact case\n" + count(3),
       KNOWN,
       "cache-short",
       "the cache keeps too few",
       {"malloc-kept"}},
      {"a defect's case on a release without it",
       "1.6.37",
       1,
       cache5 + kept + count(2),
       FAIL,
       "",
       "knobcheck: malloc max 107: 4 read (a case of known libpng defect malloc-kept, which its "
       "proof program does not show on libpng 1.6.37)",
       {}},
      {"every case on a later release",
       "1.6.48",
       1,
       cache5 + count(1),
       FAIL,
       "",
       "knobcheck: cache 5: 3 read, 1 warnings (a case of known libpng defect cache-short, which "
       "its proof program does not show on libpng 1.6.48)",
       {}},
      {"an unknown release",
       "",
       1,
       cache5 + count(1),
       FAIL,
       "",
       "knobcheck: cache 5: 3 read, 1 warnings (a case of known libpng defect cache-short, which "
       "its proof program does not show on libpng unknown)",
       {}},
      {"an extra case",
       "1.6.39",
       1,
       cache5 + "knobcheck: cache 9: 9 read, 2 warnings\n" + count(2),
       FAIL,
       "",
       "knobcheck: cache 9: 9 read, 2 warnings",
       {}},
      {"an exact case changed",
       "1.6.39",
       1,
       "knobcheck: exact case!\n" + count(1),
       FAIL,
       "",
       "knobcheck: exact case!",
       {}},
      {"more failures counted than shown",
       "1.6.39",
       1,
       cache5 + count(2),
       FAIL,
       "",
       "knobcheck: cache 5: 3 read, 1 warnings (1 failing cases shown, 2 counted)",
       {}},
      {"no closing count",
       "1.6.39",
       1,
       cache5,
       FAIL,
       "",
       "knobcheck: cache 5: 3 read, 1 warnings",
       {}},
      {"a failure with no case",
       "1.6.39",
       1,
       count(0),
       FAIL,
       "",
       "FAIL: knobcheck: 0 of 14 cases failed in 1 families",
       {}},
      {"another exit status",
       "1.6.39",
       99,
       cache5 + count(1),
       FAIL,
       "",
       "knobcheck: cache 5: 3 read, 1 warnings",
       {}},
      {"passes: both absent",
       "1.6.39",
       0,
       "PASS: knobcheck: 14 cases in 1 families\n",
       PASS,
       "",
       "",
       {"cache-short", "malloc-kept"}},
   };
   // Each row gets a fresh outcome and a fresh table. KNOWN takes exit status 1, a closing count
   // equal to the case lines, and every line matching a case of a defect of this job whose
   // releases hold the version.
   for (const auto &c : cases)
   {
      job_outcome o;
      o.status = c.status;
      o.out = c.out;
      // On FAIL the message is a failing case line, or the count line when there is none. It notes
      // in parentheses a defect's case on a release outside its ranges ("unknown" for an empty
      // version) or more failures counted than shown. On KNOWN it joins the defects' what texts
      // with "; ".
      classify(j, &o, two_defects(), c.version);
      EXPECT_EQ(o.result, c.expected) << c.what;
      EXPECT_EQ(o.known, c.known) << c.what;
      EXPECT_EQ(o.message, c.message) << c.what;
      // absent names this job's defects none of whose cases showed, even one whose releases leave
      // out the version, as malloc-kept on 1.6.37. Every FAIL row leaves it empty.
      EXPECT_EQ(o.absent, c.absent) << c.what;
   }

   // What ends a job abnormally is never known, whatever its output.
   job_outcome crash, late, memory;
   // Status -1 with signal 11, or with timed_out set, ends the job abnormally. Its output, though
   // it would match, does not make it KNOWN, and the timeout's message is "timed out".
   crash.status = late.status = -1;
   crash.signal = 11;
   crash.out = late.out = cache5 + count(1);
   late.timed_out = true;
   classify(j, &crash, two_defects(), "1.6.39");
   classify(j, &late, two_defects(), "1.6.39");
   EXPECT_EQ(crash.result, FAIL);
   EXPECT_EQ(late.result, FAIL);
   EXPECT_EQ(late.message, "timed out");
   EXPECT_TRUE(crash.absent.empty() && late.absent.empty());
   memory.status = 1;
   memory.out = cache5 + count(1);
   classify(j, &memory, two_defects(), "1.6.39");
   ASSERT_EQ(memory.result, KNOWN);
   // classify_memcheck runs after classify here; a memcheck error turns the KNOWN outcome into
   // FAIL and clears its known names and absent list.
   memory.memcheck_log = "==9== Invalid read of size 4\n==9==    at 0x1: f (a.c:1)\n";
   classify_memcheck(&memory);
   EXPECT_EQ(memory.result, FAIL);
   EXPECT_EQ(memory.known, "");
   EXPECT_TRUE(memory.absent.empty());

   // Another job's failure is not this job's defect.
   job other = j;
   // Defects are tied to a job by name, so the same output under another name fails, with its
   // first case line as the message.
   other.name = "knobcheck crc-action";
   job_outcome o;
   o.status = 1;
   o.out = cache5 + count(1);
   classify(other, &o, two_defects(), "1.6.39");
   EXPECT_EQ(o.result, FAIL);
   EXPECT_EQ(o.message, "knobcheck: cache 5: 3 read, 1 warnings");
}

TEST(ValidateClassify, FailingCasesAreTheLinesBesideTheClosingCount)
{
   // trialux --every-failure: the errors and warnings, then the failing
   // tests, which count the lines.
   failing_cases t = split_failing_cases(
      "trialux", "",
      "trialux: read: a: b\ntrialux: read: c: d\ntrialux: 0 errors, 9 warnings\n"
      "trialux: 2 failing tests\n");
   // For trialux the cases are the lines before its "errors, warnings" line in the third argument,
   // and "2 failing tests" counts them.
   EXPECT_EQ(t.lines, (std::vector<std::string>{"trialux: read: a: b", "trialux: read: c: d"}));
   EXPECT_EQ(t.counted, 2);
   // Without the count of failing tests nothing counts the lines.
   EXPECT_EQ(
      split_failing_cases("trialux", "", "trialux: x\ntrialux: 0 errors, 1 warnings\n").counted,
      -1);
   // A second count is a case line.
   t = split_failing_cases("knobcheck",
                           "FAIL: knobcheck: 1 of 2 cases failed in 1 families\n"
                           "FAIL: knobcheck: 1 of 2 cases failed in 1 families\n",
                           "");
   // For knobcheck the count comes from the second argument, and only its first count line counts;
   // the repeat becomes a case line.
   EXPECT_EQ(t.counted, 1);
   EXPECT_EQ(t.lines.size(), 1u);
   // simplux's count is its failures (5 here, not the 4 checks). Its "more failures not shown"
   // line stays a case line, giving two.
   t = split_failing_cases("simplux",
                           "FAIL: simplux: 1 images, 2 reads, 3 writes, 4 checks, 5 failures, 0 "
                           "reads unchecked for known libpng defects\n",
                           "simplux: a: b\nsimplux: 4 more failures not shown\n");
   EXPECT_EQ(t.counted, 5);
   EXPECT_EQ(t.lines.size(), 2u);
   // scarread's count is its closing number of failed reads, and every line of the third argument
   // is a case.
   t = split_failing_cases("scarread",
                           "FAIL: scarread: 4 images, 0 damaged files, 4 reads (4 libpng errors, 0 "
                           "ended early, 0 with warnings, 0 clean), 4 failed\n",
                           "a\nb\n");
   EXPECT_EQ(t.counted, 4);
   EXPECT_EQ(t.lines, (std::vector<std::string>{"a", "b"}));
   // Another program's count is not recognised.
   EXPECT_EQ(
      split_failing_cases("xformex", "FAIL: knobcheck: 1 of 2 cases failed in 1 families\n", "")
         .counted,
      -1);
}

TEST(ValidateClassify, PatternsAndReleases)
{
   // Only '*' is special, and it matches any run, empty included. The whole text must match, so
   // "abcd" fails "a*c" at its trailing d.
   EXPECT_TRUE(case_matches("a*c", "abc"));
   EXPECT_TRUE(case_matches("a*c", "ac"));
   EXPECT_TRUE(case_matches("*", ""));
   EXPECT_TRUE(case_matches("a*b*c", "aXbYbZc"));
   EXPECT_TRUE(case_matches("error \"*\" on [x]", "error \"a\" on [x]"));
   EXPECT_FALSE(case_matches("a*c", "abcd"));
   EXPECT_FALSE(case_matches("abc", "ab"));
   EXPECT_FALSE(case_matches("a?c", "abc")); // only '*' is special
   EXPECT_FALSE(case_matches("[x]", "x"));

   // Versions compare number by number: 9 is below 10 even though "9" sorts after "1" as text. A
   // missing part counts as smaller, so 1.6 is below 1.6.1.
   EXPECT_LT(compare_versions("1.6.9", "1.6.10"), 0);
   EXPECT_EQ(compare_versions("1.6.39", "1.6.39"), 0);
   EXPECT_GT(compare_versions("1.6.48", "1.6.39"), 0);
   EXPECT_LT(compare_versions("1.6", "1.6.1"), 0);
   // Two inclusive ranges, and a version applies when any range holds it. Text that is no plain
   // version, such as "1.6.39beta" or "unknown", applies to neither.
   known_defect d;
   d.releases = {{"1.6.37", "1.6.39"}, {"1.6.59", "1.6.59"}};
   for (const char *v : {"1.6.37", "1.6.38", "1.6.39", "1.6.59"})
      EXPECT_TRUE(defect_applies(d, v)) << v;
   for (const char *v : {"1.6.36", "1.6.40", "1.6.48", "1.6.60", "", "unknown", "1.6.39beta"})
      EXPECT_FALSE(defect_applies(d, v)) << v;
}

// The real table: every entry belongs to a job that prints each failing case,
// names the releases and the proof, and quotes the documentation.
TEST(ValidateClassify, RealDefectsNameTheirCasesReleasesAndPromise)
{
   const std::vector<job> jobs = make_jobs("/img");
   std::set<std::string> names;
   for (const known_defect &d : known_defects())
   {
      EXPECT_TRUE(names.insert(d.name).second) << d.name;
      const job *j = find_job(jobs, d.job);
      ASSERT_NE(j, nullptr) << d.name << ": no job " << d.job;
      // knobcheck prints every failing case anyway.
      const std::vector<std::string> every = j->program == "trialux"
                                                ? std::vector<std::string>{"--every-failure"}
                                             : j->program == "knobcheck"
                                                ? std::vector<std::string>{}
                                                : std::vector<std::string>{"--messages", "1000000"};
      // The option each program needs to print every failing case: none for knobcheck,
      // --every-failure for trialux, "--messages 1000000" for the rest. std::search finds an empty
      // sequence at args.begin(), so for knobcheck this asks only for some argument.
      EXPECT_NE(std::search(j->args.begin(), j->args.end(), every.begin(), every.end()),
                j->args.end())
         << d.name;
      EXPECT_FALSE(d.cases.empty()) << d.name;
      // A case made of nothing but '*' would match any line, so each case needs another character.
      for (const std::string &c : d.cases)
         EXPECT_NE(c.find_first_not_of('*'), std::string::npos) << d.name;
      ASSERT_FALSE(d.releases.empty()) << d.name;
      // Each range's first release must not come after its last.
      for (const release_range &r : d.releases)
         EXPECT_LE(compare_versions(r.first, r.last), 0) << d.name;
      EXPECT_NE(d.promise.find('"'), std::string::npos) << d.name << ": no quote";
      EXPECT_TRUE(d.promise.rfind("man 3 libpng: ", 0) == 0 || d.promise.rfind("png.h: ", 0) == 0)
         << d.name;
      EXPECT_FALSE(d.proof.empty()) << d.name;
      // A known row shows the defect's what text even in a passing summary, and a passing summary
      // must hold no "FAIL".
      EXPECT_EQ(d.what.find("FAIL"), std::string::npos);
   }
   // Documented behaviour is no defect: the gamma threshold.
   EXPECT_EQ(names.count("sbit-expand16-all-gammas"), 0u);
   EXPECT_EQ(names.count("background-gamma-near-1"), 0u);
}

// What the validators printed on libpng 1.6.39 and on 1.6.48 for knobcheck's
// limits: both defects there, the malloc one absent from 1.6.48.
TEST(ValidateClassify, RealLimitsDefectsByRelease)
{
   const std::vector<job> jobs = make_jobs("/img");
   const job *j = find_job(jobs, "knobcheck limits");
   ASSERT_NE(j, nullptr);
   const std::string cache =
      "knobcheck: chunk-cache-max: 4 tEXt chunks, cache 5: 3 read, 1 warnings, first \"tEXt: no "
      "space in chunk cache\"\n";
   const std::string malloc_max =
      "knobcheck: chunk-malloc-max: 4 tEXt chunks of 108 bytes, malloc max 107: 4 read, 4 "
      "warnings, first \"tEXt: chunk data is too large\"\n";
   job_outcome o;
   o.status = 1;
   // Output as knobcheck prints its two failing cases, then its closing count of 2.
   o.out = cache + malloc_max + "FAIL: knobcheck: 2 of 14 cases failed in 1 families\n";
   classify(*j, &o, known_defects(), "1.6.39");
   EXPECT_EQ(o.result, KNOWN) << o.message;
   // Known defects are listed by name, joined by ", ".
   EXPECT_EQ(o.known, "chunk-cache-max-off-by-two, chunk-malloc-max-kept");
   // On 1.6.48 the malloc case belongs to a defect whose releases leave that release out, so the
   // whole job fails.
   classify(*j, &o, known_defects(), "1.6.48");
   EXPECT_EQ(o.result, FAIL);
   // With only the cache case and a count of 1 the job is KNOWN again. The malloc defect shows as
   // absent, which absent_note words for the summary.
   o.out = cache + "FAIL: knobcheck: 1 of 14 cases failed in 1 families\n";
   classify(*j, &o, known_defects(), "1.6.48");
   EXPECT_EQ(o.result, KNOWN) << o.message;
   EXPECT_EQ(o.absent, std::vector<std::string>{"chunk-malloc-max-kept"});
   EXPECT_EQ(absent_note(o), "known libpng defect chunk-malloc-max-kept absent from this library");
}

TEST(ValidateJobs, SimplifiedInterfaceIsValidatedWithAndWithoutItsKnownDefects)
{
   const std::vector<job> jobs = make_jobs("/img");
   const job *plain = find_job(jobs, "simplux");
   const job *all = find_job(jobs, "simplux --test-all");
   ASSERT_NE(plain, nullptr);
   ASSERT_NE(all, nullptr);
   EXPECT_EQ(plain->program, "simplux");
   // This is the same option the real-table test looks for on jobs that are neither trialux nor
   // knobcheck.
   EXPECT_EQ(plain->args, (std::vector<std::string>{"--messages", "1000000"}));
   EXPECT_EQ(all->args, (std::vector<std::string>{"--test-all", "--messages", "1000000"}));
   // reads_images is false, so selecting this job brings no image job with it.
   EXPECT_FALSE(plain->reads_images);
   EXPECT_EQ(plain->stage, 2);
}

TEST(ValidateSummary, PassingRunHasNoFailWordAndKnownRowsNameTheDefect)
{
   // One image job at stage 0, two checks and one stage-1 job. The stage-0 row is hidden while the
   // job passes.
   std::vector<job> jobs(4);
   jobs[0].name = "forgen a.png", jobs[0].stage = 0, jobs[0].makes = "/img/a.png";
   jobs[1].name = "trialux --standard", jobs[1].stage = 2;
   jobs[2].name = "trialux --gamma-sbit --sbitlow 5", jobs[2].stage = 2;
   jobs[3].name = "roundtrex -m a.png", jobs[3].stage = 1;
   std::vector<job_outcome> o(4);
   o[0].result = PASS, o[0].seconds = 0.01;
   o[1].result = PASS, o[1].seconds = 1.5;
   o[2].result = KNOWN, o[2].seconds = 0.25, o[2].known = "sbit-test", o[2].message = "what it is";
   o[3].result = PASS, o[3].seconds = 0.125;
   int failed = -1;
   // After the outcomes come strict, total seconds, the process count, where failed goes and,
   // optionally, the libpng release. failed starts at -1 to show it is written.
   const std::string text = format_summary(jobs, o, false, 12.34, 2, &failed);
   EXPECT_EQ(failed, 0);
   EXPECT_EQ(text.find("FAIL"), std::string::npos) << text;
   const std::vector<std::string> lines = lines_of(text);
   ASSERT_EQ(lines.size(), 5u) << text; // header, 3 rows (image job hidden), verdict
   // The name column here is 34 characters, two more than the longest name. Seconds have two
   // decimals, so 0.125 prints as 0.12 and the 12.34 total as 12.3 s.
   EXPECT_EQ(lines[0], "job                               result  seconds  message");
   EXPECT_EQ(lines[1], "trialux --standard                PASS       1.50  ");
   EXPECT_EQ(lines[2], "trialux --gamma-sbit --sbitlow 5  KNOWN      0.25  "
                       "known libpng defect sbit-test: what it is");
   EXPECT_EQ(lines[3], "roundtrex -m a.png                PASS       0.12  ");
   // Runs count only jobs that are not image jobs: two passes and one known. The image job shows
   // only in "(1 images made, 0 failed)".
   EXPECT_EQ(lines[4], "PASS: validate-libpng: 2 runs passed, 1 known defects, 0 failed "
                       "(1 images made, 0 failed); 12.3 s on 2 processes");
   // The libpng validated, when given, ends the verdict line.
   EXPECT_EQ(lines_of(format_summary(jobs, o, false, 12.34, 2, &failed, "1.6.39")).back(),
             "PASS: validate-libpng: 2 runs passed, 1 known defects, 0 failed "
             "(1 images made, 0 failed); 12.3 s on 2 processes; libpng 1.6.39");

   // --strict: the known defect fails the run.
   const std::string strict = format_summary(jobs, o, true, 12.34, 2, &failed);
   // --strict turns the known defect into a failure: failed becomes 1, the row says FAIL but keeps
   // its message, and the verdict counts 0 known and 1 failed.
   EXPECT_EQ(failed, 1);
   EXPECT_NE(strict.find("trialux --gamma-sbit --sbitlow 5  FAIL       0.25  known libpng "
                         "defect sbit-test: what it is\n"),
             std::string::npos)
      << strict;
   EXPECT_EQ(lines_of(strict).back().rfind("FAIL: validate-libpng: 2 runs passed, 0 known defects, "
                                           "1 failed",
                                           0),
             0u);

   // A failed image shows with its message and fails the run.
   o[0].result = FAIL, o[0].message = "forgen: bad";
   const std::string image = format_summary(jobs, o, false, 1, 2, &failed);
   EXPECT_EQ(failed, 1);
   EXPECT_NE(image.find("forgen a.png                      FAIL       0.01  forgen: bad\n"),
             std::string::npos)
      << image;
   EXPECT_NE(image.find("FAIL: validate-libpng: 2 runs passed, 1 known defects, 0 failed (1 images "
                        "made, 1 failed)"),
             std::string::npos)
      << image;
}

TEST(ValidateSplice, ChunksLandAtTheirPlacesAndLibpngReadsThem)
{
   png_options opt;
   opt.color_type = PNG_COLOR_TYPE_PALETTE;
   opt.bit_depth = 4;
   bytes png = make_png(opt);
   // Each raw_chunk gives its place, type and data. Chunks for the same place land in list order
   // wherever they sit in the list, so gAMA precedes teST and pHYs precedes prVt; the zero-length
   // teST is allowed.
   std::vector<raw_chunk> chunks = {
      {BEFORE_IEND, "tIME", {0x07, 0xe8, 2, 29, 13, 14, 15}},
      {AFTER_IHDR, "gAMA", {0, 0, 0xb1, 0x8f}},
      {BEFORE_IDAT, "pHYs", {0, 0, 0x0b, 0x13, 0, 0, 0x0b, 0x12, 1}},
      {BEFORE_IDAT, "prVt", {1, 2}},
      {AFTER_IHDR, "teST", {}},
   };
   ASSERT_TRUE(splice_chunks(&png, chunks));
   // BEFORE_IDAT chunks land after this palette image's PLTE, not straight after IHDR.
   EXPECT_EQ(chunk_types(png), (std::vector<std::string>{"IHDR", "gAMA", "teST", "PLTE", "pHYs",
                                                         "prVt", "IDAT", "tIME", "IEND"}));
   // Each spliced chunk carries a correct CRC, as does every chunk already there.
   for (const chunk_ref &c : list_chunks(png))
      EXPECT_TRUE(crc_ok(png, c)) << c.type;
   // libpng reads the result: pHYs and tIME are set, and the two types it does not know come back
   // in file order.
   const decoded_png d = decode_png(png);
   EXPECT_TRUE(d.ok);
   EXPECT_NE(d.valid & PNG_INFO_pHYs, 0u);
   EXPECT_NE(d.valid & PNG_INFO_tIME, 0u);
   EXPECT_EQ(d.unknown_chunks, (std::vector<std::string>{"teST", "prVt"}));

   // Input that is not a PNG, or a PNG cut to 40 bytes, is refused with false.
   bytes not_png = as_bytes("not a png at all, not at all");
   EXPECT_FALSE(splice_chunks(&not_png, chunks));
   bytes cut = truncated(make_png(opt), 40);
   EXPECT_FALSE(splice_chunks(&cut, chunks));
}

// A directory of fake programs: each prints a given text on standard error
// and exits with a given status for given arguments, and passes otherwise.
// A later answer for the same arguments replaces the earlier one.
struct fake_bin
{
   scratch_dir dir;
   // Maps a program name to its argument text, then to the text printed on standard error and the
   // exit status.
   std::map<std::string, std::map<std::string, std::pair<std::string, int>>> answers;
   void program(const std::string &name, const std::string &args, const std::string &err,
                int status)
   {
      answers[name][args] = {err, status};
      // Each call rewrites the whole script from every answer for that program. "$*" joins the
      // arguments with spaces, so the args text must be space-joined, and neither it nor the error
      // text may hold a single quote, which would end the shell quoting. printf '%s' adds no
      // newline.
      std::string script = "#!/bin/sh\n";
      for (const auto &a : answers[name])
         script += "if [ \"$*\" = '" + a.first + "' ]; then printf '%s' '" + a.second.first +
                   "' >&2; exit " + std::to_string(a.second.second) + "; fi\n";
      script += "exit 0\n";
      const std::string path = dir / name;
      write_file(path, script);
      // The script must be executable to be run as a program.
      chmod(path.c_str(), 0755);
   }
};

// A trialux that reports libpng `version` and, for the low-depth gray job,
// prints `err` and ends with `ending` (an exit status, or a signal it sends
// itself); every other job passes.
void fake_trialux(const fake_bin &bin, const std::string &version, const std::string &err,
                  const std::string &ending = "exit 1")
{
   // The error text goes in a file that the script cats, so it is reproduced without being quoted
   // inside the script.
   write_file(bin.dir / "known.err", err);
   const std::string path = bin.dir / "trialux";
   // --version prints the same release as compiled and running. Only the known job's exact
   // argument text prints the error text, and every other run exits 0. This replaces any trialux
   // that bin.program wrote.
   write_file(path, "#!/bin/sh\n"
                    "if [ \"$1\" = --version ]; then\n"
                    "  echo 'libpng " +
                       version + " compiled, " + version +
                       " running'; exit 0\n"
                       "fi\n"
                       "if [ \"$*\" = '--gamma-background --low-depth-gray -q --every-failure' ]; "
                       "then\n"
                       "  cat '" +
                       (bin.dir / "known.err") + "' >&2; " + ending +
                       "\n"
                       "fi\n"
                       "exit 0\n");
   chmod(path.c_str(), 0755);
}

// Two failing-case lines, for 1-bit and 4-bit gray, which the real table's
// low-depth-gray-background defect matches.
const char known_job[] = "trialux --gamma-background --low-depth-gray";
const char one_bit[] =
   "trialux: read: grayscale+tRNS 1 bit: gamma 0.455->2.200 bckg(Unique):(1)^0.885: "
   "gray(0/1) [no gamma correction] = 0.0 < 0.0 (libpng: 1)/1 < 0.0\n";
const char four_bit[] = "trialux: read: grayscale+tRNS 4 bit: gamma 1.000->1.000 "
                        "bckg(Unique):(10)^0.667: gray(12) [no gamma correction] = 8.0 < 8.2 "
                        "(libpng: 0)/15 < 9.0\n";

TEST(ValidateProgram, KnownDefectByCaseAndReleaseUnlessStrict)
{
   fake_bin bin;
   // --only runs just the known job, and --quiet leaves standard error empty, as the check on
   // r.err below expects.
   const std::vector<std::string> args = {"--bin-dir", bin.dir.path, "--only", known_job,
                                          "--quiet"};
   // trialux's closing lines; its count of 1 failing test matches the one case line.
   const std::string closing = "trialux: 0 errors, 56 warnings\ntrialux: 1 failing tests\n";
   fake_trialux(bin, "1.6.39", one_bit + closing);
   run_result r = run_program("validate-libpng", args);
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
   EXPECT_EQ(result_of(r.out, known_job), "KNOWN") << r.out;
   EXPECT_NE(r.out.find("known libpng defect low-depth-gray-background: 1-, 2- and 4-bit gray "
                        "with tRNS, gamma and a background is composed wrongly\n"),
             std::string::npos)
      << r.out;
   // The known job counts as neither a pass nor a failure, and no image job is selected.
   EXPECT_NE(r.out.find("\nPASS: validate-libpng: 0 runs passed, 1 known defects, 0 failed (0 "
                        "images made, 0 failed); "),
             std::string::npos)
      << r.out;
   EXPECT_EQ(r.err, "");

   std::vector<std::string> strict = args;
   strict.push_back("--strict");
   // The same output with --strict gives exit status 1 and counts the known defect as failed.
   r = run_program("validate-libpng", strict);
   EXPECT_EQ(r.status, 1) << r.out;
   EXPECT_NE(r.out.find("\nFAIL: validate-libpng: 0 runs passed, 0 known defects, 1 failed"),
             std::string::npos)
      << r.out;

   // Counts moved, every case still the defect's.
   fake_trialux(bin, "1.6.59",
                std::string(one_bit) + four_bit +
                   "trialux: 0 errors, 80 warnings\ntrialux: 2 failing tests\n");
   // Both cases with a count of 2 stay KNOWN on 1.6.59: each line still matches, so that release
   // must be within the defect's ranges.
   r = run_program("validate-libpng", args);
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_EQ(result_of(r.out, known_job), "KNOWN") << r.out;

   // One more case, or the same cases on a release without the defect, or
   // a crash after them, fail.
   const std::string other =
      "trialux: read: grayscale+tRNS 8 bit: gamma 1.000->1.000 "
      "bckg(Unique):(10)^0.667: gray(12) = 8.0 < 8.2 (libpng: 0)/255 < 9.0\n";
   // Each row gives the fake's release, error text and ending, and a text the summary must
   // contain. For the 8-bit case that text is the line without its newline.
   struct
   {
      const char *what, *version;
      std::string err, ending, message;
   } failing[] = {
      {"an 8-bit case", "1.6.39",
       one_bit + other + "trialux: 0 errors, 57 warnings\ntrialux: 2 failing tests\n", "exit 1",
       other.substr(0, other.size() - 1)},
      {"an unaffected release", "1.6.36", one_bit + closing, "exit 1",
       "(a case of known libpng "
       "defect low-depth-gray-"
       "background, which its "
       "proof program does not "
       "show on libpng 1.6.36)"},
      {"a crash", "1.6.39", one_bit + closing, "kill -SEGV $$", ""},
   };
   // For the crash the message is "", which find always locates at 0, so only the exit status and
   // the row's FAIL are checked there.
   for (const auto &c : failing)
   {
      fake_trialux(bin, c.version, c.err, c.ending);
      r = run_program("validate-libpng", args);
      EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
      EXPECT_EQ(result_of(r.out, known_job), "FAIL") << c.what << "\n" << r.out;
      EXPECT_NE(r.out.find(c.message), std::string::npos) << c.what << "\n" << r.out;
   }

   // Every case passing: the defect is absent from this library, in the
   // table and in TAP.
   fake_trialux(bin, "1.6.39", "", "exit 0");
   // A clean exit with no output gives PASS and a note that the defect is absent.
   r = run_program("validate-libpng", args);
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_EQ(result_of(r.out, known_job), "PASS") << r.out;
   EXPECT_NE(r.out.find("known libpng defect low-depth-gray-background absent from this library\n"),
             std::string::npos)
      << r.out;
   std::vector<std::string> tap = args;
   tap.push_back("--tap");
   r = run_program("validate-libpng", tap);
   // In TAP the job is "ok 1" and the note follows on a "#" line.
   EXPECT_NE(r.out.find("ok 1 - trialux --gamma-background --low-depth-gray\n# known libpng "
                        "defect low-depth-gray-background absent from this library\n"),
             std::string::npos)
      << r.out;
}

// An "emulator" that logs its arguments and runs them; and a trialux that
// reports a libpng other than the one the driver is linked with.
TEST(ValidateProgram, EmulatorStartsEveryProgramAndTheBannerNamesItsLibpng)
{
   scratch_dir dir;
   const std::string log = dir / "emulator.log";
   const std::string emulator = dir / "emulator";
   // The emulator logs its whole argument list, drops the first word (the -x below) and runs the
   // rest.
   write_file(emulator, "#!/bin/sh\n"
                        "echo \"$*\" >>'" +
                           log +
                           "'\n"
                           "shift\n"
                           "exec \"$@\"\n");
   chmod(emulator.c_str(), 0755);
   fake_bin bin;
   // The write below replaces the script this call made.
   bin.program("trialux", "--standard -q", "", 0);
   const std::string trialux = bin.dir / "trialux";
   // The if has no else, and an if whose test fails exits 0, so every run but --version passes
   // with no output.
   write_file(trialux, "#!/bin/sh\n"
                       "if [ \"$1\" = --version ]; then\n"
                       "  echo 'trialux (crcanary) 1.0'\n"
                       "  echo 'libpng 1.6.98 compiled, 1.6.97 running'\n"
                       "fi\n");

   // The --emulator text is split into words, so the two spaces before -x vanish and the banner
   // shows one.
   const run_result r = run_program("validate-libpng", {"--bin-dir", bin.dir.path, "--only",
                                                        "trialux --standard --progressive-read",
                                                        "--emulator", emulator + "  -x", "-q"});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   const std::vector<std::string> out = lines_of(r.out);
   ASSERT_FALSE(out.empty());
   // The banner names the running release, 1.6.97, not the compiled 1.6.98.
   EXPECT_EQ(out.front(), "validate-libpng: libpng 1.6.97 (as trialux --version reports it), "
                          "programs in " +
                             bin.dir.path + ", run through " + emulator + " -x");
   EXPECT_NE(out.back().find("; libpng 1.6.97"), std::string::npos) << r.out;
   const std::vector<std::string> started = lines_of(read_text(log));
   std::set<std::string> runs(started.begin(), started.end());
   // Three starts: one --version and the two jobs that "trialux --standard --progressive-read"
   // selects, with and without --use-update-info. Each starts through the emulator with -x first.
   EXPECT_EQ(started.size(), 3u) << read_text(log);
   EXPECT_EQ(runs, (std::set<std::string>{
                      "-x " + trialux + " --version",
                      "-x " + trialux + " --standard --progressive-read -q --every-failure",
                      "-x " + trialux +
                         " --standard --progressive-read --use-update-info -q --every-failure"}));

   // Without the emulator, the programs run directly and report the same.
   const run_result direct = run_program(
      "validate-libpng", {"--bin-dir", bin.dir.path, "--only", "trialux --standard", "-q"});
   EXPECT_EQ(direct.status, 0) << direct.out << direct.err;
   EXPECT_EQ(lines_of(direct.out).front(), "validate-libpng: libpng 1.6.97 (as trialux --version "
                                           "reports it), programs in " +
                                              bin.dir.path);
   // Run without --emulator, nothing new reaches the log, which stays at three lines.
   EXPECT_EQ(lines_of(read_text(log)).size(), 3u);

   // An emulator that cannot run the programs stops the run before any job.
   const run_result broken = run_program(
      "validate-libpng",
      {"--bin-dir", bin.dir.path, "--only", "trialux --standard", "--emulator", "/bin/false"});
   // /bin/false fails the --version probe, so the run ends with status 99, that message and no
   // summary.
   EXPECT_EQ(broken.status, 99) << broken.out;
   EXPECT_EQ(broken.err, "validate-libpng: " + trialux + " --version failed (exit status 1)\n");
   EXPECT_EQ(broken.out, "");
}

TEST(ValidateProgram, RunsRealValidatorsOnASubsetAndShowsProgress)
{
   // The oddchunk and roundtrex checks need every image made (forgen,
   // spliced chunks, roundtrex copies) first.
   const run_result r = run_program("validate-libpng",
                                    {"--only", "oddchunk", "--only", "roundtrex --strict", "--only",
                                     "trialux --standard --progressive-read"});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   const std::vector<std::string> out = lines_of(r.out);
   ASSERT_FALSE(out.empty());
   // "9 runs passed" counts only the checks; the image jobs are counted inside the parentheses.
   EXPECT_EQ(
      out.back().rfind("PASS: validate-libpng: 9 runs passed, 0 known defects, 0 failed (", 0), 0u)
      << r.out;
   for (const char *row : {"oddchunk --default chunks-p8.png", "roundtrex -m chunks-g4.png",
                           "roundtrex --strict copies", "trialux --standard --progressive-read"})
      EXPECT_EQ(result_of(r.out, row), "PASS") << row << r.out;
   // One progress line per job on standard error, the last one numbered n/n.
   const std::vector<std::string> progress = lines_of(r.err);
   ASSERT_FALSE(progress.empty());
   // n is the number of progress lines, so the last line must read "[n/n] PASS ", e.g. "[12/12]
   // PASS " for twelve jobs.
   const std::string n = std::to_string(progress.size());
   EXPECT_EQ(progress.back().rfind("[" + n + "/" + n + "] PASS ", 0), 0u) << r.err;
}

// roundtrex runs in a directory of its own: relative --bin-dir and
// --work-dir must still lead it to the program and the images.
TEST(ValidateProgram, RelativeDirectoriesReachJobsThatRunElsewhere)
{
   scratch_dir dir;
   const std::string bin = program_path("validate-libpng");
   // "bin" in the scratch directory links to the directory holding validate-libpng, so "--bin-dir
   // bin" reaches the real programs only when read from there.
   ASSERT_EQ(symlink(bin.substr(0, bin.rfind('/')).c_str(), (dir / "bin").c_str()), 0);
   // The run starts in the scratch directory, given as the last argument, so both relative paths
   // are taken from it. The output shows them made absolute.
   const run_result r = run_program(
      "validate-libpng",
      {"--bin-dir", "bin", "--work-dir", "work", "--only", "roundtrex --strict", "-q"}, "",
      dir.path);
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(result_of(r.out, "roundtrex --strict copies"), "PASS") << r.out;
   EXPECT_EQ(result_of(r.out, "roundtrex -m chunks-g4.png"), "PASS") << r.out;
   EXPECT_NE(r.out.find("programs in " + dir.path + "/bin\n"), std::string::npos) << r.out;
   EXPECT_NE(r.out.find("job output kept in " + dir.path + "/work/logs\n"), std::string::npos)
      << r.out;
}

TEST(ValidateProgram, BadCommandLinesAndMissingPrograms)
{
   // "--jobs 0" is refused like an unknown option, as is "--emulator" with blank text, which
   // splits into no words.
   struct
   {
      std::vector<std::string> args;
      std::string err;
   } cases[] = {
      {{"--jobs", "0"}, "validate-libpng: --jobs: unknown or incomplete argument\n"},
      {{"--only"}, "validate-libpng: --only: unknown or incomplete argument\n"},
      {{"--frobnicate"}, "validate-libpng: --frobnicate: unknown or incomplete argument\n"},
      {{"--emulator", " "}, "validate-libpng: --emulator: unknown or incomplete argument\n"},
      {{"--emulator"}, "validate-libpng: --emulator: unknown or incomplete argument\n"},
   };
   // Each bad command line exits 99 with the error and then the usage text on standard error, and
   // prints nothing on standard output.
   for (const auto &c : cases)
   {
      const run_result r = run_program("validate-libpng", c.args);
      EXPECT_EQ(r.status, 99);
      EXPECT_EQ(r.err.rfind(c.err + "usage: validate-libpng ", 0), 0u) << r.err;
      EXPECT_EQ(r.out, "");
   }
   // An --only text that matches no job ends the run with status 99 and that message.
   const run_result none = run_program("validate-libpng", {"--only", "nothing like this"});
   EXPECT_EQ(none.status, 99);
   EXPECT_EQ(none.err, "validate-libpng: no job matches the --only texts\n");

   scratch_dir empty;
   // With an empty --bin-dir, the missing trialux is reported by its full path and the run ends
   // with status 99.
   const run_result missing = run_program("validate-libpng",
                                          {"--bin-dir", empty.path, "--only", "trialux --size"});
   EXPECT_EQ(missing.status, 99);
   EXPECT_NE(
      missing.err.find("validate-libpng: " + empty.path + "/trialux: not an executable program\n"),
      std::string::npos)
      << missing.err;
}

} // namespace
