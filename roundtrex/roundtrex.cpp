// roundtrex: the read/write round trip of one or more PNG files through
// libpng, with the library's callbacks exercised on the way.
//
// Everything the program prints goes to standard output; only the library's
// own text after an error (printed once on_libpng_error has returned) goes to
// standard error.  round_trip_file and the helpers it calls after its jump
// points are plain C-style code: a library error longjmps through them.

#include "roundtrex.h"
#include "version.h"

#include "cli.h"
#include "version.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <zlib.h>

#include "read_limits.h"

// The version passed when creating library structures; any 1.6 caller is
// accepted by the library.
static const char *const caller_version = LIBPNG_CALLER_VERSION;

// The largest IDAT chunk libpng writes by default, named in the comparison hint.
static const int default_idat_size = PNG_ZBUF_SIZE;

// The one run-wide state shared by the error handlers, the row callbacks, the chunk callbacks and
// round_trip_file; being static storage, it still holds its values after libpng longjmps out of a
// copy.
roundtrex_state run;

// Zeroes every field, then sets the default file names and tIME text; last_pass and dots_left
// start at 1, so the first row of pass 0 starts a "Pass 0:" line in on_read_row.
void reset_run_state()
{
   std::memset(&run, 0, sizeof run);
   run.inname = "roundtrex.png";
   run.outname = "png-out.png";
   std::strcpy(run.time_text, "tIME chunk is not present");
   run.last_pass = 1;
   run.dots_left = 1;
}

// The file name comes from the error_context that round_trip_file registers with png_set_error_fn;
// a null structure, a missing context or a missing name gives the fallback text.
static const char *context_name(png_structp png)
{
   error_context *context = png != nullptr ? static_cast<error_context *>(png_get_error_ptr(png))
                                           : nullptr;
   if (context == nullptr || context->file_name == nullptr)
      return "UNKNOWN (ERROR!)";
   return context->file_name;
}

// Printed on standard output with a leading newline so the message starts on its own line after
// any status letters.
void on_libpng_warning(png_structp png, png_const_charp message)
{
   ++run.warning_count;
   std::printf("\n%s: libpng warning: %s\n", context_name(png), message);
}

// Returns to the library, which prints its own text on standard error and
// jumps to the structure's jump buffer.
void on_libpng_error(png_structp png, png_const_charp message)
{
   // on_libpng_warning is reused for the text, so each error also raises warning_count by one.
   ++run.error_count;
   on_libpng_warning(png, message);
   std::fflush(stdout); // keeps the two streams in order on a terminal
}

// Prints one "r" per row read. Rows numbered beyond the 31-bit range are ignored.
void on_read_row(png_structp png, png_uint_32 row_number, int pass)
{
   if (png == nullptr || row_number > PNG_UINT_31_MAX)
      return;
   // A new pass starts a new "Pass n:" line; dots_left is set to 31 so that 30 letters fit before
   // the first wrap.
   if (run.last_pass != pass)
   {
      std::printf("\n Pass %d: ", pass);
      run.last_pass = pass;
      run.dots_left = 31;
   }
   // Wraps the line when the count runs out; after a wrap 30 more letters fit. For example, after
   // a pass change the 31st row prints the line break and then its own letter.
   if (--run.dots_left == 0)
   {
      std::printf("\n         ");
      run.dots_left = 30;
   }
   std::printf("r");
}

void on_write_row(png_structp png, png_uint_32 row_number, int pass)
{
   // Prints one "w" per row written; calls with an out-of-range row number or a pass above 7 print
   // nothing.
   if (png == nullptr || row_number > PNG_UINT_31_MAX || pass > 7)
      return;
   std::printf("w");
}

// Installed as the read user transform: libpng calls it for every row, and it leaves the row as it
// was.
static void leave_row_unchanged(png_structp, png_row_infop, png_bytep) {}

// Counts the zero samples of every row written; alpha samples are skipped.
void tally_zero_samples(png_structp png, png_row_infop row_info, png_bytep row)
{
   if (png == nullptr || row_info == nullptr || row == nullptr)
      return;
   // When set, this test hook may change the row before its samples are counted.
   if (run.write_row_fault != nullptr)
      run.write_row_fault(row_info, row);

   const png_uint_32 width = row_info->width;
   const int color_type = row_info->color_type;
   const int bit_depth = row_info->bit_depth;
   png_bytep dp = row;

   // Grey and palette rows hold one sample per pixel; every other colour type is handled below.
   if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_PALETTE)
   {
      if (bit_depth < 8)
      {
         // Packed samples are taken from the high bits down. For bit depth 2: mask 3, shift runs
         // 6, 4, 2, 0, then the next byte starts again at 6.
         const int mask = (1 << bit_depth) - 1;
         int shift = 8 - bit_depth;
         for (png_uint_32 n = 0; n < width; ++n)
         {
            if (((*dp >> shift) & mask) == 0)
               ++run.zero_samples;
            if (shift == 0)
            {
               shift = 8 - bit_depth;
               ++dp;
            }
            else
               shift -= bit_depth;
         }
      }
      else if (bit_depth == 8)
      {
         for (png_uint_32 n = 0; n < width; ++n, ++dp)
            if (*dp == 0)
               ++run.zero_samples;
      }
      else if (bit_depth == 16)
      {
         // A 16-bit sample counts as zero only when both of its bytes are zero.
         for (png_uint_32 n = 0; n < width; ++n, dp += 2)
            if (dp[0] == 0 && dp[1] == 0)
               ++run.zero_samples;
      }
      return;
   }

   // Colour rows of any other depth are not counted.
   if (bit_depth != 8 && bit_depth != 16)
      return;

   // channels includes the alpha channel, so it is taken off. For 16-bit RGBA: 4 channels, 3
   // colour samples of 2 bytes each, and dp skips 2 more alpha bytes per pixel.
   const int has_alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0;
   const int colour_samples = row_info->channels - has_alpha;
   const int sample_bytes = bit_depth / 8;
   for (png_uint_32 n = 0; n < width; ++n)
   {
      for (int c = 0; c < colour_samples; ++c, dp += sample_bytes)
         if (dp[0] == 0 && (sample_bytes == 1 || dp[1] == 0))
            ++run.zero_samples;
      if (has_alpha)
         dp += sample_bytes;
   }
}

// Records where the first copy of a private chunk appeared. It returns 0 for a chunk already
// recorded in either slot, so only the first copy is written back by emit_private_chunks.
int note_chunk_position(png_const_structp png, private_chunk_state *state, int chunk_bit)
{
   if ((state->location[0] & chunk_bit) != 0 || (state->location[1] & chunk_bit) != 0)
      return 0;

   int position;
   // While png_read_info runs, read_info is set. It is cleared afterwards, so a null read_info
   // means the chunk follows the image data. A valid PLTE means the chunk lies between PLTE and
   // IDAT.
   if (state->read_info == nullptr)
      position = AFTER_IDAT;
   else if (png_get_valid(png, state->read_info, PNG_INFO_PLTE) != 0)
      position = BEFORE_IDAT;
   else
      position = BEFORE_PLTE;

   // The first recorded chunk takes slot 0 and the second takes slot 1. Each slot holds the chunk
   // bit ORed with its position, and emit_private_chunks matches that value exactly.
   if (state->location[0] == 0)
      state->location[0] = chunk_bit | position;
   else
      state->location[1] = chunk_bit | position;
   return 1;
}

