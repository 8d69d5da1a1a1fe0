// scarread: the built-in images, the watchdog and the command line.
#include "scarread.h"

#include "cli.h"
#include "version.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

// ---- built-in images ----

struct image_plan
{
   // The label that check_image puts at the start of every failure line and verbose report for
   // this image.
   const char *name;
   png_uint_32 width, height;
   // Passed unchanged to png_set_IHDR, so each combination must be one that libpng can write.
   int color_type, bit_depth, interlace;
   // trns adds a palette alpha table or a colour key; iccp adds the profile from icc_profile, in
   // its gray form when the colour type has no colour bit.
   bool trns, gama, srgb, iccp;
   // When set, the three texts are attached only after png_write_image, so png_write_end puts them
   // after the image data.
   bool texts_after_idat;
   size_t idat_size; // libpng's compression buffer: the size of each IDAT
};

// Four images: RGB 8-bit with a profile and compressed texts; 4-bit palette Adam7 with tRNS and
// gAMA; 16-bit gray-alpha Adam7 with sRGB and trailing texts; and a 3x5 2-bit gray Adam7 image
// whose pass 1 is empty, since that pass's first column, 4, lies past width 3.
const image_plan image_plans[] = {
   {"built-in rgb8 iCCP zTXt iTXt", 16, 12, PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, false, false,
    false, true, false, 100},
   {"built-in palette4 interlaced tRNS gAMA", 13, 11, PNG_COLOR_TYPE_PALETTE, 4,
    PNG_INTERLACE_ADAM7, true, true, false, false, false, 40},
   {"built-in gray-alpha16 interlaced sRGB texts after IDAT", 9, 7, PNG_COLOR_TYPE_GRAY_ALPHA, 16,
    PNG_INTERLACE_ADAM7, false, false, true, false, true, 64},
   {"built-in gray2 3x5 interlaced", 3, 5, PNG_COLOR_TYPE_GRAY, 2, PNG_INTERLACE_ADAM7, true, false,
    false, false, true, 8192},
};

