// zlib_check.cpp: inflates each zlib stream of a chunk (or the whole IDAT
// stream) by itself to find the "too far back" error, the smallest window
// that decodes the stream and a wrong header check value, and records the
// zlib header patch that the read callback applies.
//
// All input goes through zlib_advance(), which is the only place that feeds
// inflate.  It has two ways of doing so.  The reference way gives inflate one
// input byte and one byte of output space at a time, so that every match is
// checked against the window alone: inflate lets a distance reach back into
// the output of the current call whatever the window size.  The block-fed
// way gives inflate whole pieces of chunk data and large output buffers; its
// verdict is the same wherever a distance check cannot tell the two apart (a
// 32K window, or a run that produces no more than one window of output).
// Elsewhere it asks the stream's largest distance, found by a scan of the
// deflate codes (max_distance_scan), or repeats the run byte by byte.
#include "zmender.h"

#include <cerrno>
#include <cstring>

static const char far_back_message[] = "invalid distance too far back";

const char *zlib_flevel(const struct zlib *zlib)
{
   switch (zlib->new_header[1] >> 6)
   {
   case 0:
      return "supfast";
   case 1:
      return "stdfast";
   case 2:
      return "default";
   default:
      return "maximum";
   }
}

const char *zlib_rc_name(const struct zlib *zlib)
{
   switch (zlib->last_rc)
   {
   case Z_OK:
      return "Z_OK";
   case Z_STREAM_END:
      return "Z_STREAM_END";
   case Z_NEED_DICT:
      return "Z_NEED_DICT";
   case Z_ERRNO:
      return "Z_ERRNO";
   case Z_STREAM_ERROR:
      return "Z_STREAM_ERROR";
   case Z_DATA_ERROR:
      return "Z_DATA_ERROR";
   case Z_MEM_ERROR:
      return "Z_MEM_ERROR";
   case Z_BUF_ERROR:
      return "Z_BUF_ERROR";
   case Z_VERSION_ERROR:
      return "Z_VERSION_ERROR";
   default:
      return "Z_*INVALID_RC*";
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
                   zlib->z.msg != nullptr ? zlib->z.msg : "[no message]");
   }
}

// The smallest window that can hold every distance of a stream that inflates
// to `size` bytes: a distance never exceeds the bytes produced before it.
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
   zlib->state = ZLIB_NO_INFLATE;
   zlib->window_bits = window_bits;
   zlib->file_bits = 24;
   zlib->ok_bits = 16;
   zlib->header_fixed = 0;
   zlib->trailing_bytes = 0;
   zlib->new_header[0] = zlib->new_header[1] = 0;
   zlib->bytewise = chunk->global->zlib_bytewise;
   zlib->run_exact = 1;
   zlib->run_out = 0;
   zlib->done_known = 0;
   zlib->done_out = 0;
   zlib->max_distance = -1;
   zlib->stream_header[0] = zlib->stream_header[1] = 0;
   get_position(zlib->file, &zlib->stream_start);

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

   zlib->state = ZLIB_CMF_NEXT;
   zlib->file->zlib = zlib;
   return 1;
}

int zlib_reset(struct zlib *zlib, int window_bits)
{
   if (zlib->state == ZLIB_NO_INFLATE)
      internal_error(zlib->file, "zlib reset");

   zlib->z.next_in = Z_NULL;
   zlib->z.avail_in = 0;
   zlib->z.next_out = Z_NULL;
   zlib->z.avail_out = 0;
   zlib->window_bits = window_bits;
   zlib->compressed_digits = 0;
   zlib->uncompressed_digits = 0;
   zlib->state = ZLIB_CMF_NEXT;
   zlib->run_exact = 1;
   zlib->run_out = 0;

   zlib->last_rc = inflateReset2(&zlib->z, 0);

   if (zlib->last_rc != Z_OK)
   {
      zlib_report(zlib, 1);
      return 0;
   }

   return 1;
}

