// The in-memory PNG store: stored files as chains of 500-byte blocks, the
// write and read callbacks, the IDAT re-cutting reader, the progressive feed,
// the guarded image buffer and the seeded shift-register generators.
#include "store.h"
#include "image_id.h"
#include "version.h"

#include <cstdlib>
#include <cstring>
#include <zlib.h>

// ------------------------------------------------------------- generators
static const shift_random general_start = {0x56789ABCU, 0x0000000DU};
static const shift_random mark_start = {0x12345678U, 0x00000001U};
static const shift_random palette_start = {0x87654321U, 0x00000009U};

// The live generator states. random_reset copies the start values back, so a run can repeat the
// same byte sequences.
shift_random general_random = general_start;
shift_random mark_random = mark_start;
shift_random palette_random = palette_start;
// Shift state for the chunk sizes that store_feed_progressive hands to libpng; random_reset sets
// it back to 2.
static png_uint_32 progressive_size_state = 2;

// Treats s1:s0 as one 64-bit register, with s0 as the low half, and returns one byte per call.
png_byte shift_random_byte(shift_random *r)
{
   // Takes register bits 25..32 (the top of s0 with the lowest bit of s1) and XORs them with bits
   // 12..19. The low 8 bits of that are the output.
   png_uint_32 u = (((r->s0 >> 25) | (r->s1 << 7)) ^ (r->s0 >> 12)) & 0xFFU;
   // Shifts the whole register left by 8: the top byte of s0 moves into s1, and the new byte
   // enters at the bottom of s0.
   r->s1 = (r->s1 << 8) | (r->s0 >> 24);
   r->s0 = (r->s0 << 8) | u;
   return static_cast<png_byte>(u);
}

void random_reset(void)
{
   general_random = general_start;
   mark_random = mark_start;
   palette_random = palette_start;
   progressive_size_state = 2;
}

png_byte random_byte(void) { return shift_random_byte(&general_random); }
// Uses only the low bit, but still takes a whole byte from general_random.
int random_bit(void) { return random_byte() & 1; }

png_uint_16 random_u16(void)
{
   // The high byte is drawn in its own statement so it is always the first draw. Putting both
   // calls in one expression would leave their order unspecified.
   unsigned hi = random_byte();
   return static_cast<png_uint_16>((hi << 8) | random_byte());
}

png_uint_32 random_u32(void)
{
   png_uint_32 v = 0;
   for (int i = 0; i < 4; ++i)
      v = (v << 8) | random_byte();
   return v;
}

// The value comes from 16 bits, so results stay below 65536 whatever n is. n must not be zero.
unsigned random_mod(unsigned n) { return random_u16() % n; }

void random_bytes(png_bytep out, size_t n)
{
   while (n-- > 0)
      *out++ = random_byte();
}

// Draws from mark_random, so the general sequence is left untouched. A zero result is redrawn.
png_uint_32 random_nonzero_u32(void)
{
   png_uint_32 v;
   do
   {
      v = 0;
      for (int i = 0; i < 4; ++i)
         v = (v << 8) | shift_random_byte(&mark_random);
   } while (v == 0);
   return v;
}

// ------------------------------------------------------------------ helpers
static png_uint_32 get32(png_const_bytep b)
{
   // Reads a big-endian 32-bit value, the byte order PNG uses for chunk lengths and types.
   return (png_uint_32(b[0]) << 24) | (png_uint_32(b[1]) << 16) | (png_uint_32(b[2]) << 8) | b[3];
}

// Raises on the structure when there is one, otherwise reports and leaves.
[[noreturn]] static void store_raise(png_store *ps, png_structp pp, const char *message)
{
   // With a libpng structure, png_error goes through the structure's error callback. Without one,
   // the store reports the error itself and leaves the innermost guarded section.
   if (pp != nullptr)
      png_error(pp, message);
   store_report(ps, nullptr, message, 1);
   store_throw(ps);
}