// libpng's user chunk callback. A negative return makes libpng treat the chunk as an error, 0
// leaves it to the keep setting (ALWAYS here, so it is stored as unknown), and a positive return
// means it was handled.
int on_private_chunk(png_structp png, png_unknown_chunkp chunk)
{
   private_chunk_state *state = static_cast<private_chunk_state *>(png_get_user_chunk_ptr(png));
   // Without its state the callback cannot record anything; png_error longjmps to the reader's
   // jump point.
   if (state == nullptr)
      png_error(png, "lost user chunk pointer");

   if (std::memcmp(chunk->name, "sTER", 4) == 0)
   {
      // sTER must be exactly one byte holding mode 0 or 1.
      if (chunk->size != 1 || (chunk->data[0] != 0 && chunk->data[0] != 1))
         return -1;
      // A repeated sTER returns 0 and is kept as an unknown chunk instead.
      if (note_chunk_position(png, state, CHUNK_sTER) == 0)
         return 0;
      state->sTER_mode = chunk->data[0];
      return 1;
   }

   if (std::memcmp(chunk->name, "vpAg", 4) == 0)
   {
      // vpAg is 9 bytes: width, height, then one units byte.
      if (chunk->size != 9)
         return -1;
      if (note_chunk_position(png, state, CHUNK_vpAg) == 0)
         return 0;
      // png_get_uint_31 raises a libpng error for a value above 2^31 - 1.
      state->vpAg_width = png_get_uint_31(png, chunk->data);
      state->vpAg_height = png_get_uint_31(png, chunk->data + 4);
      state->vpAg_units = chunk->data[8];
      return 1;
   }

   return 0;
}

static void write_sTER(png_structp write)
{
   if (run.verbose != 0)
      std::printf("\n stereo mode = %d\n", run.chunks.sTER_mode);
   // The stored mode byte is written as a one-byte sTER chunk.
   png_write_chunk(write, reinterpret_cast<png_const_bytep>("sTER"), &run.chunks.sTER_mode, 1);
}

static void write_vpAg(png_structp write)
{
   if (run.verbose != 0)
      std::printf(" vpAg = %lu x %lu, units = %d\n", (unsigned long)run.chunks.vpAg_width,
                  (unsigned long)run.chunks.vpAg_height, run.chunks.vpAg_units);
   // Rebuilds the 9-byte layout that on_private_chunk read: big-endian width, big-endian height,
   // units.
   png_byte data[9];
   png_save_uint_32(data, run.chunks.vpAg_width);
   png_save_uint_32(data + 4, run.chunks.vpAg_height);
   data[8] = run.chunks.vpAg_units;
   png_write_chunk(write, reinterpret_cast<png_const_bytep>("vpAg"), data, 9);
}

// round_trip_file calls this at three points: before PLTE, before IDAT and after the image data.
// Each recorded chunk therefore goes back into the region it was read from, in the order it was
// recorded.
void emit_private_chunks(png_structp write, int position_bit)
{
   for (int i = 0; i < 2; ++i)
   {
      const int slot = run.chunks.location[i];
      if (slot == (position_bit | CHUNK_sTER))
         write_sTER(write);
      else if (slot == (position_bit | CHUNK_vpAg))
         write_vpAg(write);
   }
}

void check_text_compression(png_structp png, png_textp text, int num_text)
{
   // Walks the array from the last entry to the first. Any compression value other than the four
   // accepted ones raises a libpng error on the structure passed in.
   while (num_text > 0)
   {
      --num_text;
      switch (text[num_text].compression)
      {
      case PNG_TEXT_COMPRESSION_NONE:
      case PNG_TEXT_COMPRESSION_zTXt:
      case PNG_ITXT_COMPRESSION_NONE:
      case PNG_ITXT_COMPRESSION_zTXt:
         break;
      default:
         png_error(png, "invalid text chunk compression field");
      }
   }
}

bool trns_copyable(int color_type, int bit_depth, png_const_color_16p trans_color)
{
   // A null transparent colour (no grey or RGB tRNS value) is always copyable.
   if (trans_color == nullptr)
      return true;
   // Each grey or RGB component is compared with 1 << bit_depth, for example 256 at depth 8; other
   // colour types always pass.
   const unsigned long limit = 1UL << bit_depth;
   if (color_type == PNG_COLOR_TYPE_GRAY)
      return trans_color->gray <= limit;
   if (color_type == PNG_COLOR_TYPE_RGB)
      return trans_color->red <= limit && trans_color->green <= limit && trans_color->blue <= limit;
   return true;
}

void set_time_text(png_const_timep time)
{
   // png_convert_to_rfc1123_buffer returns 0 when the time cannot be converted.
   if (png_convert_to_rfc1123_buffer(run.time_text, time) == 0)
      std::strncpy(run.time_text, "*** invalid time ***", sizeof run.time_text);
   // strncpy does not terminate a string that fills the buffer, so the last byte is always set to
   // NUL.
   run.time_text[sizeof run.time_text - 1] = 0;
}

// The chunks that may come on either side of the image data.
static void copy_text(png_structp read, png_infop from, png_structp write, png_infop to)
{
   png_textp text = nullptr;
   int num_text = 0;
   // png_get_text returns the number of entries. Their compression fields are checked on the
   // reader before the entries go to the writer.
   if (png_get_text(read, from, &text, &num_text) > 0)
   {
      check_text_compression(read, text, num_text);
      if (run.verbose != 0)
      {
         std::printf("\n");
         for (int i = 0; i < num_text; ++i)
            std::printf("   Text compression[%d]=%d\n", i, text[i].compression);
      }
      png_set_text(write, to, text, num_text);
   }
}

static void copy_eXIf(png_structp read, png_infop from, png_structp write, png_infop to)
{
   png_uint_32 num_exif = 0;
   png_bytep exif = nullptr;
   if (png_get_eXIf_1(read, from, &num_exif, &exif) != 0)
   {
      // The first two bytes are printed as the eXIf type only when there is more than one byte.
      if (num_exif > 1)
         std::printf(" eXIf type %c%c, %lu bytes\n", exif[0], exif[1], (unsigned long)num_exif);
      png_set_eXIf_1(write, to, num_exif, exif);
   }
}

static void copy_tIME(png_structp read, png_infop from, png_structp write, png_infop to)
{
   png_timep mod_time = nullptr;
   if (png_get_tIME(read, from, &mod_time) != 0)
   {
      png_set_tIME(write, to, mod_time);
      // The text form is kept for the PASS line, and time_present tells print_pass to show it.
      set_time_text(mod_time);
      ++run.time_present;
   }
}

static void copy_unknowns(png_structp read, png_infop from, png_structp write, png_infop to)
{
   png_unknown_chunkp unknowns = nullptr;
   // A count of zero sets nothing on the writer.
   const int num_unknowns = png_get_unknown_chunks(read, from, &unknowns);
   if (num_unknowns != 0)
      png_set_unknown_chunks(write, to, unknowns, num_unknowns);
}

