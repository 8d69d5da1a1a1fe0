/* zlib_check.cpp: inflates each zlib stream of a chunk (or the whole IDAT
 * stream) by itself to find the "too far back" error, the smallest window
 * that decodes the stream and a wrong header check value, and records the
 * zlib header patch that the read callback applies.
 *
 * All input goes through zlib_advance(), which is the only place that feeds
 * inflate; the results of a run do not depend on how its input is divided.
 */
#include "zmender.h"

#include <cstring>

static const char far_back_message[] = "invalid distance too far back";

const char *zlib_flevel(const struct zlib *zlib)
{
   switch (zlib->new_header[1] >> 6)
   {
   case 0: return "supfast";
   case 1: return "stdfast";
   case 2: return "default";
   default: return "maximum";
   }
}

const char *zlib_rc_name(const struct zlib *zlib)
{
   switch (zlib->last_rc)
   {
   case Z_OK: return "Z_OK";
   case Z_STREAM_END: return "Z_STREAM_END";
   case Z_NEED_DICT: return "Z_NEED_DICT";
   case Z_ERRNO: return "Z_ERRNO";
   case Z_STREAM_ERROR: return "Z_STREAM_ERROR";
   case Z_DATA_ERROR: return "Z_DATA_ERROR";
   case Z_MEM_ERROR: return "Z_MEM_ERROR";
   case Z_BUF_ERROR: return "Z_BUF_ERROR";
   case Z_VERSION_ERROR: return "Z_VERSION_ERROR";
   default: return "Z_*INVALID_RC*";
   }
}

void zlib_report(struct zlib *zlib, int unexpected)
{
   if (zlib->global->errors)
   {
      std::fputs(zlib->file->file_name, stderr);
      std::fputs(": ", stderr);
      put_type(zlib->chunk->chunk_type, stderr);
      std::fprintf(stderr, ": %szlib error: %d (%s) (%s)\n", unexpected ? "unexpected " : "",
                   zlib->last_rc, zlib_rc_name(zlib),
                   zlib->z.msg != NULL ? zlib->z.msg : "[no message]");
   }
}

/* The smallest window that can hold every distance of a stream that inflates
 * to `size` bytes: a distance never exceeds the bytes produced before it. */
int smallest_window_for(const uarb size, int digits)
{
   if (digits >= 2)
      return 15;

   png_uint_32 n = digits == 0 ? 0 : size[0];

   if (n > 16384)
      return 15;

   int bits = 8;

   while ((1U << bits) < n)
      ++bits;

   return bits;
}

int zlib_open(struct zlib *zlib, struct IDAT *idat, struct chunk *chunk, int window_bits,
              png_uint_32 offset)
{
   poison_fill(zlib, sizeof *zlib);
   zlib->idat = idat;
   zlib->chunk = chunk;
   zlib->file = chunk->file;
   zlib->global = chunk->global;
   zlib->rewrite_offset = offset;
   zlib->compressed_digits = 0;
   zlib->uncompressed_digits = 0;
   zlib->state = -1;
   zlib->window_bits = window_bits;
   zlib->file_bits = 24;
   zlib->ok_bits = 16;
   zlib->header_fixed = 0;
   zlib->trailing_bytes = 0;
   zlib->new_header[0] = zlib->new_header[1] = 0;

   std::memset(&zlib->z, 0, sizeof zlib->z);
   zlib->z.zalloc = Z_NULL;
   zlib->z.zfree = Z_NULL;
   zlib->z.opaque = Z_NULL;
   zlib->z.next_in = Z_NULL;
   zlib->z.avail_in = 0;

   zlib->last_rc = inflateInit2_(&zlib->z, 0, "1.2.11", static_cast<int>(sizeof zlib->z));

   if (zlib->last_rc != Z_OK)
   {
      zlib_report(zlib, 1);
      return 0;
   }

   zlib->state = 0;
   zlib->file->zlib = zlib;
   return 1;
}

