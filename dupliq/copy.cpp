// Copying one file through libpng, output names and messages.
//
// The input is read whole into memory before it is decoded, and every write
// goes to memory; the smallest is kept.  When the copy is complete it is
// written to a new temporary file beside the output (created exclusively,
// never an existing name), given the mode and owner of the output it
// replaces, and renamed over the output; so a failed copy never leaves an
// output half-written, and an output that is the input itself is safe.
#include "dupliq.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char *level_name(int level)
{
   switch (level)
   {
   case INFORMATION:
      return "information";
   case LIBPNG_WARNING:
      return "warning (libpng)";
   case APP_WARNING:
      return "warning (dupliq)";
   case APP_FAIL:
      return "error.(continuable)";
   case LIBPNG_ERROR:
      return "error (libpng)";
   case LIBPNG_BUG:
      return "bug (libpng)";
   case APP_ERROR:
      return "error (dupliq)";
   case USER_ERROR:
      return "error (user)";
   default:
      return "bug (dupliq)";
   }
}

const char *colour_type_name(int ct)
{
   switch (ct)
   {
   case PNG_COLOR_TYPE_GRAY:
      return "G";
   case PNG_COLOR_TYPE_RGB:
      return "RGB";
   case PNG_COLOR_TYPE_PALETTE:
      return "P";
   case PNG_COLOR_TYPE_GRAY_ALPHA:
      return "GA";
   case PNG_COLOR_TYPE_RGB_ALPHA:
      return "RGBA";
   default:
      return "INVALID";
   }
}