// Treats the 8-byte PNG signature as a pseudo-chunk of total length 16 already at position 8. Both
// the write callback and store_fetch then pass exactly 8 bytes through before they parse the first
// real chunk header.
static void tracker_start(png_store *ps)
{
   ps->chunk_pos = 8;
   ps->chunk_type = 0;
   ps->chunk_len = 16;
}

// Zeroes the whole store, then sets the pointers and the tracker that a zero fill does not set
// explicitly.
void store_setup(png_store *ps)
{
   memset(ps, 0, sizeof *ps);
   ps->recovery.frame = nullptr;
   pool_setup(ps, &ps->read_pool);
   pool_setup(ps, &ps->write_pool);
   tracker_start(ps);
   ps->image = nullptr;
   ps->pending_palette = nullptr;
}

// ------------------------------------------------------------------- write
png_structp store_open_write(png_store *ps, png_infop *info, const char *name)
{
   // An error raised inside this section leaves through CATCH, and the function then returns
   // nullptr.
   TRY(ps)
   {
      if (ps->write_ptr != nullptr)
         png_error(ps->write_ptr, "write store already in use");
      // Drops any blocks, palette or pool state left from an earlier unfinished write.
      store_close_write(ps);
      append_text(ps->write_name, sizeof ps->write_name, 0, name);
      // Speed mode uses libpng's own allocator. Otherwise every allocation goes through
      // write_pool, so pool_check_and_reset can audit it on close.
      if (ps->speed)
         ps->write_ptr = png_create_write_struct(LIBPNG_CALLER_VERSION, ps, store_error_callback,
                                                 store_warning_callback);
      else
         ps->write_ptr = png_create_write_struct_2(LIBPNG_CALLER_VERSION, ps, store_error_callback,
                                                   store_warning_callback, &ps->write_pool,
                                                   pool_allocate, pool_free);
      if (ps->write_ptr == nullptr)
      {
         store_report(ps, nullptr, "png_create_write_struct returned NULL (unexpected)", 1);
         store_throw(ps);
      }
      png_set_write_fn(ps->write_ptr, ps, store_write_callback, store_flush_callback);
      for (int i = 0; i < ps->option_count; ++i)
         if (png_set_option(ps->write_ptr, ps->options[i][0], ps->options[i][1]) ==
             PNG_OPTION_INVALID)
            png_error(ps->write_ptr, "png option invalid");
      if (info != nullptr)
         *info = ps->write_info = png_create_info_struct(ps->write_ptr);
   }
   CATCH(thrown) { return nullptr; }
   ENDTRY;
   return ps->write_ptr;
}

