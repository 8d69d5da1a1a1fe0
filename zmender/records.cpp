// records.cpp: structure poisoning, the PNG CRC, byte-level reading and
// writing on the file streams, the strip test, messages and stop().
#include "zmender.h"

#include <cerrno>
#include <cstring>

// ---- Poisoning ----
// Fresh and released structures are filled with pseudo-random bytes so that
// a field the code forgets to set does not read as zero.  The generator is a
// 64-bit shift register seeded once per run.
static png_uint_32 poison_high = 0x12345678U;
// Together with poison_high this is the 64-bit register, high word first; poison_reset() puts both
// back to these starting values, so the fills that follow repeat the same bytes.
static png_uint_32 poison_low = 0x9abcdef0U;

void poison_reset(void)
{
   poison_high = 0x12345678U;
   poison_low = 0x9abcdef0U;
}

// Each output byte is mixed from bits of the register and then shifted in at the bottom as the
// register moves left by 8, its top byte dropping out; the bytes depend only on how many were
// filled since the last reset.
void poison_fill(void *p, std::size_t size)
{
   png_bytep out = static_cast<png_bytep>(p);

   while (size-- > 0)
   {
      png_uint_32 byte = ((poison_high << 7 | poison_low >> 25) ^ (poison_low >> 12)) & 0xffU;

      poison_high = (poison_high << 8) | (poison_low >> 24);
      poison_low = (poison_low << 8) | byte;
      *out++ = static_cast<png_byte>(byte);
   }
}

// ---- CRC-32 as PNG uses it (ISO 3309, reflected polynomial 0xedb88320) ----
static png_uint_32 crc_table[256];
static int crc_table_ready = 0;

// Builds the 256-entry table of the reflected CRC-32: entry n is n run through eight single-bit
// steps, XOR-ing in the polynomial whenever the bit shifted out is 1.
static void make_crc_table(void)
{
   for (png_uint_32 n = 0; n < 256; ++n)
   {
      png_uint_32 c = n;

      for (int k = 0; k < 8; ++k)
         c = (c & 1) ? 0xedb88320U ^ (c >> 1) : c >> 1;

      crc_table[n] = c;
   }

   crc_table_ready = 1;
}

// Builds the table on first use; the register is the running, uncomplemented value, so PNG's CRC
// is this value XOR 0xffffffff.
png_uint_32 crc_add_byte(png_uint_32 crc, png_byte byte)
{
   if (!crc_table_ready)
      make_crc_table();

   return crc_table[(crc ^ byte) & 0xff] ^ (crc >> 8);
}

// Feeds the four type bytes most significant first, as they stand in the file, into a register
// preset to all ones; the value returned is still the register, to be complemented to give a PNG
// CRC.
png_uint_32 crc_of_type(png_uint_32 type)
{
   png_uint_32 crc = 0xffffffffU;

   for (int shift = 24; shift >= 0; shift -= 8)
      crc = crc_add_byte(crc, static_cast<png_byte>(type >> shift));

   return crc;
}

// ---- Reading ----

// After a read that came up short: 1 when the call was `interrupted` and
// should be made again, else 0 with read_errno saying why the data ended
// (0 at the end of the file).
static int retry_after_short_read(struct file *file, bool interrupted)
{
   // An interrupted read clears the stream's error and end flags so that the next getc or fread
   // tries again.
   if (interrupted)
   {
      errno = 0;
      std::clearerr(file->in_stream);
      return 1;
   }
   // EDOM is recorded for a short read that set neither the error flag nor the end flag.
   if (std::ferror(file->in_stream))
      file->read_errno = errno;
   else if (std::feof(file->in_stream))
      file->read_errno = 0;
   else
      file->read_errno = EDOM;
   return 0;
}

// Returns the next byte and counts it in read_count; on end of file, a read error or an
// out-of-range value it returns EOF with TRUNCATED set, retrying only reads cut short by EINTR.
int next_byte(struct file *file)
{
   for (;;)
   {
      int c = std::getc(file->in_stream);

      if (c != EOF)
      {
         if (c < 0 || c > 255)
         {
            // getc promises an unsigned char value or EOF.
            file->status_code |= INTERNAL_FAULT;
            file->read_errno = ERANGE;
            report_message(file, UNEXPECTED_ERROR_CODE, "file read");
            break;
         }

         ++file->read_count;
         return c;
      }

      if (retry_after_short_read(file, errno == EINTR))
         continue;
      break;
   }

   file->status_code |= TRUNCATED;
   return EOF;
}