int zlib_reset(struct zlib *zlib, int window_bits)
{
   if (zlib->state < 0)
      internal_error(zlib->file, "zlib reset");

   zlib->z.next_in = Z_NULL;
   zlib->z.avail_in = 0;
   zlib->z.next_out = Z_NULL;
   zlib->z.avail_out = 0;
   zlib->window_bits = window_bits;
   zlib->compressed_digits = 0;
   zlib->uncompressed_digits = 0;
   zlib->state = 0;

   zlib->last_rc = inflateReset2(&zlib->z, 0);

   if (zlib->last_rc != Z_OK)
   {
      zlib_report(zlib, 1);
      return 0;
   }

   return 1;
}

/* Feeds the next `nbytes` bytes of the input to inflate, one byte at a time,
 * rewriting the zlib header on the way when the run tests another window. */
int zlib_advance(struct zlib *zlib, png_uint_32 nbytes)
{
   struct file *file = zlib->file;
   png_uint_32 in = 0;
   int end = ZLIB_OK;
   png_byte scratch;

   if (zlib->state < 0)
      internal_error(file, "zlib advance");

   while (in < nbytes && end == ZLIB_OK)
   {
      png_byte byte = data_byte(file);
      png_uint_32 out = 0;
      int flush = Z_NO_FLUSH;

      if (zlib->state == 0) /* CMF */
      {
         zlib->file_bits = (byte >> 4) + 8;

         if (zlib->window_bits == 0)
            zlib->window_bits = zlib->file_bits > 15 ? 15 : zlib->file_bits;
         else if (zlib->window_bits != zlib->file_bits)
            byte = static_cast<png_byte>((byte & 0x0f) | ((zlib->window_bits - 8) << 4));

         zlib->new_header[0] = byte;
         zlib->state = 1;
      }
      else if (zlib->state == 1) /* FLG */
      {
         unsigned int f = byte & 0xe0U;

         f += 31 - ((zlib->new_header[0] * 256U + f) % 31);

         if (f != byte)
         {
            if (zlib->file_bits == zlib->window_bits)
               zlib->header_fixed = 1;
            byte = static_cast<png_byte>(f);
         }

         zlib->new_header[1] = byte;
         zlib->state = 2;
      }

      zlib->z.next_in = &byte;
      zlib->z.avail_in = 1;
      zlib->z.next_out = &scratch;
      zlib->z.avail_out = 0;

      for (;;)
      {
         int rc = inflate(&zlib->z, flush);

         zlib->last_rc = rc;
         out -= zlib->z.avail_out;

         if (rc == Z_OK || (rc == Z_BUF_ERROR && zlib->z.avail_out == 0))
         {
            if (rc == Z_OK && zlib->z.avail_in > 0 && zlib->z.avail_out > 0)
               internal_error(file, "zlib: unused input and output space");

            zlib->z.next_out = &scratch;
            zlib->z.avail_out = 1;
            ++out;
            flush = Z_SYNC_FLUSH;
            continue;
         }

         if (rc == Z_BUF_ERROR)
         {
            if (zlib->z.avail_in > 0)
            {
               zlib_report(zlib, 1);
               end = ZLIB_FAILED;
            }
            break;
         }

         if (rc == Z_STREAM_END)
         {
            zlib->state = 3;
            end = ZLIB_DONE;
            break;
         }

         if (rc == Z_DATA_ERROR && zlib->z.msg != NULL &&
             std::strcmp(zlib->z.msg, far_back_message) == 0)
         {
            end = ZLIB_FAR_BACK;
            break;
         }

         zlib_report(zlib, 0);
         end = ZLIB_FAILED;
         break;
      }

      zlib->uncompressed_digits = uarb_add32(zlib->uncompressed_bytes,
                                             zlib->uncompressed_digits, out);
      in += 1 - zlib->z.avail_in;

      if (zlib->z.avail_in > 0 && end == ZLIB_OK)
         internal_error(file, "zlib: input left");
   }

   if (in != nbytes && end == ZLIB_OK)
      internal_error(file, "zlib: input count");

   zlib->compressed_digits = uarb_add32(zlib->compressed_bytes, zlib->compressed_digits, in);

   if (end == ZLIB_DONE && zlib->window_bits < zlib->ok_bits)
   {
      struct chunk *chunk = zlib->chunk;

      chunk->uncompressed_digits = uarb_copy(chunk->uncompressed_bytes,
                                             zlib->uncompressed_bytes,
                                             zlib->uncompressed_digits);
      chunk->compressed_digits = uarb_copy(chunk->compressed_bytes, zlib->compressed_bytes,
                                           zlib->compressed_digits);
      chunk->patch_bytes[0] = zlib->new_header[0];
      chunk->patch_bytes[1] = zlib->new_header[1];

      if (zlib->window_bits != zlib->file_bits || zlib->header_fixed)
      {
         chunk->patch_offset = zlib->rewrite_offset;
         chunk->patch_length = 2;
      }
      else
      {
         chunk->patch_offset = 0;
         chunk->patch_length = 0;
      }

      if (in < nbytes)
         chunk_note(file, chunk->chunk_type, "extra compressed data");

      zlib->trailing_bytes = nbytes - in;
      zlib->ok_bits = zlib->window_bits;
   }

   return end;
}