// Stores the bytes libpng writes and parses the chunk structure as they arrive, so chunk
// boundaries may fall anywhere across calls. write_block is always the newest block, and older
// full blocks hang off its prev chain.
void store_write_callback(png_structp pp, png_bytep data, size_t length)
{
   png_store *ps = static_cast<png_store *>(png_get_io_ptr(pp));
   if (ps->write_ptr != pp)
      png_error(pp, "store state damaged");
   if (length > 0x7FFFFFFFU)
      png_error(pp, "unexpected write size");

   // Tracker fields: len is the whole chunk size once the header is known, type is the chunk type,
   // and pos is the offset within the chunk.
   png_uint_32 len = ps->chunk_len, type = ps->chunk_type, pos = ps->chunk_pos;
   size_t wpos = ps->write_pos;
   while (length > 0)
   {
      // When the block is full, a heap copy of it becomes the newest link of the prev chain, and
      // write_block is refilled from offset 0.
      if (wpos >= STORE_BUFFER_SIZE)
      {
         store_block *copy = static_cast<store_block *>(malloc(sizeof *copy));
         if (copy == nullptr)
            png_error(ps->write_ptr, "store new: OOM");
         *copy = ps->write_block;
         ps->write_block.prev = copy;
         wpos = 0;
      }
      // Bytes 0..3 of a chunk build its data length, high byte first.
      if (pos < 4)
      {
         len = (len << 8) | *data;
         ps->write_block.data[wpos++] = *data++;
         --length;
         ++pos;
      }
      else if (pos < 8)
      {
         // Bytes 4..7 build the chunk type.
         type = (type << 8) | *data;
         ps->write_block.data[wpos++] = *data++;
         --length;
         if (++pos == 8)
         {
            if (len > 0x7FFFFFFFU)
               png_error(pp, "chunk length too great");
            // The data lengths of all IDAT chunks are summed. Overflow is checked before the
            // addition.
            if (type == CHUNK_IDAT)
            {
               if (len > 0xFFFFFFFFU - ps->idat_total)
                  png_error(pp, "trialux internal image too large");
               ps->idat_total += len;
            }
            else
            {
               // Every type byte of a non-IDAT chunk must be an ASCII letter, A-Z (65-90) or a-z
               // (97-122).
               for (int i = 0; i < 4; ++i)
               {
                  unsigned c = (type >> (24 - 8 * i)) & 0xFFU;
                  if (!((c >= 65 && c <= 90) || (c >= 97 && c <= 122)))
                     png_error(pp, "invalid chunk type");
               }
            }
            // len becomes the full chunk size, adding 4 length, 4 type and 4 CRC bytes. A 13-byte
            // IHDR gives 25, so pos runs from 8 through 24 over its data and CRC.
            len += 12;
         }
      }
      else
      {
         // Copies what fits in both the current block and the rest of the chunk.
         size_t n = length;
         if (n > STORE_BUFFER_SIZE - wpos)
            n = STORE_BUFFER_SIZE - wpos;
         if (n > len - pos)
            n = len - pos;
         memcpy(ps->write_block.data + wpos, data, n);
         wpos += n;
         data += n;
         length -= n;
         pos += static_cast<png_uint_32>(n);
         // All three fields at zero mark a chunk boundary, the state storefile requires.
         if (pos == len)
            len = type = pos = 0;
      }
      // Saved as we go: an error above leaves a consistent tracker.
      ps->chunk_len = len;
      ps->chunk_type = type;
      ps->chunk_pos = pos;
      ps->write_pos = wpos;
   }
   ps->chunk_len = len;
   ps->chunk_type = type;
   ps->chunk_pos = pos;
   ps->write_pos = wpos;
}

void store_flush_callback(png_structp pp) { (void)pp; }

// Turns the finished write into a saved file. The write must end on a chunk boundary and must have
// written IDAT data.
void storefile(png_store *ps, png_uint_32 id)
{
   if (ps->chunk_pos != 0 || ps->chunk_type != 0 || ps->chunk_len != 0 || ps->idat_total == 0)
      png_error(ps->write_ptr, "storefile: incomplete write");
   store_entry *pe = static_cast<store_entry *>(malloc(sizeof *pe));
   if (pe == nullptr)
      png_error(ps->write_ptr, "storefile: OOM");
   memset(pe, 0, sizeof *pe);
   memcpy(pe->name, ps->write_name, sizeof pe->name);
   pe->id = id;
   // The entry takes the newest block by value, including its prev pointer, and so owns the whole
   // chain.
   pe->data = ps->write_block;
   pe->newest_count = ps->write_pos;
   pe->idat_total = ps->idat_total;
   unsigned bits = 0;
   // idat_bits is the bit length of the IDAT total: 1000 gives 10. store_fetch uses it to size its
   // IDAT chunks.
   for (png_uint_32 t = ps->idat_total; t != 0; t >>= 1)
      ++bits;
   pe->idat_bits = bits;
   if (bits == 0)
   {
      free(pe);
      png_error(ps->write_ptr, "storefile: 0 sized IDAT");
   }

   // Detaches the chain from the write side, so store_close_write no longer frees blocks the entry
   // now owns.
   ps->write_block.prev = nullptr;
   ps->write_pos = 0;
   tracker_start(ps);
   ps->idat_total = 0;

   // The pending palette and tRNS move to the entry, which frees the palette in store_destroy.
   pe->palette = ps->pending_palette;
   pe->palette_count = ps->pending_palette_count;
   ps->pending_palette = nullptr;
   ps->pending_palette_count = 0;
   pe->has_trns = ps->pending_has_trns;
   pe->trns = ps->pending_trns;
   ps->pending_has_trns = 0;

   // New files go to the front of the list, so store_select_file finds the newest file when ids
   // repeat.
   pe->next = ps->saved_files;
   ps->saved_files = pe;
}