// Returns how many of the four bytes were read, so 4 means success and only then is the value
// stored: bytes 00 00 00 0d give 13, while a file ending after two bytes returns 2 and leaves
// *value as it was.
int read_u32_be(struct file *file, png_uint_32 *value)
{
   png_uint_32 v = 0;
   int n = 0;

   while (n < 4)
   {
      int c = next_byte(file);

      if (c == EOF)
         break;

      v = (v << 8) | static_cast<png_uint_32>(c);
      ++n;
   }

   if (n == 4)
      *value = v;

   return n;
}

// Re-reads a byte of data checked before, so any failure stops the file as unexpected; stop()
// jumps away and never returns.
png_byte data_byte(struct file *file)
{
   int c = std::getc(file->in_stream);

   if (c >= 0 && c <= 255)
      return static_cast<png_byte>(c);

   if (errno != 0)
      file->read_errno = errno;

   stop(file, UNEXPECTED_ERROR_CODE, "reread");
}

// Adds `count` bytes to a CRC register (zlib's crc32 works on the
// complemented register).
png_uint_32 crc_add_bytes(png_uint_32 crc, png_const_bytep data, std::size_t count)
{
   while (count > 0)
   {
      // Pieces of at most 2^30 bytes keep each length within uInt when std::size_t is wider.
      uInt n = count > 0x40000000U ? 0x40000000U : static_cast<uInt>(count);

      crc = static_cast<png_uint_32>(crc32(crc ^ 0xffffffffU, data, n)) ^ 0xffffffffU;
      data += n;
      count -= n;
   }

   return crc;
}

// As `length` calls of next_byte(), read in blocks.
int read_and_crc(struct file *file, png_uint_32 length)
{
   // One shared 64 KiB buffer; bytes are counted and added to the CRC as they arrive, but read_crc
   // is only updated once all `length` bytes were read.
   static png_byte buffer[65536];
   png_uint_32 crc = file->read_crc;

   while (length > 0)
   {
      std::size_t want = length < sizeof buffer ? length : sizeof buffer;
      std::size_t got = std::fread(buffer, 1, want, file->in_stream);

      file->read_count += static_cast<png_uint_32>(got);
      crc = crc_add_bytes(crc, buffer, got);
      length -= static_cast<png_uint_32>(got);

      if (got < want)
      {
         // A read interrupted by a signal carries on with the bytes still wanted; anything else
         // ends the read with TRUNCATED.
         if (retry_after_short_read(file, std::ferror(file->in_stream) && errno == EINTR))
            continue;
         file->status_code |= TRUNCATED;
         return 0;
      }
   }

   file->read_crc = crc;
   return 1;
}

// As `count` calls of data_byte().
void data_bytes(struct file *file, png_bytep buffer, std::size_t count)
{
   // errno is cleared so that only an error from this fread is recorded.
   errno = 0;

   if (std::fread(buffer, 1, count, file->in_stream) != count)
   {
      if (errno != 0)
         file->read_errno = errno;

      stop(file, UNEXPECTED_ERROR_CODE, "reread");
   }
}

// As `count` calls of emit_byte().
void emit_bytes(struct file *file, png_const_bytep data, std::size_t count)
{
   // Without an output stream nothing is written, but written_count still grows by `count`.
   if (file->out_stream != nullptr)
   {
      errno = 0;

      if (std::fwrite(data, 1, count, file->out_stream) != count)
      {
         file->write_errno = errno;
         file->status_code |= WRITE_FAILED;
         stop(file, WRITE_ERROR_CODE, "write byte");
      }
   }

   file->written_count += static_cast<png_uint_32>(count);
}

void get_position(struct file *file, std::fpos_t *pos)
{
   // Cleared first, so that positions compare whole (a byte stream's
   // position may leave its conversion state unset).
   std::memset(pos, 0, sizeof *pos);

   if (std::fgetpos(file->in_stream, pos))
   {
      std::perror(file->file_name);
      stop(file, READ_ERROR_CODE, "fgetpos");
   }
}

// Records the current input position in data_pos, which chunk_init() copies into the new chunk.
void save_position(struct file *file) { get_position(file, &file->data_pos); }

