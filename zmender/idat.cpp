// idat.cpp: collects the lengths of consecutive IDAT chunks, checks their
// joint zlib stream and hands it to libpng again cut into output chunks:
// with the input's lengths, or of global::max_idat_size bytes each.
#include "zmender.h"

#include <cerrno>
#include <cstdlib>

struct IDAT_list *IDAT_list_grow(struct IDAT_list *node)
{
   if (node->next != nullptr)
      return node->next;

   png_uint_32 length = node->length * 2;

   if (length / 2 != node->length) // doubling overflowed
      length = node->length;

   std::size_t size = sizeof(struct IDAT_list) + sizeof(png_uint_32) * std::size_t{length};
   struct IDAT_list *next = static_cast<struct IDAT_list *>(std::malloc(size));

   if (next == nullptr)
      return nullptr;

   next->next = nullptr;
   next->length = length;
   next->count = 0;
   next->lengths = reinterpret_cast<png_uint_32 *>(next + 1);
   node->next = next;
   return next;
}

void IDAT_init(struct IDAT *idat, struct file *file)
{
   if (file->chunk != nullptr || file->idat != nullptr)
      internal_error(file, "IDAT init");

   poison_fill(idat, sizeof *idat);
   idat->file = file;
   idat->global = file->global;
   file->global->idat_store.count = 0;
   idat->idat_list_head = idat->idat_list_tail = &file->global->idat_store;

   file->alloc(file, 0);
   if (file->chunk == nullptr)
      internal_error(file, "IDAT chunk");

   file->idat = idat;
}

// Moves the handing over on to the next recorded input chunk; the 12 bytes of
// CRC and header between the chunks are skipped in the input.
static void IDAT_next_input(struct file *file, struct IDAT *idat)
{
   if (++idat->idat_count >= idat->idat_cur->count)
   {
      struct IDAT_list *next = idat->idat_cur == idat->idat_list_tail ? nullptr
                                                                      : idat->idat_cur->next;

      if (next == nullptr || next->count == 0)
         stop(file, UNEXPECTED_ERROR_CODE, "read beyond end of IDAT");

      idat->idat_cur = next;
      idat->idat_count = 0;
   }

   idat->idat_index = 0;
   idat->idat_length = idat->idat_cur->lengths[idat->idat_count];
   skip_bytes(file, 12, "reskip");
}

int process_IDAT(struct file *file)
{
   struct IDAT *idat = file->idat;
   struct chunk *chunk = file->chunk;

   if (idat == nullptr || chunk == nullptr)
      internal_error(file, "process IDAT");

   struct IDAT_list *tail = idat->idat_list_tail;

   if (tail->count == tail->length)
   {
      tail = IDAT_list_grow(tail);
      if (tail == nullptr)
         stop(file, READ_ERROR_CODE, "out of memory");

      tail->count = 0;
      idat->idat_list_tail = tail;
   }

   tail->lengths[tail->count++] = chunk->chunk_length;

   if (file->header_type == CHUNK_IDAT)
      return 0;

   // That was the last IDAT chunk: check the whole stream from the start of
   // the first chunk's data.
   rewind_chunk(chunk);

   if (!zlib_check(file, 0))
      stop(file, ZLIB_ERROR_CODE, "could not uncompress IDAT");

   int cmp = uarb_cmp(file->image_bytes, file->image_digits, chunk->uncompressed_bytes,
                      chunk->uncompressed_digits);

   if (cmp > 0)
      stop(file, LIBPNG_ERROR_CODE, "IDAT: uncompressed data too small");
   if (cmp < 0)
   {
      chunk_note(file, CHUNK_IDAT, "extra uncompressed data");
      file->summary.extra_uncompressed = 1;
   }

   rewind_chunk(chunk);
   idat->idat_cur = idat->idat_list_head;
   idat->idat_count = 0;
   idat->idat_index = 0;
   idat->idat_length = idat->idat_list_head->lengths[0];
   chunk->chunk_length = rechunk_length(idat, 1);
   file->state = STATE_IMAGE_DATA;
   return 1;
}

png_uint_32 rechunk_length(struct IDAT *idat, int first)
{
   const png_uint_32 max = idat->global->max_idat_size;

   if (max == 0)
   {
      if (!first)
         IDAT_next_input(idat->file, idat);

      return idat->idat_length;
   }

   // Sums are kept in 64 bits: a "--max" above 2^31-1 must not wrap.
   unsigned long long sum = idat->idat_length - idat->idat_index;

   if (sum >= max)
      return max;

   const struct IDAT_list *node = idat->idat_cur;
   png_uint_32 index = idat->idat_count;

   for (;;)
   {
      if (++index >= node->count)
      {
         if (node == idat->idat_list_tail || node->next == nullptr)
            break;

         node = node->next;
         index = 0;

         if (node->count == 0)
            break;
      }

      sum += node->lengths[index];

      if (sum >= max)
         return max;
   }

   return static_cast<png_uint_32>(sum);
}

void IDAT_advance(struct file *file)
{
   struct IDAT *idat = file->idat;

   while (idat->idat_index >= idat->idat_length)
      IDAT_next_input(file, idat);

   ++idat->idat_index;
}

// As IDAT_advance() before each of up to `count` bytes, for as many bytes as
// the current input chunk holds; returns that number (at least 1).
png_uint_32 IDAT_advance_run(struct file *file, png_uint_32 count)
{
   struct IDAT *idat = file->idat;

   while (idat->idat_index >= idat->idat_length)
      IDAT_next_input(file, idat);

   png_uint_32 left = idat->idat_length - idat->idat_index;

   if (count > left)
      count = left;

   idat->idat_index += count;
   return count;
}

int IDAT_stream_ended(const struct IDAT *idat)
{
   return idat->idat_index >= idat->idat_length && idat->idat_count + 1 >= idat->idat_cur->count &&
          idat->idat_cur == idat->idat_list_tail;
}

void IDAT_end(struct IDAT **idat_ref)
{
   struct IDAT *idat = *idat_ref;
   struct file *file = idat->file;

   *idat_ref = nullptr;
   poison_fill(idat, sizeof *idat);

   if (file->chunk == nullptr)
      internal_error(file, "IDAT end");

   chunk_release(file->chunk);
   file->state = STATE_CHUNKS;
}
