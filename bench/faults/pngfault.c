/* pngfault: a shared library that, loaded with LD_PRELOAD in front of libpng,
 * interposes some of libpng's exported functions and injects one realistic
 * fault, named by the variable PNGFAULT (unset or unknown: no fault).  Used by
 * bench/faults/run_faults.sh to measure what the suite's validators catch.
 *
 * libpng's own calls between exported functions pass through here as well:
 * each floating point setter (png_set_gamma, png_set_background, ...) calls
 * its fixed point twin through the dynamic linker.  A fault injected in both
 * would be applied twice, and a swap or an exclusive or applied twice is no
 * fault at all, so the twin injects only when a program called it directly.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reads PNGFAULT once, at the first fault() call, and keeps it for the life of the process, so
   later changes to the environment are not seen. When the variable is unset, the name is empty. */
static const char *fault_name(void)
{
   static const char *name;
   static int looked;
   if (!looked)
   {
      name = getenv("PNGFAULT");
      looked = 1;
   }
   return name ? name : "";
}

/* Compares the whole name exactly, so a process runs at most one fault. */
static int fault(const char *name)
{
   return strcmp(fault_name(), name) == 0;
}

/* Set while a floating point setter runs, which has already injected its
 * fault into the values it hands to its fixed point twin. */
static int in_float_setter;

/* For fixed point setters. While a floating point twin is running (in_float_setter non-zero), the
   values passed in already carry the fault, so it is not applied again. */
static int fixed_fault(const char *name)
{
   return !in_float_setter && fault(name);
}

/* Raises in_float_setter around the real floating point call, during which libpng reaches the
   interposed fixed point setter; a counter rather than a flag keeps nested calls right. */
#define CALL_FIXED_TWIN(call)                                                 \
   do                                                                         \
   {                                                                          \
      ++in_float_setter;                                                      \
      call;                                                                   \
      --in_float_setter;                                                      \
   } while (0)

/* Declares a function-local static real_<fn> and fills it once from dlsym(RTLD_NEXT), the next
   definition after this library in lookup order. The store goes through void ** because ISO C has
   no conversion from an object pointer to a function pointer. */
