// trialux lower layers and driver, further cases: the whole option table,
// the limits of the command line (value-less --log16, the 16-entry options
// list), the touch file after a failed run, signals and errors that reach
// main's recovery frame or no frame at all, the store's block boundaries and
// the IDAT re-cutting of tiny and multi-chunk image data, an allocation size
// that would wrap, and repeated png_read_update_info calls.
// Run with: cd build && ctest -R TrialuxLower
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "files.h"
#include "harness.h"
#include "png_damage.h"
#include "run_program.h"
#include "version.h"

namespace
{

// ------------------------------------------------------------ option table
struct parsed
{
   store_modifier *pm;
   run_settings settings;
   std::vector<std::string> args; // kept: the settings point into them
   explicit parsed(std::vector<std::string> a)
      : pm(static_cast<store_modifier *>(std::calloc(1, sizeof(store_modifier)))),
        args(std::move(a))
   {
      modifier_init(pm);
      std::vector<char *> argv;
      static char name[] = "trialux";
      argv.push_back(name);
      for (std::string &s : args)
         argv.push_back(&s[0]);
      argv.push_back(NULL);
      parse_command_line(pm, &settings, int(argv.size() - 1), argv.data());
   }
   ~parsed()
   {
      store_destroy(&pm->store);
      std::free(pm);
   }
   parsed(const parsed &) = delete;
   parsed &operator=(const parsed &) = delete;
};

// The six gamma family switches as a bit mask: threshold, transform, sbit,
// 16-to-8, background, alpha mode.
int gamma_mask(const store_modifier *pm)
{
   return pm->run_gamma_threshold | pm->run_gamma_transform << 1 | pm->run_gamma_sbit << 2 |
          pm->run_gamma_16to8 << 3 | pm->run_gamma_background << 4 |
          pm->run_gamma_alpha_mode << 5;
}

int low_gray_mask(const store_modifier *pm)
{
   return pm->low_gray | pm->low_gray_threshold << 1 | pm->low_gray_transform << 2 |
          pm->low_gray_sbit << 3 | pm->low_gray_compose << 4;
}

TEST(TrialuxLowerOptions, EveryRowOfTheTableSetsItsField)
{
   // Each row: the arguments (with --standard where rule 1 must stay out of
   // the way), the value read back and the value expected.  Each flag is
   // given against its default, so a misspelt option name fails here.
   using getter = std::function<double(const parsed &)>;
   struct row
   {
      std::vector<std::string> args;
      getter get;
      double expected;
   };
   const getter verbose = [](const parsed &p) { return p.pm->store.verbose; };
   const getter report = [](const parsed &p) { return p.pm->report_errors; };
   const getter summary = [](const parsed &p) { return p.settings.summary; };
   const getter strict = [](const parsed &p) { return p.pm->store.warnings_fatal; };
   const getter count = [](const parsed &p) { return p.pm->gamma_test_count; };
   const getter gammas = [](const parsed &p) { return gamma_mask(p.pm); };
   const getter families = [](const parsed &p) {
      return p.pm->run_standard | p.pm->run_size << 1 | p.pm->run_transform << 2;
   };
   const row rows[] = {
      {{"-v"}, verbose, 1},
      {{"-l"}, report, 1},
      {{"-v", "-l", "-q"}, [](const parsed &p) {
          return p.pm->store.verbose | p.pm->report_errors << 1 | p.settings.summary << 2;
       }, 0},
      {{"--nostrict"}, strict, 0},
      {{"--nostrict", "-w"}, strict, 1},
      {{"--nostrict", "--strict"}, strict, 1},
      {{"--speed"}, [](const parsed &p) { return p.pm->store.speed; }, 1},
      {{"--speed"}, summary, 0},
      {{"--standard", "--speed"}, families, 0},
      {{"--memory"}, [](const parsed &p) { return p.settings.memory_stats; }, 1},
      {{"--size"}, families, 2},
      {{"--size", "--nosize", "--standard"}, families, 1},
      {{"--standard", "--nostandard", "--size"}, families, 2},
      {{"--transform"}, families, 4},
      {{"--transform", "--notransform", "--size"}, families, 2},
      {{"--transform-disable=shift"}, families, 4},
      {{"--gamma"}, count, 2},
      {{"--gamma"}, gammas, 63},
      {{"--gamma", "--nogamma", "--size"}, count, 0},
      {{"--gamma", "--nogamma", "--size"}, gammas, 0},
      {{"--gamma-threshold"}, gammas, 1},
      {{"--gamma-transform"}, gammas, 2},
      {{"--gamma-sbit"}, gammas, 4},
      {{"--gamma-16-to-8"}, gammas, 8},
      {{"--gamma-background"}, gammas, 16},
      {{"--gamma-alpha-mode"}, gammas, 32},
      {{"--gamma-alpha-mode"}, count, 2},
      {{"--gamma", "--nogamma-threshold"}, gammas, 62},
      {{"--gamma", "--nogamma-transform"}, gammas, 61},
      {{"--gamma", "--nogamma-sbit"}, gammas, 59},
      {{"--gamma", "--nogamma-16-to-8"}, gammas, 55},
      {{"--gamma", "--nogamma-background"}, gammas, 47},
      {{"--gamma", "--nogamma-alpha-mode"}, gammas, 31},
      {{"--more-gammas", "--nogamma-sbit"}, count, 3},
      {{"--all-gammas"}, count, 9},
      {{"--expand16"}, [](const parsed &p) { return p.pm->gamma_expand16; }, 1},
      {{"--expand16", "--noexpand16"}, [](const parsed &p) { return p.pm->gamma_expand16; }, 0},
      {{"--nolow-depth-gray"}, [](const parsed &p) { return low_gray_mask(p.pm); }, 0},
      {{"--nolow-depth-gray", "--low-depth-gray"},
       [](const parsed &p) { return low_gray_mask(p.pm); }, 31},
      {{"--notRNS"}, [](const parsed &p) { return p.pm->run_trns; }, 0},
      {{"--notRNS", "--tRNS"}, [](const parsed &p) { return p.pm->run_trns; }, 1},
      {{"--progressive-read"}, [](const parsed &p) { return p.pm->store.progressive; }, 1},
      {{"--use-update-info", "--use-update-info", "--use-update-info"},
       [](const parsed &p) { return p.pm->update_info_calls; }, 3},
      {{"--interlace"}, [](const parsed &p) { return p.pm->interlace; }, 1},
      {{"--use-input-precision"}, [](const parsed &p) { return p.pm->precise_input; }, 1},
      {{"--use-input-precision", "--use-calculation-precision"},
       [](const parsed &p) { return p.pm->precise_input; }, 0},
      {{"--assume-16-bit-calculations"}, [](const parsed &p) { return p.pm->calc_16bit; }, 1},
      {{"--assume-16-bit-calculations", "--calculations-follow-bit-depth"},
       [](const parsed &p) { return p.pm->calc_16bit | p.pm->calc_input_precision << 1; }, 0},
      {{"--calculations-follow-bit-depth", "--calculations-use-input-precision"},
       [](const parsed &p) { return p.pm->calc_input_precision; }, 1},
      {{"--exhaustive"}, [](const parsed &p) { return p.pm->exhaustive; }, 1},
      {{"--sbitlow", "3"}, [](const parsed &p) { return p.pm->sbit_floor; }, 3},
      {{"--maxabs16", "0.5"}, [](const parsed &p) { return p.pm->tol_abs16; }, 0.5},
      {{"--maxcalc8", "0.25"}, [](const parsed &p) { return p.pm->tol_calc8; }, 0.25},
      {{"--maxcalc16", "0.125"}, [](const parsed &p) { return p.pm->tol_calc16; }, 0.125},
      {{"--maxout8", "2"}, [](const parsed &p) { return p.pm->tol_out8; }, 2},
      {{"--maxout16", "3"}, [](const parsed &p) { return p.pm->tol_out16; }, 3},
      {{"--maxpc8", "4"}, [](const parsed &p) { return p.pm->tol_pc8; }, 4},
      {{"--log16", "9"}, [](const parsed &p) { return p.pm->report_above16; }, 9},
   };
   for (const row &r : rows)
   {
      parsed p(r.args);
      std::string what;
      for (const std::string &a : r.args)
         what += a + " ";
      EXPECT_EQ(r.get(p), r.expected) << what;
   }
}

TEST(TrialuxLowerOptions, CommandTextTakesEveryArgumentAndIsCut)
{
   parsed p({"--sbitlow", "4", "-v"});
   EXPECT_STREQ(p.settings.command_text, "trialux --sbitlow 4 -v");

   std::vector<std::string> many(400, "-l"); // 7 + 400 * 3 characters
   parsed q(many);
   EXPECT_EQ(std::strlen(q.settings.command_text), 1023u);
}

TEST(TrialuxLowerOptions, LimitsOfTheCommandLineExit99)
{
   // --log16 without a value is an unknown argument, as --log8 is.
   run_result res = run_program("trialux", {"--standard", "--log16"});
   EXPECT_EQ(res.status, 99);
   EXPECT_EQ(res.err, "trialux: --log16: unknown argument\n");
   EXPECT_EQ(res.out, "");

   // Sixteen library options fit the list; a seventeenth is refused.
   std::vector<std::string> sixteen(16, "--option=max-inflate-window:on");
   parsed p(sixteen);
   EXPECT_EQ(p.pm->store.option_count, 16);

   std::vector<std::string> seventeen(17, "--option=max-inflate-window:off");
   res = run_program("trialux", seventeen);
   EXPECT_EQ(res.status, 99);
   EXPECT_EQ(res.err, "trialux: --option=max-inflate-window:off: too many options (at most 16)\n");
   EXPECT_EQ(res.out, "");
}

// ------------------------------------------------------- runs through main
void hook_changed_row(store_modifier *pm) { file_changed_gray8(&pm->store, 1, 9, 0x80); }

TEST(TrialuxLowerVerdict, TouchFileIsNotWrittenByAFailedRun)
{
   scratch_dir dir;
   const std::string touch = dir / "touched";
   child_result res = run_main_in_child(hook_changed_row, {"--standard", "--touch", touch});
   EXPECT_EQ(res.status, 1) << res.err;
   EXPECT_EQ(res.out, "FAIL: trialux --standard --touch " + touch + " (floating point arithmetic)\n");
   EXPECT_EQ(res.err, "trialux: read: grayscale 8 bit: sequential reader: PNG image row[1][9] "
                      "changed from 89 to 09\ntrialux: 1 errors, 0 warnings\n");
   EXPECT_FALSE(file_exists(touch));
}

void hook_interrupt(store_modifier *) { std::raise(SIGINT); }

void hook_interrupt_outside(store_modifier *pm)
{
   // As if the signal came during start-up or the final report, when no
   // recovery frame is installed.
   pm->store.recovery.frame = NULL;
   std::raise(SIGINT);
}

TEST(TrialuxLowerVerdict, SignalEndsTheRunWithStatus1)
{
   // Caught in main's own recovery frame: the run is reported as aborted.
   child_result res = run_main_in_child(hook_interrupt, {"--standard"});
   EXPECT_EQ(res.status, 1);
   EXPECT_EQ(res.out, "");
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

// Runs f in a child process; returns its exit status (-1 when killed) and
// what it wrote on standard error.
child_result in_child(const std::function<void()> &f)
{
   std::fflush(stdout);
   std::fflush(stderr);
   std::FILE *err = std::tmpfile();
   child_result result;
   pid_t pid = fork();
   if (pid == 0)
   {
      dup2(fileno(err), 2);
      f();
      std::_Exit(0);
   }
   int status = 0;
   waitpid(pid, &status, 0);
   result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   std::rewind(err);
   char buffer[1024];
   size_t n;
   while ((n = std::fread(buffer, 1, sizeof buffer, err)) > 0)
      result.err.append(buffer, n);
   std::fclose(err);
   return result;
}

TEST(TrialuxLowerVerdict, ErrorOutsideAnyGuardedSectionExits1)
{
   child_result res = in_child([] {
      fresh_state st;
      store_report(st.ps(), NULL, "nowhere to go", 1);
      store_throw(st.ps());
   });
   EXPECT_EQ(res.status, 1);
   EXPECT_EQ(res.err, "trialux: error outside a guarded section: trialux: nowhere to go\n");
}

// ---------------------------------------------------------------- the store
void put_chunk(bytes &out, const char *type, const bytes &data)
{
   const size_t at = out.size();
   out.resize(at + 8);
   write_be32(out, at, std::uint32_t(data.size()));
   std::memcpy(&out[at + 4], type, 4);
   out.insert(out.end(), data.begin(), data.end());
   const std::uint32_t crc = chunk_crc(type, data.data(), data.size());
   out.resize(out.size() + 4);
   write_be32(out, out.size() - 4, crc);
}

// A datastream that only the store has to accept: signature, IHDR, the IDAT
// chunks with the given data sizes (bytes counting up), IEND.
bytes raw_stream(const std::vector<size_t> &idat_sizes)
{
   bytes out(png_signature_bytes, png_signature_bytes + 8);
   put_chunk(out, "IHDR", bytes{0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0});
   std::uint8_t next = 1;
   for (size_t n : idat_sizes)
   {
      bytes data(n);
      for (std::uint8_t &b : data)
         b = next++;
      put_chunk(out, "IDAT", data);
   }
   put_chunk(out, "IEND", bytes());
   return out;
}

// Files the bytes under id through the store's write callback, in pieces of
// 7 bytes, the way libpng hands them over.
bool file_raw(png_store *ps, png_uint_32 id, const bytes &data)
{
   bool ok = guarded(ps, [&] {
      png_structp pp = store_open_write(ps, NULL, "raw");
      for (size_t at = 0; at < data.size(); at += 7)
      {
         size_t n = data.size() - at < 7 ? data.size() - at : 7;
         store_write_callback(pp, const_cast<png_bytep>(&data[at]), n);
      }
      storefile(ps, id);
   });
   store_close_write(ps);
   return ok;
}

size_t block_count(const store_entry *pe)
{
   size_t n = 0;
   for (const store_block *pb = &pe->data; pb != NULL; pb = pb->prev)
      ++n;
   return n;
}

TEST(TrialuxLowerStore, FileOf500BytesIsOneBlockAndThe501stPushesOne)
{
   fresh_state st;
   png_store *ps = st.ps();
   // 8 + 25 (IHDR) + 12 + n (IDAT) + 12 (IEND) bytes.
   const bytes five_hundred = raw_stream({443});
   const bytes five_hundred_one = raw_stream({444});
   ASSERT_EQ(five_hundred.size(), 500u);
   ASSERT_TRUE(file_raw(ps, 1, five_hundred)) << ps->first_message;
   ASSERT_TRUE(file_raw(ps, 2, five_hundred_one)) << ps->first_message;

   const store_entry *a = find_entry(ps, 1), *b = find_entry(ps, 2);
   EXPECT_EQ(block_count(a), 1u);
   EXPECT_EQ(a->newest_count, 500u);
   EXPECT_EQ(a->idat_total, 443u);
   EXPECT_EQ(a->idat_bits, 9u);
   EXPECT_EQ(stored_bytes(a), five_hundred);
   EXPECT_EQ(block_count(b), 2u);
   EXPECT_EQ(b->newest_count, 1u);
   EXPECT_EQ(stored_bytes(b), five_hundred_one);
   EXPECT_EQ(ps->error_count, 0);
}

// Reads the file back through the re-cutting reader several times (the
// generator moves on between reads, so the cuts differ) and checks that every
// result is a datastream with good CRCs, the same non-IDAT chunks and the
// same image data, and IDAT chunks no bigger than `largest`.
void check_recut(png_store *ps, png_uint_32 id, const bytes &original, size_t largest)
{
   std::vector<std::string> kept;
   for (const chunk_ref &c : list_chunks(original))
      if (c.type != "IDAT")
         kept.push_back(std::string(original.begin() + long(c.offset),
                                    original.begin() + long(c.end())));
   bool saw_empty = false, saw_split = false;
   for (int round = 0; round < 40; ++round)
   {
      bytes recut = read_recut(ps, id, round % 2 != 0);
      ASSERT_FALSE(recut.empty()) << ps->first_message;
      bool complete = false;
      std::vector<chunk_ref> chunks = list_chunks(recut, &complete);
      EXPECT_TRUE(complete);
      std::vector<std::string> others;
      int idats = 0;
      for (const chunk_ref &c : chunks)
      {
         EXPECT_TRUE(crc_ok(recut, c)) << c.type;
         if (c.type == "IDAT")
         {
            EXPECT_LE(c.length, largest);
            saw_empty = saw_empty || c.length == 0;
            ++idats;
         }
         else
            others.push_back(std::string(recut.begin() + long(c.offset),
                                         recut.begin() + long(c.end())));
      }
      saw_split = saw_split || idats > 1;
      EXPECT_EQ(others, kept);
      EXPECT_EQ(idat_stream(recut), idat_stream(original));
   }
   EXPECT_TRUE(saw_empty);
   EXPECT_TRUE(saw_split);
   EXPECT_EQ(ps->error_count, 0) << ps->first_message;
}

TEST(TrialuxLowerStore, OneByteOfImageDataIsCutIntoChunksOfAtMostOneByte)
{
   fresh_state st;
   const bytes stream = raw_stream({1});
   ASSERT_TRUE(file_raw(st.ps(), 3, stream));
   EXPECT_EQ(find_entry(st.ps(), 3)->idat_bits, 1u);
   check_recut(st.ps(), 3, stream, 1);
}

TEST(TrialuxLowerStore, ImageDataSpreadOverSeveralInputChunksIsJoined)
{
   // Input IDATs of 3, 1, 600 and 5 bytes: the reader must pass each input
   // chunk's CRC and continue the data from the next one, wherever the
   // output chunks are cut.
   fresh_state st;
   const bytes stream = raw_stream({3, 1, 600, 5});
   ASSERT_TRUE(file_raw(st.ps(), 4, stream));
   check_recut(st.ps(), 4, stream, 609);
}

// ---------------------------------------------------------------- the pools
TEST(TrialuxLowerPool, SizeThatWouldWrapIsRefusedAsOutOfMemory)
{
   fresh_state st;
   png_store *ps = st.ps();
   png_structp pp = png_create_read_struct_2(LIBPNG_CALLER_VERSION, ps, store_error_callback,
                                             store_warning_callback, &ps->read_pool,
                                             pool_allocate, pool_free);
   ASSERT_NE(pp, nullptr);
   const size_t before = ps->read_pool.current;
   EXPECT_EQ(pool_allocate(pp, SIZE_MAX - 8), nullptr);
   EXPECT_EQ(ps->error_count, 1);
   EXPECT_STREQ(ps->first_message, "trialux: out of memory");
   EXPECT_EQ(ps->read_pool.current, before);
   png_destroy_read_struct(&pp, NULL, NULL);
   EXPECT_EQ(ps->read_pool.live, nullptr);
}

// ---------------------------------------------------------- read-back modes
TEST(TrialuxLowerReadback, SecondUpdateInfoCallIsRefusedByTheLibrary)
{
   // libpng 1.6 treats a second png_read_update_info on one structure as an
   // application error: the read ends with the library's message, counted
   // once, and everything the read had open is released.
   for (int progressive = 0; progressive < 2; ++progressive)
   {
      fresh_state st;
      make_standard_images(st.pm);
      st.ps()->progressive = progressive;
      readback_check(st.pm, STANDARD_ID(0, 8, 0, 0), 0, 1);
      EXPECT_EQ(st.ps()->error_count, 0) << st.ps()->first_message;
      capture_stderr();
      readback_check(st.pm, STANDARD_ID(0, 8, 0, 0), 0, 2);
      EXPECT_EQ(captured_stderr(), ""); // nothing lost
      EXPECT_EQ(st.ps()->error_count, 1);
      EXPECT_EQ(std::string(st.ps()->first_message),
                std::string("read: grayscale 8 bit: ") +
                   (progressive ? "progressive reader" : "sequential reader") +
                   ": png_read_update_info/png_start_read_image: duplicate call");
      EXPECT_EQ(st.ps()->read_ptr, nullptr);
      EXPECT_EQ(st.ps()->read_pool.live, nullptr);
   }
}

} // namespace
