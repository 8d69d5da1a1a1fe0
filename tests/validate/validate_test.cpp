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

std::string read_text(const std::string &path)
{
   const bytes b = read_file(path);
   return std::string(b.begin(), b.end());
}
// The result word of the summary row of job `name` ("" when there is none).
std::string result_of(const std::string &out, const std::string &name)
{
   for (const std::string &l : lines_of(out))
      if (l.rfind(name + " ", 0) == 0)
      {
         size_t at = l.find_first_not_of(' ', name.size());
         return at == std::string::npos ? "" : l.substr(at, l.find(' ', at) - at);
      }
   return "";
}

const job *find_job(const std::vector<job> &jobs, const std::string &name)
{
   for (const job &j : jobs)
      if (j.name == name)
         return &j;
   return nullptr;
}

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
            EXPECT_EQ(j->program, "trialux");
            EXPECT_EQ(j->args.back(), "-q") << name; // no summary: output is the messages only
            EXPECT_EQ(j->stage, 2);
         }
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
            ASSERT_TRUE(made_at.count(a)) << j.name << " reads " << a;
            EXPECT_LT(made_at[a], j.stage) << j.name << " reads " << a;
            EXPECT_TRUE(j.reads_images) << j.name;
            ++image_readers;
         }
   EXPECT_GT(image_readers, min_readers);
}

TEST(ValidateJobs, NamesAreUniqueAndEveryImageIsMadeBeforeItIsRead)
{
   for (bool quick : {false, true})
   {
      SCOPED_TRACE(quick ? "quick" : "full");
      const std::vector<job> jobs = make_jobs("/img", quick);
      expect_images_made_before_read(jobs, quick ? 10 : 20);
   }
   // Every colour type and bit depth goes through xformex's exhaustive form.
   const std::vector<job> jobs = make_jobs("/img");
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
   if (w.size() == 1 || w[0] == "trialux" || w[0] == "simplux" || w[0] == "scarread")
      return w[0];
   if (w[0] == "forgen")
      return w[0] + " " + w[1].substr(0, w[1].find('-'));
   return w[0] + " " + w[1];
}

// The quick validation: a subset of the full one's jobs, every family of
// trialux once, every read mode, every kind of job and every colour type with
// low, 8- and 16-bit depths; much cheaper.
TEST(ValidateJobs, QuickKeepsEveryKindOfJobAndEveryReadMode)
{
   const std::vector<job> full = make_jobs("/img");
   const std::vector<job> quick = make_jobs("/img", true);
   double full_cost = 0, quick_cost = 0;
   for (const job &j : full)
      full_cost += j.cost;
   std::set<std::string> families, modes, kinds, full_kinds, colour_types, depths;
   for (const job &j : quick)
   {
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
      if (w[0] == "trialux" && (w.size() == 2 || w[2] == "--progressive-read" ||
                                w[2] == "--interlace" || w[2] == "--use-update-info"))
      {
         EXPECT_TRUE(families.insert(w[1]).second) << "family twice: " << j.name;
         modes.insert(j.name.substr(w[0].size() + w[1].size() + 1));
      }
      if (j.name.rfind("xformex --exhaustive ", 0) == 0)
      {
         const std::string f = w[2];
         const size_t digit = f.find_first_of("0123456789");
         colour_types.insert(f.substr(0, digit));
         const int depth = std::stoi(f.substr(digit));
         depths.insert(depth < 8 ? "low" : std::to_string(depth));
      }
   }
   for (const job &j : full)
      full_kinds.insert(kind_of(j.name));
   EXPECT_EQ(families.size(), 9u);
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
   EXPECT_LT(quick_cost, full_cost / 3);
}

