// The run-wide state of trialux: the in-memory PNG store with its allocation
// pools, recovery frames and counters, and the chunk modifier that extends it
// with the settings of the transform and gamma tests.
#ifndef TRIALUX_STORE_H
#define TRIALUX_STORE_H

#include <png.h>
#include <csetjmp>
#include <cstddef>
#include <cstdint>

struct png_store;

// ---------------------------------------------------------------- recovery
struct recovery_frame
{
   jmp_buf env;
};

struct recovery_context
{
   recovery_frame *frame;
   int caught;
   png_store *thrown;
};

// Guarded section.  The body must not `return` or `break` out of the section
// and must not hold objects with destructors: a library error, an own check or
// a signal leaves it by longjmp.  Locals changed in the body and read in the
// handler must be volatile.
#define TRY(ps_expr)                                                      \
   do                                                                     \
   {                                                                      \
      png_store *const try_ps_ = (ps_expr);                               \
      recovery_frame try_frame_;                                          \
      recovery_frame *const try_saved_ = try_ps_->recovery.frame;         \
      if (setjmp(try_frame_.env) == 0)                                    \
      {                                                                   \
         /* installed once its jump point is set: a signal never finds */ \
         /* an unset frame */                                             \
         try_ps_->recovery.frame = &try_frame_;
#define CATCH(thrown_name)                               \
   try_ps_->recovery.frame = try_saved_;                 \
   try_ps_->recovery.caught = 0;                         \
   }                                                     \
   else                                                  \
   {                                                     \
      try_ps_->recovery.frame = try_saved_;              \
      try_ps_->recovery.caught = 1;                      \
      png_store *thrown_name = try_ps_->recovery.thrown; \
      (void)thrown_name;
#define ENDTRY \
   }           \
   }           \
   while (0)

// -------------------------------------------------------------------- pools
struct alloc_header;

struct alloc_pool
{
   png_store *store;
   alloc_header *live;
   png_byte mark[4];
   size_t largest, current, peak, total;
   size_t largest_ever, peak_ever, total_ever;
};

struct alignas(16) alloc_header
{
   alloc_pool *pool;
   alloc_header *next;
   size_t size;
   png_byte mark[4];
};

// -------------------------------------------------------------------- store
#define STORE_BUFFER_SIZE 500

struct store_block
{
   store_block *prev;
   png_byte data[STORE_BUFFER_SIZE];
};

struct store_entry
{
   store_entry *next;
   char name[64];
   unsigned idat_bits;
   png_uint_32 idat_total;
   png_uint_32 id;
   size_t newest_count;
   store_block data;
   int palette_count;
   png_byte *palette; // RGBA entries
   int has_trns;      // a tRNS colour was written (gray and truecolour images)
   png_color_16 trns;
};

struct png_store
{
   recovery_context recovery;
   unsigned verbose : 1;
   unsigned every_failure : 1; // print each failing test as one line and run every test
   unsigned warnings_fatal : 1;
   unsigned error_expected : 1;
   unsigned warning_expected : 1;
   unsigned warning_seen : 1;
   unsigned speed : 1;
   unsigned progressive : 1;
   unsigned read_checked : 1;
   int error_count;
   int warning_count;
   int option_count;
   png_byte options[16][2];
   char test_name[128];
   char first_message[256];
   char failed_test[256]; // --every-failure: the test whose failure was printed last
   int failed_tests;      // --every-failure: failures printed, one per failing test

   // chunk tracker
   png_uint_32 chunk_len, chunk_type, chunk_pos, idat_total, idat_bits;

   // read side
   png_structp read_ptr;
   png_infop read_info;
   store_entry *read_file;
   store_block *read_block;
   size_t read_pos;

   // image buffer, then the IDAT re-cutting state
   png_bytep image;
   size_t image_size;
   size_t image_row_bytes;
   uint64_t idat_crc;
   png_uint_32 idat_out_len;
   png_uint_32 idat_out_pos;
   unsigned image_rows;

   alloc_pool read_pool;
   store_entry *saved_files;

   // write side
   png_structp write_ptr;
   png_infop write_info;
   size_t write_pos;
   char write_name[64];
   store_block write_block;
   alloc_pool write_pool;

   png_bytep pending_palette;
   int pending_palette_count;
   int pending_has_trns;
   png_color_16 pending_trns;
};