#define REAL(ret, fn, args)                                                   \
   static ret(*real_##fn) args;                                               \
   if (real_##fn == NULL)                                                     \
      *(void **)(&real_##fn) = dlsym(RTLD_NEXT, #fn)

/* The faults; run_faults.sh reads this list from the source. */
const char *const pngfault_names[] = {
   /* sequential reading */
   "read_row_byte", "read_row_display_skipped", "read_rows_byte", "read_png_swap_endian_ignored",
   /* progressive reading */
   "progressive_wrong_pass", "progressive_last_row_dropped", "progressive_odd_last_pixel",
   "progressive_end_missing", "progressive_combine_pass_ignored",
   /* interlace handling */
   "interlace_one_pass",
   /* read transforms */
   "expand_ignored", "trns_to_alpha_ignored", "strip_16_rounds", "scale_16_truncates",
   "bgr_ignored", "swap_alpha_inverts", "invert_alpha_ignored", "packswap_ignored",
   "packing_ignored", "gray_to_rgb_ignored", "filler_wrong_side", "filler_value_off",
   "rgb_to_gray_weights_swapped", "swap_ignored", "shift_off_by_one", "expand_16_ignored",
   "palette_to_rgb_ignored", "strip_alpha_ignored",
   /* gamma */
   "gamma_swapped", "gamma_screen_off", "alpha_mode_ignored", "background_gamma_code",
   "background_value_off", "get_gAMA_inverted",
   /* writer */
   "write_row_byte", "write_rows_byte", "write_crc_text", "write_length_iend",
   "write_png_packswap_ignored", "write_sPLT_dropped",
   /* chunks */
   "get_text_last_dropped", "get_tRNS_dropped", "get_sBIT_off", "get_PLTE_swapped",
   "get_pHYs_swapped", "get_tIME_month_off", "unknown_location_wrong",
   "keep_if_safe_as_always", "get_bKGD_off",
   /* simplified interface */
   "simplified_palette_alpha_unreported", "simplified_byte_flipped", "simplified_padding_ignored",
   "simplified_bottom_up_ignored", "simplified_background_ignored", "simplified_colormap_entry_off",
   "simplified_linear_not_premultiplied", "simplified_convert_to_8_bit_ignored",
   "simplified_write_drops_alpha", "simplified_memory_size_short",
   /* damaged input */
   "crc_action_ignored", "crc_actions_swapped", "crc_ancillary_action_dropped",
   "crc_warn_use_quits", "benign_errors_inverted", "read_end_returns_early",
   "process_data_short_feed_loses_bytes", "user_limits_ignored", "read_info_resets_crc_action",
   /* settings (user_limits_ignored above is one of them too) */
   "quantize_maximum_off", "filter_ignored", "window_bits_ignored", "sig_bytes_off_by_one",
   "pause_count_off", "chunk_malloc_max_ignored", "write_filler_ignored",
   "write_iCCP_byte_changed", "crc_ancillary_quiet_warns", NULL};

/* ---- bookkeeping: the info structure of the current read ---- */
static png_infop last_info;

/* Records the info structure. Under read_info_resets_crc_action, both CRC actions are reset to
   PNG_CRC_DEFAULT before the header is read, discarding what the program set with
   png_set_crc_action. */
void png_read_info(png_structp pp, png_infop ip)
{
   REAL(void, png_read_info, (png_structp, png_infop));
   last_info = ip;
   if (fault("read_info_resets_crc_action"))
   {
      /* png_read_info starting from fresh CRC flags: the program's
       * png_set_crc_action is lost for the sequential reader. */
      REAL(void, png_set_crc_action, (png_structp, int, int));
      /* Uses the real setter, not the wrapper below, so the CRC faults there cannot act on this
         reset. */
      real_png_set_crc_action(pp, PNG_CRC_DEFAULT, PNG_CRC_DEFAULT);
   }
   real_png_read_info(pp, ip);
}

void png_read_update_info(png_structp pp, png_infop ip)
{
   REAL(void, png_read_update_info, (png_structp, png_infop));
   last_info = ip;
   real_png_read_update_info(pp, ip);
}

/* ---- sequential reading ---- */
static unsigned long row_calls;

/* Two faults on the sequential row reader, timed by row_calls, a counter png_read_rows shares. */
void png_read_row(png_structp pp, png_bytep row, png_bytep display)
{
   REAL(void, png_read_row, (png_structp, png_bytep, png_bytep));
   png_byte saved = 0;
   /* Applies on passes 0..5 (png_get_current_pass_number below 6) and on calls 4, 9, 14, ...
      counted from 1. The first display byte is saved before the read and put back after it, so
      that call's update never reaches the display row. */
   const int skip_display = fault("read_row_display_skipped") && display != NULL &&
                            png_get_current_pass_number(pp) < 6 && (row_calls % 5) == 3;
   if (skip_display)
      saved = display[0];
   real_png_read_row(pp, row, display);
   ++row_calls;
   /* row_calls is already incremented here, so calls 5, 18, 31, ... get their first byte raised by
      one in both the row and the display buffer, with 255 wrapping to 0. */
   if (fault("read_row_byte") && (row_calls % 13) == 5)
   {
      if (row != NULL)
         row[0] = (png_byte)(row[0] + 1);
      if (display != NULL)
         display[0] = (png_byte)(display[0] + 1);
   }
   if (skip_display)
      display[0] = saved;
}

void png_read_rows(png_structp pp, png_bytepp rows, png_bytepp displays, png_uint_32 n)
{
   REAL(void, png_read_rows, (png_structp, png_bytepp, png_bytepp, png_uint_32));
   real_png_read_rows(pp, rows, displays, n);
   /* Counts calls, not rows, and only while the fault is set. Calls 4, 13, 22, ... change just the
      first byte of the batch's first row. */
   if (fault("read_rows_byte") && n >= 1 && rows != NULL && rows[0] != NULL &&
       (++row_calls % 9) == 4)
      rows[0][0] = (png_byte)(rows[0][0] + 1);
}

void png_read_png(png_structp pp, png_infop ip, int transforms, png_voidp params)
{
   REAL(void, png_read_png, (png_structp, png_infop, int, png_voidp));
   /* Clearing the bit leaves 16-bit samples in PNG's big-endian order although the program asked
      for them swapped. */
   if (fault("read_png_swap_endian_ignored"))
      transforms &= ~PNG_TRANSFORM_SWAP_ENDIAN;
   real_png_read_png(pp, ip, transforms, params);
}

/* ---- interlace handling ---- */
int png_set_interlace_handling(png_structp pp)
{
   REAL(int, png_set_interlace_handling, (png_structp));
   /* libpng still decodes all seven passes, but the program, told there is one pass, reads rows
      for a single pass only. */
   int passes = real_png_set_interlace_handling(pp);
   if (fault("interlace_one_pass") && passes == 7)
      return 1;
   return passes;
}

/* ---- progressive reading ---- */
static png_progressive_info_ptr user_info_fn;
/* The program's own callbacks, one set for the whole process; each png_set_progressive_read_fn
   call replaces them, and the wrappers below forward to them. */
static png_progressive_row_ptr user_row_fn;
static png_progressive_end_ptr user_end_fn;
/* The info structure of the current progressive read, known once info_wrapper has run. Until then
   it is NULL, which keeps the faults that need image size or interlace type switched off. */
static png_infop progressive_info;
/* Counts every png_progressive_combine_row call, faulted or not. */
static unsigned long combine_calls;

/* Installed only when the program gave an info callback; records the info structure for the row
   and combine faults before passing it on. */
static void info_wrapper(png_structp pp, png_infop ip)
{
   progressive_info = ip;
   last_info = ip;
   if (user_info_fn)
      user_info_fn(pp, ip);
}

static void row_wrapper(png_structp pp, png_bytep row, png_uint_32 row_num, int pass)
{
   /* Without a recorded info structure the image is treated as not interlaced. */
   const int interlaced =
      progressive_info != NULL && png_get_interlace_type(pp, progressive_info) != PNG_INTERLACE_NONE;
   /* Passes 0..5 are reported one higher, so the program places the row as if it came from the
      next pass; pass 6 is left alone. */
   if (fault("progressive_wrong_pass") && interlaced && pass < 6)
      pass = pass + 1;
   /* Drops the callback for the last image row: for an interlaced image only on pass 6, and for a
      plain image on its single delivery. */
   if (fault("progressive_last_row_dropped") && progressive_info != NULL &&
       row_num + 1 == png_get_image_height(pp, progressive_info) && (!interlaced || pass == 6))
      return;
   if (user_row_fn)
      user_row_fn(pp, row, row_num, pass);
}

static void end_wrapper(png_structp pp, png_infop ip)
{
   /* The program's end callback is never called, so it cannot learn that the image is complete. */
   if (fault("progressive_end_missing"))
      return;
   if (user_end_fn)
      user_end_fn(pp, ip);
}

void png_set_progressive_read_fn(png_structp pp, png_voidp ptr, png_progressive_info_ptr info_fn,
                                 png_progressive_row_ptr row_fn, png_progressive_end_ptr end_fn)
{
   REAL(void, png_set_progressive_read_fn,
        (png_structp, png_voidp, png_progressive_info_ptr, png_progressive_row_ptr,
         png_progressive_end_ptr));
   /* Stores the program's callbacks and gives libpng a wrapper only where the program gave one, so
      a NULL callback stays NULL. */
   user_info_fn = info_fn, user_row_fn = row_fn, user_end_fn = end_fn;
   progressive_info = NULL;
   real_png_set_progressive_read_fn(pp, ptr, info_fn ? info_wrapper : NULL,
                                    row_fn ? row_wrapper : NULL, end_fn ? end_wrapper : NULL);
}

void png_progressive_combine_row(png_const_structrp pp, png_bytep old_row, png_const_bytep new_row)
{
   REAL(void, png_progressive_combine_row, (png_const_structrp, png_bytep, png_const_bytep));
   /* Counted before any test, so calls 2, 9, 16, ... counted from 1 return without combining, and
      the old row keeps what it had without that pass's pixels. */
   ++combine_calls;
   if (fault("progressive_combine_pass_ignored") && new_row != NULL && (combine_calls % 7) == 2)
      return;
   if (fault("progressive_odd_last_pixel") && new_row != NULL && progressive_info != NULL &&
       png_get_interlace_type(pp, progressive_info) != PNG_INTERLACE_NONE)
   {
      const png_uint_32 width = png_get_image_width(pp, progressive_info);
      const size_t rowbytes = png_get_rowbytes(pp, progressive_info);
      /* Only for odd widths above 1 whose rows divide into whole bytes per pixel; packed sub-byte
         rows fail the modulo test. Example: width 5 in 8-bit RGBA gives rowbytes 20 and px 4.
         Bytes 16..19 are saved, the row is combined, and those bytes are restored, so the last
         column never gets this pass. */
      if ((width & 1) && width > 1 && rowbytes % width == 0)
      {
         const size_t px = rowbytes / width;
         png_byte saved[16];
         /* px must fit the 16-byte saved buffer; otherwise the row is combined normally. */
         if (px <= sizeof saved)
         {
            memcpy(saved, old_row + rowbytes - px, px);
            real_png_progressive_combine_row(pp, old_row, new_row);
            memcpy(old_row + rowbytes - px, saved, px);
            return;
         }
      }
   }
   real_png_progressive_combine_row(pp, old_row, new_row);
}

/* ---- read transforms ---- */
#define IGNORED(fn, name)                                                     \
   void fn(png_structp pp)                                                    \
   {                                                                          \
      REAL(void, fn, (png_structp));                                          \
      if (!fault(name))                                                       \
         real_##fn(pp);                                                       \
   }

/* Each IGNORED line defines the exported setter so that it drops the whole call while its fault is
   set, and the transform is never requested. */
IGNORED(png_set_tRNS_to_alpha, "trns_to_alpha_ignored")
IGNORED(png_set_bgr, "bgr_ignored")
IGNORED(png_set_invert_alpha, "invert_alpha_ignored")
IGNORED(png_set_packswap, "packswap_ignored")
IGNORED(png_set_packing, "packing_ignored")
IGNORED(png_set_gray_to_rgb, "gray_to_rgb_ignored")
IGNORED(png_set_swap, "swap_ignored")
IGNORED(png_set_expand_16, "expand_16_ignored")
IGNORED(png_set_palette_to_rgb, "palette_to_rgb_ignored")
IGNORED(png_set_strip_alpha, "strip_alpha_ignored")

/* (In libpng 1.6 png_set_expand and png_set_palette_to_rgb set the same
 * flags, tRNS expansion included, so a png_set_expand that forgets tRNS
 * cannot be imitated from outside: the fault drops the whole call.) */
IGNORED(png_set_expand, "expand_ignored")

/* A transform setter that calls another one under its fault. */
#define REPLACED(fn, name, other)                                             \
   void fn(png_structp pp)                                                    \
   {                                                                          \
      REAL(void, fn, (png_structp));                                          \
      REAL(void, other, (png_structp));                                       \
      if (fault(name))                                                        \
         real_##other(pp);                                                    \
      else                                                                    \
         real_##fn(pp);                                                       \
   }

REPLACED(png_set_strip_16, "strip_16_rounds", png_set_scale_16)
REPLACED(png_set_scale_16, "scale_16_truncates", png_set_strip_16)
REPLACED(png_set_swap_alpha, "swap_alpha_inverts", png_set_invert_alpha)

static int writing(png_structp pp);

/* write_filler_ignored acts only on structures recorded as writing (see writing()), leaving reads
   intact. filler_wrong_side turns AFTER into BEFORE and any other flag into AFTER.
   filler_value_off flips the low bit, so 0xff becomes 0xfe. */
void png_set_filler(png_structp pp, png_uint_32 filler, int flags)
{
   REAL(void, png_set_filler, (png_structp, png_uint_32, int));
   if (fault("write_filler_ignored") && writing(pp))
      return;
   if (fault("filler_wrong_side"))
      flags = flags == PNG_FILLER_AFTER ? PNG_FILLER_BEFORE : PNG_FILLER_AFTER;
   if (fault("filler_value_off"))
      filler ^= 1;
   real_png_set_filler(pp, filler, flags);
}

/* The same two placement and value faults on the alpha-adding variant. */
void png_set_add_alpha(png_structp pp, png_uint_32 filler, int flags)
{
   REAL(void, png_set_add_alpha, (png_structp, png_uint_32, int));
   if (fault("filler_wrong_side"))
      flags = flags == PNG_FILLER_AFTER ? PNG_FILLER_BEFORE : PNG_FILLER_AFTER;
   if (fault("filler_value_off"))
      filler ^= 1;
   real_png_set_add_alpha(pp, filler, flags);
}

void png_set_rgb_to_gray(png_structp pp, int action, double red, double green)
{
   REAL(void, png_set_rgb_to_gray, (png_structp, int, double, double));
   /* Only weights the program actually gave are swapped; a negative red or green, which asks
      libpng for its defaults, passes through. */
   if (fault("rgb_to_gray_weights_swapped") && red >= 0 && green >= 0)
   {
      double t = red;
      red = green, green = t;
   }
   /* libpng's floating point setter calls the fixed point one below through the dynamic linker,
      and CALL_FIXED_TWIN keeps that call from swapping the weights back. */
   CALL_FIXED_TWIN(real_png_set_rgb_to_gray(pp, action, red, green));
}

void png_set_rgb_to_gray_fixed(png_structp pp, int action, png_fixed_point red,
                               png_fixed_point green)
{
   REAL(void, png_set_rgb_to_gray_fixed, (png_structp, int, png_fixed_point, png_fixed_point));
   /* Swaps only when the program called the fixed point setter itself. */
   if (fixed_fault("rgb_to_gray_weights_swapped") && red >= 0 && green >= 0)
   {
      png_fixed_point t = red;
      red = green, green = t;
   }
   real_png_set_rgb_to_gray_fixed(pp, action, red, green);
}

void png_set_shift(png_structp pp, png_const_color_8p bits)
{
   REAL(void, png_set_shift, (png_structp, png_const_color_8p));
   /* Lowers each significant-bit count above 1 by one, on a local copy so the caller's structure
      is untouched; red 5 becomes 4, while a count of 1 stays 1. */
   if (fault("shift_off_by_one") && bits != NULL)
   {
      png_color_8 b = *bits;
      if (b.red > 1) --b.red;
      if (b.green > 1) --b.green;
      if (b.blue > 1) --b.blue;
      if (b.gray > 1) --b.gray;
      if (b.alpha > 1) --b.alpha;
      real_png_set_shift(pp, &b);
      return;
   }
   real_png_set_shift(pp, bits);
}

/* ---- gamma ---- */
void png_set_gamma(png_structp pp, double screen, double file)
{
   REAL(void, png_set_gamma, (png_structp, double, double));
   /* Only one fault name is set at a time, so at most one of these two changes runs. */
   if (fault("gamma_swapped"))
   {
      double t = screen;
      screen = file, file = t;
   }
   if (fault("gamma_screen_off"))
      screen *= 1.03;
   CALL_FIXED_TWIN(real_png_set_gamma(pp, screen, file));
}

void png_set_gamma_fixed(png_structp pp, png_fixed_point screen, png_fixed_point file)
{
   REAL(void, png_set_gamma_fixed, (png_structp, png_fixed_point, png_fixed_point));
   if (fixed_fault("gamma_swapped"))
   {
      png_fixed_point t = screen;
      screen = file, file = t;
   }
   /* The fixed point form of the roughly 3% error: screen 220000 becomes 226666. */
   if (fixed_fault("gamma_screen_off"))
      screen = screen + screen / 33;
   real_png_set_gamma_fixed(pp, screen, file);
}

void png_set_alpha_mode(png_structp pp, int mode, double gamma)
{
   REAL(void, png_set_alpha_mode, (png_structp, int, double));
   /* Every mode becomes PNG_ALPHA_PNG, so nothing is premultiplied; the gamma argument still
      reaches libpng. */
   if (fault("alpha_mode_ignored"))
      mode = PNG_ALPHA_PNG;
   CALL_FIXED_TWIN(real_png_set_alpha_mode(pp, mode, gamma));
}

void png_set_alpha_mode_fixed(png_structp pp, int mode, png_fixed_point gamma)
{
   REAL(void, png_set_alpha_mode_fixed, (png_structp, int, png_fixed_point));
   if (fixed_fault("alpha_mode_ignored"))
      mode = PNG_ALPHA_PNG;
   real_png_set_alpha_mode_fixed(pp, mode, gamma);
}

void png_set_background(png_structp pp, png_const_color_16p color, int code, int need_expand,
                        double gamma)
{
   REAL(void, png_set_background, (png_structp, png_const_color_16p, int, int, double));
   png_color_16 c;
   /* The colour is copied to a local, so the value fault never changes the caller's structure. */
   if (color != NULL)
      c = *color, color = &c;
   /* Exchanges FILE and SCREEN. The else keeps a code swapped once from being swapped back, and
      other codes pass through. */
   if (fault("background_gamma_code") && code == PNG_BACKGROUND_GAMMA_FILE)
      code = PNG_BACKGROUND_GAMMA_SCREEN;
   else if (fault("background_gamma_code") && code == PNG_BACKGROUND_GAMMA_SCREEN)
      code = PNG_BACKGROUND_GAMMA_FILE;
   /* Flips the low bit of every field, so for example gray 0 becomes 1. */
   if (fault("background_value_off") && color != NULL)
      c.gray ^= 1, c.red ^= 1, c.green ^= 1, c.blue ^= 1;
   CALL_FIXED_TWIN(real_png_set_background(pp, color, code, need_expand, gamma));
}

void png_set_background_fixed(png_structp pp, png_const_color_16p color, int code,
                              int need_expand, png_fixed_point gamma)
{
   REAL(void, png_set_background_fixed, (png_structp, png_const_color_16p, int, int, png_fixed_point));
   png_color_16 c;
   if (color != NULL)
      c = *color, color = &c;
   /* The same faults as in the floating point setter, applied only when the program called this
      one directly. */
   if (fixed_fault("background_gamma_code") && code == PNG_BACKGROUND_GAMMA_FILE)
      code = PNG_BACKGROUND_GAMMA_SCREEN;
   else if (fixed_fault("background_gamma_code") && code == PNG_BACKGROUND_GAMMA_SCREEN)
      code = PNG_BACKGROUND_GAMMA_FILE;
   if (fixed_fault("background_value_off") && color != NULL)
      c.gray ^= 1, c.red ^= 1, c.green ^= 1, c.blue ^= 1;
   real_png_set_background_fixed(pp, color, code, need_expand, gamma);
}

png_uint_32 png_get_gAMA_fixed(png_const_structrp pp, png_const_inforp ip, png_fixed_point *g)
{
   REAL(png_uint_32, png_get_gAMA_fixed, (png_const_structrp, png_const_inforp, png_fixed_point *));
   png_uint_32 r = real_png_get_gAMA_fixed(pp, ip, g);
   /* Applies only when the chunk is present and the gamma positive. At libpng's scale of 100000,
      45455 becomes 10000000000 / 45455 = 219996, near 2.2 instead of near 0.45. */
   if (fault("get_gAMA_inverted") && r && g != NULL && *g > 0)
      *g = (png_fixed_point)(10000000000LL / *g);
   return r;
}

png_uint_32 png_get_gAMA(png_const_structrp pp, png_const_inforp ip, double *g)
{
   REAL(png_uint_32, png_get_gAMA, (png_const_structrp, png_const_inforp, double *));
   png_uint_32 r = real_png_get_gAMA(pp, ip, g);
   /* The same inversion in floating point: 0.45455 becomes about 2.2. */
   if (fault("get_gAMA_inverted") && r && g != NULL && *g > 0)
      *g = 1 / *g;
   return r;
}

/* ---- writer ---- */
static unsigned long write_calls;

void png_write_row(png_structp pp, png_const_bytep row)
{
   REAL(void, png_write_row, (png_structp, png_const_bytep));
   /* write_calls is shared with png_write_rows; calls 4, 15, 26, ... counted from 1 write the row
      with its first byte raised by one. The program's buffer is changed in place with const cast
      away, then restored after the real call. */
   if (fault("write_row_byte") && row != NULL && (++write_calls % 11) == 4)
   {
      png_bytep r = (png_bytep)row;
      r[0] = (png_byte)(r[0] + 1);
      real_png_write_row(pp, row);
      r[0] = (png_byte)(r[0] - 1);
      return;
   }
   real_png_write_row(pp, row);
}

void png_write_rows(png_structp pp, png_bytepp rows, png_uint_32 n)
{
   REAL(void, png_write_rows, (png_structp, png_bytepp, png_uint_32));
   /* Calls 4, 13, 22, ... of the shared count raise only the first byte of the first row, which is
      restored after writing. */
   if (fault("write_rows_byte") && n >= 1 && rows[0] != NULL && (++write_calls % 9) == 4)
   {
      rows[0][0] = (png_byte)(rows[0][0] + 1);
      real_png_write_rows(pp, rows, n);
      rows[0][0] = (png_byte)(rows[0][0] - 1);
      return;
   }
   real_png_write_rows(pp, rows, n);
}

void png_write_png(png_structp pp, png_infop ip, int transforms, png_voidp params)
{
   REAL(void, png_write_png, (png_structp, png_infop, int, png_voidp));
   /* Sub-byte pixels are then written in the program's bit order instead of being swapped. */
   if (fault("write_png_packswap_ignored"))
      transforms &= ~PNG_TRANSFORM_PACKSWAP;
   real_png_write_png(pp, ip, transforms, params);
}

void png_set_sPLT(png_const_structrp pp, png_inforp ip, png_const_sPLT_tp entries, int n)
{
   REAL(void, png_set_sPLT, (png_const_structrp, png_inforp, png_const_sPLT_tp, int));
   /* The sPLT entries never reach the info structure, so nothing of them is stored. */
   if (fault("write_sPLT_dropped"))
      return;
   real_png_set_sPLT(pp, ip, entries, n);
}

/* The byte stream a writer produces, followed chunk by chunk so that one
 * field can be damaged on its way out. */
struct stream
{
   /* The writing structure this record follows; NULL marks a free slot. */
   png_structp pp;
   /* The program's write callback, or NULL when output goes to a file. */
   png_rw_ptr user_write;
   FILE *file;
   unsigned long pos;       /* bytes seen */
   unsigned char head[8];   /* length and type of the current chunk */
   unsigned long in_chunk;  /* bytes of the current chunk seen */
   /* Data length of the current chunk, decoded big-endian from the first four header bytes. */
   unsigned long length;
};

/* At most eight writers are followed at once; new_stream reuses slots. */
static struct stream streams[8];

/* A linear search; stream_of(NULL) finds a free slot. */
static struct stream *stream_of(png_structp pp)
{
   for (int i = 0; i < 8; ++i)
      if (streams[i].pp == pp)
         return &streams[i];
   return NULL;
}

/* Keeps position and chunk state in s, so chunks split across write calls are followed. The 8
   signature bytes are skipped. Each chunk is 8 header bytes, length data bytes and 4 CRC bytes,
   after which in_chunk restarts at 0. Example: a tEXt chunk of length 10 has data at in_chunk
   8..17 and CRC at 18..21, and at = 13 is the last CRC byte, which gets one bit flipped. */
static void damage(struct stream *s, png_bytep data, size_t n)
{
   for (size_t i = 0; i < n; ++i, ++s->pos)
   {
      if (s->pos < 8)
         continue;
      if (s->in_chunk < 8)
      {
         s->head[s->in_chunk] = data[i];
         if (++s->in_chunk == 8)
            s->length = (unsigned long)s->head[0] << 24 | (unsigned long)s->head[1] << 16 |
                        (unsigned long)s->head[2] << 8 | s->head[3];
         continue;
      }
      const unsigned long at = s->in_chunk - 8;
      if (at >= s->length && fault("write_crc_text") && memcmp(s->head + 4, "tEXt", 4) == 0 &&
          at == s->length + 3)
         data[i] ^= 0x40;
      if (++s->in_chunk == 8 + s->length + 4)
         s->in_chunk = 0;
   }
}

static void forward(png_structp pp, png_bytep data, size_t n)
{
   struct stream *s = stream_of(pp);
   if (s == NULL)
      return;
   /* libpng's buffer is copied so the damage touches only the bytes sent out; an empty write still
      allocates one byte, so NULL means failure. */
   png_bytep copy = malloc(n ? n : 1);
   if (copy == NULL)
      png_error(pp, "pngfault: out of memory");
   memcpy(copy, data, n);
   damage(s, copy, n);
   /* Acts when the IEND header arrives as a single 8-byte write: its length byte becomes 4
      although no data follows. */
   if (fault("write_length_iend") && n == 8 && memcmp(copy + 4, "IEND", 4) == 0)
      copy[3] = 4;
   if (s->user_write != NULL)
      s->user_write(pp, copy, n);
   else if (fwrite(copy, 1, n, s->file) != n)
   {
      /* png_error does not return, so the copy is freed first. */
      free(copy);
      png_error(pp, "Write Error");
   }
   free(copy);
}

static void flush_file(png_structp pp)
{
   /* Only file-backed streams need this flush; a program's own writer keeps its own flush
      callback. */
   struct stream *s = stream_of(pp);
   if (s != NULL && s->file != NULL)
      fflush(s->file);
}

/* Reuses the slot pp already holds, else the first free one, else slot 0. The state is zeroed, so
   the signature is skipped again from the first byte. */
static struct stream *new_stream(png_structp pp)
{
   struct stream *s = stream_of(pp);
   if (s == NULL)
      s = stream_of(NULL);
   if (s == NULL)
      s = &streams[0];
   memset(s, 0, sizeof *s);
   s->pp = pp;
   return s;
}

/* A ring of the last eight writing structures created, used to tell writes from reads; the ninth
   one replaces the first. */
static png_structp write_structs[8];

static int writing(png_structp pp)
{
   for (int i = 0; i < 8; ++i)
      if (write_structs[i] == pp)
         return 1;
   return 0;
}

/* The only two faults that need the byte stream; with any other fault, output goes straight to
   libpng's writer. */
static int stream_fault(void)
{
   return fault("write_crc_text") || fault("write_length_iend");
}

png_structp png_create_write_struct_2(png_const_charp v, png_voidp ep, png_error_ptr ef,
                                      png_error_ptr wf, png_voidp mp, png_malloc_ptr mf,
                                      png_free_ptr ff)
{
   REAL(png_structp, png_create_write_struct_2,
        (png_const_charp, png_voidp, png_error_ptr, png_error_ptr, png_voidp, png_malloc_ptr,
         png_free_ptr));
   png_structp pp = real_png_create_write_struct_2(v, ep, ef, wf, mp, mf, ff);
   static unsigned next;
   /* next is taken modulo 8, so the ring is filled in turn. */
   write_structs[next++ % 8] = pp;
   return pp;
}

png_structp png_create_write_struct(png_const_charp v, png_voidp ep, png_error_ptr ef,
                                    png_error_ptr wf)
{
   /* Goes through the wrapper above, so structures created either way are recorded. */
   return png_create_write_struct_2(v, ep, ef, wf, NULL, NULL, NULL);
}

void png_set_write_fn(png_structp pp, png_voidp io, png_rw_ptr wfn, png_flush_ptr ffn)
{
   REAL(void, png_set_write_fn, (png_structp, png_voidp, png_rw_ptr, png_flush_ptr));
   /* With a program writer and a stream fault, forward is installed in its place. io is still
      passed on, so the program's writer sees its own io pointer. A NULL writer passes through
      unchanged. */
   if (stream_fault() && wfn != NULL)
   {
      struct stream *s = new_stream(pp);
      s->user_write = wfn;
      real_png_set_write_fn(pp, io, forward, ffn);
      return;
   }
   real_png_set_write_fn(pp, io, wfn, ffn);
}

void png_init_io(png_structp pp, png_FILE_p fp)
{
   REAL(void, png_init_io, (png_structp, png_FILE_p));
   /* Only writing structures are redirected; reads set up through png_init_io are untouched. */
   if (stream_fault() && writing(pp))
   {
      /* Calls the real setter because the interposed one would record forward itself as the
         program's writer, and forward would then call itself. */
      REAL(void, png_set_write_fn, (png_structp, png_voidp, png_rw_ptr, png_flush_ptr));
      struct stream *s = new_stream(pp);
      s->file = fp;
      real_png_set_write_fn(pp, fp, forward, flush_file);
      return;
   }
   real_png_init_io(pp, fp);
}

/* ---- chunks on reading ---- */
int png_get_text(png_const_structrp pp, png_inforp ip, png_textp *text, int *num)
{
   REAL(int, png_get_text, (png_const_structrp, png_inforp, png_textp *, int *));
   int n = real_png_get_text(pp, ip, text, num);
   /* The return value and *num both drop by one, hiding the last entry; the array itself is
      unchanged. */
   if (fault("get_text_last_dropped") && n > 0)
   {
      --n;
      if (num != NULL)
         *num = n;
   }
   return n;
}

png_uint_32 png_get_tRNS(png_const_structrp pp, png_inforp ip, png_bytep *alpha, int *n,
                         png_color_16p *colour)
{
   REAL(png_uint_32, png_get_tRNS,
        (png_const_structrp, png_inforp, png_bytep *, int *, png_color_16p *));
   /* Reports the chunk as absent: returns 0 and stores nothing through the pointers. */
   if (fault("get_tRNS_dropped"))
      return 0;
   return real_png_get_tRNS(pp, ip, alpha, n, colour);
}

png_uint_32 png_get_sBIT(png_const_structrp pp, png_inforp ip, png_color_8p *sbit)
{
   REAL(png_uint_32, png_get_sBIT, (png_const_structrp, png_inforp, png_color_8p *));
   /* One static copy serves all calls; each faulted call overwrites it and hands out a pointer to
      it, leaving libpng's own values alone. */
   static png_color_8 copy;
   png_uint_32 r = real_png_get_sBIT(pp, ip, sbit);
   if (fault("get_sBIT_off") && r && sbit != NULL && *sbit != NULL)
   {
      copy = **sbit;
      /* Only red and gray counts above 1 are lowered, for example 5 to 4. */
      if (copy.red > 1) --copy.red;
      if (copy.gray > 1) --copy.gray;
      *sbit = &copy;
   }
   return r;
}

png_uint_32 png_get_PLTE(png_const_structrp pp, png_inforp ip, png_colorp *palette, int *n)
{
   REAL(png_uint_32, png_get_PLTE, (png_const_structrp, png_inforp, png_colorp *, int *));
   static png_color copy[256];
   png_uint_32 r = real_png_get_PLTE(pp, ip, palette, n);
   /* Red and blue are swapped into a static 256-entry copy, and the *n bound keeps the loop inside
      it. */
   if (fault("get_PLTE_swapped") && r && palette != NULL && *palette != NULL && n != NULL &&
       *n > 0 && *n <= 256)
   {
      for (int i = 0; i < *n; ++i)
      {
         copy[i].red = (*palette)[i].blue;
         copy[i].green = (*palette)[i].green;
         copy[i].blue = (*palette)[i].red;
      }
      *palette = copy;
   }
   return r;
}

png_uint_32 png_get_pHYs(png_const_structrp pp, png_const_inforp ip, png_uint_32 *x,
                         png_uint_32 *y, int *unit)
{
   REAL(png_uint_32, png_get_pHYs,
        (png_const_structrp, png_const_inforp, png_uint_32 *, png_uint_32 *, int *));
   png_uint_32 r = real_png_get_pHYs(pp, ip, x, y, unit);
   if (fault("get_pHYs_swapped") && r && x != NULL && y != NULL)
   {
      /* The x and y densities are exchanged; the unit is left alone. */
      png_uint_32 t = *x;
      *x = *y, *y = t;
   }
   return r;
}

png_uint_32 png_get_tIME(png_const_structrp pp, png_inforp ip, png_timep *t)
{
   REAL(png_uint_32, png_get_tIME, (png_const_structrp, png_inforp, png_timep *));
   static png_time copy;
   png_uint_32 r = real_png_get_tIME(pp, ip, t);
   if (fault("get_tIME_month_off") && r && t != NULL && *t != NULL)
   {
      copy = **t;
      /* month % 12 + 1 moves each month on by one, with 12 wrapping to 1. */
      copy.month = (png_byte)(copy.month % 12 + 1);
      *t = &copy;
   }
   return r;
}

png_uint_32 png_get_bKGD(png_const_structrp pp, png_inforp ip, png_color_16p *bg)
{
   REAL(png_uint_32, png_get_bKGD, (png_const_structrp, png_inforp, png_color_16p *));
   static png_color_16 copy;
   png_uint_32 r = real_png_get_bKGD(pp, ip, bg);
   if (fault("get_bKGD_off") && r && bg != NULL && *bg != NULL)
   {
      copy = **bg;
      /* The low bit of every field flips on a static copy. */
      copy.gray ^= 1, copy.red ^= 1, copy.green ^= 1, copy.blue ^= 1;
      *bg = &copy;
   }
   return r;
}

int png_get_unknown_chunks(png_const_structrp pp, png_inforp ip, png_unknown_chunkpp chunks)
{
   REAL(int, png_get_unknown_chunks, (png_const_structrp, png_inforp, png_unknown_chunkpp));
   int n = real_png_get_unknown_chunks(pp, ip, chunks);
   /* Alters the entries through the returned pointer: chunks found after IDAT are reported with
      PNG_HAVE_PLTE, a location before the image data. */
   if (fault("unknown_location_wrong") && chunks != NULL && *chunks != NULL)
      for (int i = 0; i < n; ++i)
         if ((*chunks)[i].location & PNG_AFTER_IDAT)
            (*chunks)[i].location = PNG_HAVE_PLTE;
   return n;
}

void png_set_keep_unknown_chunks(png_structrp pp, int keep, png_const_bytep list, int n)
{
   REAL(void, png_set_keep_unknown_chunks, (png_structrp, int, png_const_bytep, int));
   /* IF_SAFE becomes ALWAYS, so unknown chunks not marked safe to copy are kept as well. */
   if (fault("keep_if_safe_as_always") && keep == PNG_HANDLE_CHUNK_IF_SAFE)
      keep = PNG_HANDLE_CHUNK_ALWAYS;
   real_png_set_keep_unknown_chunks(pp, keep, list, n);
}

/* ---- simplified interface ----
 * png_image_write_to_file calls png_image_write_to_stdio through the dynamic
 * linker: the write faults are idempotent, so applying one twice is the same
 * fault. */

/* A palette image with tRNS is reported without alpha. */
static int begin_read_fault(png_imagep image, int ok)
{
   /* After a successful begin, a colormapped image loses its ALPHA flag, so the program reads it
      as opaque; ok is passed through unchanged. */
   if (ok && fault("simplified_palette_alpha_unreported") &&
       (image->format & PNG_FORMAT_FLAG_COLORMAP))
      image->format &= ~PNG_FORMAT_FLAG_ALPHA;
   return ok;
}

int png_image_begin_read_from_memory(png_imagep image, png_const_voidp memory, size_t size)
{
   REAL(int, png_image_begin_read_from_memory, (png_imagep, png_const_voidp, size_t));
   return begin_read_fault(image, real_png_image_begin_read_from_memory(image, memory, size));
}

int png_image_begin_read_from_stdio(png_imagep image, FILE *file)
{
   REAL(int, png_image_begin_read_from_stdio, (png_imagep, FILE *));
   return begin_read_fault(image, real_png_image_begin_read_from_stdio(image, file));
}

int png_image_begin_read_from_file(png_imagep image, const char *name)
{
   REAL(int, png_image_begin_read_from_file, (png_imagep, const char *));
   return begin_read_fault(image, real_png_image_begin_read_from_file(image, name));
}

/* Counts the calls that reached the real png_image_finish_read. */
static unsigned long finish_calls;

int png_image_finish_read(png_imagep image, png_const_colorp background, void *buffer,
                          png_int_32 row_stride, void *colormap)
{
   REAL(int, png_image_finish_read, (png_imagep, png_const_colorp, void *, png_int_32, void *));
   /* Format, size and minimum stride are taken before the call, from what the program set. */
   const png_uint_32 format = image->format, width = image->width, height = image->height;
   const png_int_32 min_stride = (png_int_32)PNG_IMAGE_ROW_STRIDE(*image);
   const int mapped = (format & PNG_FORMAT_FLAG_COLORMAP) != 0;
   /* A padded stride is cut to the packed length, keeping its sign, so rows come out without the
      gaps the program expects. */
   if (fault("simplified_padding_ignored") && (row_stride > min_stride || row_stride < -min_stride))
      row_stride = row_stride < 0 ? -min_stride : min_stride;
   /* A negative (bottom-up) stride becomes positive, so the image arrives upside down. */
   if (fault("simplified_bottom_up_ignored") && row_stride < 0)
      row_stride = -row_stride;
   /* Direct formats lose their background, so no composition over it is done; colormapped reads
      keep it. */
   if (fault("simplified_background_ignored") && !mapped)
      background = NULL;
   int ok = real_png_image_finish_read(image, background, buffer, row_stride, colormap);
   ++finish_calls;
   /* Nothing is altered after a failed read or without a buffer. The flipped-byte fault below acts
      on calls 2, 7, 12, ... of finish_calls. */
   if (!ok || buffer == NULL)
      return ok;
   /* One bit of the most significant byte of the first component in
    * memory, on every fifth read. */
   if (fault("simplified_byte_flipped") && finish_calls % 5 == 2)
      ((png_bytep)buffer)[mapped || !(format & PNG_FORMAT_FLAG_LINEAR) ? 0 : 1] ^= 0x40;
   /* Entry 1 begins channels components into the colormap. In a 16-bit colormap bit 11 of that
      value flips (0x0800); in an 8-bit one, bit 3 (0x08). */
   if (fault("simplified_colormap_entry_off") && mapped && colormap != NULL &&
       image->colormap_entries > 1)
   {
      /* Entry 1's first component. */
      const unsigned channels = PNG_IMAGE_SAMPLE_CHANNELS(format);
      if (format & PNG_FORMAT_FLAG_LINEAR)
         ((png_uint_16 *)colormap)[channels] ^= 0x0800;
      else
         ((png_bytep)colormap)[channels] ^= 0x08;
   }
   /* Undoes the premultiplication of linear output with alpha: each colour component becomes
      round(v * 65535 / alpha), capped at 65535. Pixels with alpha 0 are skipped, which also avoids
      dividing by zero. Example: v = 16384 with alpha 32768 gives 32768. */
   if (fault("simplified_linear_not_premultiplied") && !mapped &&
       (format & PNG_FORMAT_FLAG_LINEAR) && (format & PNG_FORMAT_FLAG_ALPHA))
   {
      const unsigned channels = PNG_IMAGE_SAMPLE_CHANNELS(format);
      const int afirst = (format & PNG_FORMAT_FLAG_AFIRST) != 0;
      /* row_stride counts 16-bit components, so span indexes png_uint_16 elements. */
      const size_t span = (size_t)(row_stride < 0 ? -row_stride : row_stride);
      for (png_uint_32 y = 0; y < height; ++y)
         for (png_uint_32 x = 0; x < width; ++x)
         {
            png_uint_16 *p = (png_uint_16 *)buffer + y * span + x * channels;
            const unsigned alpha = afirst ? p[0] : p[channels - 1];
            if (alpha == 0)
               continue;
            for (unsigned c = 0; c < channels - 1; ++c)
            {
               png_uint_16 *v = p + c + (afirst ? 1 : 0);
               const unsigned long u = (*v * 65535UL + alpha / 2) / alpha;
               *v = (png_uint_16)(u > 65535 ? 65535 : u);
            }
         }
   }
   return ok;
}

/* The writers: convert_to_8_bit dropped, or the alpha channel of a direct
 * format dropped from the format (restored for the caller afterwards). */
static int write_convert(int convert)
{
   /* convert_to_8_bit is dropped, so linear 16-bit data is written as 16-bit. */
   return fault("simplified_convert_to_8_bit_ignored") ? 0 : convert;
}

/* Returns the program's format so the caller can restore it after the write; only direct formats
   lose ALPHA. */
static png_uint_32 write_format(png_imagep image)
{
   const png_uint_32 format = image->format;
   if (fault("simplified_write_drops_alpha") && !(format & PNG_FORMAT_FLAG_COLORMAP))
      image->format &= ~PNG_FORMAT_FLAG_ALPHA;
   return format;
}

int png_image_write_to_memory(png_imagep image, void *memory, png_alloc_size_t *memory_bytes,
                              int convert_to_8_bit, const void *buffer, png_int_32 row_stride,
                              const void *colormap)
{
   REAL(int, png_image_write_to_memory,
        (png_imagep, void *, png_alloc_size_t *, int, const void *, png_int_32, const void *));
   const png_uint_32 format = write_format(image);
   int ok = real_png_image_write_to_memory(image, memory, memory_bytes,
                                           write_convert(convert_to_8_bit), buffer, row_stride,
                                           colormap);
   /* Restored whether or not the write succeeded. A NULL memory is a size query and is left alone
      by the short-count fault. */
   image->format = format;
   /* The count of bytes written one short. */
   if (ok && memory != NULL && fault("simplified_memory_size_short") && *memory_bytes > 0)
      --*memory_bytes;
   return ok;
}

int png_image_write_to_stdio(png_imagep image, FILE *file, int convert_to_8_bit,
                             const void *buffer, png_int_32 row_stride, const void *colormap)
{
   REAL(int, png_image_write_to_stdio,
        (png_imagep, FILE *, int, const void *, png_int_32, const void *));
   const png_uint_32 format = write_format(image);
   int ok = real_png_image_write_to_stdio(image, file, write_convert(convert_to_8_bit), buffer,
                                          row_stride, colormap);
   image->format = format;
   return ok;
}

int png_image_write_to_file(png_imagep image, const char *name, int convert_to_8_bit,
                            const void *buffer, png_int_32 row_stride, const void *colormap)
{
   REAL(int, png_image_write_to_file,
        (png_imagep, const char *, int, const void *, png_int_32, const void *));
   /* Through png_image_write_to_stdio the format is saved twice, here with alpha and there
      without. The inner restore leaves it without alpha, and the restore below brings back the
      program's value. */
   const png_uint_32 format = write_format(image);
   int ok = real_png_image_write_to_file(image, name, write_convert(convert_to_8_bit), buffer,
                                         row_stride, colormap);
   image->format = format;
   return ok;
}

/* ---- damaged input: CRC actions, benign errors, limits, the end ---- */
void png_set_crc_action(png_structp pp, int crit_action, int ancil_action)
{
   REAL(void, png_set_crc_action, (png_structp, int, int));
   /* crc_action_ignored returns first, keeping libpng's current actions; each other fault changes
      one argument before the real call. */
   if (fault("crc_action_ignored"))
      return;
   if (fault("crc_actions_swapped"))
   {
      int t = crit_action;
      crit_action = ancil_action, ancil_action = t;
   }
   if (fault("crc_ancillary_action_dropped"))
      ancil_action = PNG_CRC_NO_CHANGE;
   if (fault("crc_ancillary_quiet_warns") && ancil_action == PNG_CRC_QUIET_USE)
      ancil_action = PNG_CRC_WARN_USE;
   /* A table off by one: "warn and use" on critical data quits instead. */
   if (fault("crc_warn_use_quits") && crit_action == PNG_CRC_WARN_USE)
      crit_action = PNG_CRC_ERROR_QUIT;
   real_png_set_crc_action(pp, crit_action, ancil_action);
}

void png_set_benign_errors(png_structp pp, int allowed)
{
   REAL(void, png_set_benign_errors, (png_structp, int));
   /* Benign errors become errors when the program allows them, and are allowed when it forbids
      them. */
   if (fault("benign_errors_inverted"))
      allowed = !allowed;
   real_png_set_benign_errors(pp, allowed);
}

void png_set_user_limits(png_structp pp, png_uint_32 width_max, png_uint_32 height_max)
{
   REAL(void, png_set_user_limits, (png_structp, png_uint_32, png_uint_32));
   /* libpng's default limits stay in force. */
   if (fault("user_limits_ignored"))
      return;
   real_png_set_user_limits(pp, width_max, height_max);
}

/* png_read_end that returns before it reads the chunks after the image data
 * (their CRCs and IEND are never checked). */
void png_read_end(png_structp pp, png_infop ip)
{
   REAL(void, png_read_end, (png_structp, png_infop));
   if (fault("read_end_returns_early"))
      return;
   real_png_read_end(pp, ip);
}

/* A short feed (under 8 bytes) now and then never reaches the reader. */
void png_process_data(png_structp pp, png_infop ip, png_bytep buffer, size_t size)
{
   REAL(void, png_process_data, (png_structp, png_infop, png_bytep, size_t));
   static unsigned long short_feeds;
   /* short_feeds counts feeds under 8 bytes while the fault is set. The 17th, 78th, 139th, ...
      such feed is dropped, and its bytes never reach the reader. */
   if (fault("process_data_short_feed_loses_bytes") && size < 8 && (++short_feeds % 61) == 17)
      return;
   real_png_process_data(pp, ip, buffer, size);
}

/* ---- settings ---- */

void png_set_quantize(png_structrp pp, png_colorp palette, int num_palette, int maximum_colors,
                      png_const_uint_16p histogram, int full_quantize)
{
   REAL(void, png_set_quantize,
        (png_structrp, png_colorp, int, int, png_const_uint_16p, int));
   /* Allows one more colour than the program asked for. */
   if (fault("quantize_maximum_off"))
      ++maximum_colors;
   real_png_set_quantize(pp, palette, num_palette, maximum_colors, histogram, full_quantize);
}

void png_set_filter(png_structrp pp, int method, int filters)
{
   REAL(void, png_set_filter, (png_structrp, int, int));
   /* libpng keeps its own choice of filters. */
   if (fault("filter_ignored"))
      return;
   real_png_set_filter(pp, method, filters);
}

void png_set_compression_window_bits(png_structrp pp, int window_bits)
{
   REAL(void, png_set_compression_window_bits, (png_structrp, int));
   /* The window size stays libpng's. */
   if (fault("window_bits_ignored"))
      return;
   real_png_set_compression_window_bits(pp, window_bits);
}

void png_set_sig_bytes(png_structrp pp, int num_bytes)
{
   REAL(void, png_set_sig_bytes, (png_structrp, int));
   /* Counts 1..7 grow by one, for example 4 to 5, so libpng takes one more signature byte as
      already read; 0 and 8 pass through. */
   if (fault("sig_bytes_off_by_one") && num_bytes > 0 && num_bytes < 8)
      ++num_bytes;
   real_png_set_sig_bytes(pp, num_bytes);
}

size_t png_process_data_pause(png_structrp pp, int save)
{
   REAL(size_t, png_process_data_pause, (png_structrp, int));
   size_t n = real_png_process_data_pause(pp, save);
   /* The returned byte count comes back one short. */
   if (fault("pause_count_off") && n > 0)
      --n;
   return n;
}

void png_set_chunk_malloc_max(png_structrp pp, png_alloc_size_t max)
{
   REAL(void, png_set_chunk_malloc_max, (png_structrp, png_alloc_size_t));
   /* libpng's own chunk allocation limit stays in force. */
   if (fault("chunk_malloc_max_ignored"))
      return;
   real_png_set_chunk_malloc_max(pp, max);
}

void png_set_iCCP(png_const_structrp pp, png_inforp ip, png_const_charp name, int compression,
                  png_const_bytep profile, png_uint_32 length)
{
   REAL(void, png_set_iCCP,
        (png_const_structrp, png_inforp, png_const_charp, int, png_const_bytep, png_uint_32));
   /* A static buffer of 65536 bytes holds the changed profile. Profiles longer than that or no
      longer than 132 bytes pass through unchanged, as do calls on reading structures. */
   static unsigned char copy[65536];
   if (fault("write_iCCP_byte_changed") && writing((png_structp)pp) && profile != NULL &&
       length > 132 && length <= sizeof copy)
   {
      /* A byte of the last tag's data: the profile stays valid. */
      memcpy(copy, profile, length);
      /* Bit 0x10 of the profile's last byte flips. */
      copy[length - 1] ^= 0x10;
      profile = copy;
   }
   real_png_set_iCCP(pp, ip, name, compression, profile, length);
}
