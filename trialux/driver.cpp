// The trialux driver: signals, floating-point traps, the command line, the
// order of the test families, the PASS/FAIL line and the exit status.
#include "driver.h"
#include "images.h"
#include "pixel.h"
#include "store.h"

#include "cli.h"

#include <fenv.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Static, so report_signal can reach the store and its recovery frame, which main's own locals
// would not allow.
static store_modifier global_state;

static void report_signal(int sig)
{
   // The message is assembled with append_text into a fixed 64-byte buffer. Each call returns the
   // position where the next piece goes.
   char message[64];
   size_t pos = append_text(message, sizeof message, 0, "caught signal: ");
   switch (sig)
   {
   case SIGINT:
      append_text(message, sizeof message, pos, "interrupt");
      break;
   case SIGILL:
      append_text(message, sizeof message, pos, "illegal instruction");
      break;
   case SIGABRT:
      append_text(message, sizeof message, pos, "abort");
      break;
   case SIGFPE:
      append_text(message, sizeof message, pos, "floating point exception");
      break;
   case SIGSEGV:
      append_text(message, sizeof message, pos, "invalid memory access");
      break;
   case SIGTERM:
      append_text(message, sizeof message, pos, "termination request");
      break;
   default:
      pos = append_text(message, sizeof message, pos, "unknown ");
      // An unlisted signal is reported by its number, for example "caught signal: unknown 10".
      append_int(message, sizeof message, pos, sig);
      break;
   }
   png_store *ps = &global_state.store;
   store_report(ps, nullptr, message, 1);
   // A termination request ends the run with status 1 once it has been reported, instead of going
   // on to the next test.
   if (sig == SIGTERM)
      exit(1);
   // The handler leaves by longjmp: unblock the signal so that it can be
   // caught again in a later test.
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, sig);
   sigprocmask(SIG_UNBLOCK, &set, nullptr);
   // With no recovery frame there is nowhere to jump to. _exit ends the process at once, without
   // running exit handlers or flushing stdio.
   if (ps->recovery.frame == nullptr)
   {
      // Outside main's guarded section (start-up, parsing, final report).
      fprintf(stderr, "trialux: %s\n", message);
      _exit(1);
   }
   // Jumps to the frame recorded in ps->recovery, so the handler never returns to the code that
   // was interrupted.
   store_throw(ps);
}