// A gray or RGB ICC profile that libpng accepts: the header and one private
// tag of seeded bytes.
byte_vector icc_profile(bool gray)
{
   // A 128-byte header, a 4-byte tag count and one 12-byte tag entry make 144 bytes, followed by
   // 128 bytes of tag data: 272 in all.
   const png_uint_32 size = 144 + 128;
   byte_vector p(size, 0);
   // Stores v big-endian at `at`; put(0, 272) writes 00 00 01 10.
   auto put = [&](std::size_t at, png_uint_32 v) {
      for (int i = 0; i < 4; ++i)
         p[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
   };
   // The profile's stated length equals the buffer's length.
   put(0, size);
   put(8, 0x02100000);                          // version 2.1
   put(12, chunk_type("mntr"));                 // device class
   put(16, chunk_type(gray ? "GRAY" : "RGB ")); // colour space
   put(20, chunk_type("XYZ "));                 // connection space
   put(36, chunk_type("acsp"));
   put(68, 0x0000f6d6); // D50
   // This field and the next are the rest of the three-field illuminant value that the previous
   // put begins.
   put(72, 0x00010000);
   put(76, 0x0000d32d);
   put(128, 1); // one tag
   // The single tag entry is signature, offset, size; its data starts right after the table and
   // runs to the end (144 + 128 = 272).
   put(132, chunk_type("zzzz"));
   put(136, 144);
   put(140, 128);
   // A fixed seed, so each run builds the same profile bytes and therefore the same iCCP chunk.
   png_uint_32 x = 12345;
   for (png_uint_32 i = 144; i < size; ++i)
   {
      x = x * 1103515245u + 12345u;
      // Each byte is bits 16 to 23 of the next generator state.
      p[i] = static_cast<unsigned char>(x >> 16);
   }
   return p;
}

// png and info live here rather than in write_image's locals, so the error branch after the long
// jump still sees the values set after the jump point.
struct write_state
{
   const image_plan *plan;
   byte_vector *out;
   // One pointer per row into builtin_images' pixel buffer, handed to png_write_image; the buffer
   // must outlive the write.
   std::vector<png_bytep> *rows;
   // Points at builtin_images' png_text array, whose strings are its locals; it is read both
   // before and after png_write_info.
   const png_text *texts;
   int text_count;
   // Read only when the plan asks for iCCP.
   const byte_vector *icc;
   png_structp png;
   png_infop info;
};

// Appends every byte that libpng emits to the output vector, so out ends up holding the complete
// file.
void write_bytes(png_structp png, png_bytep data, size_t n)
{
   byte_vector *out = static_cast<write_state *>(png_get_io_ptr(png))->out;
   out->insert(out->end(), data, data + n);
}

// Output goes to memory, so a flush has nothing to do.
void flush_nothing(png_structp) {}

// Writes one plan as a PNG file; it returns false when no write structure can be made or when
// libpng reports an error, and either way the structures are destroyed.
bool write_image(write_state *st)
{
   const image_plan &s = *st->plan;
   // With no error functions, libpng's defaults report the error and jump back to the jump point
   // set below.
   st->png = png_create_write_struct(LIBPNG_CALLER_VERSION, nullptr, nullptr, nullptr);
   if (st->png == nullptr)
      return false;
   if (setjmp(png_jmpbuf(st->png)))
   {
      png_destroy_write_struct(&st->png, &st->info);
      return false;
   }
   st->info = png_create_info_struct(st->png);
   if (st->info == nullptr)
      png_error(st->png, "no info structure");
   png_set_write_fn(st->png, st, write_bytes, flush_nothing);
   // Each IDAT is cut when this buffer fills, so a plan's small value spreads its image data over
   // several IDAT chunks.
   png_set_compression_buffer_size(st->png, s.idat_size);
   png_set_IHDR(st->png, st->info, s.width, s.height, s.bit_depth, s.color_type, s.interlace,
                PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
   if (s.color_type == PNG_COLOR_TYPE_PALETTE)
   {
      // Entry i is (16i, 255 − 9i, 37i); for example, entry 2 is (32, 237, 74).
      png_color palette[16];
      for (int i = 0; i < 16; ++i)
         palette[i] = {static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 9),
                       static_cast<png_byte>(i * 37)};
      // Only 1 << bit_depth entries are written; that is all 16 for the 4-bit plan.
      png_set_PLTE(st->png, st->info, palette, 1 << s.bit_depth);
      if (s.trns)
      {
         // Only the first 8 palette entries get alpha; the rest stay opaque.
         png_byte alpha[8] = {0, 40, 80, 120, 160, 200, 240, 255};
         png_set_tRNS(st->png, st->info, alpha, 8, nullptr);
      }
   }
   else if (s.trns)
   {
      // A colour key: the gray field serves gray images and red/green/blue serve RGB ones; gray 1
      // is within range for the 2-bit gray plan.
      png_color_16 c = {};
      c.gray = 1;
      c.red = 1, c.green = 2, c.blue = 3;
      png_set_tRNS(st->png, st->info, nullptr, 0, &c);
   }
   if (s.gama)
      png_set_gAMA_fixed(st->png, st->info, 45455);
   if (s.srgb)
      png_set_sRGB(st->png, st->info, PNG_sRGB_INTENT_PERCEPTUAL);
   if (s.iccp)
      png_set_iCCP(st->png, st->info, "scar profile", PNG_COMPRESSION_TYPE_BASE, st->icc->data(),
                   static_cast<png_uint_32>(st->icc->size()));
   // Every image gets a pHYs chunk, an ancillary chunk ahead of the image data.
   png_set_pHYs(st->png, st->info, 2835, 2836, PNG_RESOLUTION_METER);
   if (!s.texts_after_idat)
      png_set_text(st->png, st->info, st->texts, st->text_count);
   // Writes the signature and every chunk set so far; what is set after this point goes out with
   // png_write_end, ahead of IEND.
   png_write_info(st->png, st->info);
   png_write_image(st->png, st->rows->data());
   if (s.texts_after_idat)
      png_set_text(st->png, st->info, st->texts, st->text_count);
   png_write_end(st->png, st->info);
   // Destroyed on success too; out now holds the finished file.
   png_destroy_write_struct(&st->png, &st->info);
   return true;
}

// ---- the run ----

struct scarread_settings
{
   // The seed, the flip count and every_cut taken from the command line, passed to make_damage for
   // each image.
   damage_settings damage;
   bool all_settings = false;
   // Each read runs under alarm(alarm_seconds); the parser accepts 1 to 3600.
   unsigned alarm_seconds = 10;
   bool verbose = false;
   bool quiet = false;
   bool intact_only = false;
   // The flags set by the two "may fail" options, passed to judge_read.
   leniency lenient;
   std::string damage_filter;     // only copies whose description holds it
   std::vector<read_path> paths;  // empty: every path
   std::vector<read_setting> crc; // empty: read_settings()
   std::vector<std::string> files;
};

// reads counts every one_read; errors, short_reads, warned and clean are summed from the same
// four-way split, so together they equal reads.
struct run_totals
{
   unsigned long images = 0, damaged = 0, reads = 0, errors = 0, short_reads = 0, warned = 0,
                 clean = 0;
   // Counts every failure, including those past max_failures_shown; any failure makes the exit
   // status 1.
   unsigned long failures = 0;
};

// What the process is doing, for the crash and hang reports (written by the
// signal handlers with write()).
char current_read[600];

// Uses only write, strlen, _exit, signal and raise, with no stdio; current_read names the read
// that was running.
void report_and_die(int sig)
{
   const char *what = sig == SIGALRM ? "scarread: hang (read still running after the alarm): "
                                     : "scarread: crashed with a signal: ";
   ssize_t ignored = write(2, what, std::strlen(what));
   ignored = write(2, current_read, std::strlen(current_read));
   ignored = write(2, "\n", 1);
   (void)ignored;
   // A hang ends with status 1; a crash restores the default action and raises the signal again,
   // so the process dies by that same signal.
   if (sig == SIGALRM)
      _exit(1);
   // Restoring the default first keeps the raise from running this handler again.
   signal(sig, SIG_DFL);
   raise(sig);
}

// Installed once, after the command line is parsed and before any image is built or read; SIGABRT
// is included so that an abort is reported with the current read.
void guard_process()
{
   for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGALRM})
      signal(sig, report_and_die);
}