void restore_position(struct file *file, const std::fpos_t *pos)
{
   // A seek costs a system call even within the stream's buffer (the C
   // library resynchronises the descriptor); going back to where the stream
   // already is costs nothing.
   std::fpos_t here;

   std::memset(&here, 0, sizeof here);
   if (std::fgetpos(file->in_stream, &here) == 0 && std::memcmp(&here, pos, sizeof here) == 0)
      return;

   if (std::fsetpos(file->in_stream, pos))
   {
      std::perror(file->file_name);
      stop(file, READ_ERROR_CODE, "fsetpos");
   }
}

// Moves the input on by `count` bytes that were read and checked before.
void skip_bytes(struct file *file, long count, const char *message)
{
   // errno is cleared so a stale value is not reported if the skip fails.
   errno = 0;

   // A short skip forward (a CRC and the next chunk header) is read from the
   // stream's buffer rather than sought, which would cost a system call.
   png_byte skipped[16];

   // Negative and longer counts go through fseek relative to the current position.
   if (count >= 0 && count <= static_cast<long>(sizeof skipped))
   {
      if (std::fread(skipped, 1, static_cast<std::size_t>(count), file->in_stream) ==
          static_cast<std::size_t>(count))
         return;
   }
   else if (!std::fseek(file->in_stream, count, SEEK_CUR))
      return;

   {
      if (errno != 0)
         file->read_errno = errno;

      stop(file, UNEXPECTED_ERROR_CODE, message);
   }
}

// Returns to the chunk's first data byte; read_count goes back to 8, the length and type bytes
// that lie before it.
void rewind_chunk(struct chunk *chunk)
{
   struct file *file = chunk->file;

   file->read_count = 8;
   restore_position(file, &chunk->data_pos);
}

void emit_byte(struct file *file, png_byte byte)
{
   if (file->out_stream != nullptr)
   {
      errno = 0;

      // putc returns the byte written as an unsigned char, equal to the promoted png_byte, or EOF
      // on failure.
      if (std::putc(byte, file->out_stream) != byte)
      {
         file->write_errno = errno;
         file->status_code |= WRITE_FAILED;
         stop(file, WRITE_ERROR_CODE, "write byte");
      }
   }

   ++file->written_count;
}

// ---- Chunk types ----
static int is_letter(png_uint_32 c) { return (c >= 65 && c <= 90) || (c >= 97 && c <= 122); }

// Each of the four bytes must be an ASCII letter, A to Z or a to z.
int type_is_letters(png_uint_32 type)
{
   return is_letter(type >> 24) && is_letter((type >> 16) & 0xff) &&
          is_letter((type >> 8) & 0xff) && is_letter(type & 0xff);
}

// Also requires bit 0x20 of the third byte clear: PNG's reserved bit, meaning an upper-case third
// letter.
int type_is_plausible(png_uint_32 type)
{
   return type_is_letters(type) && ((type >> 8) & 0x20) == 0;
}

// Returns 1 when a chunk of this type is dropped at the `global->strip` level; the levels are
// ordered, each test asking for at least a given level.
int strip_this_chunk(const struct global *global, png_uint_32 type)
{
   const unsigned int strip = global->strip;

   // Bit 0x20 of the first byte is PNG's ancillary bit; a chunk without it, such as IDAT, is
   // critical and kept at every level.
   if ((type & 0x20000000U) == 0) // critical
      return 0;

   switch (type)
   {
   case CHUNK_bKGD:
      return strip >= STRIP_TRANSFORM;

   case CHUNK_cHRM:
   case CHUNK_iCCP:
      return strip > STRIP_TRANSFORM;

   case CHUNK_gAMA:
   case CHUNK_sRGB:
      return strip > STRIP_COLOR;

   case CHUNK_fRAc:
   case CHUNK_gIFg:
   case CHUNK_gIFt:
   case CHUNK_gIFx:
   case CHUNK_hIST:
   case CHUNK_iTXt:
   case CHUNK_oFFs:
   case CHUNK_pCAL:
   case CHUNK_pHYs:
   case CHUNK_sCAL:
   case CHUNK_sPLT:
   case CHUNK_sTER:
   case CHUNK_tEXt:
   case CHUNK_tIME:
   case CHUNK_zTXt:
      return strip > STRIP_UNSAFE;

   // sBIT and tRNS are kept at every level.
   case CHUNK_sBIT:
   case CHUNK_tRNS:
      return 0;

   default:
      // Bit 0x20 of the last byte is PNG's safe-to-copy bit: unknown safe-to-copy chunks go from
      // STRIP_UNUSED on, unknown unsafe ones from STRIP_UNSAFE on.
      if (type & 0x20) // safe to copy
         return strip >= STRIP_UNUSED;
      return strip >= STRIP_UNSAFE;
   }
}

