// scarread: the read sequences, each under a guarded jump point, and the
// judgement of what a read delivered.
#include "scarread.h"

#include "version.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define HAVE_VALGRIND_MEMCHECK_H 1
#endif

namespace {

const int pass_xstart[7] = {0, 4, 0, 2, 0, 1, 0};
const int pass_xinc[7] = {8, 8, 4, 4, 2, 2, 1};
const int pass_ystart[7] = {0, 0, 4, 0, 2, 0, 1};
const int pass_yinc[7] = {8, 8, 8, 4, 4, 2, 2};

// Limits every read runs under: no image may need more than this for its
// rows, no chunk more than this in memory.
const png_uint_32 max_dimension = 4096;

png_uint_32 pass_count(png_uint_32 size, int start, int inc)
{
   return size > png_uint_32(start) ? (size - start + inc - 1) / inc : 0;
}

// Everything a guarded read touches after its jump point lives here, outside
// the frame that libpng jumps back to.
struct read_state
{
   const byte_vector *png;
   std::size_t at; // next byte the sequential reader takes
   read_outcome *o;
   png_structp png_ptr;
   png_infop info;
   std::size_t pixel_limit; // bytes of pixels the read may deliver
   std::vector<png_bytep> *row_pointers;
   byte_vector *display; // progressive: rows combined by libpng
   bool ended;           // progressive: the end callback came
   char message[200];
};

// The largest block libpng may have: the 4 MiB chunk limit and room for
// rows.  libpng 1.6.39 treats a chunk past png_set_chunk_malloc_max as a
// benign error and, where those are allowed, allocates (and clears) the whole
// length a damaged header states; the block is refused here instead.
const png_alloc_size_t max_block = png_alloc_size_t(5) << 20;

png_voidp bounded_malloc(png_structp png, png_alloc_size_t size)
{
   read_state *st = static_cast<read_state *>(png_get_mem_ptr(png));
   if (size > max_block)
   {
      if (st != nullptr)
         ++st->o->refused_blocks;
      return nullptr;
   }
   return std::malloc(size);
}

void plain_free(png_structp, png_voidp p) { std::free(p); }

void on_error(png_structp png, png_const_charp message)
{
   read_state *st = static_cast<read_state *>(png_get_error_ptr(png));
   std::snprintf(st->message, sizeof st->message, "%s", message ? message : "(no message)");
   png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp message)
{
   read_state *st = static_cast<read_state *>(png_get_error_ptr(png));
   if (st->o->warnings++ == 0 && st->message[0] == 0)
      std::snprintf(st->message, sizeof st->message, "%s", message ? message : "(no message)");
}

void read_bytes(png_structp png, png_bytep out, size_t n)
{
   read_state *st = static_cast<read_state *>(png_get_io_ptr(png));
   if (n > st->png->size() - st->at)
      png_error(png, "read beyond the end of the data");
   std::memcpy(out, st->png->data() + st->at, n);
   st->at += n;
}

// libpng merges each pass's pixels of fewer than 8 bits into bytes of rows it
// allocated without clearing them, and valgrind's memcheck cannot follow the
// exclusive-or form that the compiler gives that merge: after the last pass
// it still takes every bit of such a row for uninitialised, though none came
// from the old memory (bench/libpng_defects/memcheck_interlaced_rows.c).
// The rows of a complete read are marked as defined for it; their values are
// still compared with the intact image.
void mark_defined(unsigned char *bytes, std::size_t size)
{
#ifdef HAVE_VALGRIND_MEMCHECK_H
   (void)VALGRIND_MAKE_MEM_DEFINED(bytes, size);
#else
   (void)bytes, (void)size;
#endif
}

// Records the header and makes the pixel buffer for the rows libpng will
// deliver (after png_read_update_info).
void take_header(read_state *st)
{
   read_outcome &o = *st->o;
   png_structp png = st->png_ptr;
   o.have_header = true;
   o.width = png_get_image_width(png, st->info);
   o.height = png_get_image_height(png, st->info);
   o.bit_depth = png_get_bit_depth(png, st->info);
   o.color_type = png_get_color_type(png, st->info);
   o.interlace = png_get_interlace_type(png, st->info);
   o.pixel_bits = o.bit_depth * png_get_channels(png, st->info);
   o.stride = png_get_rowbytes(png, st->info);
   if (o.stride == 0 || o.height == 0 || o.stride > st->pixel_limit / o.height)
      png_error(png, "scarread: image too large to check");
   o.pixels.assign(o.stride * o.height, pixel_fill);
}

void apply_setting(png_structp png, const read_setting &s)
{
   png_set_crc_action(png, s.crit, s.ancil);
   if (s.benign >= 0)
      png_set_benign_errors(png, s.benign);
   png_set_user_limits(png, max_dimension, max_dimension);
   png_set_chunk_cache_max(png, 128);
   png_set_chunk_malloc_max(png, read_chunk_limit);
}

// The read structure of one read, with the bounded allocator; false (and the
// read counted as an error) when it cannot be made.
bool create_read(read_state *st)
{
   st->png_ptr = png_create_read_struct_2(LIBPNG_CALLER_VERSION, st, on_error, on_warning, st,
                                          bounded_malloc, plain_free);
   if (st->png_ptr != nullptr)
      return true;
   st->o->error = true;
   std::snprintf(st->message, sizeof st->message, "cannot create a read structure");
   return false;
}

// After the jump point: the info structure and the read's settings.
void prepare_read(read_state *st, const read_setting &setting)
{
   st->info = png_create_info_struct(st->png_ptr);
   if (st->info == nullptr)
      png_error(st->png_ptr, "cannot create an info structure");
   apply_setting(st->png_ptr, setting);
}

void sequential(read_state *st, read_path path, const read_setting &setting)
{
   read_outcome &o = *st->o;
   if (!create_read(st))
      return;
   if (setjmp(png_jmpbuf(st->png_ptr)))
   {
      o.error = true;
      png_destroy_read_struct(&st->png_ptr, &st->info, nullptr);
      return;
   }
   prepare_read(st, setting);
   png_set_read_fn(st->png_ptr, st, read_bytes);
   png_structp png = st->png_ptr;
   if (path == PATH_PNG)
   {
      png_read_png(png, st->info, PNG_TRANSFORM_IDENTITY, nullptr);
      take_header(st);
      png_bytepp rows = png_get_rows(png, st->info);
      // The rows are libpng's own, where the bits after the last pixel of a
      // row are whatever the allocation held: those keep the fill.
      const std::size_t used_bits = std::size_t(o.width) * o.pixel_bits;
      const unsigned keep = used_bits % 8 ? 0xffu >> (used_bits % 8) : 0;
      for (png_uint_32 y = 0; y < o.height; ++y)
      {
         unsigned char *row = &o.pixels[y * o.stride];
         std::memcpy(row, rows[y], o.stride);
         if (o.interlace != PNG_INTERLACE_NONE && o.pixel_bits < 8)
            mark_defined(row, o.stride);
         if (keep)
            row[o.stride - 1] = static_cast<unsigned char>((row[o.stride - 1] & ~keep) |
                                                           (pixel_fill & keep));
      }
   }
   else
   {
      png_read_info(png, st->info);
      o.have_header = true;
      o.width = png_get_image_width(png, st->info);
      o.height = png_get_image_height(png, st->info);
      if (path != PATH_INFO_END)
      {
         int passes = 1;
         if (png_get_interlace_type(png, st->info) != PNG_INTERLACE_NONE)
            passes = png_set_interlace_handling(png);
         png_read_update_info(png, st->info);
         take_header(st);
         if (path == PATH_ROWS)
            for (int pass = 0; pass < passes; ++pass)
               for (png_uint_32 y = 0; y < o.height; ++y)
                  png_read_row(png, &o.pixels[y * o.stride], nullptr);
         else
         {
            st->row_pointers->resize(o.height);
            for (png_uint_32 y = 0; y < o.height; ++y)
               (*st->row_pointers)[y] = &o.pixels[y * o.stride];
            png_read_image(png, st->row_pointers->data());
         }
      }
      png_read_end(png, st->info);
   }
   o.finished = true;
   png_destroy_read_struct(&st->png_ptr, &st->info, nullptr);
}

void push_info(png_structp png, png_infop)
{
   read_state *st = static_cast<read_state *>(png_get_progressive_ptr(png));
   if (png_get_interlace_type(png, st->info) != PNG_INTERLACE_NONE)
      png_set_interlace_handling(png);
   png_read_update_info(png, st->info);
   take_header(st);
   st->display->assign(st->o->pixels.size(), pixel_fill);
   png_uint_32 rows = 0;
   for (int p = 0; p < 7; ++p)
      if (st->o->interlace == PNG_INTERLACE_NONE ? p == 0 : true)
         rows += st->o->interlace == PNG_INTERLACE_NONE
                    ? st->o->height
                    : pass_count(st->o->height, pass_ystart[p], pass_yinc[p]);
   st->o->delivered.assign(rows, 0);
}

// Copies the pixels that pass `pass` owns in row `y` from libpng's expanded
// row (full width) into `out`.
void combine_pass(const read_outcome &o, int pass, const unsigned char *from, unsigned char *out)
{
   const int bits = o.pixel_bits;
   for (png_uint_32 x = pass_xstart[pass]; x < o.width; x += pass_xinc[pass])
   {
      const std::size_t bit = std::size_t(x) * bits;
      if (bits >= 8)
         std::memcpy(out + bit / 8, from + bit / 8, bits / 8);
      else
      {
         const unsigned shift = 8 - bits - bit % 8;
         const unsigned mask = ((1u << bits) - 1) << shift;
         out[bit / 8] = static_cast<unsigned char>((out[bit / 8] & ~mask) | (from[bit / 8] & mask));
      }
   }
}

void push_row(png_structp png, png_bytep new_row, png_uint_32 y, int pass)
{
   read_state *st = static_cast<read_state *>(png_get_progressive_ptr(png));
   read_outcome &o = *st->o;
   const bool interlaced = o.interlace != PNG_INTERLACE_NONE;
   if (pass < 0 || pass > (interlaced ? 6 : 0) || y >= o.height)
   {
      if (o.callback_problem.empty())
         o.callback_problem = "row callback for row " + std::to_string(y) + " of pass " +
                              std::to_string(pass) + " of a " + std::to_string(o.height) +
                              "-row image";
      return;
   }
   if (new_row == nullptr)
      return;
   png_progressive_combine_row(png, st->display->data() + y * o.stride, new_row);
   // The pass's own rows: count each delivery and keep its pixels.
   if (!interlaced)
   {
      std::memcpy(&o.pixels[y * o.stride], new_row, o.stride);
      if (o.delivered[y] < 255)
         ++o.delivered[y];
      return;
   }
   if (y < png_uint_32(pass_ystart[pass]) || (y - pass_ystart[pass]) % pass_yinc[pass] != 0)
      return;
   std::size_t index = (y - pass_ystart[pass]) / pass_yinc[pass];
   for (int p = 0; p < pass; ++p)
      index += pass_count(o.height, pass_ystart[p], pass_yinc[p]);
   if (o.delivered[index] < 255)
      ++o.delivered[index];
   combine_pass(o, pass, new_row, &o.pixels[y * o.stride]);
}

void push_end(png_structp png, png_infop)
{
   static_cast<read_state *>(png_get_progressive_ptr(png))->ended = true;
}

void progressive(read_state *st, std::size_t feed, const read_setting &setting)
{
   read_outcome &o = *st->o;
   if (!create_read(st))
      return;
   if (setjmp(png_jmpbuf(st->png_ptr)))
   {
      o.error = true;
      png_destroy_read_struct(&st->png_ptr, &st->info, nullptr);
      return;
   }
   prepare_read(st, setting);
   png_set_progressive_read_fn(st->png_ptr, st, push_info, push_row, push_end);
   const byte_vector &data = *st->png;
   if (data.empty())
      png_process_data(st->png_ptr, st->info, nullptr, 0);
   for (st->at = 0; st->at < data.size(); st->at += feed)
      png_process_data(st->png_ptr, st->info, const_cast<png_bytep>(data.data()) + st->at,
                       std::min(feed, data.size() - st->at));
   o.finished = st->ended;
   png_destroy_read_struct(&st->png_ptr, &st->info, nullptr);
}

void simplified(const byte_vector &png, std::size_t pixel_limit, read_outcome *o)
{
   png_image image;
   std::memset(&image, 0, sizeof image);
   image.version = PNG_IMAGE_VERSION;
   if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
   {
      o->error = true;
      o->message = image.message;
      png_image_free(&image);
      return;
   }
   // The file's own format, without the colour-map (which needs a buffer
   // for the map).
   image.format &= ~PNG_FORMAT_FLAG_COLORMAP;
   o->have_header = true;
   o->width = image.width;
   o->height = image.height;
   o->format = image.format;
   o->pixel_bits = 8 * PNG_IMAGE_PIXEL_SIZE(image.format);
   o->stride = PNG_IMAGE_ROW_STRIDE(image) * PNG_IMAGE_PIXEL_COMPONENT_SIZE(image.format);
   if (image.width > max_dimension || image.height > max_dimension ||
       PNG_IMAGE_SIZE(image) > pixel_limit)
   {
      o->error = true;
      o->message = "scarread: image too large to check";
      png_image_free(&image);
      return;
   }
   o->pixels.assign(PNG_IMAGE_SIZE(image), pixel_fill);
   if (!png_image_finish_read(&image, nullptr, o->pixels.data(), 0, nullptr))
   {
      o->error = true;
      o->message = image.message;
   }
   else
   {
      o->finished = true;
      if (image.warning_or_error)
         o->warnings = 1, o->message = image.message;
   }
   png_image_free(&image);
}

// The filtered bytes of the intact image data that row `r` of pass `pass`
// ends at, for every pass row in file order; pass -1 for a non-interlaced
// image.
struct pass_row
{
   int pass;
   png_uint_32 y;
   std::size_t end;
};

std::vector<pass_row> file_rows(png_uint_32 width, png_uint_32 height, int file_pixel_bits,
                                bool interlaced)
{
   std::vector<pass_row> rows;
   std::size_t at = 0;
   for (int p = 0; p < (interlaced ? 7 : 1); ++p)
   {
      const png_uint_32 w = interlaced ? pass_count(width, pass_xstart[p], pass_xinc[p]) : width;
      const png_uint_32 h = interlaced ? pass_count(height, pass_ystart[p], pass_yinc[p]) : height;
      if (w == 0 || h == 0)
         continue;
      const std::size_t bytes = (std::size_t(w) * file_pixel_bits + 7) / 8 + 1;
      for (png_uint_32 r = 0; r < h; ++r)
      {
         at += bytes;
         rows.push_back(
            {interlaced ? p : -1, interlaced ? pass_ystart[p] + r * pass_yinc[p] : r, at});
      }
   }
   return rows;
}

// Pixel x of a row of `bits`-bit pixels, as an integer (pixels of more than
// 8 bits: compared byte by byte by the caller).
bool same_pixel(const unsigned char *a, const unsigned char *b, png_uint_32 x, int bits)
{
   const std::size_t bit = std::size_t(x) * bits;
   if (bits >= 8)
      return std::memcmp(a + bit / 8, b + bit / 8, bits / 8) == 0;
   const unsigned shift = 8 - bits - bit % 8;
   const unsigned mask = ((1u << bits) - 1) << shift;
   return (a[bit / 8] & mask) == (b[bit / 8] & mask);
}

std::string action_name(int a)
{
   switch (a)
   {
   case PNG_CRC_DEFAULT:
      return "DEFAULT";
   case PNG_CRC_ERROR_QUIT:
      return "ERROR_QUIT";
   case PNG_CRC_WARN_DISCARD:
      return "WARN_DISCARD";
   case PNG_CRC_WARN_USE:
      return "WARN_USE";
   case PNG_CRC_QUIET_USE:
      return "QUIET_USE";
   case PNG_CRC_NO_CHANGE:
      return "NO_CHANGE";
   }
   return std::to_string(a);
}

bool uses_data(int action) { return action == PNG_CRC_WARN_USE || action == PNG_CRC_QUIET_USE; }

} // namespace