// The zlib header bytes: CMF gets the window under test (the first run keeps
// the stream's own), FLG a valid check value.
void zlib_header_byte(struct zlib *zlib, png_bytep byte_ptr)
{
   png_byte byte = *byte_ptr;

   if (zlib->state == ZLIB_CMF_NEXT) // CMF
   {
      zlib->stream_header[0] = byte;
      zlib->file_bits = (byte >> 4) + 8;

      if (zlib->window_bits == 0)
         zlib->window_bits = zlib->file_bits > 15 ? 15 : zlib->file_bits;
      else if (zlib->window_bits != zlib->file_bits)
         byte = static_cast<png_byte>((byte & 0x0f) | ((zlib->window_bits - 8) << 4));

      zlib->new_header[0] = byte;
      zlib->state = ZLIB_FLG_NEXT;
   }
   else if (zlib->state == ZLIB_FLG_NEXT) // FLG
   {
      unsigned int f = byte & 0xe0U;

      zlib->stream_header[1] = byte;
      f += 31 - ((zlib->new_header[0] * 256U + f) % 31);

      if (f != byte)
      {
         if (zlib->file_bits == zlib->window_bits)
            zlib->header_fixed = 1;
         byte = static_cast<png_byte>(f);
      }

      zlib->new_header[1] = byte;
      zlib->state = ZLIB_IN_STREAM;
   }

   *byte_ptr = byte;
}

// True when a block-fed run so far has the outcome of a byte-wise one: with
// a 32K window every deflate distance fits, and while the output is within
// one window the window holds all of it either way.
static int zlib_fast_exact(const struct zlib *zlib)
{
   return zlib->window_bits >= 15 || zlib->run_out <= (1ULL << zlib->window_bits);
}

// Records a run that decoded the stream with a smaller window than any run
// before it: its sizes and header patch go into the chunk.
void zlib_record(struct zlib *zlib, png_uint_32 in, png_uint_32 nbytes)
{
   struct chunk *chunk = zlib->chunk;

   chunk->uncompressed_digits = uarb_copy(chunk->uncompressed_bytes, zlib->uncompressed_bytes,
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
   {
      chunk_note(zlib->file, chunk->chunk_type, "extra compressed data");
      summary_add(&zlib->file->summary.extra_compressed, chunk->chunk_type);
      zlib->file->status_code |= STREAM_REPAIRED;
   }

   zlib->trailing_bytes = nbytes - in;
   zlib->ok_bits = zlib->window_bits;
}

// Feeds `nbytes` bytes to inflate one byte at a time; returns the result and
// sets *consumed.
static int zlib_advance_bytewise(struct zlib *zlib, png_uint_32 nbytes, png_uint_32 *consumed)
{
   struct file *file = zlib->file;
   png_uint_32 in = 0;
   int end = ZLIB_OK;
   png_byte scratch;

   while (in < nbytes && end == ZLIB_OK)
   {
      png_byte byte = data_byte(file);
      png_uint_32 out = 0;
      int flush = Z_NO_FLUSH;

      if (zlib->state < ZLIB_IN_STREAM)
         zlib_header_byte(zlib, &byte);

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
            zlib->state = ZLIB_ENDED;
            end = ZLIB_DONE;
            break;
         }

         if (rc == Z_DATA_ERROR && zlib->z.msg != nullptr &&
             std::strcmp(zlib->z.msg, far_back_message) == 0)
         {
            end = ZLIB_FAR_BACK;
            break;
         }

         zlib_report(zlib, 0);
         end = ZLIB_FAILED;
         break;
      }

      zlib->uncompressed_digits = uarb_add32(zlib->uncompressed_bytes, zlib->uncompressed_digits,
                                             out);
      zlib->run_out += out;
      in += 1 - zlib->z.avail_in;

      if (zlib->z.avail_in > 0 && end == ZLIB_OK)
         internal_error(file, "zlib: input left");
   }

   *consumed = in;
   return end;
}

// Buffers of the block-fed path.  Inflated data is not kept: inflate keeps
// its own window.
static png_byte fast_input[65536];
static png_byte fast_output[65536];

// Reads `count` bytes of data that were read and checked before.
static void reread(struct file *file, png_bytep buffer, std::size_t count)
{
   errno = 0;

   if (std::fread(buffer, 1, count, file->in_stream) != count)
   {
      if (errno != 0)
         file->read_errno = errno;

      stop(file, UNEXPECTED_ERROR_CODE, "reread");
   }
}

static long max_distance_scan(struct zlib *zlib, int partial);

