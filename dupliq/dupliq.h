#ifndef DUPLIQ_DUPLIQ_H
#define DUPLIQ_DUPLIQ_H

/* dupliq: copies PNG files through libpng and can search the writer's zlib,
 * filter and text compression settings for the smallest output.
 *
 * Everything that runs between the jump point of copy_protected() and the
 * libpng calls it guards (the whole of the copy and the search) keeps its data
 * in plain storage: the display below, C arrays and malloc'd buffers that
 * display_reset() frees.  log_message() leaves such frames by longjmp.
 */

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <png.h>

#include "read_limits.h"

/* Message levels; 0, 2, 5 and 10 are only thresholds ("verbose", "warnings",
 * "errors", "quiet"). */
enum
{
   VERBOSE = 0,
   INFORMATION = 1,
   WARNINGS = 2,
   LIBPNG_WARNING = 3,
   APP_WARNING = 4,
   ERRORS = 5,
   APP_FAIL = 6,
   LIBPNG_ERROR = 7,
   LIBPNG_BUG = 8,
   APP_ERROR = 9,
   QUIET = 10,
   USER_ERROR = 11,
   INTERNAL_ERROR = 12
};

/* Flag bits of display::options, above the 4-bit message level. */
enum
{
   LEVEL_MASK = 0xf,
   STRICT = 0x10,
   LOG = 0x20,
   CONTINUE = 0x40,
   SIZES = 0x80,
   SEARCH = 0x100,
   NOWRITE = 0x200,
   IGNORE_INDEX = 0x400,
   FIX_INDEX = 0x800
};

/* option_bits of the value and list options (a flag or level otherwise). */
const std::int32_t OPTION = INT32_MIN;          /* 0x80000000 */
const std::int32_t LIST = INT32_MIN + 1;        /* 0x80000001 */

/* Indexes into the option table. */
enum
{
   OPT_VERBOSE,
   OPT_WARNINGS,
   OPT_ERRORS,
   OPT_QUIET,
   OPT_STRICT,
   OPT_LOG,
   OPT_CONTINUE,
   OPT_SIZES,
   OPT_SEARCH,
   OPT_NOWRITE,
   OPT_IGNORE_PALETTE_INDEX,
   OPT_FIX_PALETTE_INDEX,
   OPT_STRATEGY,
   OPT_TEXT_STRATEGY,
   OPT_WINDOWBITS,
   OPT_TEXT_WINDOWBITS,
   OPT_LEVEL,
   OPT_TEXT_LEVEL,
   OPT_MEMLEVEL,
   OPT_TEXT_MEMLEVEL,
   OPT_IDAT_SIZE,
   OPT_LOG_DEPTH,
   OPT_FILTER,
   OPTION_COUNT /* 23 */
};

struct value_list
{
   const char *name;
   std::int32_t value;
};

struct option_def
{
   const char *name;
   std::int32_t option_bits;
   std::uint8_t searchable;
   std::uint8_t value_count;
   const value_list *values;
};

extern const option_def options[OPTION_COUNT];

const char range_lo[] = "low";
const char range_hi[] = "high";
const char all_name[] = "all";

typedef std::uint64_t dq_size;
const dq_size MAX_SIZE = UINT64_MAX; /* "none" */

const unsigned SL = 8; /* depth of the search stack */
const std::size_t CURR_SIZE = 256;
const std::size_t NAME_SIZE = 4096;

struct search_entry
{
   dq_size best_size, lo_size, hi_size;
   std::int32_t lo, hi, best_val;
   std::size_t string_end;
   std::uint8_t opt;
   std::uint8_t entry;
   std::uint8_t end;
};

struct display
{
   /* progress and messages */
   const char *operation;
   const char *filename;
   const char *output_file;
   std::FILE *fp;
   png_uint_32 results;
   int errset;
   int jump_level;        /* the level carried by the jump to error_return */
   std::jmp_buf error_return;