// Everything the reader found in front of the image data, in the order below.
static void copy_header_chunks(png_structp read, png_infop from, png_structp write, png_infop to,
                               int bit_depth, int color_type)
{
   {
      png_fixed_point white_x, white_y, red_x, red_y, green_x, green_y, blue_x, blue_y;
      // Each getter returns nonzero only when its chunk is valid in `from`, so chunks the input
      // lacks are not set on the writer.
      if (png_get_cHRM_fixed(read, from, &white_x, &white_y, &red_x, &red_y, &green_x, &green_y,
                             &blue_x, &blue_y) != 0)
         png_set_cHRM_fixed(write, to, white_x, white_y, red_x, red_y, green_x, green_y, blue_x,
                            blue_y);
   }
   {
      png_fixed_point gamma;
      if (png_get_gAMA_fixed(read, from, &gamma) != 0)
         png_set_gAMA_fixed(write, to, gamma);
   }
   {
      png_charp name;
      int compression_type;
      png_bytep profile;
      png_uint_32 proflen;
      if (png_get_iCCP(read, from, &name, &compression_type, &profile, &proflen) != 0)
         png_set_iCCP(write, to, name, compression_type, profile, proflen);
   }
   {
      int intent;
      if (png_get_sRGB(read, from, &intent) != 0)
         png_set_sRGB(write, to, intent);
   }
   {
      png_colorp palette;
      int num_palette;
      if (png_get_PLTE(read, from, &palette, &num_palette) != 0)
         png_set_PLTE(write, to, palette, num_palette);
   }
   {
      png_color_16p background;
      if (png_get_bKGD(read, from, &background) != 0)
         png_set_bKGD(write, to, background);
   }
   copy_eXIf(read, from, write, to);
   {
      png_uint_16p hist;
      if (png_get_hIST(read, from, &hist) != 0)
         png_set_hIST(write, to, hist);
   }
   {
      png_int_32 offset_x, offset_y;
      int unit_type;
      if (png_get_oFFs(read, from, &offset_x, &offset_y, &unit_type) != 0)
         png_set_oFFs(write, to, offset_x, offset_y, unit_type);
   }
   {
      png_charp purpose, units;
      png_charpp params;
      png_int_32 X0, X1;
      int type, nparams;
      if (png_get_pCAL(read, from, &purpose, &X0, &X1, &type, &nparams, &units, &params) != 0)
         png_set_pCAL(write, to, purpose, X0, X1, type, nparams, units, params);
   }
   {
      png_uint_32 res_x, res_y;
      int unit_type;
      if (png_get_pHYs(read, from, &res_x, &res_y, &unit_type) != 0)
         png_set_pHYs(write, to, res_x, res_y, unit_type);
   }
   {
      png_color_8p sig_bit;
      if (png_get_sBIT(read, from, &sig_bit) != 0)
         png_set_sBIT(write, to, sig_bit);
   }
   {
      int unit;
      double scal_width, scal_height;
      if (png_get_sCAL(read, from, &unit, &scal_width, &scal_height) != 0)
         png_set_sCAL(write, to, unit, scal_width, scal_height);
   }
   {
      png_sPLT_tp entries;
      // png_get_sPLT returns the number of suggested palettes; zero means none.
      const int num_entries = png_get_sPLT(read, from, &entries);
      if (num_entries != 0)
         png_set_sPLT(write, to, entries, num_entries);
   }
   copy_text(read, from, write, to);
   copy_tIME(read, from, write, to);
   {
      png_bytep trans_alpha;
      int num_trans;
      png_color_16p trans_color;
      // A grey or RGB tRNS value that trns_copyable rejects is left out of the copy.
      // image_difference and compare_chunks also ignore it.
      if (png_get_tRNS(read, from, &trans_alpha, &num_trans, &trans_color) != 0 &&
          trns_copyable(color_type, bit_depth, trans_color))
         png_set_tRNS(write, to, trans_alpha, num_trans, trans_color);
   }
   // Unknown chunks, including repeated private chunks, go last.
   copy_unknowns(read, from, write, to);
}

// Releases whatever one copy left behind; every field may already be null.
static void release_copy(const char *read_text, const char *write_text)
{
   // row_buf was allocated with png_malloc on the read structure, so it must be freed before that
   // structure is destroyed.
   if (run.read_ptr != nullptr)
   {
      png_free(run.read_ptr, run.row_buf);
      run.row_buf = nullptr;
   }
   if (read_text != nullptr && run.verbose != 0)
      std::printf("%s", read_text);
   png_destroy_read_struct(&run.read_ptr, &run.read_info, &run.end_info);
   if (write_text != nullptr && run.verbose != 0)
      std::printf("%s", write_text);
   // The write end info is destroyed separately because png_destroy_write_struct takes only one
   // info structure.
   png_destroy_info_struct(run.write_ptr, &run.write_end_info);
   png_destroy_write_struct(&run.write_ptr, &run.write_info);
   std::fclose(run.fpin);
   output_discard(&run.output); // a copy that was not finished
   // The stream pointers are cleared so that the next file starts from null.
   run.fpin = nullptr;
   run.fpout = nullptr;
}

// Explains a difference once per run: the copy is written with libpng's
// defaults, so only a file made the same way comes back byte for byte.
static void print_hint(const char *inname)
{
   // Only the first difference of a run prints the hint.
   if (run.hint_shown != 0)
      return;
   run.hint_shown = 1;
   std::printf("   Was %s written with the same maximum IDAT chunk size (%d bytes),", inname,
               default_idat_size);
   std::printf("\n   filtering heuristic (libpng default), compression");
   std::printf(" level (zlib default),\n   and zlib version (%s)?\n\n", ZLIB_VERSION);
}

// One decoded file of compare_images.  Static storage: a library error
// jumps back over the frame that reads it.
struct decoded_image
{
   std::FILE *fp;
   png_structp png;
   png_infop info;
};
// Slot 0 holds the input file and slot 1 holds the copy.
static decoded_image decoded[2];

// Warnings are not printed while decoding for comparison; a null error function leaves errors to
// libpng's default handler.
static void quiet_warning(png_structp, png_const_charp) {}

// Safe to call after a partial decode_file: only what was created is destroyed, and every field is
// cleared.
static void release_decoded(void)
{
   for (decoded_image &d : decoded)
   {
      if (d.png != nullptr)
         png_destroy_read_struct(&d.png, d.info != nullptr ? &d.info : nullptr, nullptr);
      d.png = nullptr;
      d.info = nullptr;
      if (d.fp != nullptr)
         std::fclose(d.fp);
      d.fp = nullptr;
   }
}