// Feeds `nbytes` bytes to inflate in large pieces with large output buffers.
// Returns ZLIB_RETRY, before anything about the run has been recorded, when
// the outcome of a byte-wise run cannot be told from this one.
static int zlib_advance_fast(struct zlib *zlib, png_uint_32 nbytes, png_uint_32 *consumed)
{
   struct file *file = zlib->file;
   png_uint_32 in = 0;
   int end = ZLIB_OK;

   while (in < nbytes && end == ZLIB_OK)
   {
      png_uint_32 n = nbytes - in;

      if (n > sizeof fast_input)
         n = sizeof fast_input;

      reread(file, fast_input, n);

      for (png_uint_32 k = 0; k < n && zlib->state < ZLIB_IN_STREAM; ++k)
         zlib_header_byte(zlib, fast_input + k);

      zlib->z.next_in = fast_input;
      zlib->z.avail_in = n;

      for (;;)
      {
         zlib->z.next_out = fast_output;
         zlib->z.avail_out = sizeof fast_output;

         int rc = inflate(&zlib->z, Z_NO_FLUSH);
         png_uint_32 out = static_cast<png_uint_32>(sizeof fast_output - zlib->z.avail_out);

         zlib->last_rc = rc;
         zlib->uncompressed_digits = uarb_add32(zlib->uncompressed_bytes, zlib->uncompressed_digits,
                                                out);
         zlib->run_out += out;

         if (rc == Z_OK || rc == Z_BUF_ERROR)
         {
            if (zlib->z.avail_out == 0)
               continue; // more output may be waiting

            if (zlib->z.avail_in == 0)
            {
               // The piece is used up; byte by byte, the last call for each
               // byte finds no more input for its output space.
               zlib->last_rc = Z_BUF_ERROR;
               break;
            }

            if (rc == Z_OK)
               continue;

            return ZLIB_RETRY; // no progress with input and output left
         }

         if (rc == Z_STREAM_END)
         {
            zlib->state = ZLIB_ENDED;
            end = ZLIB_DONE;
         }
         else if (rc == Z_DATA_ERROR && zlib->z.msg != nullptr &&
                  std::strcmp(zlib->z.msg, far_back_message) == 0)
            end = ZLIB_FAR_BACK;
         else
            end = ZLIB_FAILED;

         break;
      }

      in += n - zlib->z.avail_in;
   }

   *consumed = in;

   if (end == ZLIB_OK || zlib_fast_exact(zlib))
   {
      if (end == ZLIB_FAILED)
         zlib_report(zlib, 0);
      return end;
   }

   switch (end)
   {
   case ZLIB_DONE:
   {
      // Every distance reached back no further than the output before it, so
      // a byte-wise run ends the same way unless some distance exceeds the
      // window.
      long distance = max_distance_scan(zlib, 0);

      if (distance < 0)
         return ZLIB_RETRY;

      if (distance > (1L << zlib->window_bits))
      {
         zlib->run_exact = 0;
         zlib->last_rc = Z_DATA_ERROR;
         zlib->z.msg = const_cast<char *>(far_back_message);
         return ZLIB_FAR_BACK;
      }

      return ZLIB_DONE;
   }

   case ZLIB_FAR_BACK:
      // A byte-wise run stops at this distance or at an earlier one.
      zlib->run_exact = 0;
      return ZLIB_FAR_BACK;

   default:
      // A byte-wise run may stop at a distance before this error.  When the
      // error is in the checksum after the last block, every match has been
      // read: the largest distance tells.
      if (zlib->last_rc == Z_DATA_ERROR && zlib->z.msg != nullptr &&
          std::strcmp(zlib->z.msg, "incorrect data check") == 0)
      {
         char *message = zlib->z.msg;
         long distance = max_distance_scan(zlib, 0);

         if (distance >= 0 && distance <= (1L << zlib->window_bits))
         {
            zlib_report(zlib, 0);
            return ZLIB_FAILED;
         }

         if (distance > 0)
         {
            zlib->run_exact = 0;
            zlib->z.msg = const_cast<char *>(far_back_message);
            return ZLIB_FAR_BACK;
         }

         zlib->z.msg = message;
      }

      return ZLIB_RETRY;
   }
}