// The settings that put an emulator before every program.
TEST(ValidateEmulator, CommandTimeoutAndTheRunningLibpng)
{
   validate_settings s;
   const std::vector<std::string> args = {"--standard", "-q"};
   EXPECT_EQ(program_command(s, "/b/trialux", args),
             (std::vector<std::string>{"/b/trialux", "--standard", "-q"}));
   EXPECT_EQ(job_timeout(s), 300);
   s.emulator = split_words("qemu-arm -cpu cortex-a7");
   EXPECT_EQ(program_command(s, "/b/trialux", args),
             (std::vector<std::string>{"qemu-arm", "-cpu", "cortex-a7", "/b/trialux", "--standard",
                                       "-q"}));
   EXPECT_EQ(job_timeout(s), 3000);
   s.timeout = 42; // --timeout wins, with or without an emulator
   EXPECT_EQ(job_timeout(s), 42);
   s.emulator.clear();
   EXPECT_EQ(job_timeout(s), 42);

   EXPECT_EQ(split_words("  a\tbc  d "), (std::vector<std::string>{"a", "bc", "d"}));
   EXPECT_TRUE(split_words(" \t ").empty());

   EXPECT_EQ(running_libpng("trialux (crcanary) 1.0\nlibpng 1.6.39 compiled, 1.6.43 running\n"
                            "zlib 1.2.13 compiled, 1.2.13 running\n"),
             "1.6.43");
   EXPECT_EQ(running_libpng("zlib 1.2.13 compiled, 1.2.13 running\nlibpng 1.6.39\n"), "");
   EXPECT_EQ(running_libpng(""), "");
}

TEST(ValidateJobs, SelectionPutsImagesFirstThenTheLongestChecks)
{
   const std::vector<job> all = make_jobs("/img");
   const std::vector<job> jobs = select_jobs(all, {});
   size_t checks = 0;
   for (const job &j : all)
      checks += j.stage == 2;
   ASSERT_EQ(jobs.size(), all.size());
   for (size_t i = 1; i < jobs.size(); ++i)
   {
      EXPECT_LE(jobs[i - 1].stage, jobs[i].stage) << jobs[i].name;
      if (jobs[i - 1].stage == 2)
      {
         EXPECT_GE(jobs[i - 1].cost, jobs[i].cost) << jobs[i].name;
      }
   }
   EXPECT_EQ(jobs.back().stage, 2);
   EXPECT_GT(checks, 50u);

   // A subset of trialux runs needs no image; other checks get exactly the
   // images they name, and a copy brings the image it copies.
   const std::vector<job> standard = select_jobs(all, {"trialux --standard"});
   ASSERT_EQ(standard.size(), 4u);
   for (const job &j : standard)
      EXPECT_EQ(j.name.rfind("trialux --standard", 0), 0u) << j.name;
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
            const bool is_named = std::count(named.begin(), named.end(), j.makes) != 0;
            EXPECT_EQ(std::count(made.begin(), made.end(), j.makes), is_named ? 1 : 0)
               << only << ": " << j.name;
         }
      EXPECT_FALSE(made.empty()) << only;
   }
   const std::vector<job> copies = select_jobs(all, {"roundtrex --strict copies"});
   EXPECT_EQ(std::count_if(copies.begin(), copies.end(), [](const job &j) { return j.stage == 1; }),
             3);
   EXPECT_EQ(std::count_if(copies.begin(), copies.end(), [](const job &j) { return j.stage == 0; }),
             3);
   EXPECT_TRUE(select_jobs(all, {"no such job"}).empty());
}

// A defect table of one entry, as the real one is written.
std::vector<known_defect> one_defect()
{
   return {
      {"sbit-test",
       "trialux --gamma-sbit --sbitlow 5",
       1,
       {"trialux: read: gray(15) = 1.0 < 1.5 (libpng: 1)/255", "trialux: 0 errors, 26 warnings"},
       "what it is"}};
}