// ------------------------------------------------------- seeded generators
struct shift_random
{
   png_uint_32 s0, s1;
};

png_byte shift_random_byte(shift_random *r);
extern shift_random general_random;
extern shift_random mark_random;
extern shift_random palette_random;

png_byte random_byte(void);
int random_bit(void);
png_uint_16 random_u16(void);
png_uint_32 random_u32(void);
unsigned random_mod(unsigned n);
void random_bytes(png_bytep out, size_t n);
png_uint_32 random_nonzero_u32(void);
// Restores the three generators and the progressive size state to their
// start values (used by tests to reproduce a run).
void random_reset(void);

// ------------------------------------------------------------- messages
size_t append_text(char *buffer, size_t size, size_t pos, const char *text);
size_t append_int(char *buffer, size_t size, size_t pos, int n);
size_t compose_message(const png_store *ps, png_const_structp pp, char *buffer, size_t size,
                       size_t pos, const char *message);
void print_verbose(const png_store *ps, png_const_structp pp, const char *prefix,
                   const char *message);
void store_report(png_store *ps, png_const_structp pp, const char *message, int is_error);
void store_error_callback(png_structp pp, png_const_charp message);
void store_warning_callback(png_structp pp, png_const_charp message);
// Leaves the innermost guarded section (with the store as thrown value).
[[noreturn]] void store_throw(png_store *ps);

// -------------------------------------------------------------- store API
void store_setup(png_store *ps);
png_structp store_open_write(png_store *ps, png_infop *info, const char *name);
void storefile(png_store *ps, png_uint_32 id);
png_bytep store_write_palette(png_store *ps, int count);
void store_close_write(png_store *ps);
png_structp store_open_read(png_store *ps, png_infop *info, png_uint_32 id, const char *name);
void store_select_file(png_store *ps, png_uint_32 id);
png_bytep store_current_palette(png_store *ps, int *count);
// The tRNS colour written with the file being written (kept with it by
// storefile), and the one written with the file being read: false when none.
void store_write_trns(png_store *ps, const png_color_16 *colour);
bool store_current_trns(png_store *ps, png_color_16 *colour);
void store_close_read(png_store *ps);
void store_destroy(png_store *ps);
void store_write_callback(png_structp pp, png_bytep data, size_t length);
void store_flush_callback(png_structp pp);
void store_read_callback(png_structp pp, png_bytep data, size_t length);
size_t bytes_available(png_store *ps);
size_t store_fetch(png_store *ps, png_bytep buffer, size_t max, size_t min);
void store_feed_progressive(png_store *ps, png_structp pp, png_infop ip);

void image_buffer_ensure(png_store *ps, png_structp pp, int n, size_t row_bytes, unsigned rows);
png_bytep image_buffer_row(png_store *ps, png_structp pp, int i, png_uint_32 y);
void image_buffer_release(png_store *ps, png_structp pp);

// ------------------------------------------------------------------ pools
void pool_setup(png_store *ps, alloc_pool *pool);
png_voidp pool_allocate(png_structp pp, png_alloc_size_t size);
void pool_free(png_structp pp, png_voidp address);
void pool_check_and_reset(png_store *ps, alloc_pool *pool);

// ------------------------------------------------------------ the modifier
struct store_modifier;
struct chunk_edit;
struct read_display;
typedef int (*chunk_edit_op)(store_modifier *pm, chunk_edit *edit, int add);
// Test seam: changes row y of the rows libpng returned (row_bytes long) before
// the transform or gamma checks look at it.
typedef void (*row_fault_fn)(store_modifier *pm, const read_display *dp, png_uint_32 y,
                             png_bytep row, size_t row_bytes);

enum chunk_edit_kind
{
   EDIT_GAMA,
   EDIT_CHRM,
   EDIT_SRGB,
   EDIT_SBIT
};

// One chunk edit: the common part and the values of its kind.
struct chunk_edit
{
   chunk_edit *next_edit;
   png_uint_32 chunk_type;
   chunk_edit_op operation;
   png_uint_32 insert_before;
   unsigned edited : 1;
   unsigned inserted : 1;
   unsigned dropped : 1;
   int kind;
   png_int_32 gamma_fixed;
   png_uint_32 chrm[8]; // white x, y, red x, y, green x, y, blue x, y
   png_byte rendering;
   png_byte sbit_value;
};