// Set by --messages; 0 prints none, though failures are still counted.
unsigned max_failures_shown = 20;

// Every critical action with every ancillary one, benign errors as libpng
// has them, allowed and errors; libpng's own default first.
const std::vector<read_setting> &every_setting()
{
   // Built on first use: 1 + 5 × 6 × 3 − 1 = 90 settings, with the first repeated triple skipped.
   // WARN_DISCARD is never a critical action, which matches parse_crc.
   static std::vector<read_setting> settings;
   if (settings.empty())
   {
      settings.push_back(read_settings()[0]);
      for (int crit : {PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT, PNG_CRC_WARN_USE, PNG_CRC_QUIET_USE,
                       PNG_CRC_NO_CHANGE})
         for (int ancil = PNG_CRC_DEFAULT; ancil <= PNG_CRC_NO_CHANGE; ++ancil)
            for (int benign = -1; benign <= 1; ++benign)
               if (crit != PNG_CRC_NO_CHANGE || ancil != PNG_CRC_NO_CHANGE || benign != -1)
                  settings.push_back({crit, ancil, benign});
   }
   return settings;
}

void fail(run_totals *t, const std::string &line)
{
   // Every failure is counted, but only the first max_failures_shown are printed.
   if (t->failures++ < max_failures_shown)
      std::fprintf(stderr, "%s\n", line.c_str());
}