TEST(ValidateClassify, KnownOnlyWhenRunStatusAndEveryLineMatch)
{
   job j;
   j.name = "trialux --gamma-sbit --sbitlow 5";
   const std::string first = "trialux: read: gray(15) = 1.0 < 1.5 (libpng: 1)/255\n";
   struct
   {
      const char *what;
      std::string job_name;
      int status;
      std::string out, err;
      verdict expected;
      const char *message;
   } cases[] = {
      {"exact", j.name, 1, "", first + "trialux: 0 errors, 26 warnings\n", KNOWN, "what it is"},
      {"passes", j.name, 0, "", "", PASS, ""},
      {"other run", "trialux --gamma-sbit", 1, "", first + "trialux: 0 errors, 26 warnings\n", FAIL,
       "trialux: read: gray(15) = 1.0 < 1.5 (libpng: 1)/255"},
      {"other status", j.name, 99, "", first + "trialux: 0 errors, 26 warnings\n", FAIL,
       "trialux: read: gray(15) = 1.0 < 1.5 (libpng: 1)/255"},
      {"more failures", j.name, 1, "", first + "trialux: 0 errors, 27 warnings\n", FAIL,
       "trialux: read: gray(15) = 1.0 < 1.5 (libpng: 1)/255"},
      {"another first message", j.name, 1, "",
       "trialux: read: gray(16) = 1.0 < 1.5 (libpng: 1)/255\ntrialux: 0 errors, 26 warnings\n",
       FAIL, "trialux: read: gray(16) = 1.0 < 1.5 (libpng: 1)/255"},
      {"an extra line", j.name, 1, "FAIL: trialux\n", first + "trialux: 0 errors, 26 warnings\n",
       FAIL, "trialux: read: gray(15) = 1.0 < 1.5 (libpng: 1)/255"},
      {"no stderr: stdout failure line", j.name, 1, "Testing x\n FAIL\n", "", FAIL, " FAIL"},
      {"roundtrex chunk finding", j.name, 1,
       "Testing a.png\na.png: chunk sPLT missing from the copy\nFiles a.png and b.png differ\n", "",
       FAIL, "a.png: chunk sPLT missing from the copy"},
      {"roundtrex moved chunk", j.name, 1,
       "a.png: chunk prVt moved: before PLTE in the input, after IDAT in the copy\n FAIL\n", "",
       FAIL, "a.png: chunk prVt moved: before PLTE in the input, after IDAT in the copy"},
      {"nothing said", j.name, 3, "", "", FAIL, "exit status 3"},
   };
   for (const auto &c : cases)
   {
      job k = j;
      k.name = c.job_name;
      job_outcome o;
      o.status = c.status;
      o.out = c.out;
      o.err = c.err;
      classify(k, &o, one_defect());
      EXPECT_EQ(o.result, c.expected) << c.what;
      EXPECT_EQ(o.message, c.message) << c.what;
      EXPECT_EQ(o.known, c.expected == KNOWN ? "sbit-test" : "") << c.what;
   }
   job_outcome late;
   late.status = -1;
   late.timed_out = true;
   classify(j, &late, one_defect());
   EXPECT_EQ(late.result, FAIL);
   EXPECT_EQ(late.message, "timed out");
}

TEST(ValidateClassify, RealDefectsAreNamedAndBelongToJobs)
{
   const std::vector<job> jobs = make_jobs("/img");
   std::set<std::string> names;
   for (const known_defect &d : known_defects())
   {
      EXPECT_TRUE(names.insert(d.name).second) << d.name;
      EXPECT_NE(find_job(jobs, d.job), nullptr) << d.name << ": no job " << d.job;
      // scarread's: its verdict line and one line per failed read; the
      // others: the failing lines, then the program's closing count.
      if (d.job.rfind("scarread ", 0) == 0)
      {
         EXPECT_EQ(d.lines.front().rfind("FAIL: scarread: ", 0), 0u) << d.name;
      }
      else
      {
         ASSERT_GE(d.lines.size(), 2u) << d.name;
         const std::string &last = d.lines.back();
         EXPECT_TRUE(last.rfind("trialux: 0 errors, ", 0) == 0 ||
                     last.rfind("FAIL: knobcheck: ", 0) == 0 || last.rfind("simplux: ", 0) == 0)
            << d.name << ": " << last;
      }
      EXPECT_EQ(d.what.find("FAIL"), std::string::npos);
   }
   EXPECT_EQ(names.size(), 9u);
}