// The help text: the usage line, every option and the exit statuses.
static const char help_text[] =
   "Usage: trialux [OPTION]...\n"
   "Validate the PNG library in memory: generated images of every format and\n"
   "size are written, read back in several ways and checked sample by sample.\n"
   "With no family selected every family runs.\n"
   "\n"
   "Test families:\n"
   "  --standard, --nostandard      standard images, interlace arithmetic,\n"
   "                                formatting and error tests\n"
   "  --size, --nosize              images of every size from 1x1 to 16x16\n"
   "  --transform, --notransform    the read transforms\n"
   "  --transform-enable=NAME       run only the named transforms (repeatable)\n"
   "  --transform-disable=NAME      leave out a transform; NAME is one of\n"
   "      shift packswap packing add_alpha filler swap swap_alpha bgr\n"
   "      invert_alpha background rgb_to_gray strip_alpha strip_16 scale_16\n"
   "      expand_16 expand_gray_1_2_4_to_8 expand gray_to_rgb tRNS_to_alpha\n"
   "      palette_to_rgb\n"
   "  --gamma, --nogamma            all six gamma families (2 gamma values)\n"
   "  --gamma-threshold, --nogamma-threshold\n"
   "  --gamma-transform, --nogamma-transform\n"
   "  --gamma-sbit, --nogamma-sbit\n"
   "  --gamma-16-to-8, --nogamma-16-to-8\n"
   "  --gamma-background, --nogamma-background\n"
   "  --gamma-alpha-mode, --nogamma-alpha-mode\n"
   "                                one gamma family on or off\n"
   "\n"
   "Read modes:\n"
   "  --progressive-read            read with the progressive reader\n"
   "  --interlace                   use Adam7 interlacing\n"
   "  --use-update-info             call png_read_update_info (once per read)\n"
   "  --option=max-inflate-window:on|off\n"
   "                                set libpng's maximum inflate window option\n"
   "\n"
   "Gamma settings:\n"
   "  --more-gammas                 3 gamma values\n"
   "  --all-gammas                  all 9 gamma values\n"
   "  --expand16, --noexpand16      expand to 16 bits in the gamma tests\n"
   "  --low-depth-gray, --nolow-depth-gray\n"
   "                                include 1, 2 and 4 bit gray images\n"
   "  --tRNS, --notRNS              include images with tRNS\n"
   "  --all-background-codes        compose with the screen and file background\n"
   "                                gamma codes as well as the unique one\n"
   "  --sbitlow N                   lowest sBIT value tested (default 8)\n"
   "  --exhaustive                  every combination in the gamma tests\n"
   "  --use-input-precision, --use-calculation-precision\n"
   "  --calculations-use-input-precision, --assume-16-bit-calculations,\n"
   "  --calculations-follow-bit-depth\n"
   "                                how the expected precision is computed\n"
   "  --maxabs8 V, --maxabs16 V, --maxcalc8 V, --maxcalc16 V, --maxout8 V,\n"
   "  --maxout16 V, --maxpc8 V, --maxpc16 V\n"
   "                                error limits\n"
   "  --log8 V, --log16 V           report errors above V\n"
   "\n"
   "Reporting:\n"
   "  -v                            print every problem as it happens\n"
   "  -l                            a maximum-error line per gamma test\n"
   "  -q                            no summary\n"
   "  --every-failure               print the first failure of every failing test as\n"
   "                                one line and run every test (by default a run\n"
   "                                stops at its first failure)\n"
   "  -w, --strict                  warnings fail (the default)\n"
   "  --nostrict                    warnings do not fail\n"
   "  --memory                      allocation statistics\n"
   "  --speed                       read only, all gammas, no verdict line\n"
   "  --touch FILE                  write \"PNG validation succeeded\" to FILE\n"
   "                                when every test passed\n"
   "  -h, --help                    print this help and exit\n"
   "  --version                     print the version and exit\n"
   "\n"
   "Exit status:\n"
   "  0   every test passed\n"
   "  1   a test failed, an error escaped a family, or the touch file could not\n"
   "      be written\n"
   "  99  a bad command line, or a failed interlace arithmetic check\n";

// Any argument that matches no option, including one missing its required value, ends the run with
// status 99.
[[noreturn]] static void bad_argument(const char *arg)
{
   fprintf(stderr, "trialux: %s: unknown argument\n", arg);
   exit(99);
}

// Turns all six gamma families on or off together; parse_command_line uses it for --gamma and for
// the final consistency step.
static void set_gamma_families(store_modifier *pm, unsigned on)
{
   pm->run_gamma_threshold = on;
   pm->run_gamma_transform = on;
   pm->run_gamma_sbit = on;
   pm->run_gamma_16to8 = on;
   pm->run_gamma_background = on;
   pm->run_gamma_alpha_mode = on;
}

static bool any_gamma_family(const store_modifier *pm)
{
   return pm->run_gamma_threshold || pm->run_gamma_transform || pm->run_gamma_sbit ||
          pm->run_gamma_16to8 || pm->run_gamma_background || pm->run_gamma_alpha_mode;
}

// Null unless set elsewhere. When set, it runs after the standard images are made and before any
// family.
void (*after_standard_images_hook)(store_modifier *pm) = nullptr;

