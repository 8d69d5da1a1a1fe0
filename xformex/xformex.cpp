// The per-file tests, the messages and the command line.

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "xformex.h"
#include "version.h"

namespace {
// Asks png_get_valid for every info flag at once.
const png_uint_32 ALL_CHUNKS = 0xffffffffU;
// Passed to png_set_user_limits as both the width and the height limit, which is the largest
// dimension PNG allows (2^31 - 1).
const png_uint_32 USER_LIMIT = 0x7fffffffU;

// Prints the names of the bits of `transforms`, lowest first, joined by "+".
void print_combo(std::FILE *out, png_uint_32 transforms)
{
   // transforms & (transforms - 1) clears the lowest bit, so 0x0c prints the name for 0x04, then
   // "+", then the name for 0x08.
   while (transforms != 0)
   {
      std::fputs(transform_name(transforms), out);
      transforms &= transforms - 1;
      if (transforms != 0)
         std::fputc('+', out);
   }
}

// The display is the error pointer given when each png_struct is created; without it a message has
// nowhere to go, so the program exits with 99.
struct display *get_display(png_structp pp)
{
   struct display *dp = static_cast<struct display *>(png_get_error_ptr(pp));
   if (dp == nullptr)
   {
      std::fprintf(stderr, "xformex: internal error (no display)\n");
      std::exit(99);
   }
   return dp;
}

// A libpng error handler must not return; at LIBPNG_ERROR, log_message longjmps to run_protected,
// so the abort is only reached if that jump fails to happen.
void error_callback(png_structp pp, png_const_charp message)
{
   log_message(get_display(pp), LIBPNG_ERROR, "%s", message);
   // log_message does not return at this level.
   std::abort();
}

void warning_callback(png_structp pp, png_const_charp message)
{
   log_message(get_display(pp), LIBPNG_WARNING, "%s", message);
}

// Bytes the buffer could not supply are reported as a truncated file; a broken chain is an
// internal error.
void read_callback(png_structp pp, png_bytep data, png_size_t size)
{
   struct display *dp = get_display(pp);
   struct buffer *bp = static_cast<struct buffer *>(png_get_io_ptr(pp));
   int damaged = 0;
   const std::size_t missing = buffer_read_bytes(bp, data, size, &damaged);

   if (damaged)
      log_message(dp, INTERNAL_ERROR, "damaged buffer list");
   if (missing > 0)
      log_message(dp, USER_ERROR, "file truncated (%lu bytes)",
                  static_cast<unsigned long>(missing));
}

void write_callback(png_structp pp, png_bytep data, png_size_t size)
{
   struct display *dp = get_display(pp);
   struct buffer *bp = static_cast<struct buffer *>(png_get_io_ptr(pp));

   if (buffer_write_bytes(bp, data, size) != 0)
      log_message(dp, APP_ERROR, "out of memory saving file");
}

// Adapts test_one_file to the step signature that run_protected calls.
void test_one_file_step(struct display *dp, void *filename)
{
   test_one_file(dp, static_cast<const char *>(filename));
}
} // namespace

// The memset leaves every png pointer null, so the clean functions find nothing to destroy;
// messages start at the WARNINGS level.
void display_init(struct display *dp)
{
   init_transform_masks();
   std::memset(dp, 0, sizeof *dp);
   dp->options = WARNINGS;
   buffer_init(&dp->written_file);
   buffer_init(&dp->source_file);
}

// Resetting the pointers makes repeated calls harmless, because every read and write starts by
// cleaning.
void display_clean_read(struct display *dp)
{
   if (dp->read_pp != nullptr || dp->read_ip != nullptr)
      png_destroy_read_struct(&dp->read_pp, &dp->read_ip, nullptr);
   dp->read_pp = nullptr;
   dp->read_ip = nullptr;
}

void display_clean_write(struct display *dp)
{
   if (dp->write_pp != nullptr)
      png_destroy_write_struct(&dp->write_pp, nullptr);
   dp->write_pp = nullptr;
}

// The reference rows belong to reference_ip and are freed with it, so the cached pointer and row
// size are cleared as well.
void display_clean(struct display *dp)
{
   display_clean_read(dp);
   display_clean_write(dp);
   if (dp->reference_pp != nullptr || dp->reference_ip != nullptr)
      png_destroy_read_struct(&dp->reference_pp, &dp->reference_ip, nullptr);
   dp->reference_pp = nullptr;
   dp->reference_ip = nullptr;
   dp->reference_rows = nullptr;
   dp->reference_rowbytes = 0;
}

void display_destroy(struct display *dp)
{
   display_clean(dp);
   buffer_destroy(&dp->written_file);
   buffer_destroy(&dp->source_file);
}