TEST(ValidateJobs, SimplifiedInterfaceIsValidatedWithAndWithoutItsKnownDefects)
{
   const std::vector<job> jobs = make_jobs("/img");
   const job *plain = find_job(jobs, "simplux");
   const job *all = find_job(jobs, "simplux --test-all");
   ASSERT_NE(plain, nullptr);
   ASSERT_NE(all, nullptr);
   EXPECT_EQ(plain->program, "simplux");
   EXPECT_TRUE(plain->args.empty());
   EXPECT_EQ(all->args, (std::vector<std::string>{"--test-all", "--messages", "0"}));
   EXPECT_FALSE(plain->reads_images);
   EXPECT_EQ(plain->stage, 2);
}

TEST(ValidateSummary, PassingRunHasNoFailWordAndKnownRowsNameTheDefect)
{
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
   const std::string text = format_summary(jobs, o, false, 12.34, 2, &failed);
   EXPECT_EQ(failed, 0);
   EXPECT_EQ(text.find("FAIL"), std::string::npos) << text;
   const std::vector<std::string> lines = lines_of(text);
   ASSERT_EQ(lines.size(), 5u) << text; // header, 3 rows (image job hidden), verdict
   EXPECT_EQ(lines[0], "job                               result  seconds  message");
   EXPECT_EQ(lines[1], "trialux --standard                PASS       1.50  ");
   EXPECT_EQ(lines[2], "trialux --gamma-sbit --sbitlow 5  KNOWN      0.25  "
                       "known libpng defect sbit-test: what it is");
   EXPECT_EQ(lines[3], "roundtrex -m a.png                PASS       0.12  ");
   EXPECT_EQ(lines[4], "PASS: validate-libpng: 2 runs passed, 1 known defects, 0 failed "
                       "(1 images made, 0 failed); 12.3 s on 2 processes");
   // The libpng validated, when given, ends the verdict line.
   EXPECT_EQ(lines_of(format_summary(jobs, o, false, 12.34, 2, &failed, "1.6.39")).back(),
             "PASS: validate-libpng: 2 runs passed, 1 known defects, 0 failed "
             "(1 images made, 0 failed); 12.3 s on 2 processes; libpng 1.6.39");

   // --strict: the known defect fails the run.
   const std::string strict = format_summary(jobs, o, true, 12.34, 2, &failed);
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
   std::vector<raw_chunk> chunks = {
      {BEFORE_IEND, "tIME", {0x07, 0xe8, 2, 29, 13, 14, 15}},
      {AFTER_IHDR, "gAMA", {0, 0, 0xb1, 0x8f}},
      {BEFORE_IDAT, "pHYs", {0, 0, 0x0b, 0x13, 0, 0, 0x0b, 0x12, 1}},
      {BEFORE_IDAT, "prVt", {1, 2}},
      {AFTER_IHDR, "teST", {}},
   };
   ASSERT_TRUE(splice_chunks(&png, chunks));
   EXPECT_EQ(chunk_types(png), (std::vector<std::string>{"IHDR", "gAMA", "teST", "PLTE", "pHYs",
                                                         "prVt", "IDAT", "tIME", "IEND"}));
   for (const chunk_ref &c : list_chunks(png))
      EXPECT_TRUE(crc_ok(png, c)) << c.type;
   const decoded_png d = decode_png(png);
   EXPECT_TRUE(d.ok);
   EXPECT_NE(d.valid & PNG_INFO_pHYs, 0u);
   EXPECT_NE(d.valid & PNG_INFO_tIME, 0u);
   EXPECT_EQ(d.unknown_chunks, (std::vector<std::string>{"teST", "prVt"}));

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
   std::map<std::string, std::map<std::string, std::pair<std::string, int>>> answers;
   void program(const std::string &name, const std::string &args, const std::string &err,
                int status)
   {
      answers[name][args] = {err, status};
      std::string script = "#!/bin/sh\n";
      for (const auto &a : answers[name])
         script += "if [ \"$*\" = '" + a.first + "' ]; then printf '%s' '" + a.second.first +
                   "' >&2; exit " + std::to_string(a.second.second) + "; fi\n";
      script += "exit 0\n";
      const std::string path = dir / name;
      write_file(path, script);
      chmod(path.c_str(), 0755);
   }
};