const char *path_name(read_path p)
{
   static const char *const names[PATH_COUNT] = {"png_read_row",
                                                 "png_read_image",
                                                 "png_read_png",
                                                 "png_read_info+png_read_end",
                                                 "png_process_data by 1",
                                                 "png_process_data by 7",
                                                 "png_process_data by 4096",
                                                 "png_process_data whole",
                                                 "png_image_finish_read"};
   return p < PATH_COUNT ? names[p] : "?";
}

const std::vector<read_setting> &read_settings()
{
   // The first is libpng's own default; the others pair every critical
   // action with the ancillary ones, benign errors allowed and not.
   static const std::vector<read_setting> settings = {
      {PNG_CRC_NO_CHANGE, PNG_CRC_NO_CHANGE, -1},    {PNG_CRC_DEFAULT, PNG_CRC_DEFAULT, 0},
      {PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT, 1},   {PNG_CRC_WARN_USE, PNG_CRC_WARN_DISCARD, 0},
      {PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE, 1},     {PNG_CRC_WARN_USE, PNG_CRC_WARN_USE, 0},
      {PNG_CRC_ERROR_QUIT, PNG_CRC_WARN_DISCARD, 1}, {PNG_CRC_WARN_USE, PNG_CRC_ERROR_QUIT, 1},
      {PNG_CRC_NO_CHANGE, PNG_CRC_WARN_USE, 0},
   };
   return settings;
}