// One read, judged; the outcome for the caller.
read_outcome one_read(const scarread_settings &s, const std::string &name, const reference &ref,
                      const damaged_file &d, read_path path, const read_setting &setting,
                      run_totals *t, unsigned long *counts)
{
   // Filled in before the alarm so that a hang or crash report names this read; snprintf cuts it
   // at 599 characters. The simplified path ignores the setting, which is why that text differs.
   std::snprintf(current_read, sizeof current_read, "%s: %s: %s, %s", name.c_str(), d.what.c_str(),
                 path_name(path),
                 path == PATH_SIMPLIFIED ? "libpng's settings" : setting_name(setting).c_str());
   alarm(s.alarm_seconds);
   // The pixel limit comes from the larger reference buffer: pixel_limit_for gives the greater of
   // 1 MiB and four times that size.
   read_outcome o = read_png_bytes(
      d.png, path, setting,
      pixel_limit_for(std::max(ref.raw.pixels.size(), ref.simplified.pixels.size())));
   alarm(0);
   ++t->reads;
   // Index 0 for an error, 1 for a read that neither failed nor finished, 2 for success with
   // warnings, 3 for clean success.
   ++counts[o.error ? 0 : !o.finished ? 1 : o.warnings ? 2 : 3];
   const std::string problem = judge_read(ref, d, path, setting, o, s.lenient);
   // libpng's message is appended only when it is not empty and is not already part of the problem
   // text.
   if (!problem.empty())
      fail(t, std::string(current_read) + ": " + problem +
                 (o.message.empty() || problem.find(o.message) != std::string::npos
                     ? std::string()
                     : " [libpng: " + o.message + "]"));
   return o;
}

// Every read of one damaged file.  The intact file and the ones with only a
// wrong CRC run under every setting; the others under libpng's default, with
// benign errors as errors and allowed (the two compared), and one more
// setting, changing from file to file and path to path (every setting with
// all_settings).
void read_damaged(const scarread_settings &s, const std::string &name, const reference &ref,
                  const damaged_file &d, std::size_t number, run_totals *t)
{
   // Only with the built-in list of 9 is index 1 (libpng's default actions, benign errors as
   // errors) paired with a benign-allowed twin.
   const bool builtin_list = s.crc.empty() && !s.all_settings;
   const std::vector<read_setting> &settings = !s.crc.empty()   ? s.crc
                                               : s.all_settings ? every_setting()
                                                                : read_settings();
   // When false, only settings[0], the rotating turn and the paired entry are read.
   const bool every = s.all_settings || d.intact || d.bad_crc != 0;
   unsigned long counts[4] = {0, 0, 0, 0}; // errors, ended early, warned, clean
   for (int p = 0; p < PATH_COUNT; ++p)
   {
      const read_path path = static_cast<read_path>(p);
      // Skips paths not named by --path, and every path except only_path when the damaged copy
      // names one.
      if ((!s.paths.empty() && std::find(s.paths.begin(), s.paths.end(), path) == s.paths.end()) ||
          (d.only_path >= 0 && d.only_path != p))
         continue;
      if (path == PATH_SIMPLIFIED)
      {
         // Read once; read_png_bytes routes this path past the setting.
         one_read(s, name, ref, d, path, settings[0], t, counts);
         continue;
      }
      // The turn skips the entries that always run: 0, and 1 as well with the built-in list.
      const std::size_t first_turn = builtin_list ? 2 : 1;
      // With the built-in 9: turn = 2 + (number + p) % 7; copy 3 on path 1 gives 6. With a single
      // --crc setting, turn is 0, which is the read that already runs.
      const std::size_t turn = settings.size() > first_turn
                                  ? first_turn + (number + p) % (settings.size() - first_turn)
                                  : 0;
      read_outcome as_errors;
      for (std::size_t k = 0; k < settings.size(); ++k)
      {
         const bool paired = builtin_list && k == 1;
         if (!every && k != 0 && k != turn && !paired)
            continue;
         read_outcome o = one_read(s, name, ref, d, path, settings[k], t, counts);
         if (paired)
            as_errors = std::move(o);
      }
      // Runs the default actions again with benign errors allowed; judge_benign compares the
      // result with the paired read.
      if (builtin_list)
      {
         const read_setting allowed = {settings[1].crit, settings[1].ancil, 1};
         const read_outcome o = one_read(s, name, ref, d, path, allowed, t, counts);
         const std::string problem = judge_benign(o, as_errors);
         if (!problem.empty())
            fail(t, std::string(current_read) + ": " + problem);
      }
   }
   t->errors += counts[0], t->short_reads += counts[1], t->warned += counts[2];
   t->clean += counts[3];
   if (s.verbose)
      std::printf("%s: %s: %lu errors, %lu ended early, %lu with warnings, %lu clean\n",
                  name.c_str(), d.what.c_str(), counts[0], counts[1], counts[2], counts[3]);
}

