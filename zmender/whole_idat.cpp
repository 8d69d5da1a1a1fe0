// The first check of the image data in one piece.  libdeflate decodes the
// whole IDAT stream from memory in well under half the time that inflate
// takes fed in pieces, and that first run is most of zmender's own work on a
// sound file.  Its outcome is used only where it is the one inflate gives:
// the stream's header states the 32K window with correct check bits (so every
// distance that does not reach before the stream's start fits the window),
// and libdeflate decodes the stream to its end, check value included.  Any
// other outcome (a damaged, truncated or over-long stream, another window, a
// stream or image beyond the limits below, no memory) leaves the run to
// inflate, from the start, as if this had not been tried.
#include "zmender.h"

#include <libdeflate.h>

#include <cstdlib>

#include <sys/mman.h>

namespace {

// Above these sizes the data stays in pieces: the whole-stream decode holds
// the compressed and the uncompressed image data in memory at once.
constexpr unsigned long long whole_compressed_limit = 64ULL << 20;
constexpr unsigned long long whole_image_limit = 256ULL << 20;

// Room for a little more output than the image needs, so that a stream that
// inflates to a few bytes more still ends here (and is reported as such).
constexpr unsigned long long whole_output_slack = 64;

// The exact value of a uarb when it fits in 64 bits.
bool uarb_value(const uarb num, int digits, unsigned long long *value)
{
   if (digits > 4)
      return false;

   unsigned long long v = 0;

   for (int i = digits - 1; i >= 0; --i)
      v = (v << 16) | num[i];

   *value = v;
   return true;
}

// The buffers of one whole-stream run.  Plain storage, freed before anything
// that may stop the file (stop() leaves by a jump).
struct whole_buffers
{
   png_bytep in;
   png_bytep out;
   unsigned long long in_mapped, out_mapped;
   struct libdeflate_decompressor *decompressor;
};

// Large buffers come straight from the kernel, in huge pages where it has
// them: the output is written once from start to end, and faulting it in page
// by page costs as much as decoding into it.
png_bytep map_buffer(unsigned long long size, unsigned long long *mapped)
{
   const unsigned long long huge = 2ULL << 20;
   *mapped = (size + huge - 1) / huge * huge;
   void *p = mmap(nullptr, *mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   if (p == MAP_FAILED)
      return nullptr;
#ifdef MADV_HUGEPAGE
   madvise(p, *mapped, MADV_HUGEPAGE);
#endif
   return static_cast<png_bytep>(p);
}

void release(struct whole_buffers *b)
{
   if (b->in != nullptr)
      munmap(b->in, b->in_mapped);
   if (b->out != nullptr)
      munmap(b->out, b->out_mapped);
   if (b->decompressor != nullptr)
      libdeflate_free_decompressor(b->decompressor);
}

// Reads the IDAT data (skipping the CRC and header between chunks) into `in`.
bool read_stream(struct file *file, const struct IDAT *idat, png_bytep in)
{
   int first = 1;

   for (const struct IDAT_list *node = idat->idat_list_head; node != nullptr; node = node->next)
   {
      for (png_uint_32 i = 0; i < node->count; ++i)
      {
         if (!first && std::fseek(file->in_stream, 12, SEEK_CUR) != 0)
            return false;
         first = 0;

         const png_uint_32 n = node->lengths[i];

         if (n > 0 && std::fread(in, 1, n, file->in_stream) != n)
            return false;

         in += n;
      }

      if (node == idat->idat_list_tail)
         break;
   }

   return true;
}

} // namespace

int zlib_run_whole(struct zlib *zlib)
{
   struct file *file = zlib->file;
   struct IDAT *idat = zlib->idat;

   if (idat == nullptr || zlib->bytewise || zlib->state != ZLIB_CMF_NEXT || zlib->window_bits != 0)
      return ZLIB_RETRY;

   unsigned long long image = 0, total = 0;

   if (!uarb_value(file->image_bytes, file->image_digits, &image) || image > whole_image_limit)
      return ZLIB_RETRY;

   for (const struct IDAT_list *node = idat->idat_list_head; node != nullptr; node = node->next)
   {
      for (png_uint_32 i = 0; i < node->count; ++i)
         total += node->lengths[i];
      if (node == idat->idat_list_tail)
         break;
   }

   if (total < 2 || total > whole_compressed_limit)
      return ZLIB_RETRY;

   const unsigned long long out_size = image + whole_output_slack;
   struct whole_buffers b = {nullptr, nullptr, 0, 0, nullptr};

   b.in = map_buffer(total, &b.in_mapped);
   b.out = map_buffer(out_size, &b.out_mapped);
   b.decompressor = libdeflate_alloc_decompressor();

   if (b.in == nullptr || b.out == nullptr || b.decompressor == nullptr ||
       !read_stream(file, idat, b.in))
   {
      release(&b);
      return ZLIB_RETRY;
   }

   // The header as the first run of inflate takes it; anything but a correct
   // 32K header goes to inflate.
   const struct zlib before = *zlib;
   png_byte header[2] = {b.in[0], b.in[1]};

   zlib_header_byte(zlib, header);
   zlib_header_byte(zlib, header + 1);

   std::size_t in_used = 0, out_used = 0;
   const bool decoded = zlib->file_bits == 15 && zlib->window_bits == 15 && !zlib->header_fixed &&
                        libdeflate_zlib_decompress_ex(b.decompressor, b.in, total, b.out, out_size,
                                                      &in_used, &out_used) == LIBDEFLATE_SUCCESS;

   release(&b);

   if (!decoded)
   {
      *zlib = before;
      return ZLIB_RETRY;
   }

   // The stream ended after `in_used` bytes: find the chunk it ended in and
   // leave the counts as a run over the chunks up to that one leaves them.
   zlib->state = ZLIB_ENDED;
   zlib->last_rc = Z_STREAM_END;
   zlib->run_out = out_used;
   zlib->uncompressed_digits = uarb_set(zlib->uncompressed_bytes, out_used);
   zlib->compressed_digits = uarb_set(zlib->compressed_bytes, in_used);

   unsigned long long before_chunk = 0;

   for (struct IDAT_list *node = idat->idat_list_head; node != nullptr; node = node->next)
   {
      for (png_uint_32 i = 0; i < node->count; ++i)
      {
         const png_uint_32 n = node->lengths[i];

         if (before_chunk + n >= in_used)
         {
            const png_uint_32 in = static_cast<png_uint_32>(in_used - before_chunk);

            zlib_record(zlib, in, n);
            zlib_idat_ended(zlib, node, i);
            return ZLIB_DONE;
         }

         before_chunk += n;
      }

      if (node == idat->idat_list_tail)
         break;
   }

   internal_error(file, "zlib: whole stream end");
}