// Allocates count RGBA entries (4 bytes each) for the caller to fill. They are kept with the next
// stored file. If count is 0 or less, nothing is allocated.
png_bytep store_write_palette(png_store *ps, int count)
{
   if (ps->write_ptr == nullptr)
      store_report(ps, nullptr, "attempt to write palette without write stream", 1);
   // Only one palette may be pending per file.
   if (ps->pending_palette != nullptr)
      store_raise(ps, ps->write_ptr, "multiple store_write_palette calls");
   if (count > 0)
   {
      ps->pending_palette = static_cast<png_bytep>(malloc(size_t(count) * 4));
      if (ps->pending_palette == nullptr)
         store_raise(ps, ps->write_ptr, "store new palette: OOM");
      ps->pending_palette_count = count;
   }
   return ps->pending_palette;
}

void store_close_write(png_store *ps)
{
   if (ps->write_ptr != nullptr)
   {
      // Destruction can raise through the error callback, so it runs in its own guarded section.
      TRY(ps) { png_destroy_write_struct(&ps->write_ptr, &ps->write_info); }
      CATCH(thrown) {} // store_error_callback reported the error before the jump
      ENDTRY;
      ps->write_ptr = nullptr;
      ps->write_info = nullptr;
   }
   pool_check_and_reset(ps, &ps->write_pool);

   // Frees only the older blocks: write_block itself is embedded in the store.
   store_block *pb = ps->write_block.prev;
   while (pb != nullptr)
   {
      store_block *older = pb->prev;
      free(pb);
      pb = older;
   }
   ps->write_block.prev = nullptr;
   ps->write_pos = 0;
   tracker_start(ps);
   ps->idat_total = 0;
   ps->idat_bits = 0;
   free(ps->pending_palette);
   ps->pending_palette = nullptr;
   ps->pending_palette_count = 0;
   ps->pending_has_trns = 0;
}

// Kept until storefile attaches it to the next stored file.
void store_write_trns(png_store *ps, const png_color_16 *colour)
{
   ps->pending_trns = *colour;
   ps->pending_has_trns = 1;
}

// -------------------------------------------------------------------- read
static bool store_next_block(png_store *ps)
{
   // The chain runs from newest to oldest, so moving forward means searching from the newest block
   // for the one whose prev is the current block. Example: with chain N->B->A, a null read_block
   // gives A, then A gives B. When read_block is already N, the function returns false.
   store_block *pb = &ps->read_file->data;
   if (pb == ps->read_block)
      return false;
   while (pb->prev != ps->read_block)
   {
      pb = pb->prev;
      // Reaching the chain's end means read_block is not in this file's chain.
      if (pb == nullptr)
         store_raise(ps, ps->read_ptr, "buffer lost");
   }
   ps->read_block = pb;
   ps->read_pos = 0;
   return true;
}