std::string setting_name(const read_setting &s)
{
   return "crc " + action_name(s.crit) + "/" + action_name(s.ancil) +
          (s.benign < 0 ? std::string(", benign as libpng has it")
           : s.benign   ? std::string(", benign allowed")
                        : std::string(", benign errors"));
}

read_outcome read_png_bytes(const byte_vector &png, read_path path, const read_setting &setting,
                            std::size_t pixel_limit)
{
   read_outcome o;
   if (path == PATH_SIMPLIFIED)
   {
      simplified(png, pixel_limit, &o);
      return o;
   }
   std::vector<png_bytep> row_pointers;
   byte_vector display;
   read_state st;
   std::memset(&st, 0, sizeof st);
   st.png = &png;
   st.o = &o;
   st.pixel_limit = pixel_limit;
   st.row_pointers = &row_pointers;
   st.display = &display;
   switch (path)
   {
   case PATH_PUSH_1:
      progressive(&st, 1, setting);
      break;
   case PATH_PUSH_7:
      progressive(&st, 7, setting);
      break;
   case PATH_PUSH_4096:
      progressive(&st, 4096, setting);
      break;
   case PATH_PUSH_ALL:
      progressive(&st, png.size() ? png.size() : 1, setting);
      break;
   default:
      sequential(&st, path, setting);
      break;
   }
   o.message = st.message;
   // A progressive read that delivered every pass row once: libpng's own
   // combination of the passes must give the same image.
   const bool every_row_once = std::all_of(o.delivered.begin(), o.delivered.end(),
                                           [](unsigned char n) { return n == 1; });
   if (o.finished && path >= PATH_PUSH_1 && path <= PATH_PUSH_ALL && every_row_once &&
       display != o.pixels && o.callback_problem.empty())
      o.callback_problem = "png_progressive_combine_row gave other pixels than the rows delivered";
   return o;
}