// ---- The largest distance of a stream ----
// A reader of the deflate codes that produces no output: it only follows the
// blocks and symbols to find the largest match distance.  It is used only on
// a stream that inflate has decoded to its end.
namespace {

const int huff_root = 10;

struct huffman
{
   png_uint_16 count[16];             // codes of each length
   png_uint_16 symbol[320];           // symbols in canonical order
   png_uint_16 table[1 << huff_root]; // symbol << 4 | length, 0: longer code
};

struct scan_state
{
   struct zlib *zlib;
   struct IDAT_list *node; // IDAT: chunk being read
   png_uint_32 index;
   png_uint_32 left;          // bytes left in the current chunk
   png_const_bytep next, end; // buffered input
   unsigned long long bits;
   unsigned int bit_count;
   int failed;
   int exhausted; // the data ended
   struct huffman lencode, distcode, lenlen;
};

png_byte scan_input[65536];

int scan_fetch_data(struct scan_state *s);

// Refills the input buffer from the chunk data; 0 at the end of the data.
int scan_fetch(struct scan_state *s)
{
   if (scan_fetch_data(s))
      return 1;

   s->exhausted = 1;
   return 0;
}

int scan_fetch_data(struct scan_state *s)
{
   struct zlib *zlib = s->zlib;

   while (s->left == 0)
   {
      struct IDAT *idat = zlib->idat;

      if (idat == nullptr || s->node == nullptr)
         return 0;

      if (++s->index >= s->node->count)
      {
         if (s->node == idat->idat_list_tail || s->node->next == nullptr)
            return 0;
         s->node = s->node->next;
         s->index = 0;
         if (s->node->count == 0)
            return 0;
      }

      skip_bytes(zlib->file, 12, "reskip");
      s->left = s->node->lengths[s->index];
   }

   png_uint_32 n = s->left < sizeof scan_input ? s->left
                                               : static_cast<png_uint_32>(sizeof scan_input);

   reread(zlib->file, scan_input, n);
   s->left -= n;
   s->next = scan_input;
   s->end = scan_input + n;
   return 1;
}

inline void scan_refill(struct scan_state *s)
{
   while (s->bit_count <= 56)
   {
      if (s->next == s->end && !scan_fetch(s))
         return;

      s->bits |= static_cast<unsigned long long>(*s->next++) << s->bit_count;
      s->bit_count += 8;
   }
}

inline unsigned int scan_bits(struct scan_state *s, unsigned int n)
{
   if (n > s->bit_count)
   {
      scan_refill(s);
      if (n > s->bit_count)
      {
         s->failed = 1;
         return 0;
      }
   }

   unsigned int v = static_cast<unsigned int>(s->bits & ((1ULL << n) - 1));

   s->bits >>= n;
   s->bit_count -= n;
   return v;
}

// Builds the decoding tables; 0 for an over-subscribed set of lengths.
int huffman_build(struct huffman *h, const png_byte *length, int n)
{
   png_uint_16 offset[16];

   std::memset(h->count, 0, sizeof h->count);
   for (int i = 0; i < n; ++i)
      ++h->count[length[i]];
   h->count[0] = 0;

   int left = 1;
   for (int len = 1; len < 16; ++len)
   {
      left <<= 1;
      left -= h->count[len];
      if (left < 0)
         return 0;
   }

   offset[1] = 0;
   for (int len = 1; len < 15; ++len)
      offset[len + 1] = static_cast<png_uint_16>(offset[len] + h->count[len]);
   for (int i = 0; i < n; ++i)
      if (length[i] != 0)
         h->symbol[offset[length[i]]++] = static_cast<png_uint_16>(i);

   std::memset(h->table, 0, sizeof h->table);

   unsigned int code = 0, index = 0;
   for (int len = 1; len <= huff_root; ++len)
   {
      for (unsigned int k = 0; k < h->count[len]; ++k, ++code)
      {
         unsigned int reversed = 0;

         for (int b = 0; b < len; ++b)
            reversed |= ((code >> b) & 1U) << (len - 1 - b);

         png_uint_16 entry = static_cast<png_uint_16>(h->symbol[index++] << 4 | len);

         for (unsigned int i = reversed; i < (1U << huff_root); i += 1U << len)
            h->table[i] = entry;
      }
      code <<= 1;
   }

   return 1;
}

// The next symbol; -1 when the bits are no code.
inline int huffman_decode(struct scan_state *s, const struct huffman *h)
{
   if (s->bit_count < 15)
      scan_refill(s);

   unsigned int entry = h->table[s->bits & ((1U << huff_root) - 1)];
   unsigned int len = entry & 15;

   if (len != 0 && len <= s->bit_count)
   {
      s->bits >>= len;
      s->bit_count -= len;
      return static_cast<int>(entry >> 4);
   }

   // A code longer than the table: canonical decoding, one bit at a time.
   int code = 0, first = 0, index = 0;
   unsigned long long v = s->bits;

   for (unsigned int l = 1; l < 16 && l <= s->bit_count; ++l)
   {
      code |= static_cast<int>(v & 1);
      v >>= 1;

      int count = h->count[l];

      if (code - count < first)
      {
         s->bits >>= l;
         s->bit_count -= l;
         return h->symbol[index + (code - first)];
      }

      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
   }

   s->failed = 1;
   return -1;
}

const png_uint_16 length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const png_uint_16 distance_base[30] = {
   1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
   193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const png_uint_16 distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Reads the code lengths of a dynamic block and builds its tables.
int scan_dynamic_header(struct scan_state *s)
{
   static const png_byte order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};
   png_byte lengths[320];
   unsigned int nlen = scan_bits(s, 5) + 257;
   unsigned int ndist = scan_bits(s, 5) + 1;
   unsigned int ncode = scan_bits(s, 4) + 4;

   if (s->failed || nlen > 286 || ndist > 30)
      return 0;

   std::memset(lengths, 0, sizeof lengths);
   for (unsigned int i = 0; i < ncode; ++i)
      lengths[order[i]] = static_cast<png_byte>(scan_bits(s, 3));

   if (s->failed || !huffman_build(&s->lenlen, lengths, 19))
      return 0;

   unsigned int i = 0;
   while (i < nlen + ndist)
   {
      int symbol = huffman_decode(s, &s->lenlen);
      unsigned int repeat;
      png_byte value = 0;

      if (symbol < 0)
         return 0;

      if (symbol < 16)
      {
         lengths[i++] = static_cast<png_byte>(symbol);
         continue;
      }

      if (symbol == 16)
      {
         if (i == 0)
            return 0;
         value = lengths[i - 1];
         repeat = 3 + scan_bits(s, 2);
      }
      else if (symbol == 17)
         repeat = 3 + scan_bits(s, 3);
      else
         repeat = 11 + scan_bits(s, 7);

      if (s->failed || i + repeat > nlen + ndist)
         return 0;

      while (repeat-- > 0)
         lengths[i++] = value;
   }

   return huffman_build(&s->lencode, lengths, static_cast<int>(nlen)) &&
          huffman_build(&s->distcode, lengths + nlen, static_cast<int>(ndist));
}

void scan_fixed_tables(struct scan_state *s)
{
   png_byte lengths[320];
   int i = 0;

   for (; i < 144; ++i)
      lengths[i] = 8;
   for (; i < 256; ++i)
      lengths[i] = 9;
   for (; i < 280; ++i)
      lengths[i] = 7;
   for (; i < 288; ++i)
      lengths[i] = 8;
   (void)huffman_build(&s->lencode, lengths, 288);

   for (i = 0; i < 30; ++i)
      lengths[i] = 5;
   (void)huffman_build(&s->distcode, lengths, 30);
}

// Skips a stored block; 0 when the data ends first.
int scan_stored(struct scan_state *s)
{
   (void)scan_bits(s, s->bit_count & 7);

   unsigned int length = scan_bits(s, 16);
   unsigned int check = scan_bits(s, 16);

   if (s->failed || length != (~check & 0xffffU))
      return 0;

   while (length > 0 && s->bit_count >= 8)
   {
      (void)scan_bits(s, 8);
      --length;
   }

   while (length > 0)
   {
      if (s->next == s->end && !scan_fetch(s))
         return 0;

      std::size_t n = static_cast<std::size_t>(s->end - s->next);
      if (n > length)
         n = length;
      s->next += n;
      length -= static_cast<unsigned int>(n);
   }

   return 1;
}

} // namespace