void store_select_file(png_store *ps, png_uint_32 id)
{
   for (store_entry *pe = ps->saved_files; pe != nullptr; pe = pe->next)
      if (pe->id == id)
      {
         ps->read_file = pe;
         ps->read_block = nullptr;
         // Loads the file's IDAT total and bit count. store_fetch counts the total down as it
         // re-emits the data.
         ps->idat_total = pe->idat_total;
         ps->idat_bits = pe->idat_bits;
         ps->idat_out_len = 0;
         ps->idat_out_pos = 0;
         ps->idat_crc = 0;
         // read_block is null here, so this picks the oldest block, where the file begins.
         store_next_block(ps);
         return;
      }
   char message[128];
   size_t pos = format_image_name_id(message, sizeof message, 0, id);
   append_text(message, sizeof message, pos, ": file not found");
   store_raise(ps, ps->read_ptr, message);
}

png_structp store_open_read(png_store *ps, png_infop *info, png_uint_32 id, const char *name)
{
   append_text(ps->test_name, sizeof ps->test_name, 0, name);
   if (ps->read_ptr != nullptr)
      png_error(ps->read_ptr, "read store already in use");
   // Also resets the chunk tracker. The write side uses the same tracker fields.
   store_close_read(ps);
   if (ps->speed)
      ps->read_ptr = png_create_read_struct(LIBPNG_CALLER_VERSION, ps, store_error_callback,
                                            store_warning_callback);
   else
      ps->read_ptr = png_create_read_struct_2(LIBPNG_CALLER_VERSION, ps, store_error_callback,
                                              store_warning_callback, &ps->read_pool, pool_allocate,
                                              pool_free);
   if (ps->read_ptr == nullptr)
   {
      store_report(ps, nullptr, "png_create_read_struct returned NULL (unexpected)", 1);
      store_throw(ps);
   }
   for (int i = 0; i < ps->option_count; ++i)
      if (png_set_option(ps->read_ptr, ps->options[i][0], ps->options[i][1]) == PNG_OPTION_INVALID)
         png_error(ps->read_ptr, "png option invalid");
   // The file is looked up before the info structure is made. A missing id raises through
   // png_error on the new read structure.
   store_select_file(ps, id);
   if (info != nullptr)
      *info = ps->read_info = png_create_info_struct(ps->read_ptr);
   return ps->read_ptr;
}

// The returned palette still belongs to the stored file and stays there until store_destroy.
png_bytep store_current_palette(png_store *ps, int *count)
{
   if (ps->read_file == nullptr)
   {
      store_report(ps, ps->read_ptr, "no current stream for palette", 1);
      *count = 0;
      return nullptr;
   }
   *count = ps->read_file->palette_count;
   return ps->read_file->palette;
}

bool store_current_trns(png_store *ps, png_color_16 *colour)
{
   if (ps->read_file == nullptr || !ps->read_file->has_trns)
      return false;
   *colour = ps->read_file->trns;
   return true;
}

// Saved files are kept, so the same id can be read again.
void store_close_read(png_store *ps)
{
   if (ps->read_ptr != nullptr)
   {
      TRY(ps) { png_destroy_read_struct(&ps->read_ptr, &ps->read_info, nullptr); }
      CATCH(thrown) {} // store_error_callback reported the error before the jump
      ENDTRY;
      ps->read_ptr = nullptr;
      ps->read_info = nullptr;
   }
   pool_check_and_reset(ps, &ps->read_pool);
   ps->read_file = nullptr;
   ps->read_block = nullptr;
   ps->read_pos = 0;
   ps->read_checked = 0;
   // Sets the tracker back at the signature so the next read starts at byte 0.
   tracker_start(ps);
   ps->idat_total = 0;
}

void store_destroy(png_store *ps)
{
   store_close_write(ps);
   store_close_read(ps);
   while (ps->saved_files != nullptr)
   {
      store_entry *pe = ps->saved_files;
      ps->saved_files = pe->next;
      store_block *pb = pe->data.prev;
      while (pb != nullptr)
      {
         store_block *older = pb->prev;
         free(pb);
         pb = older;
      }
      free(pe->palette);
      free(pe);
   }
   image_buffer_release(ps, nullptr);
}