// Reads the whole file into decoded[k]; 0 on success.
static int decode_file(int k, const char *name)
{
   // On failure the partly filled slot is left for release_decoded, which compare_images always
   // calls.
   decoded_image *d = &decoded[k];
   d->fp = std::fopen(name, "rb");
   if (d->fp == nullptr)
      return 1;
   d->png = png_create_read_struct(caller_version, nullptr, nullptr, quiet_warning);
   if (d->png == nullptr)
      return 1;
   d->info = png_create_info_struct(d->png);
   if (d->info == nullptr)
      return 1;
   // A libpng error while reading returns here and makes the result 1.
   if (setjmp(png_jmpbuf(d->png)))
      return 1;
   // Applies the same relaxed reading rules that round_trip_file uses for its reader.
   if (run.relaxed != 0)
   {
      png_set_benign_errors(d->png, 1);
      png_set_crc_action(d->png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
      png_set_option(d->png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
   }
   png_init_io(d->png, d->fp);
   skip_text_chunks(d->png); // the comparison is of the images alone
   // The identity transform keeps samples as stored, and the rows become available through
   // png_get_rows.
   png_read_png(d->png, d->info, PNG_TRANSFORM_IDENTITY, nullptr);
   return 0;
}

// The first difference between the two decoded images, written to `what`;
// 0 when there is none.
static int image_difference(char *what, size_t size)
{
   // Compares header fields, then PLTE, then tRNS, then row size, then pixel bytes, and stops at
   // the first difference.
   png_structp pa = decoded[0].png, pb = decoded[1].png;
   png_infop ia = decoded[0].info, ib = decoded[1].info;
   struct field
   {
      const char *name;
      unsigned long a, b;
   } fields[] = {
      {"width", png_get_image_width(pa, ia), png_get_image_width(pb, ib)},
      {"height", png_get_image_height(pa, ia), png_get_image_height(pb, ib)},
      {"bit depth", png_get_bit_depth(pa, ia), png_get_bit_depth(pb, ib)},
      {"colour type", png_get_color_type(pa, ia), png_get_color_type(pb, ib)},
      {"interlace method", png_get_interlace_type(pa, ia), png_get_interlace_type(pb, ib)},
   };
   for (const field &f : fields)
      if (f.a != f.b)
      {
         std::snprintf(what, size, "%s %lu -> %lu", f.name, f.a, f.b);
         return 1;
      }

   png_colorp pal_a = nullptr, pal_b = nullptr;
   int n_a = 0, n_b = 0;
   // A file without PLTE leaves the count at 0, so two files without a palette match.
   png_get_PLTE(pa, ia, &pal_a, &n_a);
   png_get_PLTE(pb, ib, &pal_b, &n_b);
   if (n_a != n_b || (n_a > 0 && std::memcmp(pal_a, pal_b, size_t(n_a) * sizeof *pal_a) != 0))
   {
      std::snprintf(what, size, "PLTE changed");
      return 1;
   }
   png_bytep alpha_a = nullptr, alpha_b = nullptr;
   png_color_16p colour_a = nullptr, colour_b = nullptr;
   n_a = n_b = 0;
   // Not const: an out-of-range input value is cleared below.
   int has_a = png_get_tRNS(pa, ia, &alpha_a, &n_a, &colour_a) != 0;
   const int has_b = png_get_tRNS(pb, ib, &alpha_b, &n_b, &colour_b) != 0;
   const int colour_type = png_get_color_type(pa, ia);
   // A grey or RGB tRNS value that does not fit the bit depth matches no
   // pixel: the image is the same without it (and it is not copied).
   if (colour_type != PNG_COLOR_TYPE_PALETTE)
   {
      // For example, at depth 4 the limit is 16, and a grey tRNS value of 16 or more is treated as
      // absent.
      const unsigned long limit = 1UL << png_get_bit_depth(pa, ia);
      const bool colour = (colour_type & PNG_COLOR_MASK_COLOR) != 0;
      if (has_a &&
          (colour ? (colour_a->red >= limit || colour_a->green >= limit || colour_a->blue >= limit)
                  : colour_a->gray >= limit))
         has_a = 0;
   }
   // A palette tRNS must match in count and alpha bytes. A grey or RGB tRNS must match in red,
   // green, blue and gray.
   if (has_a != has_b ||
       (has_a && colour_type == PNG_COLOR_TYPE_PALETTE &&
        (n_a != n_b || std::memcmp(alpha_a, alpha_b, size_t(n_a)) != 0)) ||
       (has_a && colour_type != PNG_COLOR_TYPE_PALETTE &&
        (colour_a->red != colour_b->red || colour_a->green != colour_b->green ||
         colour_a->blue != colour_b->blue || colour_a->gray != colour_b->gray)))
   {
      std::snprintf(what, size, "tRNS changed");
      return 1;
   }

   const size_t rowbytes = png_get_rowbytes(pa, ia);
   if (rowbytes != png_get_rowbytes(pb, ib))
   {
      std::snprintf(what, size, "row bytes %lu -> %lu", (unsigned long)rowbytes,
                    (unsigned long)png_get_rowbytes(pb, ib));
      return 1;
   }
   // Bits of a row's last byte beyond the image are padding, not image.
   const unsigned long row_bits = (unsigned long)png_get_image_width(pa, ia) *
                                  png_get_channels(pa, ia) * png_get_bit_depth(pa, ia);
   const unsigned tail = unsigned(row_bits & 7);
   const png_byte last_mask = png_byte(tail == 0 ? 0xff : (0xff00 >> tail) & 0xff);
   png_bytepp rows_a = png_get_rows(pa, ia), rows_b = png_get_rows(pb, ib);
   const png_uint_32 height = png_get_image_height(pa, ia);
   for (png_uint_32 y = 0; y < height; ++y)
      for (size_t x = 0; x < rowbytes; ++x)
      {
         // Only the last byte of each row is masked; every other byte must match in full.
         const png_byte mask = x + 1 == rowbytes ? last_mask : 0xff;
         if (((rows_a[y][x] ^ rows_b[y][x]) & mask) != 0)
         {
            std::snprintf(what, size, "row %lu byte %lu 0x%.2x -> 0x%.2x", (unsigned long)y,
                          (unsigned long)x, rows_a[y][x], rows_b[y][x]);
            return 1;
         }
      }
   return 0;
}

int compare_images(const char *inname, const char *outname)
{
   int result = 0;
   // The copy is decoded only when the input decoded; either failure gives 1 without comparing.
   if (decode_file(0, inname) != 0)
   {
      std::printf("\nCould not decode %s\n", inname);
      result = 1;
   }
   else if (decode_file(1, outname) != 0)
   {
      std::printf("\nCould not decode %s\n", outname);
      result = 1;
   }
   else
   {
      char what[96];
      if (image_difference(what, sizeof what) != 0)
      {
         std::printf("\nFiles %s and %s hold different images: %s\n", inname, outname, what);
         result = 1;
      }
   }
   release_decoded();
   return result;
}

// Compares the files in 256-byte blocks. A difference always sets *differ, but it makes the result
// 1 only in strict mode.
static int compare_files(const char *inname, const char *outname, int *differ)
{
   std::FILE *fpin = std::fopen(inname, "rb");
   if (fpin == nullptr)
   {
      std::printf("Could not find file %s\n", inname);
      return 1;
   }
   std::FILE *fpout = std::fopen(outname, "rb");
   if (fpout == nullptr)
   {
      std::printf("Could not find file %s\n", outname);
      std::fclose(fpin);
      return 1;
   }

   int result = 0;
   for (;;)
   {
      unsigned char inbuf[256], outbuf[256];
      const size_t num_in = std::fread(inbuf, 1, sizeof inbuf, fpin);
      const size_t num_out = std::fread(outbuf, 1, sizeof outbuf, fpout);

      // Reads of equal size only fall out of step at the end of the shorter file.
      if (num_in != num_out)
      {
         std::printf("\nFiles %s and %s are of a different size\n", inname, outname);
         print_hint(inname);
         *differ = 1;
         result = run.strict != 0;
         break;
      }
      // Both files ended together with no difference.
      if (num_in == 0)
         break;
      if (std::memcmp(inbuf, outbuf, num_in) != 0)
      {
         std::printf("\nFiles %s and %s are different\n", inname, outname);
         print_hint(inname);
         *differ = 1;
         result = run.strict != 0;
         break;
      }
   }
   std::fclose(fpin);
   std::fclose(fpout);
   return result;
}

// One chunk of a file, for compare_chunks.
struct file_chunk
{
   // The four-letter type plus a NUL terminator, so that it can be compared with strcmp.
   char name[5];
   std::string data;
   int zone;     // ZONE_*: where it lies relative to PLTE and IDAT
   bool matched; // paired with a chunk of the other file
};

enum
{
   ZONE_BEFORE_PLTE = 0, // also "before IDAT" in a file without PLTE
   ZONE_AFTER_PLTE = 1,
   ZONE_AFTER_IDAT = 2
};

// Indexed by the ZONE_* values.
static const char *const zone_names[3] = {"before PLTE", "between PLTE and IDAT", "after IDAT"};

// The chunks of a PNG file but IHDR, PLTE, IDAT and IEND; false when the file
// cannot be read or walked.
static bool read_chunks(const char *name, std::vector<file_chunk> *chunks, bool *has_plte,
                        std::string *ihdr)
{
   // Reads the whole file into memory, then walks its chunks. It returns true only when IEND is
   // reached; `chunks` may be partly filled on a false return.
   std::FILE *f = std::fopen(name, "rb");
   if (f == nullptr)
      return false;
   std::string bytes;
   char buffer[4096];
   size_t n;
   while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
      bytes.append(buffer, n);
   std::fclose(f);

   *has_plte = false;
   int zone = ZONE_BEFORE_PLTE;
   // The first 8 bytes (the PNG signature) are skipped without being examined. Each chunk takes 12
   // bytes (length, type, CRC) plus its data; CRCs are not checked.
   size_t pos = 8;
   while (pos + 12 <= bytes.size())
   {
      const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data()) + pos;
      const size_t length = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) |
                            p[3];
      // Written as a subtraction so that it cannot overflow: the loop condition already guarantees
      // pos + 12 <= size.
      if (length > bytes.size() - pos - 12)
         return false;
      file_chunk c;
      std::memcpy(c.name, p + 4, 4);
      c.name[4] = '\0';
      const std::string type(c.name);
      // PLTE and IDAT are not stored; they only move later chunks into the next zone.
      if (type == "PLTE")
      {
         *has_plte = true;
         zone = ZONE_AFTER_PLTE;
      }
      else if (type == "IDAT")
         zone = ZONE_AFTER_IDAT;
      else if (type == "IEND")
         return true;
      else if (type == "IHDR")
         ihdr->assign(bytes, pos + 8, length);
      else
      {
         c.data.assign(bytes, pos + 8, length);
         c.zone = zone;
         c.matched = false;
         chunks->push_back(c);
      }
      pos += 12 + length;
   }
   return false;
}