   /* options */
   png_uint_32 options;
   std::uint8_t entry[OPTION_COUNT];
   std::int32_t value[OPTION_COUNT];

   /* libpng */
   png_structp read_pp;
   png_structp write_pp;
   png_infop ip;
   int no_warnings;
   struct read_limits read_bounds;  /* what the read may allocate */
   struct read_limits write_memory; /* the write's allocator (no bounds) */
   struct alloc_hook *alloc_hook;   /* test hook: counts and fails allocations */

   /* the image */
   png_uint_32 w, h;
   int bpp;
   int ct;
   png_alloc_size_t size;
   dq_size read_size;
   dq_size write_size;
   png_textp text_ptr;
   int num_text;
   int text_stashed;

   /* output names: the directory case, and the ".tmp" name every write goes
    * through before it is renamed over the output */
   char namebuf[NAME_SIZE];
   char tmpname[NAME_SIZE + 8];
   int tmp_exists;        /* tmpname was created by this copy and not renamed */
   const char *first_name; /* the output as named in messages while the first
                            * write goes to its ".tmp" name */

   /* standard output, and an output that must not be replaced by a rename
    * (a device, a pipe, a symbolic link, a file with other links, a file in a
    * directory where no ".tmp" file can be made), get the finished copy from
    * memory: direct_name is that output, NULL for standard output */
   int to_memory;
   const char *direct_name;
   png_bytep mem_buf;
   std::size_t mem_len, mem_cap;
   png_bytep best_buf;
   std::size_t best_len, best_cap;

   /* the search */
   search_entry stack[SL];
   unsigned tsp, nsp, csp;
   char curr[CURR_SIZE + 1];
   std::size_t base_end;
   char best_text[CURR_SIZE + 1];
   dq_size file_best_size;
   int windowBits_quiet;  /* -1: none */
};

/* Option table, parsing and search (options.cpp). */
void display_init(display *dp);
int opt_check(display *dp, const char *arg);
int find_option(display *dp, const char *name, std::size_t length);
std::int32_t parse_option_value(display *dp, int opt, const char *text, std::size_t length);
int option_given(const display *dp, int opt, std::int32_t *value);
int entry_is_all(const display *dp, int opt);
void set_windowBits_hi(display *dp);
void start_trial(display *dp);
void set_compression(display *dp, png_structp pp);
void set_text_compression(display *dp, png_structp pp);
int getsearchopts(display *dp, int opt, std::int32_t *value);
std::int32_t advance_opt(display *dp, int opt, int range);
void push_opt(display *dp, unsigned sp, int opt, int range);
void next_opt(display *dp, unsigned sp);
int last_value_to_test(const display *dp, int opt, int entry);
int value_preference(const display *dp, unsigned sp);
int better_options(display *dp);
std::size_t set_opt_string_(display *dp, unsigned sp, int opt, const char *value_name);
void append_option_string(display *dp, int opt, const char *value_name);
void search_reset(display *dp);
const value_list *windowBits_IDAT_list();

/* Copying (copy.cpp). */
#if defined(__GNUC__)
#  define DQ_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#  define DQ_PRINTF(f, a)
#endif
void log_message(display *dp, int level, const char *format, ...) DQ_PRINTF(3, 4);
const char *level_name(int level);
const char *colour_type_name(int ct);
int copy_protected(display *dp, const char *in, const char *out);
void cp_one_file(display *dp, const char *in, const char *out);
png_structp create_bounded_read(display *dp);
void read_whole_png(display *dp, const char *in);
void write_whole_png(display *dp, const char *out);
void display_start_write(display *dp, const char *out);
const char *output_path_in_dir(display *dp, const char *dir, const char *in);
int is_output_dir(display *dp, const char *path);
void print_search_results(display *dp);
void display_reset(display *dp);
int dupliq_main(int argc, char **argv);

#endif