void check_image(const scarread_settings &s, const std::string &name, const byte_vector &png,
                 run_totals *t)
{
   // Counted even when the file turns out not to be well formed.
   ++t->images;
   reference ref;
   std::string message;
   // Labels the reference reads for a hang or crash report.
   std::snprintf(current_read, sizeof current_read, "%s: reading the intact file", name.c_str());
   alarm(s.alarm_seconds);
   const bool ok = make_reference(png, &ref, &message);
   alarm(0);
   if (!ok)
   {
      fail(t, "scarread: " + name + ": not a well-formed PNG file: " + message);
      return;
   }
   const std::vector<damaged_file> damaged = make_damage(png, s.damage);
   if (damaged.empty())
   {
      fail(t, "scarread: " + name + ": not a complete PNG datastream (IHDR ... IDAT ... IEND)");
      return;
   }
   // With --intact-only, only the first copy of the list is read.
   for (std::size_t i = 0; i < damaged.size() && (i == 0 || !s.intact_only); ++i)
   {
      // The filter applies to every copy, the first included, so a filter can leave an image with
      // no reads.
      if (!s.damage_filter.empty() && damaged[i].what.find(s.damage_filter) == std::string::npos)
         continue;
      t->damaged += !damaged[i].intact;
      // The copy's index drives the rotating setting choice in read_damaged.
      read_damaged(s, name, ref, damaged[i], i, t);
   }
}

// Shared by the short usage message and the help text, so both begin with the same lines.
#define SCARREAD_USAGE                                                                         \
   "Usage: scarread [--seed N] [--flips N] [--every-cut] [--all-settings] [--alarm SECONDS]\n" \
   "                [--verbose] [--quiet] [FILE.png]...\n"

const char usage[] = SCARREAD_USAGE;