// Where the PNG format lets a known chunk be: 0 before PLTE, 1 after PLTE and
// before IDAT, 2 before IDAT, 3 anywhere; -1 for a chunk unknown here, which
// a copy keeps on its side of PLTE and IDAT.
static int chunk_rule(const char *name)
{
   static const char *const before_plte[] = {"cHRM", "gAMA", "iCCP", "sBIT",
                                             "sRGB", "cICP", "mDCv", "cLLi"};
   static const char *const after_plte[] = {"bKGD", "hIST", "tRNS"};
   static const char *const before_idat[] = {"pHYs", "sPLT", "oFFs", "pCAL", "sCAL", "sTER"};
   static const char *const anywhere[] = {"tEXt", "zTXt", "iTXt", "tIME", "eXIf"};
   for (const char *n : before_plte)
      if (std::strcmp(n, name) == 0)
         return 0;
   for (const char *n : after_plte)
      if (std::strcmp(n, name) == 0)
         return 1;
   for (const char *n : before_idat)
      if (std::strcmp(n, name) == 0)
         return 2;
   for (const char *n : anywhere)
      if (std::strcmp(n, name) == 0)
         return 3;
   return -1;
}

// Whether the writer is handed the chunk's data unchanged (compressed chunks
// are compressed again; sCAL's numbers are printed again).
static bool copied_verbatim(const char *name)
{
   return std::strcmp(name, "zTXt") != 0 && std::strcmp(name, "iTXt") != 0 &&
          std::strcmp(name, "iCCP") != 0 && std::strcmp(name, "sCAL") != 0;
}

// Chunks a file may hold several of; of the others libpng keeps the first.
static bool may_repeat(const char *name, int rule)
{
   return rule < 0 || std::strcmp(name, "sPLT") == 0 || std::strcmp(name, "tEXt") == 0 ||
          std::strcmp(name, "zTXt") == 0 || std::strcmp(name, "iTXt") == 0;
}

// Whether copy_header_chunks hands this tRNS chunk to the writer.
static bool trns_is_copied(const std::string &ihdr, const std::string &data)
{
   // Bytes 8 and 9 of IHDR data are the bit depth and colour type; compare_chunks ensures the data
   // is 13 bytes long.
   const int bit_depth = static_cast<unsigned char>(ihdr[8]);
   const int color_type = static_cast<unsigned char>(ihdr[9]);
   png_color_16 color;
   std::memset(&color, 0, sizeof color);
   const unsigned char *d = reinterpret_cast<const unsigned char *>(data.data());
   // Data too short for the colour type leaves the colour zeroed, which trns_copyable accepts.
   if (color_type == PNG_COLOR_TYPE_GRAY && data.size() >= 2)
      color.gray = static_cast<png_uint_16>((d[0] << 8) | d[1]);
   else if (color_type == PNG_COLOR_TYPE_RGB && data.size() >= 6)
   {
      color.red = static_cast<png_uint_16>((d[0] << 8) | d[1]);
      color.green = static_cast<png_uint_16>((d[2] << 8) | d[3]);
      color.blue = static_cast<png_uint_16>((d[4] << 8) | d[5]);
   }
   return trns_copyable(color_type, bit_depth, &color);
}