// Counts the bytes left to read. Example: three blocks with 120 bytes in the newest and reading in
// the oldest give 120 + 500 + 500 = 1120. At read_pos 300, 820 bytes remain.
size_t bytes_available(png_store *ps)
{
   if (ps->read_file == nullptr || ps->read_block == nullptr)
      return 0;
   size_t avail = ps->read_file->newest_count;
   for (store_block *pb = &ps->read_file->data; pb != ps->read_block; avail += STORE_BUFFER_SIZE)
   {
      pb = pb->prev;
      if (pb == nullptr)
         store_raise(ps, ps->read_ptr, "buffer read error");
   }
   return ps->read_pos < avail ? avail - ps->read_pos : 0;
}

static void store_read_raw(png_store *ps, png_bytep buffer, size_t n)
{
   if (ps->read_file == nullptr || ps->read_block == nullptr)
      store_raise(ps, ps->read_ptr, "store state damaged");
   while (n > 0)
   {
      // The newest block holds newest_count bytes, and every older block is full.
      size_t block_size = ps->read_block == &ps->read_file->data ? ps->read_file->newest_count
                                                                 : STORE_BUFFER_SIZE;
      if (ps->read_pos >= block_size)
      {
         if (!store_next_block(ps))
            store_raise(ps, ps->read_ptr, "read beyond end of file");
         // Loops again so the size of the new block is used.
         continue;
      }
      size_t k = block_size - ps->read_pos;
      if (k > n)
         k = n;
      memcpy(buffer, ps->read_block->data + ps->read_pos, k);
      ps->read_pos += k;
      buffer += k;
      n -= k;
   }
}