void parse_command_line(store_modifier *pm, run_settings *settings, int argc, char **argv)
{
   png_store *ps = &pm->store;
   // Records the command as typed, including option values, for the PASS/FAIL line.
   char *command_text = settings->command_text;
   const size_t command_size = sizeof settings->command_text;
   size_t pos = append_text(command_text, command_size, 0, "trialux");
   // Defaults are set here, so any option later on the line overrides them; warnings fail unless
   // --nostrict is given.
   settings->summary = 1;
   settings->memory_stats = 0;
   settings->touch_file = nullptr;
   ps->warnings_fatal = 1;

   for (int i = 1; i < argc; ++i)
   {
      const char *a = argv[i];
      pos = append_text(command_text, command_size, pos, " ");
      pos = append_text(command_text, command_size, pos, a);
      // Options that take a value match only when a value follows. Otherwise they fall through to
      // bad_argument.
      const bool has_value = i + 1 < argc;

      answer_help_or_version(a, "trialux", help_text, true);
      if (strcmp(a, "-v") == 0)
         ps->verbose = 1;
      else if (strcmp(a, "-l") == 0)
         pm->report_errors = 1;
      else if (strcmp(a, "--every-failure") == 0)
         ps->every_failure = 1;
      else if (strcmp(a, "-q") == 0)
      {
         // Order matters: "-q -v" ends with verbose on, because the later option wins.
         pm->report_errors = 0;
         ps->verbose = 0;
         settings->summary = 0;
      }
      else if (strcmp(a, "-w") == 0 || strcmp(a, "--strict") == 0)
         ps->warnings_fatal = 1;
      else if (strcmp(a, "--nostrict") == 0)
         ps->warnings_fatal = 0;
      else if (strcmp(a, "--speed") == 0)
      {
         // Selects every gamma value and turns off the standard family, and with no summary the
         // verdict line is not printed. A later --standard can turn that family back on.
         ps->speed = 1;
         pm->gamma_test_count = pm->gamma_count;
         pm->run_standard = 0;
         settings->summary = 0;
      }
      else if (strcmp(a, "--memory") == 0)
         settings->memory_stats = 1;
      else if (strcmp(a, "--size") == 0)
         pm->run_size = 1;
      else if (strcmp(a, "--nosize") == 0)
         pm->run_size = 0;
      else if (strcmp(a, "--standard") == 0)
         pm->run_standard = 1;
      else if (strcmp(a, "--nostandard") == 0)
         pm->run_standard = 0;
      else if (strcmp(a, "--transform") == 0)
         pm->run_transform = 1;
      else if (strcmp(a, "--notransform") == 0)
         pm->run_transform = 0;
      else if (strncmp(a, "--transform-disable=", 20) == 0)
      {
         // Naming a transform also turns the transform family on. The offset 20 is the length of
         // "--transform-disable=".
         pm->run_transform = 1;
         if (!transform_disable(a + 20))
         {
            fprintf(stderr, "trialux: --transform-disable=%s: unknown transform\n", a + 20);
            exit(99);
         }
      }
      else if (strncmp(a, "--transform-enable=", 19) == 0)
      {
         // The offset 19 is the length of "--transform-enable=".
         pm->run_transform = 1;
         if (!transform_enable(a + 19))
         {
            fprintf(stderr, "trialux: --transform-enable=%s: unknown transform\n", a + 19);
            exit(99);
         }
      }
      else if (strcmp(a, "--gamma") == 0)
      {
         // Two gamma values with all six families. The single-family options below also reset the
         // count to 2, so "--more-gammas --gamma-sbit" ends with 2 values.
         pm->gamma_test_count = 2;
         set_gamma_families(pm, 1);
      }
      else if (strcmp(a, "--nogamma") == 0)
         pm->gamma_test_count = 0;
      else if (strcmp(a, "--gamma-threshold") == 0)
         pm->gamma_test_count = 2, pm->run_gamma_threshold = 1;
      else if (strcmp(a, "--gamma-transform") == 0)
         pm->gamma_test_count = 2, pm->run_gamma_transform = 1;
      else if (strcmp(a, "--gamma-sbit") == 0)
         pm->gamma_test_count = 2, pm->run_gamma_sbit = 1;
      else if (strcmp(a, "--gamma-16-to-8") == 0)
         pm->gamma_test_count = 2, pm->run_gamma_16to8 = 1;
      else if (strcmp(a, "--gamma-background") == 0)
         pm->gamma_test_count = 2, pm->run_gamma_background = 1;
      else if (strcmp(a, "--gamma-alpha-mode") == 0)
         pm->gamma_test_count = 2, pm->run_gamma_alpha_mode = 1;
      else if (strcmp(a, "--nogamma-threshold") == 0)
         pm->run_gamma_threshold = 0;
      else if (strcmp(a, "--nogamma-transform") == 0)
         pm->run_gamma_transform = 0;
      else if (strcmp(a, "--nogamma-sbit") == 0)
         pm->run_gamma_sbit = 0;
      else if (strcmp(a, "--nogamma-16-to-8") == 0)
         pm->run_gamma_16to8 = 0;
      else if (strcmp(a, "--nogamma-background") == 0)
         pm->run_gamma_background = 0;
      else if (strcmp(a, "--nogamma-alpha-mode") == 0)
         pm->run_gamma_alpha_mode = 0;
      else if (strcmp(a, "--expand16") == 0)
         pm->gamma_expand16 = 1;
      else if (strcmp(a, "--noexpand16") == 0)
         pm->gamma_expand16 = 0;
      else if (strcmp(a, "--low-depth-gray") == 0 || strcmp(a, "--nolow-depth-gray") == 0)
      {
         // a[2] is 'n' in "--nolow-depth-gray" and 'l' in "--low-depth-gray", so one test sets all
         // five low-gray flags.
         unsigned on = a[2] != 'n';
         pm->low_gray = on;
         pm->low_gray_threshold = on;
         pm->low_gray_transform = on;
         pm->low_gray_sbit = on;
         pm->low_gray_compose = on;
      }
      else if (strcmp(a, "--tRNS") == 0)
         pm->run_trns = 1;
      else if (strcmp(a, "--all-background-codes") == 0)
         pm->all_background_codes = 1;
      else if (strcmp(a, "--notRNS") == 0)
         pm->run_trns = 0;
      else if (strcmp(a, "--more-gammas") == 0)
         pm->gamma_test_count = 3;
      else if (strcmp(a, "--all-gammas") == 0)
         pm->gamma_test_count = pm->gamma_count;
      else if (strcmp(a, "--progressive-read") == 0)
         ps->progressive = 1;
      else if (strcmp(a, "--use-update-info") == 0)
      {
         // libpng allows one png_read_update_info per read structure; a
         // second call is the caller's error, not the library's.
         if (pm->update_info_calls != 0)
         {
            fprintf(stderr, "trialux: --use-update-info: given twice (libpng allows one "
                            "png_read_update_info per read)\n");
            exit(99);
         }
         pm->update_info_calls = 1;
      }
      else if (strcmp(a, "--interlace") == 0)
         pm->interlace = 1;
      else if (strcmp(a, "--use-input-precision") == 0)
         pm->precise_input = 1;
      else if (strcmp(a, "--use-calculation-precision") == 0)
         pm->precise_input = 0;
      else if (strcmp(a, "--calculations-use-input-precision") == 0)
         pm->calc_input_precision = 1;
      else if (strcmp(a, "--assume-16-bit-calculations") == 0)
         pm->calc_16bit = 1;
      else if (strcmp(a, "--calculations-follow-bit-depth") == 0)
         pm->calc_input_precision = 0, pm->calc_16bit = 0;
      else if (strcmp(a, "--exhaustive") == 0)
         pm->exhaustive = 1;
      else if (strcmp(a, "--sbitlow") == 0 && has_value)
      {
         const char *v = argv[++i];
         pos = append_text(command_text, command_size, pos, " ");
         pos = append_text(command_text, command_size, pos, v);
         // atoi gives 0 for a non-number, and the conversion to png_byte keeps the value modulo
         // 256: "300" gives 44.
         pm->sbit_floor = png_byte(atoi(v));
      }
      else if (strcmp(a, "--touch") == 0 && has_value)
      {
         settings->touch_file = argv[++i];
         pos = append_text(command_text, command_size, pos, " ");
         pos = append_text(command_text, command_size, pos, settings->touch_file);
      }
      else if (strncmp(a, "--max", 5) == 0 && has_value)
      {
         // The text after "--max" picks the limit: "--maxabs8 0.5" sets tol_abs8 to 0.5. An
         // unknown suffix exits with status 99.
         const char *which = a + 5;
         const char *v = argv[++i];
         pos = append_text(command_text, command_size, pos, " ");
         pos = append_text(command_text, command_size, pos, v);
         double value = atof(v);
         if (strcmp(which, "abs8") == 0)
            pm->tol_abs8 = value;
         else if (strcmp(which, "abs16") == 0)
            pm->tol_abs16 = value;
         else if (strcmp(which, "calc8") == 0)
            pm->tol_calc8 = value;
         else if (strcmp(which, "calc16") == 0)
            pm->tol_calc16 = value;
         else if (strcmp(which, "out8") == 0)
            pm->tol_out8 = value;
         else if (strcmp(which, "out16") == 0)
            pm->tol_out16 = value;
         else if (strcmp(which, "pc8") == 0)
            pm->tol_pc8 = value;
         else if (strcmp(which, "pc16") == 0)
            pm->tol_pc16 = value;
         else
         {
            fprintf(stderr, "trialux: %s: unknown 'max' option\n", a);
            exit(99);
         }
      }
      else if ((strcmp(a, "--log8") == 0 || strcmp(a, "--log16") == 0) && has_value)
      {
         // Without a following value these fall through to "unknown argument".
         const char *v = argv[++i];
         pos = append_text(command_text, command_size, pos, " ");
         pos = append_text(command_text, command_size, pos, v);
         // a[5] is '8' in "--log8" and '1' in "--log16".
         if (a[5] == '8')
            pm->report_above8 = atof(v);
         else
            pm->report_above16 = atof(v);
      }
      else if (strncmp(a, "--option=", 9) == 0)
      {
         const char *option = a + 9;
         static const char window[] = "max-inflate-window:";
         // sizeof window - 1 is the prefix length without the terminator, so the setting starts
         // right after the colon.
         if (strncmp(option, window, sizeof window - 1) != 0)
         {
            fprintf(stderr, "trialux: %s: %s: unknown option\n", a, option);
            exit(99);
         }
         const char *setting = option + sizeof window - 1;
         png_byte value;
         if (strcmp(setting, "off") == 0)
            value = PNG_OPTION_OFF;
         else if (strcmp(setting, "on") == 0)
            value = PNG_OPTION_ON;
         else
         {
            fprintf(stderr, "trialux: %s: %s: unknown setting (use 'on' or 'off')\n", a, setting);
            exit(99);
         }
         // At most 16 entries fit in ps->options. Each entry pairs the libpng option id with its
         // on or off value, and a repeated option takes one more entry.
         if (ps->option_count >= 16)
         {
            fprintf(stderr, "trialux: %s: too many options (at most 16)\n", a);
            exit(99);
         }
         ps->options[ps->option_count][0] = PNG_MAXIMUM_INFLATE_WINDOW;
         ps->options[ps->option_count][1] = value;
         ++ps->option_count;
      }
      else
         bad_argument(a);
   }

   // With no family chosen, every family runs with two gamma values.
   if (!pm->run_standard && !pm->run_size && !pm->run_transform && pm->gamma_test_count == 0)
   {
      pm->run_standard = pm->run_size = pm->run_transform = 1;
      pm->gamma_test_count = 2;
   }
   // A gamma count with no gamma family chosen runs all six families. A count of 0 clears them, so
   // "--gamma-sbit --nogamma" runs none.
   if (pm->gamma_test_count != 0 && !any_gamma_family(pm))
      set_gamma_families(pm, 1);
   else if (pm->gamma_test_count == 0)
      set_gamma_families(pm, 0);
}