// Records every non-negative level in `results`, which file_passed judges later, and prints only
// levels above the level part of `options`. It does not return for levels at or above
// LIBPNG_ERROR, or for APP_FAIL without CONTINUE: these longjmp to run_protected with the level.
void log_message(struct display *dp, int level, const char *format, ...)
{
   if (level >= 0)
      dp->results |= message_level_bit(level);

   if (level > static_cast<int>(dp->options & LEVEL_MASK))
   {
      std::fprintf(stderr, "%s: %s: %s", dp->filename != nullptr ? dp->filename : "<stdin>",
                   level_name(level), dp->operation != nullptr ? dp->operation : "none");

      const png_uint_32 t = dp->transforms;
      if (t != 0)
      {
         // A single transform is shown by name, and a combination by its names under LIST_COMBOS
         // or otherwise as a hex mask.
         if ((t & (t - 1)) == 0)
            std::fprintf(stderr, "(%s)", transform_name(t));
         else if (dp->options & LIST_COMBOS)
         {
            std::fputc('(', stderr);
            print_combo(stderr, t);
            std::fputc(')', stderr);
         }
         else
            std::fprintf(stderr, "(0x%x)", t);
      }

      std::fputs(": ", stderr);
      std::va_list ap;
      va_start(ap, format);
      std::vfprintf(stderr, format, ap);
      va_end(ap);
      std::fputc('\n', stderr);
   }

   if (level >= LIBPNG_ERROR || (level == APP_FAIL && (dp->options & CONTINUE) == 0))
      std::longjmp(dp->error_return, level);
}

// Uses the reference image's bit depth and interlace method, so read_reference must have run.
// Returns 1 when SKIP_BUGS is set and the combination is a known faulty one.
int skip_transform(struct display *dp, png_uint_32 transforms)
{
   if ((dp->options & SKIP_BUGS) == 0 ||
       !is_faulty_combo(transforms, dp->bit_depth, dp->interlace_method))
      return 0;

   if (dp->options & LOG_SKIPPED)
   {
      std::printf("SKIP: %s transforms ", dp->filename);
      print_combo(stdout, transforms);
      std::putchar('\n');
   }
   else
      log_message(dp, INFORMATION, "%s: skipped known bad combo 0x%x", dp->filename, transforms);
   return 1;
}

// The whole image is held: libpng may allocate no more than the file in `bp`
// can hold (see read_limits.h). The reference read stays open while later
// reads run: read_reference hands its bounds to reference_bounds.
static png_structp create_bounded_read(struct display *dp, struct buffer *bp)
{
   // The limit comes from the size of the cached file, since a file's image cannot legitimately
   // need more.
   read_limits_init(&dp->read_bounds, buffer_size(bp), 1);
   return read_limits_create_read(&dp->read_bounds, dp, error_callback, warning_callback);
}

// png_read_png leaves the unused bits after the last pixel of each row (rows
// of fewer than 8 bits per pixel) as its allocator found them, and
// png_write_png writes them as they are: a copy would carry heap contents
// (bench/libpng_defects/read_png_padding.c).  PNG gives those bits no
// meaning, so they are cleared as soon as the rows are read.
void clear_row_padding(png_structp pp, png_infop ip, png_uint_32 transforms)
{
   const unsigned int pixel_bits = png_get_bit_depth(pp, ip) * png_get_channels(pp, ip);
   // Example: a 1-bit grey image 10 pixels wide uses 10 & 7 = 2 bits of its last byte, so `keep`
   // is 0xc0, or 0x03 with PACKSWAP.
   const unsigned int used = (pixel_bits * png_get_image_width(pp, ip)) & 7U;
   png_bytepp rows = png_get_rows(pp, ip);
   const std::size_t rowbytes = png_get_rowbytes(pp, ip);
   // Nothing to clear when rows end on a byte boundary or when there are no rows.
   if (used == 0 || rows == nullptr || rowbytes == 0)
      return;
   // With PACKSWAP the first pixel of a byte is in its low bits.
   const unsigned int keep = (transforms & PNG_TRANSFORM_PACKSWAP) != 0 ? 0xffU >> (8U - used)
                                                                        : (0xff00U >> used) & 0xffU;
   for (png_uint_32 y = 0; y < png_get_image_height(pp, ip); ++y)
      rows[y][rowbytes - 1] = static_cast<png_byte>(rows[y][rowbytes - 1] & keep);
}