/* One inflate run over the whole stream from the current input position. */
int zlib_run(struct zlib *zlib)
{
   struct chunk *chunk = zlib->chunk;

   zlib->trailing_bytes = 0;

   if (zlib->idat == NULL)
   {
      if (zlib->rewrite_offset >= chunk->chunk_length)
         internal_error(zlib->file, "zlib: stream offset");

      int rc = zlib_advance(zlib, chunk->chunk_length - zlib->rewrite_offset);

      chunk->chunk_length -= zlib->trailing_bytes;
      return rc;
   }

   if (zlib->rewrite_offset != 0)
      internal_error(zlib->file, "zlib: IDAT offset");

   struct IDAT *idat = zlib->idat;
   int first = 1;

   for (struct IDAT_list *node = idat->idat_list_head; node != NULL; node = node->next)
   {
      for (png_uint_32 i = 0; i < node->count; ++i)
      {
         if (!first)
            skip_bytes(zlib->file, 12, "reskip");
         first = 0;

         int rc = zlib_advance(zlib, node->lengths[i]);

         if (rc == ZLIB_OK)
            continue;

         if (rc != ZLIB_DONE)
            return rc;

         if (zlib->global->errors && zlib->trailing_bytes == 0)
         {
            /* The stream ended with this chunk; any later data is surplus. */
            int extra = 0;

            for (png_uint_32 j = i + 1; j < node->count; ++j)
               extra |= node->lengths[j] != 0;

            if (node != idat->idat_list_tail)
               for (struct IDAT_list *n = node->next; n != NULL; n = n->next)
               {
                  for (png_uint_32 j = 0; j < n->count; ++j)
                     extra |= n->lengths[j] != 0;
                  if (n == idat->idat_list_tail)
                     break;
               }

            if (extra)
               chunk_note(zlib->file, CHUNK_IDAT, "extra compressed data");
         }

         node->lengths[i] -= zlib->trailing_bytes;
         node->count = i + 1;
         idat->idat_list_tail = node;
         return ZLIB_DONE;
      }

      if (node == idat->idat_list_tail)
         break;
   }

   return ZLIB_OK;
}

void zlib_close(struct zlib *zlib)
{
   struct file *file = zlib->file;

   if (zlib->global->quiet == 0)
   {
      put_type(zlib->chunk->chunk_type, stdout);

      if (zlib->ok_bits > 15)
      {
         std::printf(" SKP %s %d %s ", zlib_flevel(zlib), zlib->file_bits, zlib_rc_name(zlib));
         uarb_print(zlib->compressed_bytes, zlib->compressed_digits, stdout);
         std::putc(' ', stdout);
         put_sanitised(zlib->z.msg != NULL ? zlib->z.msg : "[no_message]", stdout);
      }
      else
      {
         const char *reason;

         if (zlib->header_fixed)
            reason = "CHK";
         else if (zlib->file_bits < zlib->ok_bits)
            reason = "TFB";
         else if (zlib->file_bits == zlib->ok_bits)
            reason = "OK ";
         else
            reason = "OPT";

         /* The sizes of the run that was recorded: the smallest window. */
         std::printf(" %s %s %d %d ", reason, zlib_flevel(zlib), zlib->file_bits, zlib->ok_bits);
         uarb_print(zlib->chunk->compressed_bytes, zlib->chunk->compressed_digits, stdout);
         std::putc(' ', stdout);
         uarb_print(zlib->chunk->uncompressed_bytes, zlib->chunk->uncompressed_digits, stdout);
      }

      std::putc(' ', stdout);
      std::fputs(file->file_name, stdout);
      std::putc('\n', stdout);
   }

   if (zlib->state >= 0)
   {
      zlib->last_rc = inflateEnd(&zlib->z);

      if (zlib->last_rc != Z_OK)
         zlib_report(zlib, 1);
   }

   if (file->zlib == zlib)
      file->zlib = NULL;

   poison_fill(zlib, sizeof *zlib);
}