// Fills up to max bytes of the stored file, passing non-IDAT chunks through but re-cutting all
// IDAT data into chunks of random sizes with freshly computed CRCs. It returns the number of bytes
// left unfilled. L, T and P resume the position inside the input chunk, with L including the 12
// framing bytes.
size_t store_fetch(png_store *ps, png_bytep buffer, size_t max, size_t min)
{
   png_uint_32 L = ps->chunk_len, T = ps->chunk_type, P = ps->chunk_pos;
   const size_t asked = max;

   while (max > 0)
   {
      // At the end of an input chunk, the next 8-byte header is read. Its bytes are later
      // re-emitted from L and T, not copied.
      if (P >= L)
      {
         png_byte header[8];
         store_read_raw(ps, header, 8);
         L = get32(header) + 12;
         T = get32(header + 4);
         P = 0;
      }

      if (T != CHUNK_IDAT)
      {
         // A non-IDAT chunk may follow only after all IDAT data has been sent.
         if (ps->idat_out_len != 0 && ps->idat_total != 0)
            store_raise(ps, ps->read_ptr, "internal: missing IDAT data");
         if (T == CHUNK_IEND && ps->idat_out_len == 0)
            store_raise(ps, ps->read_ptr, "internal: missing IDAT");
         // Header bytes come high byte first: at P = 2, the value sent is bits 8..15 of the data
         // length.
         if (P < 8)
         {
            png_uint_32 v = P < 4 ? L - 12 : T;
            *buffer++ = static_cast<png_byte>(v >> (24 - 8 * (P & 3)));
            ++P;
            --max;
         }
         else
         {
            size_t n = L - P;
            if (n > max)
               n = max;
            store_read_raw(ps, buffer, n);
            buffer += n;
            max -= n;
            P += static_cast<png_uint_32>(n);
            // Stops early only at a chunk end, once at least min bytes are out and the file is
            // exhausted. With min equal to max, as in the read callback, it never stops early.
            if (P >= L && asked - max >= min && bytes_available(ps) == 0)
               break;
         }
         continue;
      }

      // The input IDAT header was already consumed. Output headers are made up separately.
      if (P < 8)
         P = 8;
      // Starts a new output IDAT once the previous one is complete.
      if (ps->idat_out_pos >= ps->idat_out_len)
      {
         png_uint_32 r = random_byte();
         png_uint_32 len;
         // The first output chunk is empty (r&3 is 0), holds one byte (1), or holds 1 up to the
         // total bytes. With a total of 1000, len runs from 13 to 1012.
         if (ps->idat_out_len == 0)
         {
            if ((r & 3) == 0)
               len = 12;
            else if ((r & 3) == 1)
               len = 13;
            else
               len = 13 + random_u32() % ps->idat_total;
         }
         else if (ps->idat_total == 0)
         {
            // With all data sent, the input must sit at its CRC. Three times in four that CRC is
            // consumed and cutting ends; otherwise one more empty IDAT is emitted.
            if (P != L - 4)
               store_raise(ps, ps->read_ptr, "internal: IDAT size mismatch");
            if ((r & 3) != 0)
            {
               png_byte crc[4];
               store_read_raw(ps, crc, 4);
               P += 4;
               continue; // this input chunk is over
            }
            len = 12;
         }
         else
         {
            // Masks to a random width of 1 up to idat_bits bits. With 10 bits and r%10 = 3, n is
            // 0..15, so empty chunks can occur. The result is clamped to the data remaining.
            png_uint_32 n = static_cast<png_uint_32>(
               random_u32() & ((uint64_t(1) << ((r % ps->idat_bits) + 1)) - 1));
            if (n > ps->idat_total)
               n = ps->idat_total;
            len = n + 12;
         }
         ps->idat_out_len = len;
         ps->idat_out_pos = 0;
         // The PNG CRC covers the type and data, but not the length.
         ps->idat_crc = crc32(0, reinterpret_cast<const Bytef *>("IDAT"), 4);
      }

      if (ps->idat_out_pos < 8)
      {
         png_uint_32 v = ps->idat_out_pos < 4 ? ps->idat_out_len - 12 : CHUNK_IDAT;
         *buffer++ = static_cast<png_byte>(v >> (24 - 8 * (ps->idat_out_pos & 3)));
         ++ps->idat_out_pos;
         --max;
      }
      else if (ps->idat_out_pos < ps->idat_out_len - 4)
      {
         // One copy is limited by the room left in the output chunk, the room in the caller's
         // buffer, and the data left in the input chunk.
         if (P < L - 4)
         {
            size_t n = ps->idat_out_len - 4 - ps->idat_out_pos;
            if (n > max)
               n = max;
            if (n > L - 4 - P)
               n = L - 4 - P;
            store_read_raw(ps, buffer, n);
            ps->idat_crc = crc32(static_cast<uLong>(ps->idat_crc), buffer, static_cast<uInt>(n));
            P += static_cast<png_uint_32>(n);
            ps->idat_out_pos += static_cast<png_uint_32>(n);
            ps->idat_total -= static_cast<png_uint_32>(n);
            buffer += n;
            max -= n;
         }
         else
         {
            // This input chunk's data is used up: drop its CRC; the next
            // input chunk (an IDAT) continues the data.
            png_byte crc[4];
            store_read_raw(ps, crc, 4);
            P += 4;
         }
      }
      else
      {
         // The four CRC bytes follow the data, high byte first.
         unsigned i = ps->idat_out_pos - (ps->idat_out_len - 4);
         *buffer++ = static_cast<png_byte>(ps->idat_crc >> (24 - 8 * i));
         ++ps->idat_out_pos;
         --max;
      }
   }

   // Saves the tracker so the next call resumes mid-chunk.
   ps->chunk_len = L;
   ps->chunk_type = T;
   ps->chunk_pos = P;
   return max;
}

void store_read_callback(png_structp pp, png_bytep data, size_t length)
{
   png_store *ps = static_cast<png_store *>(png_get_io_ptr(pp));
   if (ps == nullptr || ps->read_ptr != pp)
      png_error(pp, "bad store read call");
   // Asks for exactly length bytes. Running out of file raises in store_read_raw.
   store_fetch(ps, data, length, length);
}