// With a null `operation` the previous operation and transforms label stays, so a re-read of a
// written file is reported under the write that made it.
void read_transformed(struct display *dp, struct buffer *bp, const char *operation,
                      png_uint_32 transforms)
{
   display_clean_read(dp);
   if (operation != nullptr)
   {
      dp->operation = operation;
      dp->transforms = transforms;
   }

   dp->read_pp = create_bounded_read(dp, bp);
   if (dp->read_pp == nullptr)
      log_message(dp, LIBPNG_ERROR, "failed to create read struct");

   dp->read_ip = png_create_info_struct(dp->read_pp);
   if (dp->read_ip == nullptr)
      log_message(dp, LIBPNG_ERROR, "failed to create info struct");
   // The bounds are told about the info structure as soon as it exists.
   dp->read_bounds.image_info = dp->read_ip;

   png_set_user_limits(dp->read_pp, USER_LIMIT, USER_LIMIT);
   skip_text_chunks(dp->read_pp); // never compared: skipped unread
   // Each read starts again at the first byte, because the same cached file is read once for each
   // transform tried.
   buffer_start_read(bp);
   png_set_read_fn(dp->read_pp, bp, read_callback);
   // Any libpng error longjmps out through error_callback; when this returns, the rows are held by
   // read_ip.
   png_read_png(dp->read_pp, dp->read_ip, static_cast<int>(transforms), nullptr);
   clear_row_padding(dp->read_pp, dp->read_ip, transforms);
}

// Reads the file untransformed and moves that read into the reference slots, so later
// display_clean_read calls leave it open. The reference keeps its own copy of the bounds and its
// allocator is pointed at that copy, because read_bounds is set up again for every later read.
void read_reference(struct display *dp)
{
   if (dp->reference_pp != nullptr || dp->reference_ip != nullptr)
      png_destroy_read_struct(&dp->reference_pp, &dp->reference_ip, nullptr);
   // The old rows belonged to the info structure just destroyed.
   dp->reference_rows = nullptr;

   read_transformed(dp, &dp->source_file, "original read", 0);
   dp->reference_pp = dp->read_pp;
   dp->reference_ip = dp->read_ip;
   dp->reference_bounds = dp->read_bounds;
   png_set_mem_fn(dp->reference_pp, &dp->reference_bounds, read_limits_malloc, read_limits_free);
   dp->read_pp = nullptr;
   dp->read_ip = nullptr;

   png_structp pp = dp->reference_pp;
   png_infop ip = dp->reference_ip;

   dp->reference_rowbytes = png_get_rowbytes(pp, ip);
   if (dp->reference_rowbytes == 0)
      log_message(dp, LIBPNG_BUG, "png_get_rowbytes returned 0");

   // compare_read checks every later read against this set of chunk flags.
   dp->chunks = png_get_valid(pp, ip, ALL_CHUNKS);
   if ((dp->chunks & PNG_INFO_IDAT) == 0)
      log_message(dp, LIBPNG_BUG, "png_read_png did not set IDAT flag");

   dp->reference_rows = png_get_rows(pp, ip);
   if (dp->reference_rows == nullptr)
      log_message(dp, LIBPNG_BUG, "png_read_png did not create row buffers");

   // These IHDR fields are used by compare_read, skip_transform and write_transformed.
   if (!png_get_IHDR(pp, ip, &dp->width, &dp->height, &dp->bit_depth, &dp->color_type,
                     &dp->interlace_method, &dp->compression_method, &dp->filter_method))
      log_message(dp, LIBPNG_BUG, "png_get_IHDR failed");

   // A transform is active when any of its entries applies to this image,
   // ignored when none does.
   png_uint_32 active = 0, ignored = 0;
   for (unsigned int i = 0; i < transform_count; ++i)
   {
      const struct transform_info &t = transform_list[i];
      if ((t.use & TRANSFORM_R) == 0)
         continue;

      // Example: STRIP_ALPHA needs CT_ALPHA, so on an RGB image (colour type 2) it is ignored. A
      // palette image is active for EXPAND through its first row, even though the other EXPAND
      // rows reject it.
      if ((t.needs_chunks == 0 || (t.needs_chunks & dp->chunks) != 0) &&
          (dp->color_type & t.colour_needs) == t.colour_needs &&
          (dp->color_type & t.colour_excludes) == 0 && (t.depth_set & dp->bit_depth) != 0)
         active |= t.bit;
      else
         ignored |= t.bit;
   }
   dp->active_transforms = active;
   // A bit that one row accepts and another rejects counts only as active.
   dp->ignored_transforms = ignored & ~active;
}