int zlib_check(struct file *file, png_uint_32 offset)
{
   struct zlib zlib;
   std::fpos_t start;
   int result = 0;
   int min = 8, max = 15;

   get_position(file, &start);

   if (zlib_open(&zlib, file->idat, file->chunk, 0, offset))
   {
      int search = 0;

      switch (zlib_run(&zlib))
      {
      case ZLIB_FAR_BACK:
         file->status_code |= FAR_BACK_FIXED;
         min = zlib.window_bits + 1;
         max = 15;
         search = 1;
         break;

      case ZLIB_OK: /* the data ended inside the stream */
         zlib.z.msg = const_cast<char *>("[truncated]");
         zlib_report(&zlib, 0);
         break;

      case ZLIB_DONE:
         if (file->global->optimize || zlib.window_bits != zlib.file_bits || zlib.header_fixed)
         {
            max = smallest_window_for(zlib.uncompressed_bytes, zlib.uncompressed_digits);
            if (zlib.ok_bits < max)
               max = zlib.ok_bits;
            min = 8;
            search = 1;

            if (zlib.header_fixed)
               chunk_note(file, file->chunk->chunk_type, "zlib checksum");
         }
         else
            result = 1;
         break;

      default:
         break;
      }

      /* Bisect the window size; continue until a run at `max` has succeeded,
       * so that the chunk holds the results of the smallest working window. */
      while (search && (min < max || max < zlib.ok_bits))
      {
         int test = (min + max) / 2;

         if (!zlib_reset(&zlib, test))
         {
            search = 0;
            break;
         }

         restore_position(file, &start);

         switch (zlib_run(&zlib))
         {
         case ZLIB_DONE:
            max = test;
            break;

         case ZLIB_FAR_BACK:
            min = test + 1;
            if (min > max)
            {
               if (zlib.z.msg == NULL)
                  zlib.z.msg = const_cast<char *>(far_back_message);
               zlib_report(&zlib, 0);
               search = 0;
            }
            break;

         default:
            search = 0;
            break;
         }
      }

      if (search)
      {
         if (zlib.ok_bits != max)
            internal_error(file, "zlib: window search");
         result = 1;
      }
   }

   zlib_close(&zlib);
   return result;
}

/* zTXt and iCCP: a keyword, a zero byte, the compression method, the stream. */
int process_zTXt_iCCP(struct file *file)
{
   struct chunk *chunk = file->chunk;
   png_uint_32 length = chunk->chunk_length;
   png_uint_32 index = 0;

   rewind_chunk(chunk);

   while (length >= 9)
   {
      --length;
      ++index;

      if (data_byte(file) == 0)
      {
         (void)data_byte(file); /* compression method */
         return zlib_check(file, index + 1);
      }
   }

   chunk_note(file, chunk->chunk_type, "too short");
   return 0;
}

/* iTXt: keyword, compression flag and method, language tag and translated
 * keyword (each ending in a zero byte), then the text, compressed when the
 * flag is not 0. */
int process_iTXt(struct file *file)
{
   struct chunk *chunk = file->chunk;
   png_uint_32 length = chunk->chunk_length;
   png_uint_32 index = 0;

   rewind_chunk(chunk);

   while (length >= 5)
   {
      --length;
      ++index;

      if (data_byte(file) == 0)
      {
         --length;
         ++index;

         if (data_byte(file) == 0)
            return 1; /* uncompressed text */

         --length;
         ++index;
         (void)data_byte(file); /* compression method */

         while (length >= 9)
         {
            --length;
            ++index;

            if (data_byte(file) == 0)
            {
               while (length >= 8)
               {
                  --length;
                  ++index;

                  if (data_byte(file) == 0)
                     return zlib_check(file, index);
               }

               break;
            }
         }

         break;
      }
   }

   report_if_errors(file, INVALID_ERROR_CODE, "iTXt chunk length");
   return 0;
}