// Returns 1 when an input chunk is missing from the copy, changed, or placed outside where its
// rule allows. Extra chunks in the copy are not reported. It returns 0 when either file cannot be
// walked or IHDR is not 13 bytes.
int compare_chunks(const char *inname, const char *outname)
{
   std::vector<file_chunk> in, out;
   bool in_plte = false, out_plte = false;
   std::string ihdr, out_ihdr;
   if (!read_chunks(inname, &in, &in_plte, &ihdr) ||
       !read_chunks(outname, &out, &out_plte, &out_ihdr) || ihdr.size() != 13)
      return 0; // the image comparison reports files that cannot be read

   int result = 0;
   std::vector<std::string> seen;
   for (file_chunk &c : in)
   {
      const int rule = chunk_rule(c.name);
      if (!may_repeat(c.name, rule))
      {
         // A repeat of a chunk libpng keeps only once is skipped.
         if (std::find(seen.begin(), seen.end(), c.name) != seen.end())
            continue;
         seen.push_back(c.name);
      }
      const bool verbatim = copied_verbatim(c.name);
      file_chunk *copy = nullptr;
      bool name_found = false;
      // Takes the first unmatched output chunk of the same name that is acceptable, so repeated
      // tEXt chunks are matched by content rather than by order.
      for (file_chunk &o : out)
         if (!o.matched && std::strcmp(o.name, c.name) == 0)
         {
            name_found = true;
            if (!verbatim || o.data == c.data)
            {
               copy = &o;
               break;
            }
         }
      // A tRNS that copy_header_chunks would drop is expected to be absent.
      if (copy == nullptr && !name_found && std::strcmp(c.name, "tRNS") == 0 &&
          !trns_is_copied(ihdr, c.data))
         continue;
      if (copy == nullptr)
      {
         std::printf("\n%s: chunk %s %s\n", inname, c.name,
                     name_found ? "changed in the copy" : "missing from the copy");
         result = 1;
         continue;
      }
      copy->matched = true;
      bool placed;
      // Rule 0 needs the zone before PLTE. Rule 1 needs the zone after PLTE, or before IDAT when
      // the copy has no PLTE. Rule 2 accepts either zone before IDAT. Rule 3 accepts any zone. An
      // unknown chunk must stay in its input zone.
      switch (rule)
      {
      case 0:
         placed = copy->zone == ZONE_BEFORE_PLTE;
         break;
      case 1:
         placed = copy->zone == (out_plte ? ZONE_AFTER_PLTE : ZONE_BEFORE_PLTE);
         break;
      case 2:
         placed = copy->zone != ZONE_AFTER_IDAT;
         break;
      case 3:
         placed = true;
         break;
      default:
         placed = copy->zone == c.zone;
      }
      if (!placed)
      {
         std::printf("\n%s: chunk %s moved: %s in the input, %s in the copy\n", inname, c.name,
                     zone_names[c.zone], zone_names[copy->zone]);
         result = 1;
      }
   }
   return result;
}

// Static because the reader's allocation functions use it for as long as the read structure lives;
// round_trip_file sets its image_info after creation.
static struct read_limits read_bounds;

// libpng may allocate no more than the input can hold; see read_limits.h.
static png_structp create_bounded_reader(std::FILE *input)
{
   // The bound is set from the size of the input stream.
   read_limits_init(&read_bounds, stream_size(input), 0);
   return png_create_read_struct_2(caller_version, nullptr, nullptr, nullptr, &read_bounds,
                                   read_limits_malloc, read_limits_free);
}