void write_transformed(struct display *dp, png_infop ip, png_uint_32 transforms)
{
   display_clean_write(dp);
   // Restarts written_file at its first element; the bytes of any earlier write are overwritten.
   buffer_start_write(&dp->written_file);
   dp->operation = "write";
   dp->transforms = transforms;

   dp->write_pp = png_create_write_struct(LIBPNG_CALLER_VERSION, dp, error_callback,
                                          warning_callback);
   if (dp->write_pp == nullptr)
      log_message(dp, APP_ERROR, "failed to create write png_struct");

   png_set_write_fn(dp->write_pp, &dp->written_file, write_callback, nullptr);
   png_set_user_limits(dp->write_pp, USER_LIMIT, USER_LIMIT);

   // After a read with these transforms the info structure describes the
   // transformed rows; the file to write has the original format.
   if (transforms & (PNG_TRANSFORM_PACKING | PNG_TRANSFORM_STRIP_FILLER_BEFORE))
   {
      // Example: with STRIP_FILLER_BEFORE an RGBA image (colour type 6) is written with colour
      // type 2.
      int colour_type = dp->color_type;
      if (transforms & PNG_TRANSFORM_STRIP_FILLER_BEFORE)
         colour_type &= ~PNG_COLOR_MASK_ALPHA;
      png_set_IHDR(dp->write_pp, ip, dp->width, dp->height, dp->bit_depth, colour_type,
                   dp->interlace_method, dp->compression_method, dp->filter_method);
   }

   png_write_png(dp->write_pp, ip, static_cast<int>(transforms), nullptr);
   // The write struct is destroyed at once; written_file keeps the output for the re-read that
   // follows.
   display_clean_write(dp);
}

namespace {
// Significant-bit comparison after a write with SHIFT: only the bits that
// sBIT declares significant must have survived.  `last_mask` selects the used
// bits of each row's last byte for depths below 8 (0: the row ends on a byte
// boundary).
int compare_significant_bits(struct display *dp, png_bytepp rows, std::size_t rowbytes,
                             png_uint_32 width, png_uint_32 height, int bit_depth, int colour_type,
                             unsigned int last_mask)
{
   png_color_8p sig_bit = nullptr;
   if (png_get_sBIT(dp->read_pp, dp->read_ip, &sig_bit) != PNG_INFO_sBIT || sig_bit == nullptr)
      log_message(dp, INTERNAL_ERROR, "active shift transform but no sBIT in file");

   png_byte sig[4] = {0, 0, 0, 0};
   unsigned int channels = 0;
   switch (colour_type)
   {
   case PNG_COLOR_TYPE_GRAY:
      sig[0] = sig_bit->gray;
      channels = 1;
      break;
   case PNG_COLOR_TYPE_RGB:
      sig[0] = sig_bit->red;
      sig[1] = sig_bit->green;
      sig[2] = sig_bit->blue;
      channels = 3;
      break;
   case PNG_COLOR_TYPE_GRAY_ALPHA:
      sig[0] = sig_bit->gray;
      sig[1] = sig_bit->alpha;
      channels = 2;
      break;
   case PNG_COLOR_TYPE_RGB_ALPHA:
      sig[0] = sig_bit->red;
      sig[1] = sig_bit->green;
      sig[2] = sig_bit->blue;
      sig[3] = sig_bit->alpha;
      channels = 4;
      break;
   default:
      log_message(dp, LIBPNG_ERROR, "invalid colour type %d", colour_type);
      return 0;
   }

   // Bits per pixel: one channel times the depth at low depths, and for example 4 * 16 = 64 for
   // 16-bit RGBA.
   const unsigned int pixel_bits = channels * static_cast<unsigned int>(bit_depth);
   for (unsigned int c = 0; c < channels; ++c)
      if (sig[c] < 1 || sig[c] > bit_depth)
         log_message(dp, LIBPNG_BUG, "invalid sBIT[%u]  value %d returned for PNG bit depth %d", c,
                     sig[c], bit_depth);

   // Below 8 bits only single-channel (grey) pixels reach here, because the caller sends palette
   // images to the byte comparison.
   if (pixel_bits < 8 && pixel_bits != static_cast<unsigned int>(bit_depth))
      log_message(dp, INTERNAL_ERROR, "invalid bpp %u for bit_depth %u", pixel_bits,
                  static_cast<unsigned int>(bit_depth));

   // The significant (high) bits of each byte of a pixel; below 8 bits one
   // mask covers every pixel in the byte.
   png_byte mask[8] = {0, 0, 0, 0, 0, 0, 0, 0};
   // Example: depth 4 with sBIT 3 gives ((0xf0 >> 3) & 0xf) * 0x11 = 0xee, the top three bits of
   // both pixels in a byte. Depth 2 with sBIT 1 gives 2 * 0x55 = 0xaa. At depth 1 every bit is
   // significant.
   switch (bit_depth)
   {
   case 1:
      mask[0] = 0xff;
      break;
   case 2:
      mask[0] = static_cast<png_byte>(((12U >> sig[0]) & 3U) * 0x55U);
      break;
   case 4:
      mask[0] = static_cast<png_byte>(((0xf0U >> sig[0]) & 0xfU) * 0x11U);
      break;
   case 8:
      for (unsigned int c = 0; c < channels; ++c)
         mask[c] = static_cast<png_byte>((0xff00U >> sig[c]) & 0xffU);
      break;
   case 16:
      for (unsigned int c = 0; c < channels; ++c)
      {
         // Example: 16 bits with sBIT 12 gives m = 0xfff0, so the high byte is compared under 0xff
         // and the low byte under 0xf0.
         const unsigned int m = (0xffff0000U >> sig[c]) & 0xffffU;
         mask[2 * c] = static_cast<png_byte>(m >> 8);
         mask[2 * c + 1] = static_cast<png_byte>(m & 0xffU);
      }
      break;
   default:
      log_message(dp, LIBPNG_BUG, "invalid bit depth %d", bit_depth);
      return 0;
   }

   const unsigned int bytes_per_pixel = (pixel_bits + 7) / 8;
   // The last byte's mask is narrowed to the significant bits of the pixels that byte actually
   // holds.
   if (last_mask != 0)
   {
      last_mask &= mask[0];
      if (bytes_per_pixel != 1 || last_mask == 0)
         log_message(dp, INTERNAL_ERROR, "mask calculation error %u, %u", bytes_per_pixel,
                     last_mask);
   }

   // When the last byte is partly used, it is checked separately under last_mask.
   const std::size_t full_bytes = last_mask != 0 ? rowbytes - 1 : rowbytes;
   for (png_uint_32 y = 0; y < height; ++y)
   {
      png_const_bytep row = rows[y];
      png_const_bytep ref = dp->reference_rows[y];
      std::size_t x = 0;

      if (bit_depth < 8)
      {
         // A single channel means one mask, mask[0], covers every byte of the row.
         for (x = 0; x < full_bytes; ++x)
            if (((row[x] ^ ref[x]) & mask[0]) != 0)
            {
               log_message(dp, APP_FAIL, "significant bits at (%lu[%u],%lu) changed %.2x->%.2x",
                           static_cast<unsigned long>(x), 0U, static_cast<unsigned long>(y), ref[x],
                           row[x]);
               return 0;
            }
      }
      else
      {
         for (x = 0; x < width; ++x)
            for (unsigned int b = 0; b < bytes_per_pixel; ++b)
            {
               const std::size_t i = x * bytes_per_pixel + b;
               if (((row[i] ^ ref[i]) & mask[b]) != 0)
               {
                  log_message(dp, APP_FAIL, "significant bits at (%lu[%u],%lu) changed %.2x->%.2x",
                              static_cast<unsigned long>(x), b, static_cast<unsigned long>(y),
                              ref[i], row[i]);
                  return 0;
               }
            }
      }

      if (last_mask != 0 && ((row[full_bytes] ^ ref[full_bytes]) & last_mask) != 0)
      {
         log_message(dp, APP_FAIL, "significant bits at (%lu[end],%lu) changed",
                     static_cast<unsigned long>(full_bytes), static_cast<unsigned long>(y));
         return 0;
      }
   }
   return 1;
}
} // namespace

