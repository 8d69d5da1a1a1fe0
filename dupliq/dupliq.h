#ifndef DUPLIQ_DUPLIQ_H
#define DUPLIQ_DUPLIQ_H

// dupliq: copies PNG files through libpng and can search the writer's zlib,
// filter and text compression settings for the smallest output.
//
// Everything that runs between the jump point of copy_protected() and the
// libpng calls it guards (the whole of the copy and the search) keeps its data
// in plain storage: the display below, C arrays and malloc'd buffers that
// display_reset() frees.  log_message() leaves such frames by longjmp.

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <sys/stat.h>

#include <png.h>

#include "message_level.h"
#include "output_file.h"
#include "read_limits.h"

// Flag bits of display::options, above the 4-bit message level.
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
   FIX_INDEX = 0x800,
   REDUCE = 0x1000,
   LIBDEFLATE = 0x2000
};

// A "filter" value beside libpng's PNG_FILTER_* bits: every row takes the
// filter (of those listed, or of all five) whose output has the smallest
// entropy.  libpng is given the plan row by row.
const int FILTER_ENTROPY = 0x100;

// option_bits of the value and list options (a flag or level otherwise).
const std::int32_t OPTION = INT32_MIN;   // 0x80000000
const std::int32_t LIST = INT32_MIN + 1; // 0x80000001

// Indexes into the option table.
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
   OPT_REDUCE,
   OPT_LIBDEFLATE,
   OPT_LIBDEFLATE_LEVEL,
   OPTION_COUNT // 26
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
const dq_size MAX_SIZE = UINT64_MAX; // "none"

const unsigned SL = 8; // depth of the search stack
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

// An image in one PNG format: its rows (whole, not interlaced; unused bits
// at the end of a row clear) and the chunks that depend on the format.
struct image_form
{
   png_uint_32 w, h;
   int ct, depth, channels, interlace;
   std::size_t rowbytes;
   png_bytep data; // owned when own is set, with rows
   png_bytepp rows;
   int own;
   int has_plte, num_palette;
   png_color palette[256];
   int has_trns, num_trans;
   png_byte trans[256];
   png_color_16 trans_color;
   int has_sbit;
   png_color_8 sbit;
   int has_bkgd;
   png_color_16 bkgd;
   int has_hist;
   png_uint_16 hist[256];
   std::size_t overhead; // bytes of PLTE, tRNS, bKGD, hIST and sBIT chunks
};

// The settings the fast search chose for the image data.
struct fast_choice
{
   int form;   // index into display::forms
   int filter; // PNG_FILTER_* bits: one filter, or all (adaptive)
   int strategy, windowBits, level, memLevel;
   dq_size idat;  // measured length of the zlib stream
   dq_size total; // idat with its chunk headers and the form's overhead
   // The image data is libdeflate's stream (display::ld_out) of the
   // filtered rows (display::ld_raw) at libdeflate's level ld_level; zlib's
   // settings above only make the write that the stream replaces.
   int ld, ld_level;
};

struct display
{
   // progress and messages
   const char *operation;
   const char *filename;
   const char *output_file;
   std::FILE *fp;
   png_uint_32 results;
   int errset;
   int jump_level; // the level carried by the jump to error_return
   std::jmp_buf error_return;

   // options
   png_uint_32 options;
   std::uint8_t entry[OPTION_COUNT];
   std::int32_t value[OPTION_COUNT];

   // libpng
   png_structp read_pp;
   png_structp write_pp;
   png_infop ip;
   int no_warnings;
   struct read_limits read_bounds;  // what the read may allocate
   struct read_limits write_memory; // the write's allocator (no bounds)
   struct alloc_hook *alloc_hook;   // test hook: counts and fails allocations

   // the image
   png_uint_32 w, h;
   int bpp;
   int ct;
   png_alloc_size_t size;
   dq_size read_size;
   dq_size write_size;
   png_textp text_ptr;
   int num_text;
   int text_stashed;