// The largest match distance of the stream, scanned once per check; -1 when
// the scan cannot follow the stream.  With `partial` the data may end inside
// the stream: the distances of the matches read in full count.
static long max_distance_scan(struct zlib *zlib, int partial)
{
   if (zlib->max_distance >= 0)
      return zlib->max_distance;

   // Kept off the stack: the tables are a few kilobytes.
   static struct scan_state scan;
   struct scan_state *s = &scan;
   struct chunk *chunk = zlib->chunk;

   s->zlib = zlib;
   s->bits = 0;
   s->bit_count = 0;
   s->failed = 0;
   s->exhausted = 0;
   s->next = s->end = scan_input;

   restore_position(zlib->file, &zlib->stream_start);

   if (zlib->idat != nullptr)
   {
      s->node = zlib->idat->idat_list_head;
      s->index = 0;
      s->left = s->node->count > 0 ? s->node->lengths[0] : 0;
   }
   else
   {
      s->node = nullptr;
      s->index = 0;
      s->left = chunk->chunk_length - zlib->rewrite_offset;
   }

   (void)scan_bits(s, 16); // CMF and FLG

   long largest = 0;
   int last = 0;

   while (!last && !s->failed)
   {
      last = static_cast<int>(scan_bits(s, 1));

      switch (scan_bits(s, 2))
      {
      case 0:
         if (!scan_stored(s))
            goto finish;
         continue;

      case 1:
         scan_fixed_tables(s);
         break;

      case 2:
         if (!scan_dynamic_header(s))
            goto finish;
         break;

      default:
         goto finish;
      }

      for (;;)
      {
         if (s->bit_count < 48)
            scan_refill(s);

         int symbol = huffman_decode(s, &s->lencode);

         if (symbol < 256)
         {
            if (symbol < 0)
               goto finish;
            continue;
         }

         if (symbol == 256)
            break;

         symbol -= 257;
         if (symbol >= 29)
            goto finish;
         (void)scan_bits(s, length_extra[symbol]);

         int code = huffman_decode(s, &s->distcode);

         if (code < 0 || code >= 30)
            goto finish;

         long distance = distance_base[code] +
                         static_cast<long>(scan_bits(s, distance_extra[code]));

         if (s->failed) // the extra bits are missing
            goto finish;

         if (distance > largest)
            largest = distance;
      }
   }

   if (!s->failed)
   {
      zlib->max_distance = largest;
      return largest;
   }

finish:
   if (partial && s->exhausted)
   {
      zlib->max_distance = largest;
      return largest;
   }

   return -1;
}