// ---- Chunk records ----
void chunk_init(struct chunk *chunk, struct file *file)
{
   // Only one chunk record may be attached to a file at a time; it takes its length, type and data
   // position from the header just read and starts both digit counts at zero.
   if (file->chunk != nullptr)
      internal_error(file, "chunk already allocated");

   poison_fill(chunk, sizeof *chunk);
   chunk->file = file;
   chunk->global = file->global;
   chunk->data_pos = file->data_pos;
   chunk->chunk_length = file->header_length;
   chunk->chunk_type = file->header_type;
   chunk->uncompressed_digits = 0;
   chunk->compressed_digits = 0;
   file->chunk = chunk;
}

void chunk_release(struct chunk *chunk)
{
   struct file *file = chunk->file;

   // Poisoned before being detached, so a record used after release reads as pseudo-random bytes
   // rather than its old values.
   poison_fill(chunk, sizeof *chunk);
   file->chunk = nullptr;
}

// ---- Messages ----
void put_type(png_uint_32 type, std::FILE *out)
{
   // Indexed by the low five bits, with bit 0x20 choosing the table: a letter prints as itself,
   // 'I' (73) being upper[9], while any other byte prints as a printable character, never as a raw
   // control byte.
   static const char lower[] = "!abcdefghijklmnopqrstuvwxyz56789";
   static const char upper[] = "@ABCDEFGHIJKLMNOPQRSTUVWXYZ01234";

   for (int shift = 24; shift >= 0; shift -= 8)
   {
      unsigned int c = (type >> shift) & 0xff;

      std::putc((c & 0x20) ? lower[c & 0x1f] : upper[c & 0x1f], out);
   }
}

// Writes text as one field without spaces: 33 to 126 as themselves, space and 9 to 13 as '_',
// anything else as a backslash and three octal digits, 0xe9 giving \351.
void put_sanitised(const char *text, std::FILE *out)
{
   for (; *text != 0; ++text)
   {
      unsigned int c = static_cast<unsigned char>(*text);

      if (c >= 33 && c <= 126)
         std::putc(static_cast<int>(c), out);
      else if (c == 32 || (c >= 9 && c <= 13))
         std::putc('_', out);
      else
         std::fprintf(out, "\\%.3o", c);
   }
}

// The one-word code name for the ERR line that stop() prints.
const char *stop_word(int code)
{
   switch (code)
   {
   case WARNING_CODE:
      return "warning";
   case LIBPNG_ERROR_CODE:
      return "libpng";
   case ZLIB_ERROR_CODE:
      return "zlib";
   case INVALID_ERROR_CODE:
      return "invalid";
   case READ_ERROR_CODE:
      return "read";
   case WRITE_ERROR_CODE:
      return "write";
   case UNEXPECTED_ERROR_CODE:
      return "unexpected";
   default:
      return "INVALID";
   }
}

// The words that begin a message on stderr.
const char *stop_prefix(int code)
{
   switch (code)
   {
   case WARNING_CODE:
      return "libpng warning:";
   case LIBPNG_ERROR_CODE:
      return "libpng error:";
   case ZLIB_ERROR_CODE:
      return "zlib error:";
   case INVALID_ERROR_CODE:
      return "invalid";
   case READ_ERROR_CODE:
      return "read failure:";
   case WRITE_ERROR_CODE:
      return "write error";
   case UNEXPECTED_ERROR_CODE:
      return "unexpected error:";
   default:
      return "INVALID (internal error):";
   }
}