// Compares the latest read (read_pp/read_ip) with the reference. IHDR or rowbytes changes stop the
// file, chunk or pixel differences are APP_FAIL, and the function returns 0 when APP_FAIL does not
// jump. read_reference must have run first.
int compare_read(struct display *dp, png_uint_32 applied_transforms)
{
   png_structp pp = dp->read_pp;
   png_infop ip = dp->read_ip;

   png_uint_32 width = 0, height = 0;
   int bit_depth = 0, colour_type = 0, interlace = 0, compression = 0, filter = 0;
   if (!png_get_IHDR(pp, ip, &width, &height, &bit_depth, &colour_type, &interlace, &compression,
                     &filter))
      log_message(dp, LIBPNG_BUG, "png_get_IHDR failed");

   const char *changed = nullptr;
#define CHECK_IHDR(field, value)                                                             \
   if (static_cast<unsigned long>(value) != static_cast<unsigned long>(dp->field))           \
   {                                                                                         \
      log_message(dp, APP_WARNING, "IHDR " #field "(%lu) changed to %lu",                    \
                  static_cast<unsigned long>(dp->field), static_cast<unsigned long>(value)); \
      changed = #field;                                                                      \
   }
   // Every field is checked before stopping, so each change is logged; `changed` names the last
   // one found.
   CHECK_IHDR(width, width)
   CHECK_IHDR(height, height)
   CHECK_IHDR(bit_depth, bit_depth)
   CHECK_IHDR(color_type, colour_type)
   CHECK_IHDR(interlace_method, interlace)
   CHECK_IHDR(compression_method, compression)
   CHECK_IHDR(filter_method, filter)
#undef CHECK_IHDR
   if (changed != nullptr)
      log_message(dp, APP_ERROR, "IHDR changed (%s)", changed);

   const png_uint_32 chunks = png_get_valid(pp, ip, ALL_CHUNKS);
   if (chunks != dp->chunks)
      log_message(dp, APP_FAIL, "PNG chunks changed from 0x%lx to 0x%lx",
                  static_cast<unsigned long>(dp->chunks), static_cast<unsigned long>(chunks));

   const std::size_t rowbytes = png_get_rowbytes(pp, ip);
   if (rowbytes != dp->reference_rowbytes)
      log_message(dp, APP_ERROR, "PNG rowbytes changed from %lu to %lu",
                  static_cast<unsigned long>(dp->reference_rowbytes),
                  static_cast<unsigned long>(rowbytes));

   png_bytepp rows = png_get_rows(pp, ip);
   if (rows == nullptr)
      log_message(dp, LIBPNG_BUG, "png_get_rows returned NULL");

   // The used high bits of a row's last byte, when a row of a low bit depth
   // does not end on a byte boundary.
   unsigned int last_mask = 0;
   // Example: depth 1, width 10 gives 10 & 7 = 2 and a mask of 0xc0; with width 16 the shift is 0
   // and the mask 0, because the row ends on a byte boundary.
   if (bit_depth < 8)
      last_mask = (0xff00U >> ((static_cast<unsigned int>(bit_depth) * width) & 7U)) & 0xffU;

   // After SHIFT only the significant bits must survive, so they alone are compared; palette
   // images are compared byte by byte.
   if ((applied_transforms & PNG_TRANSFORM_SHIFT) != 0 &&
       (dp->active_transforms & PNG_TRANSFORM_SHIFT) != 0 && colour_type != PNG_COLOR_TYPE_PALETTE)
      return compare_significant_bits(dp, rows, rowbytes, width, height, bit_depth, colour_type,
                                      last_mask);

   const std::size_t full_bytes = last_mask != 0 ? rowbytes - 1 : rowbytes;
   for (png_uint_32 y = 0; y < height; ++y)
   {
      png_const_bytep row = rows[y];
      png_const_bytep ref = dp->reference_rows[y];

      // A fast whole-row check; the byte scan only runs for a row that differs, to report its
      // first changed byte.
      if (std::memcmp(ref, row, full_bytes) == 0 &&
          (last_mask == 0 || ((ref[full_bytes] ^ row[full_bytes]) & last_mask) == 0))
         continue;

      for (std::size_t x = 0; x < rowbytes; ++x)
      {
         // When last_mask is 0, full_bytes equals rowbytes, so no index hits it and every byte is
         // compared in full.
         const unsigned int mask = x == full_bytes ? last_mask : 0xffU;
         if (((ref[x] ^ row[x]) & mask) != 0)
         {
            log_message(dp, APP_FAIL, "byte(%lu,%lu) changed 0x%.2x -> 0x%.2x",
                        static_cast<unsigned long>(x), static_cast<unsigned long>(y), ref[x],
                        row[x]);
            return 0;
         }
      }
   }
   return 1;
}