void reset_run_state(void)
{
   // Run at the start of every trialux_main call, so each run begins from the same random, noise
   // and transform state.
   random_reset();
   modifier_noise_reset();
   transform_state_reset();
}

int trialux_main(int argc, char **argv)
{
   reset_run_state();
   static const int signals[] = {SIGABRT, SIGFPE, SIGILL, SIGINT, SIGSEGV, SIGTERM};
   // Each listed signal goes to report_signal, which turns it into a reported error and, inside
   // the guarded section, a jump out of the current test.
   for (int sig : signals)
      signal(sig, report_signal);
   (void)feenableexcept(FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW);

   store_modifier *pm = &global_state;
   png_store *ps = &pm->store;
   modifier_init(pm);
   image_buffer_ensure(ps, nullptr, 2, 1024, 2048);

   run_settings settings;
   // Parsing runs before TRY, so a signal here takes report_signal's no-frame branch and exits.
   parse_command_line(pm, &settings, argc, argv);

   bool aborted = false;
   TRY(ps)
   {
      // The standard images are made unconditionally, before the hook and every family.
      make_standard_images(pm);
      if (after_standard_images_hook != nullptr)
         after_standard_images_hook(pm);
      if (pm->run_standard)
      {
         check_interlace_arithmetic();
         formatting_test(pm);
         check_standard_images(pm);
         error_test(pm);
      }
      if (pm->run_size)
      {
         make_size_images(pm);
         check_size_images(pm);
      }
      if (pm->run_transform)
         transform_family(pm);
      if (pm->gamma_test_count != 0)
         run_gamma_families(pm, settings.summary);
   }
   // Anything thrown out of a family lands here, including a store_throw from report_signal.
   CATCH(thrown) { aborted = true; }
   ENDTRY;

   if (aborted)
   {
      fprintf(stderr, "trialux: test aborted (probably failed in cleanup)\n");
      if (!ps->verbose)
      {
         if (ps->first_message[0] != 0)
            fprintf(stderr, "trialux: first error: %s\n", ps->first_message);
         fprintf(stderr, "trialux: run with -v to see what happened\n");
      }
      // An aborted run exits with status 1 before any verdict line is printed.
      exit(1);
   }

   // Warnings count as failures unless --nostrict cleared warnings_fatal.
   const bool failed = ps->error_count != 0 || (ps->warnings_fatal && ps->warning_count != 0);
   if (settings.summary)
      printf("%s: %s (%s point arithmetic)\n", failed ? "FAIL" : "PASS", settings.command_text,
             "floating");
   if (settings.memory_stats)
      printf("Allocated memory statistics (in bytes):\n"
             "\tread  %lu maximum single, %lu peak, %lu total\n"
             "\twrite %lu maximum single, %lu peak, %lu total\n",
             static_cast<unsigned long>(ps->read_pool.largest_ever),
             static_cast<unsigned long>(ps->read_pool.peak_ever),
             static_cast<unsigned long>(ps->read_pool.total_ever),
             static_cast<unsigned long>(ps->write_pool.largest_ever),
             static_cast<unsigned long>(ps->write_pool.peak_ever),
             static_cast<unsigned long>(ps->write_pool.total_ever));
   fflush(stdout);

   // The counts and first message are copied out because store_destroy releases the store before
   // they are reported.
   const int errors = ps->error_count, warnings = ps->warning_count;
   const int failed_tests = ps->failed_tests;
   char first_message[sizeof ps->first_message];
   memcpy(first_message, ps->first_message, sizeof first_message);
   store_destroy(ps);

   if (failed)
   {
      if (!ps->verbose && !ps->every_failure)
         fprintf(stderr, "trialux: %s\n", first_message);
      fprintf(stderr, "trialux: %d errors, %d warnings\n", errors, warnings);
      if (ps->every_failure)
         fprintf(stderr, "trialux: %d failing tests\n", failed_tests);
      exit(1);
   }

   const char *touch_file = settings.touch_file;
   // Reached only when every test passed, since a failure has already exited.
   if (touch_file != nullptr)
   {
      FILE *f = fopen(touch_file, "wt");
      if (f == nullptr)
      {
         fprintf(stderr, "%s: open failed\n", touch_file);
         exit(1);
      }
      fputs("PNG validation succeeded\n", f);
      // The flush makes a write error visible to ferror, and fclose's result is checked as well,
      // so a full disk ends the run with status 1.
      fflush(f);
      bool bad = ferror(f) != 0;
      if (fclose(f) != 0)
         bad = true;
      if (bad)
      {
         fprintf(stderr, "%s: write failed\n", touch_file);
         exit(1);
      }
   }
   return 0;
}