void report_message(struct file *file, int code, const char *message)
{
   int err = 0;

   // Chooses the errno to show: the read one for read errors, the write one for write errors, and
   // for unexpected errors the read one unless it is zero.
   switch (code)
   {
   case READ_ERROR_CODE:
      err = file->read_errno;
      break;
   case WRITE_ERROR_CODE:
      err = file->write_errno;
      break;
   case UNEXPECTED_ERROR_CODE:
      err = file->read_errno != 0 ? file->read_errno : file->write_errno;
      break;
   default:
      break;
   }

   if (err != 0)
      std::fprintf(stderr, "%s: %s %s [%s]\n", file->file_name, stop_prefix(code), message,
                   std::strerror(err));
   else
      std::fprintf(stderr, "%s: %s %s\n", file->file_name, stop_prefix(code), message);
}

// Messages go to stderr only when global->errors is set.
void report_if_errors(struct file *file, int code, const char *message)
{
   if (file->global->errors)
      report_message(file, code, message);
}

void chunk_note(struct file *file, png_uint_32 type, const char *message)
{
   if (file->global->errors)
   {
      std::fputs(file->file_name, stderr);
      std::fputs(": ", stderr);
      put_type(type, stderr);
      std::fputs(": ", stderr);
      std::fputs(message, stderr);
      std::putc('\n', stderr);
   }
}

// ---- The "--summary" line ----
void summary_add(struct type_list *list, png_uint_32 type)
{
   // A type is listed once; beyond SUMMARY_TYPES distinct types, further ones only set `more`,
   // printed as "and others".
   for (int i = 0; i < list->count; ++i)
      if (list->type[i] == type)
         return;

   if (list->count < SUMMARY_TYPES)
      list->type[list->count++] = type;
   else
      list->more = 1;
}

// Appends "; " (or the start text) and `words` followed by the list.
static void summary_item(int *items, const char *words, const struct type_list *list,
                         const char *after)
{
   // A list given but empty adds nothing; a null list adds just the words, as in "the file ends
   // early".
   if (list != nullptr && list->count == 0)
      return;

   // The first item follows a single space, later ones "; ", giving for example " Found: bad CRC
   // in tEXt, zTXt; the file ends early".
   std::fputs(*items > 0 ? "; " : " ", stdout);
   ++*items;
   std::fputs(words, stdout);

   if (list != nullptr)
   {
      for (int i = 0; i < list->count; ++i)
      {
         std::fputs(i == 0 ? " " : ", ", stdout);
         put_type(list->type[i], stdout);
      }
      if (list->more)
         std::fputs(" and others", stdout);
   }

   std::fputs(after, stdout);
}

// One line in plain words: how far the file was read, what was found, what
// the corrected stream repairs and where it went: `output` (a name or a few
// words) followed by `note`.
void print_summary(struct file *file, const char *output, const char *note)
{
   // Value-initialised, so all lists are empty and all flags 0, which makes the Repaired part read
   // " nothing".
   static const struct file_summary no_repairs = {};
   const struct file_summary *s = &file->summary;
   const png_uint_32 status = file->status_code;
   int items = 0;

   std::fputs(file->file_name, stdout);

   // When the file was not opened, WRITE_FAILED tells that the output, not the input, could not be
   // opened.
   if (!s->opened)
      std::fputs((status & WRITE_FAILED) ? ": not read (the output could not be opened)."
                                         : ": not read (could not be opened).",
                 stdout);
   else if (file->completed)
      std::fputs(": read to the end.", stdout);
   else
   {
      std::fputs(": not read to the end (", stdout);
      std::fputs(s->stop_message, stdout);
      std::fputs(").", stdout);
   }

   std::fputs(" Found:", stdout);
   summary_item(&items, "bad CRC in", &s->bad_crc, "");
   summary_item(&items, "wrong length of", &s->bad_length, "");
   summary_item(&items, "no chunk end found after the header of", &s->end_not_found, "");
   if (status & TRUNCATED)
      summary_item(&items, "the file ends early", nullptr, "");
   summary_item(&items, "reserved bit set in", &s->reserved, "");
   // far_back and extra_compressed appear again under Repaired, as a window enlarged and data cut
   // off.
   summary_item(&items, "too-far-back distances in", &s->far_back, "");
   summary_item(&items, "wrong zlib header check value in", &s->header_check, "");
   summary_item(&items, "broken zlib stream in", &s->broken_stream, "");
   summary_item(&items, "data after the zlib stream in", &s->extra_compressed, "");
   if (s->extra_uncompressed)
      summary_item(&items, "more image data than the image needs", nullptr, "");
   if (s->after_iend)
      summary_item(&items, "data after IEND", nullptr, "");
   if (status & INTERNAL_FAULT)
      summary_item(&items, "an internal error", nullptr, "");
   if (items == 0)
      std::fputs(" nothing wrong", stdout);

   // A file that was stopped has no corrected stream, unless the part before
   // the stop was kept.
   items = 0;
   std::fputs(". Repaired:", stdout);
   // Only a completed file, or a stopped one whose partial output was kept with keep_partial and
   // an output name, reports repairs.
   if (!file->completed && !(file->global->keep_partial && file->output_name != nullptr))
      s = &no_repairs;
   summary_item(&items, "CRC of", &s->crc_fixed, " recomputed");
   summary_item(&items, "length of", &s->length_fixed, " corrected");
   summary_item(&items, "zlib window of", &s->far_back, " enlarged");
   summary_item(&items, "zlib header check value of", &s->header_check, " corrected");
   summary_item(&items, "zlib window of", &s->smaller_window, " made smaller");
   summary_item(&items, "data after the zlib stream of", &s->extra_compressed, " cut off");
   summary_item(&items, "removed for a bad CRC:", &s->removed_crc, "");
   summary_item(&items, "removed for a broken stream:", &s->removed_broken, "");
   summary_item(&items, "stripped:", &s->stripped, "");
   if (s->iend_added)
      summary_item(&items, "IEND supplied", nullptr, "");
   if (items == 0)
      std::fputs(" nothing", stdout);

   std::fputs(". Output: ", stdout);
   std::fputs(output, stdout);
   std::fputs(note, stdout);
   std::fputs(".\n", stdout);
}