bool make_reference(const byte_vector &png, reference *ref, std::string *message)
{
   ref->file = png;
   ref->data = inflated_image_data(png);
   // The intact file may be as large as the user limits allow.
   const std::size_t limit = std::size_t(max_dimension) * max_dimension * 8;
   ref->raw = read_png_bytes(png, PATH_IMAGE, read_settings()[1], limit);
   ref->simplified = read_png_bytes(png, PATH_SIMPLIFIED, read_settings()[0], limit);
   ref->first_idat = 0;
   for (const chunk_pos &p : walk_chunks(png))
      if (p.type == chunk_type("IDAT"))
      {
         ref->first_idat = p.offset;
         break;
      }
   const read_outcome &bad = ref->raw.error || !ref->raw.finished ? ref->raw : ref->simplified;
   if (bad.error || !bad.finished || ref->raw.warnings || ref->first_idat == 0)
   {
      *message = bad.message.empty() ? "no image data" : bad.message;
      return false;
   }
   const std::size_t needed = file_rows(ref->raw.width, ref->raw.height, ref->raw.pixel_bits,
                                        ref->raw.interlace != PNG_INTERLACE_NONE)
                                 .back()
                                 .end;
   if (ref->data.size() < needed)
   {
      *message = "the image data inflates to fewer bytes than the rows need";
      return false;
   }
   return true;
}