const char help_text[] = SCARREAD_USAGE
   "Makes damaged copies of each well-formed PNG file (of its built-in images when\n"
   "no file is given): truncations, damaged zlib streams in IDAT, zTXt, iTXt and\n"
   "iCCP, wrong lengths and CRCs, misplaced chunks and data after IEND; reads each\n"
   "with png_read_row, png_read_image, png_read_png, png_read_info+png_read_end,\n"
   "the progressive reader fed 1, 7, 4096 bytes and the whole file at a time, and\n"
   "the simplified reader, under the CRC actions and benign error settings.\n"
   "Every read must end with libpng's error, a warning or success; rows whose\n"
   "image data comes before the damage must be exact.\n"
   "\n"
   "Options:\n"
   "  --seed N          seed of the random bit flips (default 1)\n"
   "  --flips N         random bit flips per image and zlib stream (default 12)\n"
   "  --every-cut       truncate at every byte, not only at chosen points\n"
   "  --all-settings    every read under every pair of CRC actions, benign errors\n"
   "                    allowed, errors and as libpng has them (default: the intact\n"
   "                    file and wrong CRCs under each of a list of 9, other damage\n"
   "                    under libpng's default and one more)\n"
   "  --path NAME       only this read sequence (repeatable): rows, image, png,\n"
   "                    info-end, push-1, push-7, push-4096, push-whole, simplified\n"
   "  --crc CRIT/ANCIL[/BENIGN]  read under this setting instead (repeatable):\n"
   "                    default, error-quit, warn-discard, warn-use, quiet-use,\n"
   "                    no-change; benign allowed or errors\n"
   "  --intact-only     read only the intact files\n"
   "  --damage TEXT     only the copies whose description contains TEXT\n"
   "  --info-end-may-fail  png_read_end straight after png_read_info need not\n"
   "                    succeed (libpng 1.6.39 fails there on every file)\n"
   "  --chunk-limit-may-fail  libpng may ask for blocks past the chunk limit\n"
   "                    (libpng 1.6.39 does where benign errors are allowed)\n"
   "  --alarm SECONDS   a read still running after this is a hang (default 10)\n"
   "  --messages N      show at most N failed checks (default 20)\n"
   "  -v, --verbose     one line per damaged file with its outcomes\n"
   "  -q, --quiet       no summary line when everything passed\n"
   "  -h, --help        print this text and exit\n"
   "  --version         print the program, suite, libpng and zlib versions and exit\n"
   "\n"
   "Exit status:\n"
   "  0   every read ended properly and delivered exact rows before the damage\n"
   "  1   a check failed, or a file could not be read or is not well-formed\n"
   "  99  a bad command line\n"
   "A crash or a hang inside libpng ends the program with the read it was doing\n"
   "on standard error (a hang with status 1, a crash by its signal).\n";

// Requiring a leading digit refuses the signs and spaces that strtoul would take. errno catches
// overflow, and *end refuses trailing text: "12x" fails, and so does any value above max.
bool parse_count(const char *text, unsigned long max, unsigned long *value)
{
   char *end = nullptr;
   if (*text < '0' || *text > '9')
      return false;
   errno = 0;
   *value = std::strtoul(text, &end, 10);
   return errno == 0 && *end == 0 && *value <= max;
}

// Must stay in read_path order, like path_name's table; parse_path turns the index back into the
// enum.
const char *const path_options[PATH_COUNT] = {
   "rows", "image", "png", "info-end", "push-1", "push-7", "push-4096", "push-whole", "simplified"};

// Exact, case-sensitive match; on failure *path is left as it was.
bool parse_path(const char *text, read_path *path)
{
   for (int p = 0; p < PATH_COUNT; ++p)
      if (std::strcmp(text, path_options[p]) == 0)
      {
         *path = static_cast<read_path>(p);
         return true;
      }
   return false;
}

// CRIT/ANCIL[/BENIGN]: the action names in lower case with "-", benign
// "allowed" or "errors" (left as libpng has it when not given).
bool parse_crc(const char *text, read_setting *s)
{
   // Each name's index equals libpng's PNG_CRC_* value, so a match gives the action number
   // directly.
   static const char *const actions[] = {"default",  "error-quit", "warn-discard",
                                         "warn-use", "quiet-use",  "no-change"};
   std::string parts[3];
   int count = 0;
   for (const char *c = text; *c; ++c)
      if (*c == '/')
      {
         // More than two slashes is refused; text after a second slash is the benign part.
         if (++count > 2)
            return false;
      }
      else
         parts[count] += *c;
   // At least CRIT/ANCIL is required; an empty part matches no name and fails below.
   if (count < 1)
      return false;
   int found[2] = {-1, -1};
   for (int k = 0; k < 2; ++k)
      for (int a = 0; a < 6; ++a)
         if (parts[k] == actions[a])
            found[k] = a;
   // Critical data cannot be discarded.
   if (found[0] < 0 || found[1] < 0 || found[0] == PNG_CRC_WARN_DISCARD)
      return false;
   s->crit = found[0];
   s->ancil = found[1];
   // "warn-use/quiet-use" gives benign −1 (as libpng has it); "warn-use/quiet-use/allowed" gives
   // 1.
   if (count < 2)
      s->benign = -1;
   else if (parts[2] == "allowed" || parts[2] == "errors")
      s->benign = parts[2] == "allowed";
   else
      return false;
   return true;
}

} // namespace

