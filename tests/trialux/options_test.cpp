// trialux command line and run driver: every row of the option table and the
// rules that decide which families run, values and their forms, the command
// text, bad command lines (status 99), the touch file, --memory, and the
// verdict of a real run: faults injected after the standard images are made,
// a warning under --strict and --nostrict, and signals.
// Run with: cd build && ctest -R TrialuxOptions
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "harness.h"
#include "run_program.h"
#include "version.h"

namespace {

// A state initialised as main does and the settings of one command line.
struct parsed
{
   // Allocated with calloc so every field is zero before modifier_init runs; the destructor
   // destroys the store inside it before freeing it.
   store_modifier *pm;
   run_settings settings;
   std::vector<std::string> args; // kept: the settings point into them
   // Builds argv as main receives it: the program name, each argument, then a null entry, so
   // parse_command_line sees the same shape as a real run.
   explicit parsed(std::vector<std::string> a)
       : pm(static_cast<store_modifier *>(std::calloc(1, sizeof(store_modifier)))),
         args(std::move(a))
   {
      // It runs again in the destructor, so each parsed starts from and leaves behind the default
      // program-wide state.
      reset_run_state(); // parsing changes the program-wide transform list
      modifier_init(pm);
      std::vector<char *> argv;
      // Static and an array because argv needs writable char pointers that outlive this
      // constructor, and a string literal gives only const char.
      static char name[] = "trialux";
      argv.push_back(name);
      // &s[0] is the string's own writable, null-terminated buffer, so argv points into args and
      // not into copies; args must not change after this.
      for (std::string &s : args)
         argv.push_back(&s[0]);
      argv.push_back(nullptr);
      // argc leaves out the null entry. Example: args {"-v"} gives argv {"trialux", "-v", null}
      // and argc 2.
      parse_command_line(pm, &settings, int(argv.size() - 1), argv.data());
   }
   ~parsed()
   {
      // The store lives inside pm, so it is destroyed before pm's memory is freed.
      store_destroy(&pm->store);
      std::free(pm);
      reset_run_state();
   }
   // Copying is deleted because a copy would free pm twice and would share settings that point
   // into the other object's args.
   parsed(const parsed &) = delete;
   parsed &operator=(const parsed &) = delete;
};

// The six gamma family switches as a bit mask: threshold, transform, sbit,
// 16-to-8, background, alpha mode.
int gamma_mask(const store_modifier *pm)
{
   // Shift binds tighter than or, so each switch lands on its own bit; with each switch 0 or 1,
   // all six on gives 63 and threshold alone gives 1.
   return pm->run_gamma_threshold | pm->run_gamma_transform << 1 | pm->run_gamma_sbit << 2 |
          pm->run_gamma_16to8 << 3 | pm->run_gamma_background << 4 | pm->run_gamma_alpha_mode << 5;
}

// The five low-depth gray switches in the same way: all on gives 31, which the --low-depth-gray
// row expects.
int low_gray_mask(const store_modifier *pm)
{
   return pm->low_gray | pm->low_gray_threshold << 1 | pm->low_gray_transform << 2 |
          pm->low_gray_sbit << 3 | pm->low_gray_compose << 4;
}

// Each row parses its own command line and compares every listed getter with its expected value; a
// value left unlisted is not checked for that row.
TEST(TrialuxOptions, EveryRowOfTheTableAndTheFamilyRulesSetTheirFields)
{
   // Each row: the arguments (with --standard where naming no family must
   // stay out of the way) and the values read back with those expected.  Each
   // flag is given against its default, so a misspelt option name fails here.
   using getter = std::function<double(const parsed &)>;
   using expected = std::vector<std::pair<getter, double>>;
   struct row
   {
      std::vector<std::string> args;
      expected values;
   };
   // Every getter returns double so integer switches and floating tolerances share one EXPECT_EQ;
   // the tolerances used (0.5, 0.25, 0.125) are exact in binary, so exact comparison holds.
   const getter verbose = [](const parsed &p) { return p.pm->store.verbose; };
   const getter report = [](const parsed &p) { return p.pm->report_errors; };
   const getter summary = [](const parsed &p) { return p.settings.summary; };
   const getter strict = [](const parsed &p) { return p.pm->store.warnings_fatal; };
   const getter count = [](const parsed &p) { return p.pm->gamma_test_count; };
   const getter gammas = [](const parsed &p) { return gamma_mask(p.pm); };
   const getter standard = [](const parsed &p) { return p.pm->run_standard; };
   // Standard is bit 0, size bit 1 and transform bit 2: 7 is all three, 1 standard alone, 2 size
   // alone, 4 transform alone.
   const getter families = [](const parsed &p) {
      return p.pm->run_standard | p.pm->run_size << 1 | p.pm->run_transform << 2;
   };
   const getter expand16 = [](const parsed &p) { return p.pm->gamma_expand16; };
   const getter low_gray = [](const parsed &p) { return low_gray_mask(p.pm); };
   const getter trns = [](const parsed &p) { return p.pm->run_trns; };
   const getter precise = [](const parsed &p) { return p.pm->precise_input; };
   // Zero only when both calculation switches are off, as the --calculations-follow-bit-depth row
   // expects.
   const getter calc = [](const parsed &p) {
      return p.pm->calc_16bit | p.pm->calc_input_precision << 1;
   };
   // Rows are read in order below, each on fresh state, so no row depends on another.
   std::vector<row> rows = {
      // No family named: every family runs, with the summary, strictly.
      {{}, {{families, 7}, {gammas, 63}, {count, 2}, {summary, 1}, {strict, 1}}},
      // Naming a family runs it alone; turning one off names none.
      {{"--gamma-sbit"}, {{families, 0}, {count, 2}}},
      {{"--standard"}, {{families, 1}, {gammas, 0}, {count, 0}}},
      {{"--nogamma-threshold"}, {{families, 7}, {gammas, 63}}},
      {{"-v"}, {{verbose, 1}}},
      {{"-l"}, {{report, 1}}},
      {{"-v", "-l", "-q"}, {{verbose, 0}, {report, 0}, {summary, 0}}},
      {{"--nostrict"}, {{strict, 0}}},
      {{"--nostrict", "-w"}, {{strict, 1}}},
      {{"--nostrict", "--strict"}, {{strict, 1}}},
      // --speed: the gamma families over nine gammas, no summary.
      {{"--speed"},
       {{[](const parsed &p) { return p.pm->store.speed; }, 1},
        {summary, 0},
        {standard, 0},
        {gammas, 63},
        {count, 9}}},
      {{"--standard", "--speed"}, {{families, 0}}},
      {{"--memory"}, {{[](const parsed &p) { return p.settings.memory_stats; }, 1}}},
      {{"--size"}, {{families, 2}}},
      {{"--size", "--nosize", "--standard"}, {{families, 1}}},
      {{"--standard", "--nostandard", "--size"}, {{families, 2}}},
      {{"--transform"}, {{families, 4}}},
      {{"--transform", "--notransform", "--size"}, {{families, 2}}},
      {{"--transform-disable=shift"}, {{families, 4}}},
      {{"--gamma"}, {{count, 2}, {gammas, 63}}},
      {{"--gamma", "--nogamma", "--size"}, {{count, 0}, {gammas, 0}}},
      {{"--gamma-alpha-mode"}, {{count, 2}}},
      {{"--more-gammas", "--nogamma-sbit"}, {{count, 3}}},
      {{"--all-gammas"}, {{count, 9}}},
      {{"--expand16"}, {{expand16, 1}}},
      {{"--expand16", "--noexpand16"}, {{expand16, 0}}},
      {{"--nolow-depth-gray"}, {{low_gray, 0}}},
      {{"--nolow-depth-gray", "--low-depth-gray"}, {{low_gray, 31}}},
      {{"--notRNS"}, {{trns, 0}}},
      {{"--notRNS", "--tRNS"}, {{trns, 1}}},
      {{"--progressive-read"}, {{[](const parsed &p) { return p.pm->store.progressive; }, 1}}},
      {{"--use-update-info"}, {{[](const parsed &p) { return p.pm->update_info_calls; }, 1}}},
      {{"--interlace"}, {{[](const parsed &p) { return p.pm->interlace; }, 1}}},
      {{"--use-input-precision"}, {{precise, 1}}},
      {{"--use-input-precision", "--use-calculation-precision"}, {{precise, 0}}},
      {{"--assume-16-bit-calculations"}, {{[](const parsed &p) { return p.pm->calc_16bit; }, 1}}},
      {{"--assume-16-bit-calculations", "--calculations-follow-bit-depth"}, {{calc, 0}}},
      {{"--calculations-follow-bit-depth", "--calculations-use-input-precision"},
       {{[](const parsed &p) { return p.pm->calc_input_precision; }, 1}}},
      {{"--exhaustive"}, {{[](const parsed &p) { return p.pm->exhaustive; }, 1}}},
      {{"--sbitlow", "3"}, {{[](const parsed &p) { return p.pm->sbit_floor; }, 3}}},
      {{"--maxabs16", "0.5"}, {{[](const parsed &p) { return p.pm->tol_abs16; }, 0.5}}},
      {{"--maxcalc8", "0.25"}, {{[](const parsed &p) { return p.pm->tol_calc8; }, 0.25}}},
      {{"--maxcalc16", "0.125"}, {{[](const parsed &p) { return p.pm->tol_calc16; }, 0.125}}},
      {{"--maxout8", "2"}, {{[](const parsed &p) { return p.pm->tol_out8; }, 2}}},
      {{"--maxout16", "3"}, {{[](const parsed &p) { return p.pm->tol_out16; }, 3}}},
      {{"--maxpc8", "4"}, {{[](const parsed &p) { return p.pm->tol_pc8; }, 4}}},
      {{"--log16", "9"}, {{[](const parsed &p) { return p.pm->report_above16; }, 9}}},
      // Sixteen library options fit the list (a seventeenth is refused:
      // BadCommandLinesExit99).
      {std::vector<std::string>(16, "--option=max-inflate-window:on"),
       {{[](const parsed &p) { return p.pm->store.option_count; }, 16}}},
   };
   // Each gamma family alone, and all but it, in the order of gamma_mask.
   const char *const gamma_families[] = {"threshold", "transform",  "sbit",
                                         "16-to-8",   "background", "alpha-mode"};
   // Adds twelve rows. Example, bit 2 (sbit): --gamma-sbit expects 4 and --gamma --nogamma-sbit
   // expects 63 & ~4 = 59.
   for (int bit = 0; bit < 6; ++bit)
   {
      const std::string family = gamma_families[bit];
      rows.push_back({{"--gamma-" + family}, {{gammas, 1 << bit}}});
      rows.push_back({{"--gamma", "--nogamma-" + family}, {{gammas, 63 & ~(1 << bit)}}});
   }
   for (const row &r : rows)
   {
      // A new parsed per row; its destructor resets the program-wide state before the next row is
      // parsed.
      parsed p(r.args);
      std::string what = "(no options)";
      // Labels a failure by its first argument, plus the second and "..." when there are more.
      // Example: {"--sbitlow", "3"} gives "--sbitlow 3 ...".
      if (!r.args.empty())
         what = r.args[0] + (r.args.size() > 1 ? " " + r.args[1] + " ..." : "");
      for (size_t i = 0; i < r.values.size(); ++i)
         EXPECT_EQ(r.values[i].first(p), r.values[i].second) << what << ", value " << i;
   }
}

TEST(TrialuxOptions, ValuesAndForms)
{
   // One command line mixing value options, switches and repeated --option entries, to check that
   // values are taken from the following argument and flags still apply after them.
   parsed p({"--maxabs8",
             "0.25",
             "--maxpc16",
             "3",
             "--sbitlow",
             "261",
             "--log8",
             "1.5",
             "--log16",
             "7",
             "--use-update-info",
             "--interlace",
             "--option=max-inflate-window:on",
             "--option=max-inflate-window:off",
             "-q",
             "--touch",
             "somefile",
             "--nolow-depth-gray",
             "--notRNS",
             "--standard"});
   EXPECT_DOUBLE_EQ(p.pm->tol_abs8, 0.25);
   EXPECT_DOUBLE_EQ(p.pm->tol_pc16, 3);
   // 261 wraps modulo 256 to 5.
   EXPECT_EQ(p.pm->sbit_floor, 5); // stored in a byte
   EXPECT_DOUBLE_EQ(p.pm->report_above8, 1.5);
   EXPECT_DOUBLE_EQ(p.pm->report_above16, 7);
   EXPECT_EQ(p.pm->update_info_calls, 1);
   EXPECT_EQ(p.pm->interlace, 1);
   // The same library option given twice takes two list entries, kept in command-line order.
   ASSERT_EQ(p.pm->store.option_count, 2);
   EXPECT_EQ(p.pm->store.options[0][0], PNG_MAXIMUM_INFLATE_WINDOW);
   EXPECT_EQ(p.pm->store.options[0][1], PNG_OPTION_ON);
   EXPECT_EQ(p.pm->store.options[1][1], PNG_OPTION_OFF);
   // -q turns the summary off.
   EXPECT_EQ(p.settings.summary, 0);
   EXPECT_STREQ(p.settings.touch_file, "somefile");
   EXPECT_FALSE(p.pm->low_gray || p.pm->low_gray_threshold || p.pm->low_gray_compose);
   EXPECT_FALSE(p.pm->run_trns);
   // rfind with position 0 only matches at the start, so this checks that the command text begins
   // with these arguments.
   EXPECT_EQ(std::string(p.settings.command_text).rfind("trialux --maxabs8 0.25 --maxpc16 3", 0),
             0u);
}

// The command text is the program name followed by each argument, each preceded by one space.
TEST(TrialuxOptions, CommandTextTakesEveryArgumentAndIsCut)
{
   parsed plain({});
   EXPECT_STREQ(plain.settings.command_text, "trialux");

   parsed p({"--sbitlow", "4", "-v"});
   EXPECT_STREQ(p.settings.command_text, "trialux --sbitlow 4 -v");

   // 1207 characters of input are cut to 1023.
   std::vector<std::string> many(400, "-l"); // 7 + 400 * 3 characters
   parsed q(many);
   EXPECT_EQ(std::strlen(q.settings.command_text), 1023u);
}

// Each bad line must exit with 99, print exactly one message on stderr and print nothing on
// stdout.
TEST(TrialuxOptions, BadCommandLinesExit99)
{
   struct row
   {
      std::vector<std::string> args;
      std::string message;
   };
   // An option that takes a value but has none reports "unknown argument", the same as an option
   // that does not exist.
   const row rows[] = {
      {{"--maxfoo", "1"}, "trialux: --maxfoo: unknown 'max' option\n"},
      {{"--maxabs8"}, "trialux: --maxabs8: unknown argument\n"},
      {{"--touch"}, "trialux: --touch: unknown argument\n"},
      {{"--sbitlow"}, "trialux: --sbitlow: unknown argument\n"},
      {{"--log8"}, "trialux: --log8: unknown argument\n"},
      {{"--standard", "--log16"}, "trialux: --log16: unknown argument\n"},
      {{"--bogus"}, "trialux: --bogus: unknown argument\n"},
      {{"--option=zlib:on"}, "trialux: --option=zlib:on: zlib:on: unknown option\n"},
      {{"--option=max-inflate-window:yes"},
       "trialux: --option=max-inflate-window:yes: yes: unknown setting (use 'on' or 'off')\n"},
      {std::vector<std::string>(17, "--option=max-inflate-window:off"),
       "trialux: --option=max-inflate-window:off: too many options (at most 16)\n"},
      {{"--transform-enable=nothing"}, "trialux: --transform-enable=nothing: unknown transform\n"},
      {{"--transform-disable=nothing"},
       "trialux: --transform-disable=nothing: unknown transform\n"},
      // A second png_read_update_info is refused by libpng: the program's
      // misuse, never to be reported as a library failure.
      {{"--standard", "--use-update-info", "--use-update-info"},
       "trialux: --use-update-info: given twice (libpng allows one png_read_update_info per "
       "read)\n"},
   };
   for (const row &r : rows)
   {
      // Runs the built program itself, so exit status and both output streams are real.
      run_result res = run_program("trialux", r.args);
      // args.back() names the offending argument in each row, including the repeated and the
      // seventeen-option ones.
      EXPECT_EQ(res.status, 99) << r.args.back();
      EXPECT_EQ(res.err, r.message);
      EXPECT_EQ(res.out, "");
   }
}

// Changes row 1, column 9 of the 8-bit gray image; the expected message fits the byte being xored
// with the mask: 0x89 ^ 0x80 = 0x09.
void hook_changed_row(store_modifier *pm) { file_changed_gray8(&pm->store, 1, 9, 0x80); }

TEST(TrialuxOptions, TouchFileOnlyOnSuccess)
{
   scratch_dir dir;
   // A passing run prints PASS with the whole command text and writes the touch file.
   run_result res = run_program("trialux", {"--standard", "--touch", dir / "ok"});
   EXPECT_EQ(res.status, 0) << res.err;
   EXPECT_EQ(res.out,
             "PASS: trialux --standard --touch " + (dir / "ok") + " (floating point arithmetic)\n");
   ASSERT_TRUE(file_exists(dir / "ok"));
   EXPECT_EQ(as_string(read_file(dir / "ok")), "PNG validation succeeded\n");

   // The directories do not exist, so opening the touch file fails and the run ends with status 1
   // even though the tests passed.
   res = run_program("trialux", {"--standard", "--touch", dir / "missing/dir/file"});
   EXPECT_EQ(res.status, 1);
   EXPECT_EQ(res.err, dir / "missing/dir/file" + ": open failed\n");

   // A failed run writes no touch file.
   const std::string touch = dir / "touched";
   // Runs main in a child with the hook applied to its modifier, so the injected change fails the
   // read and must prevent the touch file.
   child_result failed = run_main_in_child(hook_changed_row, {"--standard", "--touch", touch});
   EXPECT_EQ(failed.status, 1) << failed.err;
   EXPECT_EQ(failed.out,
             "FAIL: trialux --standard --touch " + touch + " (floating point arithmetic)\n");
   EXPECT_EQ(failed.err, "trialux: read: grayscale 8 bit: sequential reader: PNG image row[1][9] "
                         "changed from 89 to 09\ntrialux: 1 errors, 0 warnings\n");
   EXPECT_FALSE(file_exists(touch));
}

// --memory adds the pool statistics to stdout; only fixed parts are matched since the byte counts
// vary.
TEST(TrialuxOptions, MemoryStatisticsAreReported)
{
   run_result res = run_program("trialux", {"--standard", "--memory"});
   EXPECT_EQ(res.status, 0) << res.err;
   EXPECT_NE(res.out.find("Allocated memory statistics (in bytes):\n\tread  "), std::string::npos);
   EXPECT_NE(res.out.find(" maximum single, "), std::string::npos);
}

// ----------------------------------------------------- faults through main
void hook_changed_byte(store_modifier *pm) { file_changed_gray8(&pm->store, 0, 3, 0x07); }

// Renames the stored image with that id by capitalising the first letter of its name, so the
// reader's check of the image-name text reports the mismatch.
void hook_renamed_text(store_modifier *pm)
{
   for (store_entry *pe = pm->store.saved_files; pe != nullptr; pe = pe->next)
      if (pe->id == STANDARD_ID(4, 16, 0, 1))
         pe->name[0] = 'G';
}

// Writes one byte past a 20-byte pooled block, onto its end mark; the free detects it and raises
// the corruption error seen in the expected message.
void hook_pool_overwrite(store_modifier *pm)
{
   png_structp pp = pooled_write_struct(&pm->store);
   png_bytep p = static_cast<png_bytep>(png_malloc(pp, 20));
   p[20] ^= 1;
   png_free(pp, p);
   // The pool keeps damaged blocks, so the hook frees the whole allocation itself from the header
   // that sits before the returned pointer.
   std::free(reinterpret_cast<alloc_header *>(p) - 1);
   png_destroy_write_struct(&pp, nullptr);
}

// Frees a pointer the pool never gave out, which is reported as a bad pointer to free.
void hook_bad_free(store_modifier *pm)
{
   png_structp pp = pooled_write_struct(&pm->store);
   static png_byte not_ours[8];
   png_free(pp, not_ours);
   png_destroy_write_struct(&pp, nullptr);
}

// The 77-byte block is never freed, so checking the pool lists it as lost memory.
void hook_leak(store_modifier *pm)
{
   png_structp pp = pooled_write_struct(&pm->store);
   png_malloc(pp, 77);
   png_destroy_write_struct(&pp, nullptr);
   pool_check_and_reset(&pm->store, &pm->store.write_pool);
}

// The reader finds the write past the last row slot and reports an image overwrite.
void hook_guard_byte(store_modifier *pm)
{
   // The byte after the buffer's last row slot.
   pm->store.image[pm->store.image_size] = 0;
}

// Each fault must turn a passing --standard run into a failure with exactly one error and no
// warnings.
TEST(TrialuxOptions, InjectedFaultsFailTheRun)
{
   struct row
   {
      const char *what;
      void (*hook)(store_modifier *);
      std::string first; // the first recorded message, as main prints it
   };
   const row rows[] = {
      {"changed byte", hook_changed_byte,
       "trialux: read: grayscale 8 bit: sequential reader: PNG image row[0][3] changed from 03 to "
       "04\n"},
      {"renamed text", hook_renamed_text,
       "trialux: read: Grayscale with alpha 16 bit interlaced(libpng): sequential reader: text: "
       "image name: text becomes \"grayscale with alpha 16 bit interlaced(libpng)\" (was "
       "\"Grayscale with alpha 16 bit interlaced(libpng)\")\n"},
      {"pool overwrite", hook_pool_overwrite,
       "trialux: trialux: make standard images: memory corrupted (end)\n"},
      {"bad free", hook_bad_free, "trialux: trialux: make standard images: bad pointer to free\n"},
      {"leak", hook_leak,
       "make standard images: write truecolour with alpha 16 bit interlaced(libpng): memory "
       "lost (list follows):\n\t77 bytes @ "},
      {"guard byte", hook_guard_byte,
       "trialux: read: grayscale 1 bit: sequential reader: image overwrite\n"},
   };
   // find rather than equality, because stderr holds more lines, such as the leak list with its
   // varying addresses.
   for (const row &r : rows)
   {
      child_result res = run_main_in_child(r.hook, {"--standard"});
      EXPECT_EQ(res.status, 1) << r.what << "\n" << res.err;
      EXPECT_EQ(res.out, "FAIL: trialux --standard (floating point arithmetic)\n") << r.what;
      EXPECT_NE(res.err.find(r.first), std::string::npos) << r.what << "\n" << res.err;
      EXPECT_NE(res.err.find("trialux: 1 errors, 0 warnings\n"), std::string::npos)
         << r.what << "\n"
         << res.err;
   }
}

// A warning is counted but the read goes on, so the verdict depends only on strictness.
void hook_warning(store_modifier *pm)
{
   // A stored image with an out-of-range gAMA chunk: libpng warns and reads on.
   file_changed_gray8(&pm->store, 0, 0, 0, true);
}

TEST(TrialuxOptions, WarningFailsUnlessNostrict)
{
   child_result strict = run_main_in_child(hook_warning, {"--standard"});
   EXPECT_EQ(strict.status, 1) << strict.err;
   EXPECT_EQ(strict.out, "FAIL: trialux --standard (floating point arithmetic)\n");
   // The warning is counted as a warning, not an error, and still fails the run under the default
   // strict setting.
   EXPECT_NE(strict.err.find("trialux: 0 errors, 1 warnings\n"), std::string::npos) << strict.err;

   // --nostrict leaves the same warning in the counts but the run passes.
   child_result lax = run_main_in_child(hook_warning, {"--standard", "--nostrict"});
   EXPECT_EQ(lax.status, 0) << lax.err;
   EXPECT_EQ(lax.out, "PASS: trialux --standard --nostrict (floating point arithmetic)\n");
}

// Raised synchronously, so the handler runs while main's recovery frame is installed.
void hook_interrupt(store_modifier *) { std::raise(SIGINT); }

void hook_interrupt_outside(store_modifier *pm)
{
   // As if the signal came during start-up or the final report, when no
   // recovery frame is installed.
   pm->store.recovery.frame = nullptr;
   // With the frame cleared, the handler cannot return into main's recovery code.
   std::raise(SIGINT);
}

TEST(TrialuxOptions, SignalEndsTheRunWithStatus1)
{
   // Caught in main's own recovery frame: the run is reported as aborted.
   child_result res = run_main_in_child(hook_interrupt, {"--standard"});
   EXPECT_EQ(res.status, 1);
   EXPECT_EQ(res.out, "");
   // Without -v the error is only held as the first error, so it is printed at the end with the
   // hint to rerun with -v.
   EXPECT_EQ(res.err, "trialux: test aborted (probably failed in cleanup)\n"
                      "trialux: first error: trialux: make standard images: caught signal: "
                      "interrupt\n"
                      "trialux: run with -v to see what happened\n");

   // With -v the error is printed as it happens and the first error is not
   // repeated.
   res = run_main_in_child(hook_interrupt, {"--standard", "-v"});
   EXPECT_EQ(res.status, 1);
   EXPECT_EQ(res.err, "error: trialux: make standard images: caught signal: interrupt\n"
                      "trialux: test aborted (probably failed in cleanup)\n");

   // With no frame to return to, the handler reports the signal and exits.
   res = run_main_in_child(hook_interrupt_outside, {"--standard"});
   EXPECT_EQ(res.status, 1);
   EXPECT_EQ(res.out, "");
   EXPECT_EQ(res.err, "trialux: caught signal: interrupt\n");
}

} // namespace