// Feeds the next `nbytes` bytes of the input to inflate, rewriting the zlib
// header on the way when the run tests another window.
int zlib_advance(struct zlib *zlib, png_uint_32 nbytes)
{
   struct file *file = zlib->file;
   png_uint_32 in = 0;

   if (zlib->state == ZLIB_NO_INFLATE)
      internal_error(file, "zlib advance");

   int end = zlib->bytewise ? zlib_advance_bytewise(zlib, nbytes, &in)
                            : zlib_advance_fast(zlib, nbytes, &in);

   if (end == ZLIB_RETRY)
      return end;

   if (in != nbytes && end == ZLIB_OK)
      internal_error(file, "zlib: input count");

   zlib->compressed_digits = uarb_add32(zlib->compressed_bytes, zlib->compressed_digits, in);

   if (end == ZLIB_DONE && zlib->window_bits < zlib->ok_bits)
      zlib_record(zlib, in, nbytes);

   return end;
}

// The data ended inside the stream.  A byte-wise run ends the same way unless
// it stops at a distance that a block-fed run lets pass: one beyond the
// window among the matches read in full.
static int zlib_truncated(struct zlib *zlib)
{
   if (zlib->bytewise || zlib_fast_exact(zlib))
      return ZLIB_OK;

   long distance = max_distance_scan(zlib, 1);

   if (distance < 0)
      return ZLIB_RETRY;

   if (distance > (1L << zlib->window_bits))
   {
      zlib->last_rc = Z_DATA_ERROR;
      zlib->z.msg = const_cast<char *>(far_back_message);
      zlib->run_exact = 0;
      return ZLIB_FAR_BACK;
   }

   return ZLIB_OK;
}

void zlib_idat_ended(struct zlib *zlib, struct IDAT_list *node, png_uint_32 i)
{
   struct IDAT *idat = zlib->idat;

   if (zlib->trailing_bytes == 0)
   {
      // The stream ended with this chunk; any later data is surplus.
      int extra = 0;

      for (png_uint_32 j = i + 1; j < node->count; ++j)
         extra |= node->lengths[j] != 0;

      if (node != idat->idat_list_tail)
         for (struct IDAT_list *n = node->next; n != nullptr; n = n->next)
         {
            for (png_uint_32 j = 0; j < n->count; ++j)
               extra |= n->lengths[j] != 0;
            if (n == idat->idat_list_tail)
               break;
         }

      if (extra)
      {
         chunk_note(zlib->file, CHUNK_IDAT, "extra compressed data");
         summary_add(&zlib->file->summary.extra_compressed, CHUNK_IDAT);
         zlib->file->status_code |= STREAM_REPAIRED;
      }
   }

   node->lengths[i] -= zlib->trailing_bytes;
   node->count = i + 1;
   idat->idat_list_tail = node;
}