namespace {

// Releases the output: the open stream and a named output that was not
// committed (its temporary file goes; the name keeps what it held).
void release_output(display *dp)
{
   if (dp->fp != nullptr && dp->fp != stdin && dp->fp != stdout)
      std::fclose(dp->fp);
   dp->fp = nullptr;
   output_discard(&dp->out);
}

void release_all_(display *dp);
void release_all(display *dp)
{
   release_all_(dp);
   forms_release(dp);
   std::free(dp->in_buf);
   dp->in_buf = nullptr;
   dp->in_len = dp->in_pos = dp->in_cap = 0;
   dp->input_kept = 0;
   dp->fast = 0;
   dp->form_written = 0;
   dp->idat_written = 0;
}

void release_all_(display *dp)
{
   release_output(dp);
   if (dp->write_pp != nullptr)
      png_destroy_write_struct(&dp->write_pp, nullptr);
   if (dp->check_pp != nullptr)
      png_destroy_read_struct(&dp->check_pp, &dp->check_ip, nullptr);
   dp->check_ip = nullptr;
   std::free(dp->spare_buf);
   std::free(dp->deflate_buf);
   dp->spare_buf = dp->deflate_buf = nullptr;
   dp->spare_len = dp->spare_cap = 0;
   std::free(dp->ld_raw);
   std::free(dp->ld_out);
   dp->ld_raw = dp->ld_out = nullptr;
   dp->ld_raw_len = dp->ld_out_len = 0;
   if (dp->read_pp != nullptr)
      png_destroy_read_struct(&dp->read_pp, &dp->ip, nullptr);
   dp->ip = nullptr; // the info structure always goes with the read structure
   std::free(dp->text_ptr);
   dp->text_ptr = nullptr;
   dp->num_text = 0;
   dp->text_stashed = 0;
   std::free(dp->mem_buf);
   std::free(dp->best_buf);
   dp->mem_buf = dp->best_buf = nullptr;
   dp->mem_len = dp->mem_cap = dp->best_len = dp->best_cap = 0;
   dp->to_memory = 0;
}

display *get_dp(png_structp pp)
{
   display *dp = static_cast<display *>(png_get_error_ptr(pp));
   if (dp == nullptr)
   {
      std::fprintf(stderr, "dupliq: internal error (no display)\n");
      std::exit(99);
   }
   return dp;
}

void dq_error(png_structp pp, png_const_charp message)
{
   log_message(get_dp(pp), LIBPNG_ERROR, "%s", message);
}

void dq_warning(png_structp pp, png_const_charp message)
{
   display *dp = get_dp(pp);
   if (!dp->no_warnings)
      log_message(dp, LIBPNG_WARNING, "%s", message);
}

void dq_read(png_structp pp, png_bytep data, size_t size)
{
   display *dp = static_cast<display *>(png_get_io_ptr(pp));

   if (size > dp->in_len - dp->in_pos)
      log_message(dp, LIBPNG_ERROR, "PNG file truncated");
   std::memcpy(data, dp->in_buf + dp->in_pos, size);
   dp->in_pos += size;
   dp->read_size += size;
}

void dq_write(png_structp pp, png_bytep data, size_t size)
{
   display *dp = static_cast<display *>(png_get_io_ptr(pp));

   if (dp->to_memory)
   {
      if (size > dp->mem_cap - dp->mem_len)
      {
         std::size_t cap = dp->mem_cap > 0 ? dp->mem_cap : 4096;
         while (cap - dp->mem_len < size)
         {
            if (cap > SIZE_MAX / 2)
               png_error(pp, "out of memory");
            cap *= 2;
         }
         png_bytep p = static_cast<png_bytep>(std::realloc(dp->mem_buf, cap));
         if (p == nullptr)
            png_error(pp, "out of memory");
         dp->mem_buf = p;
         dp->mem_cap = cap;
      }
      std::memcpy(dp->mem_buf + dp->mem_len, data, size);
      dp->mem_len += size;
   }

   if (dp->write_size + size < dp->write_size)
      png_error(pp, "IDAT size overflow");
   dp->write_size += size;
}

// The copy just written is the best so far.
void keep_write(display *dp)
{
   if (dp->to_memory)
   {
      png_bytep b = dp->best_buf;
      const std::size_t c = dp->best_cap;
      dp->best_buf = dp->mem_buf;
      dp->best_len = dp->mem_len;
      dp->best_cap = dp->mem_cap;
      dp->mem_buf = b;
      dp->mem_cap = c;
      dp->mem_len = 0;
   }
}

void drop_write(display *dp) { dp->mem_len = 0; }

// Writes the finished copy (or the input's own bytes) to its output.
void commit_output(display *dp, const char *dest)
{
   const png_bytep buf = dp->input_kept ? dp->in_buf : dp->best_buf;
   const std::size_t len = dp->input_kept ? dp->in_len : dp->best_len;
   std::FILE *fp = stdout;

   if (!dp->to_memory)
      return;
   dp->operation = "write";
   dp->output_file = dest != nullptr ? dest : "<stdout>";

   if (dest != nullptr)
   {
      // See output_file.h: a temporary file beside the output renamed over
      // it, or the bytes copied into a link or written to a device.
      int error = output_open(&dp->out, dest, 0);
      if (error != 0)
         log_message(dp, USER_ERROR, "%s: file open failed (%s)", dest, output_error_text(error));
      if (len > 0 && std::fwrite(buf, 1, len, dp->out.stream) != len)
         log_message(dp, USER_ERROR, "%s: PNG file write failed (%s)", dest, std::strerror(errno));
      error = output_commit(&dp->out);
      if (error != 0)
         log_message(dp, APP_ERROR, "%s: write failed (%s)", dest, output_error_text(error));
      return;
   }

   if (len > 0 && std::fwrite(buf, 1, len, fp) != len)
      log_message(dp, USER_ERROR, "%s: PNG file write failed (%s)", dp->output_file,
                  std::strerror(errno));

   dp->fp = nullptr;
   if (fp == stdout ? std::fflush(fp) != 0 : std::fclose(fp) != 0)
      log_message(dp, APP_ERROR, "%s: write failed (%s)", fp == stdout ? "stdout" : dp->output_file,
                  std::strerror(errno));
}

// libpng leaves the unused low bits of the last byte of a row of sub-byte
// pixels as the row buffer had them (uninitialised memory); clear them so the
// copy is the same whatever the heap held.
void clear_row_padding(display *dp)
{
   png_bytepp rows = png_get_rows(dp->read_pp, dp->ip);
   const std::uint64_t bits = static_cast<std::uint64_t>(dp->w) * static_cast<unsigned>(dp->bpp);

   if (rows == nullptr || (bits & 7U) == 0)
      return;
   const png_byte keep = static_cast<png_byte>(0xffU << (8U - (bits & 7U)));
   for (png_uint_32 y = 0; y < dp->h; ++y)
      rows[y][bits >> 3] &= keep;
}

// The largest palette index in the rows of a palette image.
int max_palette_index(display *dp)
{
   png_bytepp rows = png_get_rows(dp->read_pp, dp->ip);
   const int depth = png_get_bit_depth(dp->read_pp, dp->ip);
   const unsigned mask = (1U << depth) - 1U;
   int max = 0;

   if (rows == nullptr)
      return 0;
   for (png_uint_32 y = 0; y < dp->h; ++y)
      for (png_uint_32 x = 0; x < dp->w; ++x)
      {
         const std::uint64_t bit = std::uint64_t{x} * static_cast<unsigned>(depth);
         const unsigned shift = 8U - static_cast<unsigned>(depth) - (bit & 7U);
         const int index = static_cast<int>((rows[y][bit >> 3] >> shift) & mask);
         if (index > max)
            max = index;
      }
   return max;
}

} // namespace