// Builds each plan's random pixels, texts and profile, then writes it in memory; a plan that
// libpng refuses to write is left out.
std::vector<named_png> builtin_images()
{
   std::vector<named_png> images;
   for (const image_plan &s : image_plans)
   {
      // Palette and gray images fall to the default of one channel.
      const std::size_t channels = s.color_type == PNG_COLOR_TYPE_RGB          ? 3
                                   : s.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                   : s.color_type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                                                                               : 1;
      // Rows are packed to whole bytes: 13 pixels of 4 bits need 52 bits, so 7 bytes; 9 gray-alpha
      // pixels of 16 bits need 36 bytes.
      const std::size_t rowbytes = (s.width * channels * s.bit_depth + 7) / 8;
      byte_vector pixels(rowbytes * s.height);
      // A xorshift generator seeded from the width, which differs between the plans, so each image
      // gets different pixels.
      png_uint_32 x = 0x9e3779b9u ^ s.width;
      for (unsigned char &b : pixels)
      {
         x ^= x << 13, x ^= x >> 17, x ^= x << 5;
         b = static_cast<unsigned char>(x);
      }
      std::vector<png_bytep> rows(s.height);
      for (png_uint_32 y = 0; y < s.height; ++y)
         rows[y] = &pixels[y * rowbytes];
      std::string long_text;
      for (int i = 0; i < 40; ++i)
         long_text += "scar tissue " + std::to_string(i * i) + "; ";
      // png_text takes non-const char pointers, so the strings are locals that stay alive until
      // write_image returns.
      std::string key1 = "Comment", key2 = "Description", key3 = "Title";
      std::string lang = "en", lang_key = "Beschreibung", plain = "a plain text";
      png_text texts[3];
      // Zeroing leaves lang and lang_key null for the two entries that are not iTXt.
      std::memset(texts, 0, sizeof texts);
      // One each of zTXt, compressed iTXt and uncompressed tEXt.
      texts[0].compression = PNG_TEXT_COMPRESSION_zTXt;
      texts[0].key = &key1[0];
      texts[0].text = &long_text[0];
      texts[1].compression = PNG_ITXT_COMPRESSION_zTXt;
      texts[1].key = &key2[0];
      texts[1].text = &long_text[0];
      texts[1].lang = &lang[0];
      texts[1].lang_key = &lang_key[0];
      texts[2].compression = PNG_TEXT_COMPRESSION_NONE;
      texts[2].key = &key3[0];
      texts[2].text = &plain[0];
      // The gray form serves gray and gray-alpha plans, though only the RGB plan asks for iCCP.
      const byte_vector icc = icc_profile((s.color_type & PNG_COLOR_MASK_COLOR) == 0);
      byte_vector out;
      write_state st{&s, &out, &rows, texts, 3, &icc, nullptr, nullptr};
      // A failed write drops the image; scarread_main compares the count with the plans.
      if (write_image(&st))
         images.push_back({s.name, out});
   }
   return images;
}