// One inflate run over the whole stream from the current input position.
int zlib_run(struct zlib *zlib)
{
   struct chunk *chunk = zlib->chunk;

   zlib->trailing_bytes = 0;

   if (zlib->idat == nullptr)
   {
      if (zlib->rewrite_offset >= chunk->chunk_length)
         internal_error(zlib->file, "zlib: stream offset");

      int rc = zlib_advance(zlib, chunk->chunk_length - zlib->rewrite_offset);

      if (rc == ZLIB_OK)
         rc = zlib_truncated(zlib);

      if (rc == ZLIB_RETRY)
         return ZLIB_RETRY;

      chunk->chunk_length -= zlib->trailing_bytes;
      return rc;
   }

   if (zlib->rewrite_offset != 0)
      internal_error(zlib->file, "zlib: IDAT offset");

   struct IDAT *idat = zlib->idat;
   int first = 1;

   for (struct IDAT_list *node = idat->idat_list_head; node != nullptr; node = node->next)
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
            return rc; // ZLIB_RETRY too: nothing has been changed

         zlib_idat_ended(zlib, node, i);
         return ZLIB_DONE;
      }

      if (node == idat->idat_list_tail)
         break;
   }

   return zlib_truncated(zlib);
}

// A run whose outcome follows from an earlier run that decoded the stream:
// the stream decodes with this window exactly when its largest distance fits
// in it, and a decoding run repeats the sizes already recorded.  Returns
// ZLIB_RETRY when the distances cannot be scanned.
static int zlib_run_known(struct zlib *zlib)
{
   const unsigned long long window = 1ULL << zlib->window_bits;

   if (zlib->done_out > window)
   {
      long distance = max_distance_scan(zlib, 0);

      if (distance < 0)
         return ZLIB_RETRY;

      if (static_cast<unsigned long long>(distance) > window)
      {
         zlib->last_rc = Z_DATA_ERROR;
         zlib->z.msg = const_cast<char *>(far_back_message);
         zlib->run_exact = 0;
         return ZLIB_FAR_BACK;
      }
   }

   // The stream decodes: the same sizes, with this window's header.  An
   // earlier decoding run has cut the chunk (or the IDAT list) at the end of
   // the stream, so nothing trails it now.
   png_byte header[2] = {zlib->stream_header[0], zlib->stream_header[1]};

   zlib->state = ZLIB_CMF_NEXT;
   zlib_header_byte(zlib, header);
   zlib_header_byte(zlib, header + 1);
   zlib->state = ZLIB_ENDED;
   zlib->last_rc = Z_STREAM_END;
   zlib->trailing_bytes = 0;
   zlib->run_out = zlib->done_out;
   zlib->compressed_digits = uarb_copy(zlib->compressed_bytes, zlib->chunk->compressed_bytes,
                                       zlib->chunk->compressed_digits);
   zlib->uncompressed_digits = uarb_copy(zlib->uncompressed_bytes, zlib->chunk->uncompressed_bytes,
                                         zlib->chunk->uncompressed_digits);

   if (zlib->window_bits < zlib->ok_bits)
      zlib_record(zlib, 0, 0);

   return ZLIB_DONE;
}