void log_message(display *dp, int level, const char *format, ...)
{
   std::va_list ap;

   dp->results |= message_level_bit(level);

   if (level > static_cast<int>(dp->options & LEVEL_MASK))
   {
      std::fprintf(stderr, "%s: %s: %s: ", dp->filename != nullptr ? dp->filename : "<stdin>",
                   level_name(level), dp->operation);
      va_start(ap, format);
      std::vfprintf(stderr, format, ap);
      va_end(ap);
      std::fputc('\n', stderr);
   }

   if (level <= ERRORS)
      return;
   if (level == APP_FAIL && (dp->options & CONTINUE) != 0)
      return;

   if (dp->errset)
   {
      dp->jump_level = level;
      std::longjmp(dp->error_return, 1);
   }

   release_all(dp);
   std::exit(99);
}

void display_reset(display *dp)
{
   release_all(dp);
   dp->output_file = "no output file";
   dp->results = 0;
}

// The whole image is held: libpng may allocate no more than the input can
// hold (see read_limits.h); the input is already in memory, so its size is
// known also for standard input. The write structures share the read's info,
// so they use the same allocator.
png_structp create_bounded_read(display *dp)
{
   read_limits_init(&dp->read_bounds, dp->in_len, 1);
   dp->read_bounds.hook = dp->alloc_hook;
   read_limits_init(&dp->write_memory, 0, 0);
   dp->write_memory.hook = dp->alloc_hook;
   return read_limits_create_read(&dp->read_bounds, dp, dq_error, dq_warning);
}