int scarread_main(int argc, char **argv)
{
   scarread_settings s;
   for (int i = 1; i < argc; ++i)
   {
      const char *a = argv[i];
      // An option whose value is missing or invalid falls through to the unknown-option branch and
      // exit status 99.
      const bool has_value = i + 1 < argc;
      unsigned long n = 0;
      // PATH_COUNT stays only if parse_path finds no match.
      read_path path = PATH_COUNT;
      read_setting setting = {};
      if (is_help_or_version(a, true))
         answer_help_or_version(a, "scarread", help_text, true); // exits
      else if (std::strcmp(a, "--seed") == 0 && has_value &&
               parse_count(argv[i + 1], 0xffffffffu, &n))
         s.damage.seed = static_cast<std::uint32_t>(n), ++i;
      else if (std::strcmp(a, "--flips") == 0 && has_value && parse_count(argv[i + 1], 100000, &n))
         s.damage.flips = static_cast<int>(n), ++i;
      else if (std::strcmp(a, "--alarm") == 0 && has_value && parse_count(argv[i + 1], 3600, &n) &&
               n > 0)
         s.alarm_seconds = static_cast<unsigned>(n), ++i;
      else if (std::strcmp(a, "--path") == 0 && has_value && parse_path(argv[i + 1], &path))
         s.paths.push_back(path), ++i;
      else if (std::strcmp(a, "--crc") == 0 && has_value && parse_crc(argv[i + 1], &setting))
         s.crc.push_back(setting), ++i;
      else if (std::strcmp(a, "--intact-only") == 0)
         s.intact_only = true;
      else if (std::strcmp(a, "--info-end-may-fail") == 0)
         s.lenient.info_end = true;
      else if (std::strcmp(a, "--chunk-limit-may-fail") == 0)
         s.lenient.chunk_limit = true;
      else if (std::strcmp(a, "--damage") == 0 && has_value)
         s.damage_filter = argv[++i];
      else if (std::strcmp(a, "--messages") == 0 && has_value &&
               parse_count(argv[i + 1], 1000000, &n))
         max_failures_shown = static_cast<unsigned>(n), ++i;
      else if (std::strcmp(a, "--every-cut") == 0)
         s.damage.every_cut = true;
      else if (std::strcmp(a, "--all-settings") == 0)
         s.all_settings = true;
      else if (std::strcmp(a, "--verbose") == 0 || std::strcmp(a, "-v") == 0)
         s.verbose = true;
      else if (std::strcmp(a, "--quiet") == 0 || std::strcmp(a, "-q") == 0)
         s.quiet = true;
      else if (a[0] == '-' && a[1] != 0)
      {
         std::fprintf(stderr, "scarread: %s: unknown or incomplete option\n%s", a, usage);
         return 99;
      }
      else
         s.files.push_back(a);
   }

   guard_process();
   run_totals t;
   // The built-in images are used only when no file is named.
   if (s.files.empty())
   {
      const std::vector<named_png> images = builtin_images();
      if (images.size() != sizeof image_plans / sizeof image_plans[0])
         fail(&t, "scarread: libpng cannot write the built-in images");
      for (const named_png &image : images)
         check_image(s, image.name, image.png, &t);
   }
   for (const std::string &file : s.files)
   {
      // A file that cannot be opened counts as a failure, and the run goes on with the next one.
      std::ifstream in(file, std::ios::binary);
      if (!in)
      {
         fail(&t, "scarread: " + file + ": " + std::strerror(errno));
         continue;
      }
      const byte_vector png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      check_image(s, file, png, &t);
   }
   if (t.failures > max_failures_shown)
      std::fprintf(stderr, "scarread: %lu more failures not shown\n",
                   t.failures - max_failures_shown);
   // --quiet drops the summary only when nothing failed.
   if (t.failures || !s.quiet)
      std::printf("%s: scarread: %lu images, %lu damaged files, %lu reads (%lu libpng errors, "
                  "%lu ended early, %lu with warnings, %lu clean), %lu failed\n",
                  t.failures ? "FAIL" : "PASS", t.images, t.damaged, t.reads, t.errors,
                  t.short_reads, t.warned, t.clean, t.failures);
   return t.failures ? 1 : 0;
}