struct encoding_def
{
   double enc_gamma;
   double red_xyz[3], green_xyz[3], blue_xyz[3];
};

struct store_modifier
{
   png_store store;
   chunk_edit *edits;
   int scan_state;
   png_byte ihdr_depth;
   png_byte ihdr_ctype;
   png_uint_32 held_len;
   png_uint_32 held_type;
   const double *gamma_list;
   int gamma_count;
   int gamma_test_count;
   double cur_gamma;
   const encoding_def *encoding_list;
   int encoding_count;
   const encoding_def *cur_encoding;
   png_uint_32 encoding_index;
   int encoding_overridden;
   unsigned run_again : 1;
   unsigned uses_encoding : 1;
   png_byte sbit_floor;
   double tol_out8, tol_abs8, tol_calc8, tol_pc8;
   double tol_out16, tol_abs16, tol_calc16, tol_calc_wide, tol_pc16;
   double report_above8, report_above16;
   double worst_gray2, worst_gray4, worst_gray8, worst_gray16;
   double worst_color8, worst_color16, worst_indexed;
   int update_info_calls;
   signed interlace : 9;
   unsigned run_standard : 1;
   unsigned run_size : 1;
   unsigned run_transform : 1;
   unsigned run_trns : 1;
   unsigned precise_input : 1;
   unsigned precise_input_sbit : 1;
   unsigned precise_input_16to8 : 1;
   unsigned calc_input_precision : 1;
   unsigned calc_16bit : 1;
   unsigned run_gamma_threshold : 1;
   unsigned run_gamma_transform : 1;
   unsigned run_gamma_sbit : 1;
   unsigned run_gamma_16to8 : 1;
   unsigned run_gamma_background : 1;
   unsigned run_gamma_alpha_mode : 1;
   unsigned gamma_expand16 : 1;
   unsigned exhaustive : 1;
   unsigned low_gray : 1;
   unsigned low_gray_threshold : 1;
   unsigned low_gray_transform : 1;
   unsigned low_gray_sbit : 1;
   unsigned low_gray_compose : 1;
   // The background family also composes with the screen and file
   // background gamma codes, not only the unique one.
   unsigned all_background_codes : 1;
   unsigned report_errors : 1;
   row_fault_fn row_fault; // none outside tests
   size_t pass_through;
   size_t buf_fill;
   size_t buf_pos;
   png_byte chunk_buf[1024];
};

// The family in progress must stop (no -l, no -v, and a failure counted).
bool test_failed(const store_modifier *pm);

void modifier_init(store_modifier *pm);
png_structp modifier_prepare_read(store_modifier *pm, png_infop *info, png_uint_32 id,
                                  const char *name);
void modifier_read(png_structp pp, png_bytep data, size_t length);
void modifier_deliver(store_modifier *pm, png_bytep data, size_t count);
void modifier_feed_progressive(store_modifier *pm, png_structp pp, png_infop ip);
// The progressive feed's noise back at its start value.
void modifier_noise_reset(void);
void modifier_clear(store_modifier *pm);
void gama_edit_init(chunk_edit *edit, store_modifier *pm, double gamma);
void chrm_edit_init(chunk_edit *edit, store_modifier *pm, const encoding_def *encoding);
void srgb_edit_init(chunk_edit *edit, store_modifier *pm, int intent);
void sbit_edit_init(chunk_edit *edit, store_modifier *pm, png_byte sbit);
void edits_clear_flags(chunk_edit *first);
void chunk_finish(store_modifier *pm);

// Colour encodings.
extern const encoding_def encoding_table[5];
extern const double gamma_table[9];
unsigned encoding_total(const store_modifier *pm);
void encoding_select(store_modifier *pm);
void encoding_advance(store_modifier *pm);
size_t append_encoding_text(char *buffer, size_t size, size_t pos, const encoding_def *e,
                            double gamma);
encoding_def encoding_normalize(const encoding_def &e);

#define CHUNK_IHDR 0x49484452U
#define CHUNK_PLTE 0x504c5445U
#define CHUNK_IDAT 0x49444154U
#define CHUNK_IEND 0x49454e44U
#define CHUNK_gAMA 0x67414d41U
#define CHUNK_cHRM 0x6348524dU
#define CHUNK_sRGB 0x73524742U
#define CHUNK_sBIT 0x73424954U

#endif