void read_whole_png(display *dp, const char *in)
{
   release_all(dp);

   if (in != nullptr)
   {
      dp->fp = std::fopen(in, "rb");
      if (dp->fp == nullptr)
         log_message(dp, USER_ERROR, "file open failed (%s)", std::strerror(errno));
   }
   else
   {
      dp->fp = stdin;
      dp->filename = "<stdin>";
   }

   // The whole input is read before anything is decoded or written, so an
   // output that is the input itself is replaced only by a finished copy,
   // and a search that finds nothing smaller can keep the input's bytes.
   for (;;)
   {
      if (dp->in_cap - dp->in_len < 65536)
      {
         const std::size_t cap = dp->in_cap < 65536 ? 131072 : dp->in_cap * 2;
         png_bytep p = cap > dp->in_cap ? static_cast<png_bytep>(std::realloc(dp->in_buf, cap))
                                        : nullptr;
         if (p == nullptr)
            log_message(dp, LIBPNG_ERROR, "PNG file read failed (%s)", std::strerror(ENOMEM));
         dp->in_buf = p;
         dp->in_cap = cap;
      }
      const std::size_t n = std::fread(dp->in_buf + dp->in_len, 1, dp->in_cap - dp->in_len, dp->fp);
      dp->in_len += n;
      if (n == 0)
      {
         if (std::ferror(dp->fp))
            log_message(dp, LIBPNG_ERROR, "PNG file read failed (%s)", std::strerror(errno));
         break;
      }
   }
   if (dp->fp != stdin)
      std::fclose(dp->fp);
   dp->fp = nullptr;
   dp->in_pos = 0;

   dp->w = dp->h = 0;
   dp->bpp = 0;
   dp->size = 0;
   dp->read_size = 0;

   dp->read_pp = create_bounded_read(dp);
   if (dp->read_pp == nullptr)
      log_message(dp, LIBPNG_ERROR, "failed to create read struct");
   png_set_benign_errors(dp->read_pp, 1);
   if (dp->options & FIX_INDEX)
      png_set_check_for_invalid_index(dp->read_pp, 1);
   else if (dp->options & IGNORE_INDEX)
      png_set_check_for_invalid_index(dp->read_pp, -1);

   dp->ip = png_create_info_struct(dp->read_pp);
   if (dp->ip == nullptr)
      png_error(dp->read_pp, "failed to create info struct");
   dp->read_bounds.image_info = dp->ip;

   png_set_read_fn(dp->read_pp, dp, dq_read);
   png_set_keep_unknown_chunks(dp->read_pp, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
   png_set_user_limits(dp->read_pp, 0x7fffffff, 0x7fffffff);
   png_read_png(dp->read_pp, dp->ip, PNG_TRANSFORM_IDENTITY, nullptr);

   dp->w = png_get_image_width(dp->read_pp, dp->ip);
   dp->h = png_get_image_height(dp->read_pp, dp->ip);
   dp->ct = png_get_color_type(dp->read_pp, dp->ip);
   dp->bpp = png_get_bit_depth(dp->read_pp, dp->ip) * png_get_channels(dp->read_pp, dp->ip);
   {
      const png_alloc_size_t rb = png_get_rowbytes(dp->read_pp, dp->ip);
      if (rb == 0)
         png_error(dp->read_pp, "invalid row byte count from libpng");
      if ((PNG_SIZE_MAX - dp->h) / dp->h < rb)
         png_error(dp->read_pp, "image too large");
      dp->size = rb * dp->h + dp->h;
   }

   clear_row_padding(dp);

   if (dp->ct == PNG_COLOR_TYPE_PALETTE && (dp->options & FIX_INDEX) != 0)
   {
      png_colorp palette = nullptr;
      int num = 0;
      int max = png_get_palette_max(dp->read_pp, dp->ip);
      const int used = max_palette_index(dp);

      // libpng only tracks the maximum while it transforms rows, and this
      // read has no transforms: the rows themselves say which were used.
      if (max >= 0 && used > max)
         max = used;

      if (png_get_PLTE(dp->read_pp, dp->ip, &palette, &num) != PNG_INFO_PLTE || max < 0 ||
          num <= 0 || palette == nullptr)
         log_message(dp, LIBPNG_ERROR, "invalid png_get_PLTE result");

      if (max >= num)
      {
         png_color extended[256];
         int i;

         // The maximum index is limited by the bit depth to 255.
         std::memcpy(extended, palette, static_cast<std::size_t>(num) * sizeof extended[0]);
         for (i = num; i <= max && i < 256; ++i)
         {
            extended[i].red = 190;
            extended[i].green = 173;
            extended[i].blue = 237;
         }
         png_set_PLTE(dp->read_pp, dp->ip, extended, i);
      }
   }

   // The read structure stays with the info structure, which every write of
   // this file uses, until display_reset().
   dp->operation = "none";
}

void display_start_write(display *dp, const char *out)
{
   if (dp->fp != nullptr)
      log_message(dp, INTERNAL_ERROR, "output already open");

   if (dp->options & NOWRITE)
      dp->output_file = "<no write>";
   else
   {
      dp->output_file = out != nullptr ? out : "<stdout>";
      dp->to_memory = 1;
      dp->mem_len = 0;
   }
}

void write_whole_png(display *dp, const char *out)
{
   std::int32_t v;

   if (dp->write_pp != nullptr)
      png_destroy_write_struct(&dp->write_pp, nullptr);
   display_start_write(dp, out);

   dp->write_pp = hooked_create_write(&dp->write_memory, dp, dq_error, dq_warning);
   if (dp->write_pp == nullptr)
      log_message(dp, LIBPNG_ERROR, "failed to create write png_struct");
   png_set_benign_errors(dp->write_pp, 1);
   png_set_write_fn(dp->write_pp, dp, dq_write, nullptr);
   if (dp->options & IGNORE_INDEX)
      png_set_check_for_invalid_index(dp->write_pp, -1);
   if (dp->text_ptr != nullptr)
      png_set_text(dp->write_pp, dp->ip, dp->text_ptr, dp->num_text);
   png_set_keep_unknown_chunks(dp->write_pp, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
   png_set_user_limits(dp->write_pp, 0x7fffffff, 0x7fffffff);

   if (dp->fast)
      fast_settings(dp, dp->write_pp);
   else
   {
      start_trial(dp);
      set_compression(dp, dp->write_pp);
   }
   set_text_compression(dp, dp->write_pp);
   if (option_given(dp, OPT_IDAT_SIZE, &v))
      png_set_compression_buffer_size(dp->write_pp, static_cast<size_t>(v));
   if (!dp->fast && option_given(dp, OPT_FILTER, &v))
   {
      if ((v & FILTER_ENTROPY) == 0)
         png_set_filter(dp->write_pp, PNG_FILTER_TYPE_BASE, v);
      else
      {
         // The plan is made once, from the form this write has.
         if (dp->plan == nullptr &&
             (dp->form_count == 0 || !plan_make(dp, &dp->forms[dp->form_written], v)))
            log_message(dp, APP_ERROR, "filter plan: out of memory");
         plan_install(dp, dp->write_pp);
      }
   }

   dp->write_size = 0;
   png_write_png(dp->write_pp, dp->ip, PNG_TRANSFORM_IDENTITY, nullptr);
   dp->idat_written = dp->to_memory ? idat_bytes(dp->mem_buf, dp->mem_len) : 0;

   png_destroy_write_struct(&dp->write_pp, nullptr);
   // The fast search decides on libdeflate itself.
   if (!dp->fast && (dp->options & LIBDEFLATE) != 0)
      recompress_idat(dp, 1);
   dp->operation = "none";
}

namespace {

void check_read(png_structp pp, png_bytep data, size_t size)
{
   display *dp = static_cast<display *>(png_get_io_ptr(pp));

   if (size > dp->mem_len - dp->check_pos)
      png_error(pp, "read back: truncated");
   std::memcpy(data, dp->mem_buf + dp->check_pos, size);
   dp->check_pos += size;
}

// The image data of the PNG datastream in png (IDAT chunks from first to
// the end of the last), compressed by libdeflate at `level`, in a malloc'd
// buffer; nullptr when it fails or is no smaller than `limit` bytes.  When
// the rows are those of `known_raw`, whose stream is `known_out`, that
// stream is copied instead.
png_bytep deflate_idat(png_const_bytep png, std::size_t first, std::size_t end, std::size_t raw_len,
                       std::size_t limit, int level, png_const_bytep known_raw,
                       std::size_t known_raw_len, png_const_bytep known_out,
                       std::size_t known_out_len, std::size_t *out_len)
{
   std::size_t stream_len = 0;
   png_bytep stream = static_cast<png_bytep>(std::malloc(end - first + 1));
   png_bytep raw = static_cast<png_bytep>(std::malloc(raw_len + 1));
   png_bytep out = nullptr;

   for (std::size_t pos = first; stream != nullptr && pos + 12 <= end;)
   {
      const std::size_t l = png_get_uint_32(png + pos);
      if (std::memcmp(png + pos + 4, "IDAT", 4) == 0)
      {
         std::memcpy(stream + stream_len, png + pos + 8, l);
         stream_len += l;
      }
      pos += l + 12;
   }
   if (stream != nullptr && raw != nullptr)
   {
      z_stream z;
      std::memset(&z, 0, sizeof z);
      if (inflateInit(&z) == Z_OK)
      {
         z.next_in = stream;
         z.avail_in = static_cast<uInt>(stream_len);
         z.next_out = raw;
         z.avail_out = static_cast<uInt>(raw_len + 1);
         const int ret = inflate(&z, Z_FINISH);
         const std::size_t got = z.total_out;
         inflateEnd(&z);
         if (ret == Z_STREAM_END && got == raw_len)
         {
            if (known_out != nullptr && known_raw_len == raw_len &&
                std::memcmp(known_raw, raw, raw_len) == 0)
            {
               out = static_cast<png_bytep>(std::malloc(known_out_len + 1));
               if (out != nullptr)
               {
                  std::memcpy(out, known_out, known_out_len);
                  *out_len = known_out_len;
               }
            }
            else
            {
               struct libdeflate_compressor *c = libdeflate_alloc_compressor(level);
               const std::size_t bound = c != nullptr ? libdeflate_zlib_compress_bound(c, raw_len)
                                                      : 0;
               out = c != nullptr ? static_cast<png_bytep>(std::malloc(bound)) : nullptr;
               if (out != nullptr)
                  *out_len = libdeflate_zlib_compress(c, raw, raw_len, out, bound);
               libdeflate_free_compressor(c);
            }
            if (out != nullptr && (*out_len == 0 || *out_len >= limit))
            {
               std::free(out);
               out = nullptr;
            }
         }
      }
   }
   std::free(stream);
   std::free(raw);
   return out;
}

} // namespace

int libdeflate_level(const display *dp)
{
   std::int32_t v;
   if (dp->fast && dp->choice.ld)
      return dp->choice.ld_level;
   return option_given(dp, OPT_LIBDEFLATE_LEVEL, &v) ? v : 12;
}

int recompress_idat(display *dp, int always)
{
   const png_const_bytep png = dp->mem_buf;
   const std::size_t len = dp->mem_len;
   std::size_t first = 0, end = 0, idat = 0, deflated = 0;

   if (!dp->to_memory || png == nullptr || len < 33)
      return 0;
   for (std::size_t pos = 8; pos + 12 <= len;)
   {
      const std::size_t l = png_get_uint_32(png + pos);
      if (l > len - pos - 12)
         return 0;
      if (std::memcmp(png + pos + 4, "IDAT", 4) == 0)
      {
         if (first == 0)
            first = pos;
         end = pos + 12 + l;
         idat += l;
      }
      pos += l + 12;
   }
   if (first == 0)
      return 0;

   // The size of the image data, from the IHDR chunk libpng wrote.
   image_form f = image_form();
   f.w = png_get_uint_32(png + 16);
   f.h = png_get_uint_32(png + 20);
   f.depth = png[24];
   f.ct = png[25];
   f.interlace = png[28];
   f.channels = f.ct == PNG_COLOR_TYPE_GRAY_ALPHA  ? 2
                : f.ct == PNG_COLOR_TYPE_RGB       ? 3
                : f.ct == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                                                   : 1;

   // No libpng call while these buffers are local: the new data goes to the
   // display before the chunk writer runs.
   std::free(dp->deflate_buf);
   dp->deflate_buf = deflate_idat(png, first, end, image_data_size(&f), always ? SIZE_MAX : idat,
                                  libdeflate_level(dp), dp->ld_raw, dp->ld_raw_len, dp->ld_out,
                                  dp->ld_out_len, &deflated);
   if (dp->deflate_buf == nullptr)
      return 0;

   // The new file: libpng's bytes before and after the image data, and one
   // IDAT chunk from libpng's chunk writer.
   std::free(dp->spare_buf);
   dp->spare_buf = dp->mem_buf;
   dp->spare_len = dp->mem_len;
   dp->spare_cap = dp->mem_cap;
   dp->mem_buf = nullptr;
   dp->mem_len = dp->mem_cap = 0;
   dp->write_size = 0;
   dp->write_pp = hooked_create_write(&dp->write_memory, dp, dq_error, dq_warning);
   if (dp->write_pp == nullptr)
      log_message(dp, LIBPNG_ERROR, "failed to create write png_struct");
   png_set_write_fn(dp->write_pp, dp, dq_write, nullptr);
   dq_write(dp->write_pp, dp->spare_buf, first);
   static const png_byte idat_type[5] = {'I', 'D', 'A', 'T', 0};
   png_write_chunk(dp->write_pp, idat_type, dp->deflate_buf, deflated);
   dq_write(dp->write_pp, dp->spare_buf + end, dp->spare_len - end);
   png_destroy_write_struct(&dp->write_pp, nullptr);

   // Read back through libpng: every row must be the one written.
   read_limits_init(&dp->check_bounds, dp->mem_len, 1);
   dp->check_bounds.hook = dp->alloc_hook;
   dp->check_pp = read_limits_create_read(&dp->check_bounds, dp, dq_error, dq_warning);
   if (dp->check_pp == nullptr)
      log_message(dp, LIBPNG_ERROR, "failed to create read struct");
   dp->check_ip = png_create_info_struct(dp->check_pp);
   if (dp->check_ip == nullptr)
      png_error(dp->check_pp, "failed to create info struct");
   dp->check_pos = 0;
   png_set_read_fn(dp->check_pp, dp, check_read);
   png_set_keep_unknown_chunks(dp->check_pp, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
   png_set_user_limits(dp->check_pp, 0x7fffffff, 0x7fffffff);
   png_read_png(dp->check_pp, dp->check_ip, PNG_TRANSFORM_IDENTITY, nullptr);
   int same = png_get_image_width(dp->check_pp, dp->check_ip) == f.w &&
              png_get_image_height(dp->check_pp, dp->check_ip) == f.h &&
              png_get_rowbytes(dp->check_pp, dp->check_ip) == png_get_rowbytes(dp->read_pp, dp->ip);
   {
      png_bytepp a = png_get_rows(dp->check_pp, dp->check_ip);
      png_bytepp b = png_get_rows(dp->read_pp, dp->ip);
      // the pixels' bits; those that pad the last byte of a row are not
      // image data (a de-interlacing read never sets them)
      const std::size_t bits = std::size_t{f.w} * static_cast<unsigned>(f.depth * f.channels);
      const std::size_t full = bits / 8;
      const unsigned pad_mask = (0xff00U >> (bits % 8)) & 0xffU;
      same = same && a != nullptr && b != nullptr;
      for (png_uint_32 y = 0; same && y < f.h; ++y)
         same = std::memcmp(a[y], b[y], full) == 0 &&
                (pad_mask == 0 || ((a[y][full] ^ b[y][full]) & pad_mask) == 0);
   }
   png_destroy_read_struct(&dp->check_pp, &dp->check_ip, nullptr);
   dp->check_ip = nullptr;

   if (!same)
   {
      log_message(dp, APP_WARNING, "libdeflate: the image read back differs; zlib's data kept");
      std::free(dp->mem_buf);
      dp->mem_buf = dp->spare_buf;
      dp->mem_len = dp->write_size = dp->spare_len;
      dp->mem_cap = dp->spare_cap;
      dp->spare_buf = nullptr;
      dp->spare_len = dp->spare_cap = 0;
      return 0;
   }
   dp->idat_written = deflated;
   return 1;
}

int is_output_dir(display *dp, const char *path)
{
   struct stat sb;

   if (path == nullptr)
      return 0;
   // An empty name is no directory: taken as the current directory it
   // would make an input there its own output without being asked to.
   if (path[0] == 0)
      log_message(dp, USER_ERROR, "'': invalid output name (empty)");
   if (stat(path, &sb) != 0)
   {
      if (errno == ENOENT)
         return 0;
      log_message(dp, USER_ERROR, "%s: invalid output name (%s)", path, std::strerror(errno));
   }
   if (S_ISDIR(sb.st_mode))
      return 1;
   if (access(path, W_OK) != 0)
      log_message(dp, USER_ERROR, "%s: cannot be written (%s)", path, std::strerror(errno));
   return 0;
}

const char *output_path_in_dir(display *dp, const char *dir, const char *in)
{
   struct stat sb;
   std::size_t dsize, isize;
   const char *base;

   if (dir == nullptr || in == nullptr)
      log_message(dp, INTERNAL_ERROR, "NULL name to makename");
   dsize = std::strlen(dir);
   if (dsize > NAME_SIZE - 2)
      log_message(dp, USER_ERROR, "%s: output directory name too long", dir);
   isize = std::strlen(in);
   if (isize > 0 && in[isize - 1] == '/')
      log_message(dp, INTERNAL_ERROR, "infile with trailing /");

   base = std::strrchr(in, '/');
   base = base != nullptr ? base + 1 : in;

   std::memcpy(dp->namebuf, dir, dsize);
   if (dsize == 0)
      log_message(dp, USER_ERROR, "'': invalid output name (empty)");
   if (dir[dsize - 1] != '/')
      dp->namebuf[dsize++] = '/';
   dp->namebuf[dsize] = 0;
   if (dsize + std::strlen(base) > NAME_SIZE - 1)
      log_message(dp, USER_ERROR, "%s%s: output file name too long", dp->namebuf, base);
   std::strcpy(dp->namebuf + dsize, base);

   if (stat(dp->namebuf, &sb) == 0 && S_ISDIR(sb.st_mode))
      log_message(dp, USER_ERROR, "%s: output file is a directory", dp->namebuf);

   return dp->namebuf;
}

void print_search_results(display *dp)
{
   if (dp->input_kept)
      std::printf("%s [%ld x %ld %d bpp %s, %lu bytes] %lu -> %lu, the input itself: no trial was"
                  " smaller (smallest %lu with '%s')\n",
                  dp->filename, static_cast<long>(dp->w), static_cast<long>(dp->h), dp->bpp,
                  colour_type_name(dp->ct), static_cast<unsigned long>(dp->size),
                  static_cast<unsigned long>(dp->read_size), static_cast<unsigned long>(dp->in_len),
                  static_cast<unsigned long>(dp->file_best_size), dp->best_text);
   else
      std::printf("%s [%ld x %ld %d bpp %s, %lu bytes] %lu -> %lu with '%s'\n", dp->filename,
                  static_cast<long>(dp->w), static_cast<long>(dp->h), dp->bpp,
                  colour_type_name(dp->ct), static_cast<unsigned long>(dp->size),
                  static_cast<unsigned long>(dp->read_size),
                  static_cast<unsigned long>(dp->file_best_size), dp->best_text);
   std::fflush(stdout);
}

namespace {

// With a search, an output larger than the input is the input itself.
void keep_input_if_smaller(display *dp)
{
   if ((dp->options & SEARCH) != 0 && dp->file_best_size != MAX_SIZE &&
       dp->file_best_size > dp->in_len)
      dp->input_kept = 1;
}

} // namespace

void cp_one_file(display *dp, const char *in, const char *out)
{
   const char *dest = out;
   std::int32_t L = 0;

   dp->filename = in != nullptr ? in : "<stdin>";
   dp->operation = "read";
   dp->no_warnings = 0;
   if (in != nullptr && access(in, R_OK) != 0)
      log_message(dp, USER_ERROR, "%s: invalid file name (%s)", in, std::strerror(errno));

   read_whole_png(dp, in);
   dp->operation = "write";
   set_windowBits_hi(dp);
   if (option_given(dp, OPT_LOG_DEPTH, &L) && L < 0)
      L = 0;

   if (is_output_dir(dp, out))
      dest = output_path_in_dir(dp, out, in);
   else if (out != nullptr && access(out, W_OK) != 0 && errno != ENOENT)
      log_message(dp, USER_ERROR, "%s: invalid output name (%s)", out, std::strerror(errno));

   // An existing output that may not be written fails before the work is done.
   if (dest != nullptr && (dp->options & NOWRITE) == 0 && access(dest, W_OK) != 0 &&
       errno != ENOENT)
      log_message(dp, USER_ERROR, "%s: file open failed (%s)", dest, std::strerror(errno));

   search_reset(dp);
   std::int32_t filter = 0;
   if ((dp->options & REDUCE) != 0 || fast_search_applies(dp) ||
       (option_given(dp, OPT_FILTER, &filter) && (filter & FILTER_ENTROPY) != 0))
   {
      forms_load(dp);
      if (dp->options & REDUCE)
         forms_reduce(dp);
   }

   if (fast_search_applies(dp))
   {
      // The settings are chosen on the image data alone; libpng writes only
      // the winner.
      fast_search(dp);
      dp->fast = 1;
      if (dp->choice.form != 0)
         form_apply(dp, dp->read_pp, dp->choice.form);
      write_whole_png(dp, dest);
      if (dp->choice.ld && !recompress_idat(dp, 1))
      {
         // zlib's thorough matching on the same rows instead
         dp->choice.ld = 0;
         dp->choice.level = 9;
         dp->choice.idat = MAX_SIZE;
         write_whole_png(dp, dest);
      }
      else if (!dp->choice.ld && dp->to_memory && dp->idat_written != dp->choice.idat)
         log_message(dp, APP_WARNING, "search: %lu bytes of image data written, %lu measured",
                     static_cast<unsigned long>(dp->idat_written),
                     static_cast<unsigned long>(dp->choice.idat));
      keep_write(dp);
      std::memcpy(dp->best_text, dp->curr, sizeof dp->best_text);
      dp->file_best_size = dp->write_size;
      keep_input_if_smaller(dp);
      print_search_results(dp);
      dp->file_best_size = MAX_SIZE;
      commit_output(dp, dest);
      return;
   }

   if (dp->form_count > 1)
      form_apply(dp, dp->read_pp, 1);

   // The first write is the copy itself.
   write_whole_png(dp, dest);
   keep_write(dp);
   std::memcpy(dp->best_text, dp->curr, sizeof dp->best_text);
   dp->file_best_size = dp->write_size;

   if (dp->nsp > 0)
   {
      if (static_cast<unsigned>(L) >= dp->nsp)
      {
         print_search_results(dp);
         dp->file_best_size = MAX_SIZE;
      }
      dp->no_warnings = 1;

      do
      {
         write_whole_png(dp, dest);
         if (dp->csp == 0)
            log_message(dp, INTERNAL_ERROR, "search trial without search options");

         if (dp->write_size < dp->file_best_size ||
             (dp->write_size == dp->file_best_size && better_options(dp)))
         {
            keep_write(dp);
            std::memcpy(dp->best_text, dp->curr, sizeof dp->best_text);
            dp->file_best_size = dp->write_size;
         }
         else
            drop_write(dp);

         if (static_cast<unsigned>(L) >= dp->nsp)
         {
            if (dp->nsp == 0)
               keep_input_if_smaller(dp);
            print_search_results(dp);
            dp->file_best_size = MAX_SIZE;
         }
      } while (dp->nsp > 0);
   }
   else
      keep_input_if_smaller(dp);

   commit_output(dp, dest);
}

int copy_protected(display *dp, const char *in, const char *out)
{
   dp->errset = 1;
   if (setjmp(dp->error_return) == 0)
   {
      cp_one_file(dp, in, out);
      dp->errset = 0;
      return 0;
   }

   dp->errset = 0;
   if (dp->jump_level < ERRORS)
      log_message(dp, INTERNAL_ERROR, "unexpected return code %d", dp->jump_level);
   return dp->jump_level;
}