void stop(struct file *file, int code, const char *message)
{
   report_if_errors(file, code, message);

   // Only the first stop message is kept for the summary, cut to fit the buffer and always
   // terminated.
   if (file->summary.stop_message[0] == 0)
   {
      std::strncpy(file->summary.stop_message, message, sizeof file->summary.stop_message - 1);
      file->summary.stop_message[sizeof file->summary.stop_message - 1] = 0;
   }

   // Unless quiet is 2 or more, one line goes to stdout: the chunk type, "ERR", status_code in two
   // hex digits, the code word, both errno texts, the message and the file name, every field
   // before the name being free of spaces.
   if (file->global->quiet < 2)
   {
      png_uint_32 type = file->header_type;

      if (file->chunk != nullptr)
      {
         type = file->chunk->chunk_type;

         // A libpng warning or error met in IDAT while written_count is still 8 is shown as HEAD.
         if ((code == WARNING_CODE || code == LIBPNG_ERROR_CODE) && type == CHUNK_IDAT &&
             file->written_count == 8)
            type = 0;
      }

      if (type == 0)
         std::fputs("HEAD", stdout);
      else
         put_type(type, stdout);

      std::printf(" ERR %.2x %s ", file->status_code, stop_word(code));
      put_sanitised(std::strerror(file->read_errno), stdout);
      std::putc(' ', stdout);
      put_sanitised(std::strerror(file->write_errno), stdout);
      std::putc(' ', stdout);
      put_sanitised(message, stdout);
      std::putc(' ', stdout);
      std::fputs(file->file_name, stdout);
      std::putc('\n', stdout);
   }

   // UNREADABLE is set on every stop, warnings included.
   file->status_code |= UNREADABLE;

   // An inflate stream left open by a stream check would be lost by the jump.
   if (file->zlib != nullptr)
   {
      struct zlib *zlib = file->zlib;

      file->zlib = nullptr;
      if (zlib->state != ZLIB_NO_INFLATE)
         inflateEnd(&zlib->z);
      zlib->state = ZLIB_NO_INFLATE;
   }

   // longjmp makes the setjmp on jump_target return `code`, so stop() never returns and callers
   // need nothing after it.
   file->stop_code = code;
   std::longjmp(file->jump_target, code);
}

void stop_bad_header(struct file *file, const char *message)
{
   // Header checks stop with INVALID_ERROR_CODE, printed with the word "invalid".
   stop(file, INVALID_ERROR_CODE, message);
}

void internal_error(struct file *file, const char *message)
{
   // INTERNAL_FAULT also makes the summary report an internal error.
   file->status_code |= INTERNAL_FAULT;
   stop(file, UNEXPECTED_ERROR_CODE, message);
}