const char known_first[] =
   "trialux: read: grayscale+tRNS 16 bit: sbit(8) 0.659->1.500: gray(121, sbit(8): 0/255) [no "
   "gamma correction] = 0.0 < 0.0 (libpng: 121)/65535 < 120.0";
const char known_job[] = "trialux --gamma-sbit --all-gammas --expand16";

TEST(ValidateProgram, KnownDefectPassesUnlessStrictAndOtherFailuresFail)
{
   fake_bin bin;
   bin.program("trialux", "--gamma-sbit --all-gammas --expand16 -q",
               std::string(known_first) + "\ntrialux: 0 errors, 44462 warnings\n", 1);
   const std::vector<std::string> args = {"--bin-dir", bin.dir.path, "--only",
                                          "trialux --gamma-sbit", "--quiet"};
   run_result r = run_program("validate-libpng", args);
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
   EXPECT_EQ(result_of(r.out, known_job), "KNOWN") << r.out;
   EXPECT_NE(r.out.find("known libpng defect sbit-expand16-all-gammas: with sBIT and expand16, "
                        "libpng leaves 16-bit samples uncorrected where a gamma is near 1\n"),
             std::string::npos)
      << r.out;
   EXPECT_NE(
      r.out.find("\nPASS: validate-libpng: 6 runs passed, 1 known defects, 0 failed (0 images "
                 "made, 0 failed); "),
      std::string::npos)
      << r.out;
   EXPECT_EQ(r.err, "");

   std::vector<std::string> strict = args;
   strict.push_back("--strict");
   r = run_program("validate-libpng", strict);
   EXPECT_EQ(r.status, 1) << r.out;
   EXPECT_NE(r.out.find("\nFAIL: validate-libpng: 6 runs passed, 0 known defects, 1 failed"),
             std::string::npos)
      << r.out;

   // Another run failing is a failure, with its first message in the table.
   bin.program("trialux", "--gamma-sbit --progressive-read -q",
               "trialux: read: made up\ntrialux: 1 errors, 0 warnings\n", 1);
   r = run_program("validate-libpng", args);
   EXPECT_EQ(r.status, 1) << r.out;
   EXPECT_EQ(result_of(r.out, "trialux --gamma-sbit --progressive-read"), "FAIL") << r.out;
   EXPECT_EQ(result_of(r.out, known_job), "KNOWN") << r.out;
   EXPECT_NE(r.out.find("  trialux: read: made up\n"), std::string::npos) << r.out;

   // The known run failing with one more warning is not the known defect.
   bin.program("trialux", "--gamma-sbit --all-gammas --expand16 -q",
               std::string(known_first) + "\ntrialux: 0 errors, 44463 warnings\n", 1);
   r = run_program("validate-libpng", args);
   EXPECT_EQ(r.status, 1) << r.out;
   EXPECT_EQ(result_of(r.out, known_job), "FAIL") << r.out;
}