void test_one_file(struct display *dp, const char *filename)
{
   // The order of the tests: cache the file, make the reference read, read with the ignored
   // transforms, round-trip without transforms, then read each active transform, or under
   // EXHAUSTIVE each combination, writing back and re-reading the writeable ones.
   dp->operation = "cache file";
   dp->transforms = 0;
   dp->filename = filename;

   std::FILE *fp = std::fopen(filename, "rb");
   if (fp == nullptr)
      log_message(dp, USER_ERROR, "open failed: %s", std::strerror(errno));
   const int rc = buffer_from_file(&dp->source_file, fp);
   std::fclose(fp);
   if (rc != 0)
      log_message(dp, APP_ERROR, "read failed: %s", std::strerror(rc));

   read_reference(dp);

   // Transforms that cannot apply to this image must change nothing.
   if (dp->ignored_transforms != 0)
   {
      read_transformed(dp, &dp->source_file, "ignored transforms", dp->ignored_transforms);
      if (!compare_read(dp, 0))
         return;
   }

   // Writing the reference and reading it back must give the same image.
   dp->operation = "write";
   write_transformed(dp, dp->reference_ip, 0);
   read_transformed(dp, &dp->written_file, nullptr, 0);
   if (!compare_read(dp, 0))
      return;

   png_uint_32 active = dp->active_transforms;
   // bad_all starts as all ones so that the first failing combination replaces it, and after that
   // it keeps only the bits common to every failing combination; bad_any collects their union and
   // failed_alone the single transforms that failed.
   png_uint_32 bad_all = ~0U, bad_any = 0, failed_alone = 0;
   // Starts with the lowest active transform bit.
   png_uint_32 current = active & (0U - active);

   while (current != 0)
   {
      // A single transform can be a known bad one as well (the exhaustive
      // search has already skipped its candidates).
      const bool skipped = skip_transform(dp, current) != 0;
      if (!skipped)
         read_transformed(dp, &dp->source_file, "active transforms", current);

      // Only combinations of writeable transforms can be written back; read-only ones are just
      // read and must not fail.
      if (!skipped && (current & ~writeable_transforms) == 0)
      {
         dp->operation = "reversible transforms";
         write_transformed(dp, dp->read_ip, current);
         read_transformed(dp, &dp->written_file, nullptr, 0);
         if (!compare_read(dp, current))
         {
            // A failing combination of several transforms goes into the bad-combination summary; a
            // failing single transform is excluded from later candidates.
            if ((current & (current - 1)) != 0)
            {
               bad_any |= current;
               bad_all &= current;
            }
            else
               failed_alone |= current;
         }
      }

      if (dp->options & EXHAUSTIVE)
      {
         // Steps through the integers above `current` to the next usable combination: its read
         // bits must exceed `current`, it must include an active bit, hold no transform that
         // failed alone and not be a known faulty one. Example, assuming bits 0x1 and 0x2 are read
         // transforms: with active 0x5 and current 0x1, 0x2 is passed over for lacking an active
         // bit, and 0x3 is taken.
         png_uint_32 next = current;
         for (;;)
         {
            // No combination of read bits can be larger than read_transforms itself, so the search
            // ends there.
            if (next >= read_transforms)
            {
               next = 0; // every combination has been tried
               break;
            }
            ++next;
            // A candidate with a write-only bit is never chosen: its read
            // bits alone form a smaller candidate that passes the same tests.
            // It can still be skipped (and logged) as a known bad
            // combination.
            if ((next & read_transforms) > current && (next & active) != 0 &&
                (next & failed_alone) == 0 && !skip_transform(dp, next))
               break;
         }
         current = next;
      }
      else
      {
         // Outside EXHAUSTIVE, the tested bit is removed and the next lowest active bit becomes
         // current.
         active &= ~current;
         current = active & (0U - active);
      }
   }

   if (dp->options & FIND_BAD_COMBOS)
   {
      // bad_all unchanged means no multi-transform combination failed.
      if (bad_all == ~0U)
         std::printf("%s: no %sbad combos found\n", dp->filename,
                     (dp->options & SKIP_BUGS) ? "additional " : "");
      else
         std::printf("%s[0x%x]: PROBLEM: 0x%x[0x%x] ANTIDOTE: 0x%x\n", dp->filename, active,
                     bad_all, bad_any, reversible_transforms & ~bad_any);
      std::fflush(stdout);
   }
}