void store_feed_progressive(png_store *ps, png_structp pp, png_infop ip)
{
   if (ps->read_ptr != pp || ps->read_file == nullptr || ps->read_block == nullptr)
      png_error(pp, "store state damaged (progressive)");
   while (bytes_available(ps) != 0)
   {
      png_byte buffer[512];
      png_uint_32 s = progressive_size_state;
      // A new 9-bit value is shifted in on each call. From 2, the sizes come out as 2, then 66. A
      // size of 0 delivers nothing and the loop draws again.
      s = ((s ^ (s >> 4)) & 0x1FFU) | (s << 9);
      progressive_size_state = s;
      size_t size = s & 0x1FFU;
      // With min 1, store_fetch returns short only at the end of the file.
      size_t delivered = size - store_fetch(ps, buffer, size, 1);
      png_process_data(pp, ip, buffer, delivered);
   }
}

// ------------------------------------------------------------ image buffer
void image_buffer_ensure(png_store *ps, png_structp pp, int n, size_t row_bytes, unsigned rows)
{
   // Each row slot is row_bytes plus 5 guard bytes, 2 before the row and 3 after. With n = 2, rows
   // = 4 and row_bytes = 10, the slots are 15 bytes and the size is 120.
   size_t slot = row_bytes + 5;
   size_t size = size_t(n) * rows * slot;
   if (ps->image_size < size)
   {
      image_buffer_release(ps, pp);
      // Two more bytes guard the whole block, one at each end. ps->image points past the first
      // one.
      png_bytep block = static_cast<png_bytep>(malloc(size + 2));
      if (block == nullptr)
      {
         // Without a structure, out-of-memory leaves image null, and image_buffer_row then raises
         // "no allocated image".
         if (pp == nullptr)
            return;
         png_error(pp, "OOM allocating image buffer");
      }
      block[0] = 0xED;
      block[size + 1] = 0xFE;
      ps->image = block + 1;
      ps->image_size = size;
   }
   ps->image_row_bytes = row_bytes;
   ps->image_rows = rows;
   // A smaller request reuses the larger block but fills and marks only the bytes it needs.
   // image_size keeps the block's full size.
   memset(ps->image, 0xB2, size);
   for (int i = n; i-- > 0;)
      for (unsigned y = 0; y < rows; ++y)
      {
         png_bytep row = ps->image + (size_t(i) * rows + y) * slot;
         row[0] = 0xBE;
         row[1] = 0xEF;
         row[2 + row_bytes] = 0xDE;
         row[3 + row_bytes] = 0xAD;
         row[4 + row_bytes] = 0x11;
      }
}

png_bytep image_buffer_row(png_store *ps, png_structp pp, int i, png_uint_32 y)
{
   if (ps->image == nullptr)
      store_raise(ps, pp, "no allocated image");
   // The offset skips the 2 leading guard bytes. In the example above, i = 1 and y = 2 give (4 +
   // 2) * 15 + 2 = 92.
   size_t offset = (size_t(i) * ps->image_rows + y) * (ps->image_row_bytes + 5) + 2;
   // The row and its 3 trailing guard bytes must fit within image_size.
   if (offset + ps->image_row_bytes + 3 > ps->image_size)
      store_raise(ps, pp, "image too small");
   return ps->image + offset;
}

void image_buffer_release(png_store *ps, png_structp pp)
{
   if (ps->image == nullptr)
      return;
   // Checks only the two outer guard bytes. The per-row guards are left to the callers.
   if (ps->image[-1] != 0xED || ps->image[ps->image_size] != 0xFE)
   {
      if (pp != nullptr)
         png_error(pp, "png_store image overwrite (1)");
      store_report(ps, nullptr, "png_store image overwrite (2)", 1);
   }
   // The block was allocated one byte before image.
   free(ps->image - 1);
   ps->image = nullptr;
   ps->image_size = 0;
}