// An "emulator" that logs its arguments and runs them; and a trialux that
// reports a libpng other than the one the driver is linked with.
TEST(ValidateProgram, EmulatorStartsEveryProgramAndTheBannerNamesItsLibpng)
{
   scratch_dir dir;
   const std::string log = dir / "emulator.log";
   const std::string emulator = dir / "emulator";
   write_file(emulator, "#!/bin/sh\n"
                        "echo \"$*\" >>'" +
                           log +
                           "'\n"
                           "shift\n"
                           "exec \"$@\"\n");
   chmod(emulator.c_str(), 0755);
   fake_bin bin;
   bin.program("trialux", "--standard -q", "", 0);
   const std::string trialux = bin.dir / "trialux";
   write_file(trialux, "#!/bin/sh\n"
                       "if [ \"$1\" = --version ]; then\n"
                       "  echo 'trialux (crcanary) 1.0'\n"
                       "  echo 'libpng 1.6.98 compiled, 1.6.97 running'\n"
                       "fi\n");

   const run_result r = run_program("validate-libpng", {"--bin-dir", bin.dir.path, "--only",
                                                        "trialux --standard --progressive-read",
                                                        "--emulator", emulator + "  -x", "-q"});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   const std::vector<std::string> out = lines_of(r.out);
   ASSERT_FALSE(out.empty());
   EXPECT_EQ(out.front(), "validate-libpng: libpng 1.6.97 (as trialux --version reports it), "
                          "programs in " +
                             bin.dir.path + ", run through " + emulator + " -x");
   EXPECT_NE(out.back().find("; libpng 1.6.97"), std::string::npos) << r.out;
   const std::vector<std::string> started = lines_of(read_text(log));
   std::set<std::string> runs(started.begin(), started.end());
   EXPECT_EQ(started.size(), 3u) << read_text(log);
   EXPECT_EQ(runs, (std::set<std::string>{
                      "-x " + trialux + " --version",
                      "-x " + trialux + " --standard --progressive-read -q",
                      "-x " + trialux + " --standard --progressive-read --use-update-info -q"}));

   // Without the emulator, the programs run directly and report the same.
   const run_result direct = run_program(
      "validate-libpng", {"--bin-dir", bin.dir.path, "--only", "trialux --standard", "-q"});
   EXPECT_EQ(direct.status, 0) << direct.out << direct.err;
   EXPECT_EQ(lines_of(direct.out).front(), "validate-libpng: libpng 1.6.97 (as trialux --version "
                                           "reports it), programs in " +
                                              bin.dir.path);
   EXPECT_EQ(lines_of(read_text(log)).size(), 3u);

   // An emulator that cannot run the programs stops the run before any job.
   const run_result broken = run_program(
      "validate-libpng",
      {"--bin-dir", bin.dir.path, "--only", "trialux --standard", "--emulator", "/bin/false"});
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
   EXPECT_EQ(
      out.back().rfind("PASS: validate-libpng: 9 runs passed, 0 known defects, 0 failed (", 0), 0u)
      << r.out;
   for (const char *row : {"oddchunk --default chunks-p8.png", "roundtrex -m chunks-g4.png",
                           "roundtrex --strict copies", "trialux --standard --progressive-read"})
      EXPECT_EQ(result_of(r.out, row), "PASS") << row << r.out;
   // One progress line per job on standard error, the last one numbered n/n.
   const std::vector<std::string> progress = lines_of(r.err);
   ASSERT_FALSE(progress.empty());
   const std::string n = std::to_string(progress.size());
   EXPECT_EQ(progress.back().rfind("[" + n + "/" + n + "] PASS ", 0), 0u) << r.err;
}

// roundtrex runs in a directory of its own: relative --bin-dir and
// --work-dir must still lead it to the program and the images.
TEST(ValidateProgram, RelativeDirectoriesReachJobsThatRunElsewhere)
{
   scratch_dir dir;
   const std::string bin = program_path("validate-libpng");
   ASSERT_EQ(symlink(bin.substr(0, bin.rfind('/')).c_str(), (dir / "bin").c_str()), 0);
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
   for (const auto &c : cases)
   {
      const run_result r = run_program("validate-libpng", c.args);
      EXPECT_EQ(r.status, 99);
      EXPECT_EQ(r.err.rfind(c.err + "usage: validate-libpng ", 0), 0u) << r.err;
      EXPECT_EQ(r.out, "");
   }
   const run_result none = run_program("validate-libpng", {"--only", "nothing like this"});
   EXPECT_EQ(none.status, 99);
   EXPECT_EQ(none.err, "validate-libpng: no job matches the --only texts\n");

   scratch_dir empty;
   const run_result missing = run_program("validate-libpng",
                                          {"--bin-dir", empty.path, "--only", "trialux --size"});
   EXPECT_EQ(missing.status, 99);
   EXPECT_NE(
      missing.err.find("validate-libpng: " + empty.path + "/trialux: not an executable program\n"),
      std::string::npos)
      << missing.err;
}

} // namespace