// Copies one file: it opens both files, creates and configures the structures, copies header
// chunks, writes the private chunks at their positions, copies the rows pass by pass, then copies
// the trailing chunks. After committing the copy, it checks the libpng counts, then the chunk
// placement, the file bytes and the decoded images. It returns 0 on a pass and 1 on any failure.
int round_trip_file(const char *inname, const char *outname)
{
   run.fpin = std::fopen(inname, "rb");
   if (run.fpin == nullptr)
   {
      std::printf("Could not find input file %s\n", inname);
      return 1;
   }
   // Opening the input itself for writing would empty it before it is read.
   struct stat in_stat, out_stat;
   // The files are the same when their device and inode match. If stat on the output fails, for
   // example because it does not exist yet, the copy goes ahead.
   if (fstat(fileno(run.fpin), &in_stat) == 0 && stat(outname, &out_stat) == 0 &&
       in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino)
   {
      std::printf("Output file %s is the input file\n", outname);
      std::fclose(run.fpin);
      run.fpin = nullptr;
      return 1;
   }
   // run.fpout is the stream of run.output. The copy is finished by output_commit, or dropped by
   // output_discard in release_copy.
   run.fpout = output_open(&run.output, outname, 0) == 0 ? run.output.stream : nullptr;
   if (run.fpout == nullptr)
   {
      std::printf("Could not open output file %s\n", outname);
      std::fclose(run.fpin);
      run.fpin = nullptr;
      return 1;
   }

   run.context.file_name = inname;
   // The counts add up over the whole run, so this file's share is measured against these starting
   // values.
   const int warnings_before = run.warning_count, errors_before = run.error_count;
   run.read_ptr = create_bounded_reader(run.fpin);
   run.write_ptr = png_create_write_struct(caller_version, nullptr, nullptr, nullptr);
   if (run.read_ptr != nullptr)
   {
      png_set_error_fn(run.read_ptr, &run.context, on_libpng_error, on_libpng_warning);
      run.read_info = png_create_info_struct(run.read_ptr);
      read_bounds.image_info = run.read_info;
      run.end_info = png_create_info_struct(run.read_ptr);
   }
   if (run.write_ptr != nullptr)
   {
      png_set_error_fn(run.write_ptr, &run.context, on_libpng_error, on_libpng_warning);
      run.write_info = png_create_info_struct(run.write_ptr);
      run.write_end_info = png_create_info_struct(run.write_ptr);
   }
   // release_copy copes with any mix of created and missing structures.
   if (run.read_info == nullptr || run.end_info == nullptr || run.write_info == nullptr ||
       run.write_end_info == nullptr)
   {
      std::printf("%s -> %s: libpng could not create its structures\n", inname, outname);
      release_copy(nullptr, nullptr);
      return 1;
   }

   // Private chunk records start empty for each file; read_info marks them as coming before the
   // image data until png_read_info returns.
   std::memset(&run.chunks, 0, sizeof run.chunks);
   run.chunks.read_info = run.read_info;
   png_set_read_user_chunk_fn(run.read_ptr, &run.chunks, on_private_chunk);

   // Only run-wide storage is used from here on: a library error jumps back
   // to one of these two points.
   if (setjmp(png_jmpbuf(run.read_ptr)))
   {
      std::printf("%s -> %s: libpng read error\n", inname, outname);
      release_copy("   destroy read structs\n", "   destroy write structs\n");
      return 1;
   }
   if (setjmp(png_jmpbuf(run.write_ptr)))
   {
      std::printf("%s -> %s: libpng write error\n", inname, outname);
      release_copy("   destroying read structs\n", "   destroying write structs\n");
      return 1;
   }

   png_structp read = run.read_ptr;
   png_structp write = run.write_ptr;

   // Strict mode turns benign errors into errors. Relaxed mode lets them pass, uses data with bad
   // CRCs without complaint, and skips the zlib Adler-32 check.
   if (run.strict != 0)
   {
      png_set_benign_errors(read, 0);
      png_set_benign_errors(write, 0);
   }
   else if (run.relaxed != 0)
   {
      png_set_benign_errors(read, 1);
      png_set_crc_action(read, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
      png_set_option(read, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
      png_set_benign_errors(write, 1);
   }

   png_init_io(read, run.fpin);
   png_init_io(write, run.fpout);

   if (run.status_dots != 0)
   {
      png_set_write_status_fn(write, on_write_row);
      png_set_read_status_fn(read, on_read_row);
   }
   else
   {
      png_set_write_status_fn(write, nullptr);
      png_set_read_status_fn(read, nullptr);
   }

   // zero_samples is reset per file and counted as each row is written; print_pass reports it.
   png_set_read_user_transform_fn(read, leave_row_unchanged);
   run.zero_samples = 0;
   png_set_write_user_transform_fn(write, tally_zero_samples);

   // Every unknown chunk is kept: the reader stores it in the info structure and the writer writes
   // it. The user chunk callback sees each one first.
   png_set_keep_unknown_chunks(read, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
   png_set_keep_unknown_chunks(write, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);

   // png_read_info stops at the first IDAT, so a private chunk reported after this point follows
   // the image data.
   png_read_info(read, run.read_info);
   run.chunks.read_info = nullptr; // private chunks from now on follow the image data

   png_uint_32 width, height;
   int bit_depth, color_type, interlace_type, compression_type, filter_type;
   if (png_get_IHDR(read, run.read_info, &width, &height, &bit_depth, &color_type, &interlace_type,
                    &compression_type, &filter_type) == 0)
      png_error(read, "png_get_IHDR failed");
   png_set_IHDR(write, run.write_info, width, height, bit_depth, color_type, interlace_type,
                compression_type, filter_type);
   // The pass count drives the row loop and is checked against what png_set_interlace_handling
   // returns on both structures.
   int num_passes;
   if (interlace_type == PNG_INTERLACE_NONE)
      num_passes = 1;
   else if (interlace_type == PNG_INTERLACE_ADAM7)
      num_passes = 7;
   else
      png_error(read, "invalid interlace type");

   copy_header_chunks(read, run.read_info, write, run.write_info, bit_depth, color_type);
   // Test hook: flag 0 marks the header info, and flag 1 marks the end info.
   if (run.copy_info_fault != nullptr)
      run.copy_info_fault(write, run.write_info, 0);

   // png_write_info_before_PLTE writes the signature, IHDR and the chunks that must precede PLTE.
   // png_write_info then writes PLTE and the rest of the header chunks. The private chunks are
   // slotted in between by position.
   png_write_info_before_PLTE(write, run.write_info);
   emit_private_chunks(write, BEFORE_PLTE);
   png_write_info(write, run.write_info);
   emit_private_chunks(write, BEFORE_IDAT);

   // Zeroed: reading a row leaves the padding bits of its last byte as they
   // were, and the writer copies them to the file.
   const size_t rowbytes = png_get_rowbytes(read, run.read_info);
   // Allocated on the read structure, so release_copy frees it through run.read_ptr.
   run.row_buf = static_cast<png_bytep>(png_malloc(read, rowbytes));
   std::memset(run.row_buf, 0, rowbytes);

   // These checks use the write structure, so a mismatch is reported as a write error.
   if (png_set_interlace_handling(read) != num_passes)
      png_error(write, "png_set_interlace_handling(read): wrong pass count ");
   if (png_set_interlace_handling(write) != num_passes)
      png_error(write, "png_set_interlace_handling(write): wrong pass count ");

   // With interlace handling on, libpng expects every row of the image in each pass and passes
   // over the rows that a pass does not use. One buffer carries each row from reader to writer.
   for (int pass = 0; pass < num_passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y)
      {
         png_read_rows(read, &run.row_buf, nullptr, 1);
         png_write_rows(write, &run.row_buf, 1);
      }

   // The unknown chunks held by the two header infos are freed once the image data is written;
   // png_read_end collects the trailing chunks into end_info.
   png_free_data(read, run.read_info, PNG_FREE_UNKN, -1);
   png_free_data(write, run.write_info, PNG_FREE_UNKN, -1);

   png_read_end(read, run.end_info);
   copy_text(read, run.end_info, write, run.write_end_info);
   copy_eXIf(read, run.end_info, write, run.write_end_info);
   copy_tIME(read, run.end_info, write, run.write_end_info);
   copy_unknowns(read, run.end_info, write, run.write_end_info);
   if (run.copy_info_fault != nullptr)
      run.copy_info_fault(write, run.write_end_info, 1);

   // Compressed text chunks written by png_write_end use zlib's Z_FILTERED strategy.
   png_set_text_compression_strategy(write, Z_FILTERED);
   // Trailing private chunks are written before png_write_end writes the end info chunks and IEND.
   emit_private_chunks(write, AFTER_IDAT);
   png_write_end(write, run.write_end_info);

   if (run.verbose != 0)
      std::printf("\n Image width = %lu, height = %lu\n",
                  (unsigned long)png_get_image_width(write, run.write_info),
                  (unsigned long)png_get_image_height(write, run.write_info));

   // The copy is committed before the structures are released; a commit failure is reported
   // afterwards.
   const int write_error = output_commit(&run.output);
   release_copy(nullptr, nullptr);
   if (write_error != 0)
   {
      std::printf("%s -> %s: could not write the copy: %s\n", inname, outname,
                  output_error_text(write_error));
      return 1;
   }

   // In strict mode any counted error or warning fails the file.
   if (run.error_count > 0)
   {
      std::printf("\n  %s: %d libpng errors found (%d warnings)", inname, run.error_count,
                  run.warning_count);
      if (run.strict != 0)
         return 1;
   }
   else if (run.warning_count > 0)
   {
      std::printf("\n  %s: %d libpng warnings found", inname, run.warning_count);
      if (run.strict != 0)
         return 1;
   }

   // Every chunk must have been copied (one the reader warned about may have
   // been dropped on the way); checked first so that its findings lead.
   const int chunks_differ = run.warning_count == warnings_before &&
                             run.error_count == errors_before &&
                             compare_chunks(inname, outname) != 0;
   // Files may differ in their encoding; the images they hold may not.
   int differ = 0;
   // Different bytes fail the file only in strict mode, but a different decoded image always fails
   // it. Otherwise a chunk difference decides the result.
   const int result = compare_files(inname, outname, &differ);
   if (differ != 0 && compare_images(inname, outname) != 0)
      return 1;
   return chunks_differ != 0 ? 1 : result;
}

static void print_usage(const char *program)
{
   // With -m, every file is copied to run.outname, so that name serves as a temporary file.
   std::printf("usage: %s [infile.png] [outfile.png]\n\t%s -m {infile.png}\n", program, program);
   std::printf("  reads/writes one PNG file (without -m) or multiple files (-m)\n");
   std::printf("  with -m %s is used as a temporary file\n", run.outname);
}

// The answer to "--help": the usage text, then the options (only the first
// argument is one) and the exit statuses.
static void print_help(const char *program)
{
   print_usage(program);
   std::printf("\n"
               "First argument:\n"
               "  -m                test every file named after it\n"
               "  -mv, -vm          the same, verbose\n"
               "  -v                test one file, verbose\n"
               "  --strict          test every file; libpng warnings fail a file\n"
               "  --relaxed         test every file; benign errors are allowed\n"
               "  --xfail           test every file; failures are expected (XFAIL)\n"
               "  -h, --help        print this help and exit\n"
               "  --version         print the version and exit\n"
               "Without arguments %s is copied to %s.\n"
               "\n"
               "Exit status:\n"
               "  0  every test passed\n"
               "  1  a test failed, or too many arguments\n",
               run.inname, run.outname);
}

static void print_pass(void)
{
   // zero_samples here is the count from the last copy.
   std::printf("\n PASS (%lu zero samples)\n", (unsigned long)run.zero_samples);
   if (run.time_present != 0)
      std::printf(" tIME = %s\n", run.time_text);
}

static void print_default_limits(void)
{
   // A fresh read structure reports libpng's built-in limits; a chunk cache or allocation limit of
   // 0 is printed as unlimited.
   png_structp png = png_create_read_struct(caller_version, nullptr, nullptr, nullptr);
   if (png == nullptr)
      return;
   std::printf(" Default limits:\n");
   std::printf("  width_max  = %lu\n", (unsigned long)png_get_user_width_max(png));
   std::printf("  height_max = %lu\n", (unsigned long)png_get_user_height_max(png));
   if (png_get_chunk_cache_max(png) == 0)
      std::printf("  cache_max  = unlimited\n");
   else
      std::printf("  cache_max  = %lu\n", (unsigned long)png_get_chunk_cache_max(png));
   if (png_get_chunk_malloc_max(png) == 0)
      std::printf("  malloc_max = unlimited\n");
   else
      std::printf("  malloc_max = %lu\n", (unsigned long)png_get_chunk_malloc_max(png));
   png_destroy_read_struct(&png, nullptr, nullptr);
}

int roundtrex_main(int argc, char **argv)
{
   reset_run_state();
   int multiple = 0;
   int ierror = 0;

   // A help or version request prints to standard output and exits before any test.
   if (argc > 1 && is_help_or_version(argv[1], true))
   {
      if (std::strcmp(argv[1], "--version") == 0)
         print_version(stdout, "roundtrex");
      else
         print_help(argv[0]);
      // Exits with 1 if standard output could not be flushed or has an error.
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
   }

   std::printf("\n Testing libpng version %s\n", PNG_LIBPNG_VER_STRING);
   std::printf("   with zlib   version %s\n", ZLIB_VERSION);
   std::printf("%s", png_get_copyright(nullptr));
   std::printf(" library (%lu):%s", (unsigned long)png_access_version_number(),
               png_get_header_version(nullptr));
   std::printf(" roundtrex (%lu):%s", (unsigned long)PNG_LIBPNG_VER, PNG_HEADER_VERSION_STRING);
   // Any 1.6 release runs a program built on the headers of another one (as
   // every program does after a library update): the difference is reported,
   // it fails nothing.
   if (std::strcmp(png_get_header_ver(nullptr), PNG_LIBPNG_VER_STRING) != 0)
   {
      std::printf("Warning: versions are different between png.h and png.c\n");
      std::printf("  png.h version: %s\n", PNG_LIBPNG_VER_STRING);
      std::printf("  png.c version: %s\n\n", png_get_header_ver(nullptr));
   }

   if (argc > 1)
   {
      // Only the first argument can be a mode option; anything else is taken as the input file
      // name.
      const char *option = argv[1];
      if (std::strcmp(option, "-m") == 0)
      {
         multiple = 1;
         run.status_dots = 0;
      }
      else if (std::strcmp(option, "-mv") == 0 || std::strcmp(option, "-vm") == 0)
      {
         multiple = 1;
         run.verbose = 1;
         run.status_dots = 1;
      }
      else if (std::strcmp(option, "-v") == 0)
      {
         run.verbose = 1;
         run.status_dots = 1;
         if (argc > 2)
            run.inname = argv[2];
      }
      else if (std::strcmp(option, "--strict") == 0)
      {
         multiple = 1;
         run.verbose = 1;
         run.status_dots = 0;
         run.strict = 1;
         run.relaxed = 0;
      }
      else if (std::strcmp(option, "--relaxed") == 0)
      {
         multiple = 1;
         run.verbose = 1;
         run.status_dots = 0;
         run.relaxed = 1;
         run.strict = 0;
      }
      else if (std::strcmp(option, "--xfail") == 0)
      {
         multiple = 1;
         run.verbose = 1;
         run.status_dots = 0;
         run.xfail = 1;
         run.relaxed = 1;
         run.strict = 0;
      }
      else
      {
         run.inname = option;
         run.status_dots = 0;
      }
   }

   if (multiple == 0)
   {
      // The output name is the last argument when exactly one follows the input: "prog in out"
      // gives argc 3 with verbose 0, and "prog -v in out" gives argc 4 with verbose 1. More
      // arguments print the usage and fail.
      if (argc == run.verbose + 3)
         run.outname = argv[argc - 1];
      else if (argc > run.verbose + 3)
      {
         print_usage(argv[0]);
         return 1;
      }
   }

   if (multiple != 0)
   {
      // Every argument from the second on is copied to the same output name. After a failure,
      // --xfail prints XFAIL and does not count it.
      for (int i = 2; i < argc; ++i)
      {
         std::printf("\n Testing %s:", argv[i]);
         const int kerror = round_trip_file(argv[i], run.outname);
         if (kerror == 0)
         {
            print_pass();
            // Cleared so the next file's PASS line shows only its own tIME.
            run.time_present = 0;
         }
         else if (run.xfail != 0)
            std::printf(" XFAIL\n");
         else
         {
            std::printf(" FAIL\n");
            ierror += kerror;
         }
      }
   }
   else
   {
      // The single file is copied three times; the middle copy always shows status letters.
      for (int i = 0; i < 3; ++i)
      {
         if (i == 1)
            run.status_dots = 1;
         else if (run.verbose == 0)
            run.status_dots = 0;

         // The "Testing" header is printed on the first copy, on every copy when verbose, and
         // after any failure.
         if (i == 0 || run.verbose != 0 || ierror != 0)
            std::printf("\n Testing %s:", run.inname);

         const int kerror = round_trip_file(run.inname, run.outname);
         if (kerror == 0)
         {
            if (run.verbose != 0 || i == 2)
               print_pass();
         }
         else
         {
            // A quiet copy other than the last prints its header only when it fails, so the FAIL
            // has a file name.
            if (run.verbose == 0 && i != 2)
               std::printf("\n Testing %s:", run.inname);
            std::printf(" FAIL\n");
            ierror += kerror;
         }
      }
   }

   if (ierror == 0)
      std::printf(" libpng passes test\n");
   else
      std::printf(" libpng FAILS test\n");

   print_default_limits();
   // Exits with 1 if any counted file failed; XFAIL results do not count.
   return ierror != 0 ? 1 : 0;
}