// Runs `step` under a fresh jump target and returns 0 when it finishes, otherwise the level that
// log_message jumped back with.
int run_protected(struct display *dp, void (*step)(struct display *, void *), void *context)
{
   // setjmp's value may only be tested, not stored, so each level the
   // jump can bring back has its own case.
   int level;
   switch (setjmp(dp->error_return))
   {
   case 0:
      step(dp, context);
      return 0;
   case 1:
      level = 1;
      break;
   case 2:
      level = 2;
      break;
   case 3:
      level = 3;
      break;
   case 4:
      level = 4;
      break;
   case 5:
      level = 5;
      break;
   case 6:
      level = 6;
      break;
   case 7:
      level = 7;
      break;
   case 8:
      level = 8;
      break;
   case 9:
      level = 9;
      break;
   case 10:
      level = 10;
      break;
   case 11:
      level = 11;
      break;
   case 12:
      level = 12;
      break;
   default:
      level = -1;
      break;
   }

   // Only stopping levels jump here; anything else is a fault of this
   // program, reported at a level that comes back with 12.
   if (level < ERRORS)
      log_message(dp, INTERNAL_ERROR, "unexpected return code %d", level);
   return level;
}

int test_one_file_protected(struct display *dp, const char *filename)
{
   // The context is untyped; test_one_file_step casts it back to a const string.
   return run_protected(dp, test_one_file_step, const_cast<char *>(filename));
}