   // output names: the directory case; a named output is written through
   // `out` once the copy is complete
   char namebuf[NAME_SIZE];
   struct output_file out;

   // Every write goes to memory (mem_buf); the smallest so far is kept in
   // best_buf and written out when the copy is complete.
   int to_memory;
   png_bytep mem_buf;
   std::size_t mem_len, mem_cap;
   png_bytep best_buf;
   std::size_t best_len, best_cap;

   // the input, read whole before it is decoded
   png_bytep in_buf;
   std::size_t in_len, in_pos, in_cap;

   int input_kept; // the output is the input's own bytes

   // image forms: [0] as read, [1] reduced (when it differs)
   image_form forms[2];
   int form_count;
   int form_written; // the form set in the info structure (0: as read)
   int fast;         // the fast search chose the settings below
   fast_choice choice;
   // the filter of every row written, for a per-row choice libpng does not
   // make itself (malloc'd; plan_next: the next row libpng writes)
   png_bytep plan;
   std::size_t plan_rows, plan_next;

   // recompress_idat(): the write it replaces, the new image data, and the
   // read that checks the result
   png_bytep spare_buf;
   std::size_t spare_len, spare_cap;
   png_bytep deflate_buf;
   png_structp check_pp;
   png_infop check_ip;
   std::size_t check_pos;
   struct read_limits check_bounds;
   dq_size idat_written; // image data bytes in the last write
   // the fast search's libdeflate winner: the filtered rows it compressed
   // and its stream (malloc'd)
   png_bytep ld_raw, ld_out;
   std::size_t ld_raw_len, ld_out_len;

   // the search
   search_entry stack[SL];
   unsigned tsp, nsp, csp;
   char curr[CURR_SIZE + 1];
   std::size_t base_end;
   char best_text[CURR_SIZE + 1];
   dq_size file_best_size;
   int windowBits_quiet; // -1: none
};

// Option table, parsing and search (options.cpp).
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

// Copying (copy.cpp).
#if defined(__GNUC__)
#define DQ_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define DQ_PRINTF(f, a)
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
void print_usage(std::FILE *out);

// Image forms, lossless reductions and the fast search (optimize.cpp).
void forms_load(display *dp);
void forms_reduce(display *dp);
void form_apply(display *dp, png_structp pp, int f);
void forms_release(display *dp);
int fast_search_applies(const display *dp);
void fast_search(display *dp);
void fast_settings(display *dp, png_structp pp);
// Replaces the IDAT chunks of the write in mem_buf by one IDAT chunk holding
// the same image data compressed by libdeflate at its strongest level,
// written by libpng's chunk writer, when that is smaller or `always`.  The
// result is read back through libpng and every row compared with the
// written form's; returns 1 when mem_buf was replaced.
// When the search already compressed the same filtered rows (ld_raw), its
// stream (ld_out) is used without compressing again.
int recompress_idat(display *dp, int always);
// libdeflate's level: the search's choice, or --libdeflate-level (12).
int libdeflate_level(const display *dp);
dq_size idat_bytes(png_const_bytep png, std::size_t len);
int libpng_window_bits(int windowBits, png_alloc_size_t data_size);
// Filters a form's image data as libpng's writer does: every pass of an
// interlaced image, one filter byte per row.  `filter` is one PNG_FILTER_*
// bit, or several (libpng's per-row choice among them).  Returns the length
// written to out (which has room for image_data_size bytes).
std::size_t image_data_size(const image_form *f);
std::size_t filter_image(const image_form *f, int filter, png_bytep out);
// A per-row filter plan (FILTER_ENTROPY) for form f: from its filtered data,
// or made by filtering it; installed on a write before png_write_png.
int plan_keep(display *dp, const image_form *f, png_const_bytep filtered);
int plan_make(display *dp, const image_form *f, int filter);
void plan_install(display *dp, png_structp pp);

#endif