std::string judge_read(const reference &ref, const damaged_file &d, read_path path,
                       const read_setting &setting, const read_outcome &o, const leniency &lenient)
{
   const bool push = path >= PATH_PUSH_1 && path <= PATH_PUSH_ALL;
   const bool simple = path == PATH_SIMPLIFIED;
   const bool success = !o.error && o.finished;
   if (!o.callback_problem.empty())
      return o.callback_problem;
   if (o.refused_blocks && !lenient.chunk_limit)
      return "libpng asked for a block above 5 MiB, past png_set_chunk_malloc_max (4 MiB)";
   if (!o.error && !o.finished && !push)
      return "the read neither failed nor finished";

   // What the CRC action asks for, where the damage is one wrong CRC.
   const read_setting plain = read_settings()[0];
   const read_setting &s = simple ? plain : setting;
   bool must_succeed = d.intact;
   bool must_fail = false;
   bool must_report = false;
   if (d.bad_crc == chunk_type("IEND"))
   {
      // IEND holds no data: a wrong CRC on it spoils nothing, and the PNG
      // standard lets a decoder ignore an error of no effect on the
      // image.  libpng handles it by the critical action in some releases,
      // by the ancillary one in others: each is accepted, silence is not
      // (unless both actions are quiet).  (The simplified reader stops
      // after the image data: IEND is not read.)
      must_succeed = uses_data(s.crit) && (s.ancil == PNG_CRC_WARN_DISCARD || uses_data(s.ancil));
      must_fail = !simple && !uses_data(s.crit) && s.ancil == PNG_CRC_ERROR_QUIT;
      must_report = !simple && s.crit != PNG_CRC_QUIET_USE && s.ancil != PNG_CRC_QUIET_USE;
   }
   else if (d.bad_crc != 0)
   {
      const bool critical = (d.bad_crc & 0x20000000u) == 0;
      if (critical)
      {
         must_succeed = uses_data(s.crit);
         must_fail = !must_succeed;
      }
      else
      {
         // (PNG_CRC_DEFAULT for ancillary chunks: the manual says error/quit,
         // libpng warns and discards; neither is asserted.)
         must_succeed = s.ancil == PNG_CRC_WARN_DISCARD || uses_data(s.ancil);
         must_fail = s.ancil == PNG_CRC_ERROR_QUIT;
      }
   }
   if (must_fail && !o.error)
      return "no error, though the only damage is a wrong CRC on " + chunk_name(d.bad_crc) +
             " under " + setting_name(s);
   if (must_report && !o.error && o.warnings == 0)
      return "neither an error nor a warning, though the only damage is a wrong CRC on " +
             chunk_name(d.bad_crc) + " under " + setting_name(s);
   if (path == PATH_INFO_END && lenient.info_end)
      must_succeed = false;
   if (must_succeed && !success)
      return std::string(o.error ? "error \"" + o.message + "\"" : "the read did not end") +
             (d.intact ? " on the intact file"
                       : ", though the only damage is a wrong CRC on " + chunk_name(d.bad_crc) +
                            " under " + setting_name(s));
   if (!simple && o.have_header && (o.width > max_dimension || o.height > max_dimension))
      return "libpng accepted a " + std::to_string(o.width) + "x" + std::to_string(o.height) +
             " image beyond the user limits (png_set_user_limits " + std::to_string(max_dimension) +
             "x" + std::to_string(max_dimension) + ")";
   if (path == PATH_INFO_END || !o.have_header)
      return "";

   // The rows: compared only where the read has the intact file's header
   // (and, for the simplified reader, where nothing before the image data
   // changed, since gAMA, tRNS, PLTE and the rest change what it delivers).
   const read_outcome &r = simple ? ref.simplified : ref.raw;
   if (o.width != r.width || o.height != r.height || o.pixel_bits != r.pixel_bits ||
       o.stride != r.stride || o.format != r.format || o.pixels.size() != r.pixels.size())
      return must_succeed ? "the image header differs from the intact file's" : "";
   if (!simple &&
       (o.bit_depth != r.bit_depth || o.color_type != r.color_type || o.interlace != r.interlace))
      return must_succeed ? "the image header differs from the intact file's" : "";
   if (simple)
   {
      const std::size_t keep = ref.first_idat + 8;
      const bool same_start = d.png.size() >= keep &&
                              std::equal(ref.file.begin(), ref.file.begin() + keep, d.png.begin());
      if (!same_start)
         return "";
   }
   const std::size_t good_bytes = d.intact ? ref.data.size() : intact_prefix(d.png, ref.data);
   const bool interlaced = ref.raw.interlace != PNG_INTERLACE_NONE;
   const std::vector<pass_row> rows = file_rows(ref.raw.width, ref.raw.height, ref.raw.pixel_bits,
                                                interlaced);
   // A read that succeeded without a warning (a progressive read: the end
   // callback came) has delivered every row; a failed one, or one that
   // warned, may stop anywhere, leaving the fill.  (On a wrong Adler-32 the
   // progressive reader warns and drops the rows inflated with the checksum,
   // where the sequential reader delivers them.)
   const bool complete = success && o.warnings == 0;
   std::vector<int> expected(ref.raw.height, -1);
   std::size_t index = 0;
   for (const pass_row &pr : rows)
   {
      const bool before_damage = pr.end <= good_bytes;
      const bool must_exact = must_succeed || (before_damage && complete);
      if (push && complete && before_damage && o.delivered.size() == rows.size() &&
          o.delivered[index] != 1)
         return "pass " + std::to_string(pr.pass < 0 ? 0 : pr.pass) + " row " +
                std::to_string(pr.y) + " delivered " + std::to_string(o.delivered[index]) +
                " times, though its data came before the damage";
      if (push && o.delivered.size() == rows.size() && o.delivered[index] > 1)
         return "pass " + std::to_string(pr.pass < 0 ? 0 : pr.pass) + " row " +
                std::to_string(pr.y) + " delivered " + std::to_string(o.delivered[index]) +
                " times";
      ++index;
      if (!before_damage && !must_succeed)
         continue;
      const int p = pr.pass < 0 ? 0 : pr.pass;
      const png_uint_32 x0 = pr.pass < 0 ? 0 : pass_xstart[p];
      const png_uint_32 dx = pr.pass < 0 ? 1 : pass_xinc[p];
      const unsigned char *got = &o.pixels[pr.y * o.stride];
      const unsigned char *want = &r.pixels[pr.y * r.stride];
      const byte_vector fill(o.stride, pixel_fill);
      for (png_uint_32 x = x0; x < o.width; x += dx)
      {
         if (same_pixel(got, want, x, o.pixel_bits))
            continue;
         const bool unwritten = same_pixel(got, fill.data(), x, o.pixel_bits);
         if (unwritten && !must_exact)
            continue;
         std::string where = "row " + std::to_string(pr.y) + " pixel " + std::to_string(x);
         if (interlaced)
            where += " (pass " + std::to_string(p) + ")";
         if (must_succeed)
            return where + " differs from the intact file's" +
                   (d.intact ? std::string() : " (the image data is intact)");
         return where + (unwritten ? " not delivered" : " differs") +
                ", though its image data (bytes up to " + std::to_string(pr.end) +
                ") comes before the damage (byte " + std::to_string(good_bytes) +
                " of the inflated data)" + (complete ? " and libpng reported success" : "");
      }
   }
   return "";
}

std::string judge_benign(const read_outcome &allowed, const read_outcome &as_errors)
{
   if (allowed.error && !as_errors.error)
      return "error \"" + allowed.message +
             "\" with benign errors allowed, none with benign errors as errors";
   if (!allowed.error && allowed.warnings == 0 &&
       (as_errors.error != allowed.error || as_errors.finished != allowed.finished ||
        as_errors.pixels != allowed.pixels))
      return "no warning with benign errors allowed, but with benign errors as errors " +
             std::string(as_errors.error       ? "the error \"" + as_errors.message + "\""
                         : !as_errors.finished ? "a read that ended early"
                                               : "other pixels");
   return "";
}

std::size_t pixel_limit_for(std::size_t intact_bytes)
{
   return std::max(std::size_t(1) << 20, 4 * intact_bytes);
}
