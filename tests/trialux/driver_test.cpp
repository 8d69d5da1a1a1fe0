// trialux command line and verdict: the option table, the defaults rules,
// bad command lines (status 99), the touch file, strict warnings, and faults
// injected into a real run that must end in a FAIL line and status 1.
// Run with: cd build && ctest -R Trialux
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "files.h"
#include "harness.h"
#include "run_program.h"
#include "version.h"

namespace
{

// Owns one store_modifier allocated with calloc, so every field starts at zero before
// modifier_init runs; the destructor destroys the store inside it before freeing the block itself.
struct parsed
{
   store_modifier *pm;
   run_settings settings;
   std::vector<std::string> args; // kept: the settings point into them
   parsed() : pm(static_cast<store_modifier *>(std::calloc(1, sizeof(store_modifier)))) {}
   ~parsed()
   {
      store_destroy(&pm->store);
      std::free(pm);
   }
};

// Builds a C-style argv: the program name first, then a pointer into each kept argument string,
// then a NULL terminator.
void parse(parsed &p, std::vector<std::string> args)
{
   modifier_init(p.pm);
   // The arguments are moved into p before any pointer is taken, so the pointers refer to strings
   // that live as long as p and its settings.
   p.args = std::move(args);
   std::vector<char *> argv;
   // Static, so argv[0] outlives this call just as the kept arguments do.
   static char name[] = "trialux";
   argv.push_back(name);
   // &a[0] yields the writable char * that argv needs.
   for (std::string &a : p.args)
      argv.push_back(&a[0]);
   argv.push_back(NULL);
   // argc leaves out the NULL terminator: {"--speed"} gives three argv entries and an argc of 2.
   parse_command_line(p.pm, &p.settings, int(argv.size() - 1), argv.data());
}

// Sums the six gamma family flags, so with 0/1 flags a result of 6 means every gamma family is on
// and 0 means none is.
int gamma_switches(const store_modifier *pm)
{
   return pm->run_gamma_threshold + pm->run_gamma_transform + pm->run_gamma_sbit +
          pm->run_gamma_16to8 + pm->run_gamma_background + pm->run_gamma_alpha_mode;
}

// Each case checks a field only when its expected value is 0 or more, except the gamma switch
// count, which every case checks.
TEST(TrialuxOptions, DefaultsRules)
{
   // -1: not checked for that command line.
   struct defaults_case
   {
      std::vector<std::string> args;
      int standard, size, transform; // run_standard, run_size, run_transform
      int gamma_count;               // gamma_test_count
      int switches;                  // gamma_switches()
      int summary;                   // settings.summary
   };
   const defaults_case cases[] = {
      // No family named: every family runs, with the summary.
      {{}, 1, 1, 1, 2, 6, 1},
      // Naming a family runs it alone.
      {{"--gamma-sbit"}, 0, 0, 0, 2, 1, -1},
      // --speed: the gamma families over nine gammas, no summary.
      {{"--speed"}, 0, -1, -1, 9, 6, 0},
      // Turning a family off names none.
      {{"--nogamma-threshold"}, 1, 1, 1, -1, 6, -1},
      {{"--standard"}, -1, 0, -1, 0, 0, -1},
   };
   for (const defaults_case &c : cases)
   {
      // Labels any failure with the case's first option.
      SCOPED_TRACE(c.args.empty() ? std::string("(no options)") : c.args[0]);
      parsed p;
      parse(p, c.args);
      // Compared as truth values, so any nonzero flag counts as on.
      if (c.standard >= 0)
      {
         EXPECT_EQ(p.pm->run_standard != 0, c.standard != 0);
      }
      if (c.size >= 0)
      {
         EXPECT_EQ(p.pm->run_size != 0, c.size != 0);
      }
      if (c.transform >= 0)
      {
         EXPECT_EQ(p.pm->run_transform != 0, c.transform != 0);
      }
      if (c.gamma_count >= 0)
      {
         EXPECT_EQ(p.pm->gamma_test_count, c.gamma_count);
      }
      EXPECT_EQ(gamma_switches(p.pm), c.switches);
      if (c.summary >= 0)
      {
         EXPECT_EQ(p.settings.summary, c.summary);
      }
   }

   parsed plain;
   parse(plain, {});
   // With no options the recorded command text is only the program name.
   EXPECT_STREQ(plain.settings.command_text, "trialux");
   // Warnings are fatal unless an option turns this off.
   EXPECT_EQ(plain.pm->store.warnings_fatal, 1u);

   parsed sbit;
   parse(sbit, {"--gamma-sbit"});
   EXPECT_TRUE(sbit.pm->run_gamma_sbit);
}

TEST(TrialuxOptions, ValuesAndForms)
{
   parsed p;
   parse(p, {"--maxabs8", "0.25", "--maxpc16", "3", "--sbitlow", "261", "--log8", "1.5",
             "--log16", "7", "--use-update-info", "--use-update-info", "--interlace",
             "--option=max-inflate-window:on", "--option=max-inflate-window:off", "-q",
             "--touch", "somefile", "--nolow-depth-gray", "--notRNS", "--standard"});
   EXPECT_DOUBLE_EQ(p.pm->tol_abs8, 0.25);
   EXPECT_DOUBLE_EQ(p.pm->tol_pc16, 3);
   // 261 does not fit in a byte and wraps to 261 - 256 = 5.
   EXPECT_EQ(p.pm->sbit_floor, 5); // stored in a byte
   EXPECT_DOUBLE_EQ(p.pm->report_above8, 1.5);
   EXPECT_DOUBLE_EQ(p.pm->report_above16, 7);
   // A repeated --use-update-info counts up rather than staying a plain flag.
   EXPECT_EQ(p.pm->update_info_calls, 2);
   EXPECT_EQ(p.pm->interlace, 1);
   // Both --option settings for the same option are kept, in order; the later off does not replace
   // the earlier on.
   ASSERT_EQ(p.pm->store.option_count, 2);
   EXPECT_EQ(p.pm->store.options[0][0], PNG_MAXIMUM_INFLATE_WINDOW);
   EXPECT_EQ(p.pm->store.options[0][1], PNG_OPTION_ON);
   EXPECT_EQ(p.pm->store.options[1][1], PNG_OPTION_OFF);
   EXPECT_EQ(p.settings.summary, 0);
   EXPECT_STREQ(p.settings.touch_file, "somefile");
   // --nolow-depth-gray clears all three low-depth gray flags.
   EXPECT_FALSE(p.pm->low_gray || p.pm->low_gray_threshold || p.pm->low_gray_compose);
   EXPECT_FALSE(p.pm->run_trns);
   // rfind with position 0 is a prefix test: the command text starts with the program name and the
   // arguments joined by spaces.
   EXPECT_EQ(std::string(p.settings.command_text).rfind("trialux --maxabs8 0.25 --maxpc16 3", 0), 0u);
}

// Each row runs the real program, which must exit with status 99, print exactly its message on
// stderr and nothing on stdout; an option given without its value reports "unknown argument".
TEST(TrialuxOptions, BadCommandLinesExit99)
{
   struct row
   {
      std::vector<std::string> args;
      std::string message;
   };
   const row rows[] = {
      {{"--maxfoo", "1"}, "trialux: --maxfoo: unknown 'max' option\n"},
      {{"--maxabs8"}, "trialux: --maxabs8: unknown argument\n"},
      {{"--touch"}, "trialux: --touch: unknown argument\n"},
      {{"--sbitlow"}, "trialux: --sbitlow: unknown argument\n"},
      {{"--log8"}, "trialux: --log8: unknown argument\n"},
      {{"--bogus"}, "trialux: --bogus: unknown argument\n"},
      {{"--option=zlib:on"}, "trialux: --option=zlib:on: zlib:on: unknown option\n"},
      {{"--option=max-inflate-window:yes"},
       "trialux: --option=max-inflate-window:yes: yes: unknown setting (use 'on' or 'off')\n"},
      {{"--transform-enable=nothing"}, "trialux: --transform-enable=nothing: unknown transform\n"},
      {{"--transform-disable=nothing"},
       "trialux: --transform-disable=nothing: unknown transform\n"},
   };
   for (const row &r : rows)
   {
      // Running as a separate process lets the test observe the exit status.
      run_result res = run_program("trialux", r.args);
      EXPECT_EQ(res.status, 99) << r.args[0];
      EXPECT_EQ(res.err, r.message);
      EXPECT_EQ(res.out, "");
   }
}

TEST(TrialuxOptions, TouchFileOnlyOnSuccess)
{
   scratch_dir dir;
   run_result res = run_program("trialux", {"--standard", "--touch", dir / "ok"});
   EXPECT_EQ(res.status, 0) << res.err;
   // The PASS line repeats the full command line, including the touch path.
   EXPECT_EQ(res.out, "PASS: trialux --standard --touch " + (dir / "ok") +
                         " (floating point arithmetic)\n");
   ASSERT_TRUE(file_exists(dir / "ok"));
   EXPECT_EQ(as_string(read_file(dir / "ok")), "PNG validation succeeded\n");

   // The tests themselves pass here, but the touch file cannot be opened inside missing
   // directories, so the status is 1.
   res = run_program("trialux", {"--standard", "--touch", dir / "missing/dir/file"});
   EXPECT_EQ(res.status, 1);
   EXPECT_EQ(res.err, dir / "missing/dir/file" + ": open failed\n");
}

// ----------------------------------------------------- faults through main
void hook_changed_byte(store_modifier *pm) { file_changed_gray8(&pm->store, 0, 3, 0x07); }

// Capitalises the first letter of the saved name of one interlaced 16-bit gray-with-alpha image,
// so it no longer matches the name text stored inside that image.
void hook_renamed_text(store_modifier *pm)
{
   for (store_entry *pe = pm->store.saved_files; pe != NULL; pe = pe->next)
      if (pe->id == STANDARD_ID(4, 16, 0, 1))
         pe->name[0] = 'G';
}

// Allocates through the write pool and flips a byte just past the block, which the pool's end
// check reports as "memory corrupted (end)".
void hook_pool_overwrite(store_modifier *pm)
{
   png_store *ps = &pm->store;
   png_structp pp = png_create_write_struct_2(LIBPNG_CALLER_VERSION, ps, store_error_callback,
                                              store_warning_callback, &ps->write_pool,
                                              pool_allocate, pool_free);
   png_bytep p = static_cast<png_bytep>(png_malloc(pp, 20));
   // Index 20 is the first byte after the 20-byte allocation.
   p[20] ^= 1;
   png_free(pp, p);
   std::free(reinterpret_cast<alloc_header *>(p) - 1);
   png_destroy_write_struct(&pp, NULL);
}

// Hands the pool a static buffer it never allocated, which it reports as a bad pointer to free.
void hook_bad_free(store_modifier *pm)
{
   png_store *ps = &pm->store;
   png_structp pp = png_create_write_struct_2(LIBPNG_CALLER_VERSION, ps, store_error_callback,
                                              store_warning_callback, &ps->write_pool,
                                              pool_allocate, pool_free);
   static png_byte not_ours[8];
   png_free(pp, not_ours);
   png_destroy_write_struct(&pp, NULL);
}

// Allocates 77 bytes that are never freed; the explicit pool check then reports them in the
// "memory lost" list.
void hook_leak(store_modifier *pm)
{
   png_store *ps = &pm->store;
   png_structp pp = png_create_write_struct_2(LIBPNG_CALLER_VERSION, ps, store_error_callback,
                                              store_warning_callback, &ps->write_pool,
                                              pool_allocate, pool_free);
   png_malloc(pp, 77);
   png_destroy_write_struct(&pp, NULL);
   pool_check_and_reset(ps, &ps->write_pool);
}

// The reader detects this as "image overwrite".
void hook_guard_byte(store_modifier *pm)
{
   // The byte after the buffer's last row slot.
   pm->store.image[pm->store.image_size] = 0;
}

// Stores an image through the same store calls as the standard images, but with a raw gAMA chunk
// inserted after the header chunks.
void hook_warning(store_modifier *pm)
{
   // A stored image with an out-of-range gAMA chunk: libpng warns and reads on.
   png_store *ps = &pm->store;
   // guarded wraps the libpng calls so that a libpng error inside them is handled by the store.
   guarded(ps, [&] {
      png_infop ip;
      png_structp pp = store_open_write(ps, &ip, "grayscale 8 bit");
      // 128 pixels wide and 2 rows high, bit depth 8, colour type 0 (gray), no interlace.
      png_set_IHDR(pp, ip, 128, 2, 8, 0, 0, 0, 0);
      write_name_text(ps, pp, ip);
      png_write_info(pp, ip);
      png_byte zero[4] = {0, 0, 0, 0};
      // Written with png_write_chunk, so libpng does not check the value when writing; only the
      // reader warns about it.
      png_write_chunk(pp, reinterpret_cast<png_const_bytep>("gAMA"), zero, 4);
      for (png_uint_32 y = 0; y < 2; ++y)
      {
         png_byte row[128];
         fill_standard_row(pp, row, 0, 8, y);
         png_write_row(pp, row);
      }
      write_end_marker(pp, ip);
      png_write_end(pp, ip);
      // Saved under the id of the standard 8-bit gray image, so the rest of the run reads it as
      // that test image.
      storefile(ps, STANDARD_ID(0, 8, 0, 0));
      store_close_write(ps);
   });
}

// Every row must fail with status 1, print the FAIL line, include its first message on stderr and
// count exactly one error and no warnings.
TEST(TrialuxVerdict, InjectedFaultsFailTheRun)
{
   struct row
   {
      const char *what;
      void (*hook)(store_modifier *);
      std::string first; // the first recorded message, as main prints it
   };
   const row rows[] = {
      {"changed byte", hook_changed_byte,
       "trialux: read: grayscale 8 bit: sequential reader: PNG image row[0][3] changed from 03 to 04\n"},
      {"renamed text", hook_renamed_text,
       "trialux: read: Grayscale with alpha 16 bit interlaced(libpng): sequential reader: text: "
       "image name: text becomes \"grayscale with alpha 16 bit interlaced(libpng)\" (was "
       "\"Grayscale with alpha 16 bit interlaced(libpng)\")\n"},
      {"pool overwrite", hook_pool_overwrite,
       "trialux: trialux: make standard images: memory corrupted (end)\n"},
      {"bad free", hook_bad_free, "trialux: trialux: make standard images: bad pointer to free\n"},
      {"guard byte", hook_guard_byte,
       "trialux: read: grayscale 1 bit: sequential reader: image overwrite\n"},
   };
   for (const row &r : rows)
   {
      // The hook runs inside a child process running main, so each fault stays in its own process.
      child_result res = run_main_in_child(r.hook, {"--standard"});
      EXPECT_EQ(res.status, 1) << r.what << "\n" << res.err;
      EXPECT_EQ(res.out, "FAIL: trialux --standard (floating point arithmetic)\n") << r.what;
      EXPECT_NE(res.err.find(r.first), std::string::npos) << r.what << "\n" << res.err;
      EXPECT_NE(res.err.find("trialux: 1 errors, 0 warnings\n"), std::string::npos)
         << r.what << "\n" << res.err;
   }

   // The leak is checked apart from the table because its message goes on into a list of blocks
   // with addresses, so only its start is matched.
   child_result res = run_main_in_child(hook_leak, {"--standard"});
   EXPECT_EQ(res.status, 1);
   EXPECT_EQ(res.out, "FAIL: trialux --standard (floating point arithmetic)\n");
   EXPECT_NE(res.err.find("make standard images: write truecolour with alpha 16 bit interlaced(libpng): memory "
                           "lost (list follows):\n\t77 bytes @ "),
             std::string::npos)
      << res.err;
   EXPECT_NE(res.err.find("trialux: 1 errors, 0 warnings\n"), std::string::npos) << res.err;
}

// A single warning fails the run by default; --nostrict lets the same run pass with status 0.
TEST(TrialuxVerdict, WarningFailsUnlessNostrict)
{
   child_result strict = run_main_in_child(hook_warning, {"--standard"});
   EXPECT_EQ(strict.status, 1) << strict.err;
   EXPECT_EQ(strict.out, "FAIL: trialux --standard (floating point arithmetic)\n");
   EXPECT_NE(strict.err.find("trialux: 0 errors, 1 warnings\n"), std::string::npos) << strict.err;

   child_result lax = run_main_in_child(hook_warning, {"--standard", "--nostrict"});
   EXPECT_EQ(lax.status, 0) << lax.err;
   EXPECT_EQ(lax.out, "PASS: trialux --standard --nostrict (floating point arithmetic)\n");
}

TEST(TrialuxVerdict, MemoryStatisticsAreReported)
{
   // --memory adds allocation statistics to stdout and still ends with status 0.
   run_result res = run_program("trialux", {"--standard", "--memory"});
   EXPECT_EQ(res.status, 0) << res.err;
   EXPECT_NE(res.out.find("Allocated memory statistics (in bytes):\n\tread  "), std::string::npos);
   EXPECT_NE(res.out.find(" maximum single, "), std::string::npos);
}

} // namespace