// One run of the check with the window set by zlib_open or zlib_reset, from
// the stream's start: block-fed where that gives the byte-wise outcome, byte
// by byte otherwise.
static int zlib_run_checked(struct zlib *zlib)
{
   const int window_bits = zlib->window_bits;
   int rc = ZLIB_RETRY;

   if (!zlib->bytewise)
   {
      if (zlib->done_known && window_bits != 0 && window_bits < 15)
         rc = zlib_run_known(zlib);

      if (rc == ZLIB_RETRY && window_bits == 0 && zlib->idat != nullptr)
      {
         restore_position(zlib->file, &zlib->stream_start);
         rc = zlib_run_whole(zlib);
      }

      if (rc == ZLIB_RETRY)
      {
         restore_position(zlib->file, &zlib->stream_start);
         rc = zlib_run(zlib);
      }

      if (rc == ZLIB_RETRY)
      {
         if (!zlib_reset(zlib, window_bits))
            return ZLIB_FAILED;
         zlib->bytewise = 1;
      }
   }

   if (zlib->bytewise)
   {
      restore_position(zlib->file, &zlib->stream_start);
      rc = zlib_run(zlib);
      zlib->bytewise = zlib->global->zlib_bytewise;
   }

   if (rc == ZLIB_DONE && !zlib->done_known)
   {
      zlib->done_known = 1;
      zlib->done_out = zlib->run_out;
   }

   return rc;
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
         put_sanitised(zlib->z.msg != nullptr ? zlib->z.msg : "[no_message]", stdout);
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

         // The sizes of the run that was recorded: the smallest window.
         std::printf(" %s %s %d %d ", reason, zlib_flevel(zlib), zlib->file_bits, zlib->ok_bits);
         uarb_print(zlib->chunk->compressed_bytes, zlib->chunk->compressed_digits, stdout);
         std::putc(' ', stdout);
         uarb_print(zlib->chunk->uncompressed_bytes, zlib->chunk->uncompressed_digits, stdout);
      }

      std::putc(' ', stdout);
      std::fputs(file->file_name, stdout);
      std::putc('\n', stdout);
   }

   {
      struct file_summary *summary = &file->summary;
      const png_uint_32 type = zlib->chunk->chunk_type;

      if (zlib->ok_bits > 15)
         summary_add(&summary->broken_stream, type);
      else
      {
         if (zlib->header_fixed)
         {
            summary_add(&summary->header_check, type);
            file->status_code |= STREAM_REPAIRED;
         }
         if (zlib->file_bits < zlib->ok_bits)
            summary_add(&summary->far_back, type);
         else if (zlib->file_bits > zlib->ok_bits)
            summary_add(&summary->smaller_window, type);
      }
   }

   if (zlib->state != ZLIB_NO_INFLATE)
   {
      zlib->last_rc = inflateEnd(&zlib->z);

      if (zlib->last_rc != Z_OK)
         zlib_report(zlib, 1);
   }

   if (file->zlib == zlib)
      file->zlib = nullptr;

   poison_fill(zlib, sizeof *zlib);
}

int zlib_check(struct file *file, png_uint_32 offset)
{
   struct zlib zlib;
   int result = 0;
   int min = 8, max = 15;

   if (zlib_open(&zlib, file->idat, file->chunk, 0, offset))
   {
      int search = 0;

      switch (zlib_run_checked(&zlib))
      {
      case ZLIB_FAR_BACK:
         file->status_code |= FAR_BACK_FIXED;
         min = zlib.window_bits + 1;
         max = 15;
         search = 1;
         break;

      case ZLIB_OK: // the data ended inside the stream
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

      // Bisect the window size; continue until a run at `max` has succeeded,
      // so that the chunk holds the results of the smallest working window.
      while (search && (min < max || max < zlib.ok_bits))
      {
         int test = (min + max) / 2;

         if (!zlib_reset(&zlib, test))
         {
            search = 0;
            break;
         }

         switch (zlib_run_checked(&zlib))
         {
         case ZLIB_DONE:
            max = test;
            break;

         case ZLIB_FAR_BACK:
            min = test + 1;
            if (min > max && !zlib.run_exact)
            {
               // The message shows where the run stopped: run it again byte
               // by byte for that.
               zlib.bytewise = 1;
               if (!zlib_reset(&zlib, test) || zlib_run_checked(&zlib) != ZLIB_FAR_BACK)
                  internal_error(file, "zlib: far back run");
            }
            if (min > max)
            {
               if (zlib.z.msg == nullptr)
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

// zTXt and iCCP: a keyword, a zero byte, the compression method, the stream.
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
         (void)data_byte(file); // compression method
         return zlib_check(file, index + 1);
      }
   }

   chunk_note(file, chunk->chunk_type, "too short");
   return 0;
}

// iTXt: keyword, compression flag and method, language tag and translated
// keyword (each ending in a zero byte), then the text, compressed when the
// flag is not 0.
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
            return 1; // uncompressed text

         --length;
         ++index;
         (void)data_byte(file); // compression method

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