namespace {
// A command-line word that sets (`set` 1) or clears its option bit.
struct option_word
{
   const char *word;
   png_uint_32 bit;
   int set;
};

// Each option comes as a pair of opposites; the words are applied in command-line order, so the
// later of the two wins.
const option_word option_words[] = {
   {"--exhaustive", EXHAUSTIVE, 1},
   {"--fast", EXHAUSTIVE, 0},
   {"--strict", STRICT, 1},
   {"--relaxed", STRICT, 0},
   {"--log", LOG, 1},
   {"--nolog", LOG, 0},
   {"--continue", CONTINUE, 1},
   {"--stop", CONTINUE, 0},
   {"--skip-bugs", SKIP_BUGS, 1},
   {"--test-all", SKIP_BUGS, 0},
   {"--log-skipped", LOG_SKIPPED, 1},
   {"--nolog-skipped", LOG_SKIPPED, 0},
   {"--find-bad-combos", FIND_BAD_COMBOS, 1},
   {"--nofind-bad-combos", FIND_BAD_COMBOS, 0},
   {"--list-combos", LIST_COMBOS, 1},
   {"--nolist-combos", LIST_COMBOS, 0},
};

// Applies `arg` when it is an option word; returns 0 when it is not.
// The help text, also printed on standard error when no file is given.
const char help_text[] =
   "Usage: xformex [OPTION]... FILE...\n"
   "Read each PNG FILE with every read transform that applies to it (and with\n"
   "--exhaustive every combination), write and re-read the results and compare\n"
   "them with an untransformed read.\n"
   "\n"
   "Options (the later of two opposites wins):\n"
   "  --verbose                print every message\n"
   "  --warnings               print warnings and errors (the default)\n"
   "  --errors                 print errors only\n"
   "  --quiet                  print nothing on standard error\n"
   "  --exhaustive, --fast     test combinations, or single transforms only\n"
   "  --strict, --relaxed      warnings also fail a file, or do not\n"
   "  --log, --nolog           a PASS/FAIL line per file on standard output\n"
   "  --continue, --stop       go on after a comparison difference, or stop\n"
   "  --skip-bugs, --test-all  skip the known faulty combinations, or test them\n"
   "  --log-skipped, --nolog-skipped\n"
   "                           a SKIP line per skipped combination\n"
   "  --find-bad-combos, --nofind-bad-combos\n"
   "                           a bad-combination summary per file\n"
   "  --list-combos, --nolist-combos\n"
   "                           name every transform of a combination in messages\n"
   "  -h, --help               print this help and exit\n"
   "  --version                print the version and exit\n"
   "\n"
   "Exit status:\n"
   "  0   every file passed\n"
   "  1   a file failed\n"
   "  99  a bad command line (also no file), an unreadable or truncated file,\n"
   "      or an internal error\n";

// Level words replace only the LEVEL_MASK part of `options`, while the other words set or clear a
// single bit. Returns 1 when `arg` was recognised.
int apply_option(struct display *dp, const char *arg)
{
   static const struct
   {
      const char *word;
      png_uint_32 level;
   } levels[] = {
      {"--verbose", VERBOSE},
      {"--warnings", WARNINGS},
      {"--errors", ERRORS},
      {"--quiet", QUIET},
   };

   for (const auto &l : levels)
      if (std::strcmp(arg, l.word) == 0)
      {
         dp->options = (dp->options & ~static_cast<png_uint_32>(LEVEL_MASK)) | l.level;
         return 1;
      }

   for (const option_word &o : option_words)
      if (std::strcmp(arg, o.word) == 0)
      {
         if (o.set)
            dp->options |= o.bit;
         else
            dp->options &= ~o.bit;
         return 1;
      }
   return 0;
}
} // namespace

// Options are read up to the first argument that does not start with "--"; every argument from
// there on is a file, whatever it looks like. Each file is then tested in turn.
int xformex_main(int argc, char **argv)
{
   struct display d;
   display_init(&d);

   // last_log records the position of the last "--log", so that the PASS/FAIL line repeats the
   // options without it.
   int first_file = 1, last_log = -1;
   for (; first_file < argc; ++first_file)
   {
      const char *arg = argv[first_file];
      if (is_help_or_version(arg, true))
      {
         display_destroy(&d);
         answer_help_or_version(arg, "xformex", help_text, true);
      }
      if (apply_option(&d, arg))
      {
         if (std::strcmp(arg, "--log") == 0)
            last_log = first_file;
      }
      else if (std::strncmp(arg, "--", 2) == 0)
      {
         std::fprintf(stderr, "xformex: %s: unknown option\n", arg);
         display_destroy(&d);
         return 99;
      }
      else
         break;
   }

   // Without files, the help goes to standard error with status 99.
   if (first_file == argc)
   {
      std::fputs(help_text, stderr);
      display_destroy(&d);
      return 99;
   }

   int failures = 0;
   for (int i = first_file; i < argc; ++i)
   {
      const int level = test_one_file_protected(&d, argv[i]);
      // A level above QUIET ends the whole run with status 99 without testing the remaining files,
      // as the help text describes for unreadable files and internal errors.
      if (level > QUIET)
      {
         display_destroy(&d);
         return 99;
      }

      // The verdict comes from the levels recorded in `results`; under STRICT, warnings fail a
      // file as well.
      const int pass = file_passed(d.results, (d.options & STRICT) != 0);
      if (!pass)
         ++failures;

      if (d.options & LOG)
      {
         std::printf("%s: xformex ", pass ? "PASS" : "FAIL");
         for (int j = 1; j < first_file; ++j)
            if (j != last_log)
               std::printf("%s ", argv[j]);
         std::printf("%s\n", argv[i]);
         std::fflush(stdout);
      }

      // Frees the per-file png structures and clears `results`, while the two file buffers keep
      // their elements for the next file.
      display_clean(&d);
      d.results = 0;
   }

   display_destroy(&d);
   return failures == 0 ? 0 : 1;
}
