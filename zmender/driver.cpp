// driver.cpp: the command line, the per-file driver and the corrected PNG
// stream that libpng reads through read_callback().
//
// libpng never reads an input file directly.  read_callback() builds the
// stream from this program's own parse of the file: the signature, then each
// kept chunk with a length known to be right, its data (with a repaired zlib
// header where the stream check asked for one) and a freshly computed CRC.
// Every byte handed to libpng is also written to the output file, if any.
#include "zmender.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

#include "version.h"

#define MAX_OUTPUT_NAME 4096

// ---- The temporary output file and signals ----
// While an output is written to a temporary file beside its name, the path
// of that file is kept here, so that SIGINT, SIGTERM and SIGHUP remove it
// before the program dies of the signal.  The path is set and cleared with
// those signals blocked.  (The temporary name is the output name and at most
// 8 more bytes; longer output names are refused.)
static char temp_output_path[MAX_OUTPUT_NAME + 16];
static volatile std::sig_atomic_t temp_output_set = 0;

static const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

static void remove_temp_output_and_die(int sig)
{
   if (temp_output_set)
      unlink(temp_output_path);
   signal(sig, SIG_DFL);
   raise(sig); // delivered when the handler returns
}

static void block_cleanup_signals(sigset_t *old)
{
   sigset_t set;

   sigemptyset(&set);
   for (int sig : cleanup_signals)
      sigaddset(&set, sig);
   sigprocmask(SIG_BLOCK, &set, old);
}

// Signals ignored when the program started (as under nohup) stay ignored.
static void install_cleanup_handlers(void)
{
   for (int sig : cleanup_signals)
   {
      struct sigaction action, old;

      std::memset(&action, 0, sizeof action);
      action.sa_handler = remove_temp_output_and_die;
      sigemptyset(&action.sa_mask);
      for (int other : cleanup_signals)
         sigaddset(&action.sa_mask, other);

      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
         sigaction(sig, &action, nullptr);
   }
}

// ---- The run ----
void global_setup(struct global *global)
{
   global->errors = 0;
   global->warnings = 0;
   global->optimize = 0;
   global->quiet = 0;
   global->verbose = 0;
   global->strip = STRIP_NONE;
   global->keep_partial = 0;
   global->summary = 0;
   global->max_idat_size = 0;
   global->exit_mask = 0;
   global->idat_store.next = nullptr;
   global->idat_store.length = IDAT_STORE_LENGTH;
   global->idat_store.count = 0;
   global->idat_store.lengths = global->idat_store_lengths;
   global->zlib_bytewise = 0;
   global->alloc_hook = nullptr;
}

int global_teardown(struct global *global)
{
   struct IDAT_list *node = global->idat_store.next;

   while (node != nullptr)
   {
      struct IDAT_list *next = node->next;

      std::free(node);
      node = next;
   }

   global->idat_store.next = nullptr;
   return static_cast<int>(global->exit_mask);
}

void print_help(std::FILE *out, const char *program)
{
   std::fprintf(out, "Usage: %s {[options] png-file}\n", program);

   for (int i = 0; i < help_line_count(); ++i)
   {
      std::fputs(help_text[i], out);
      std::putc('\n', out);
   }
}

void print_usage(const char *program)
{
   print_help(stderr, program);
   std::exit(255);
}

// ---- Chunk walk ----
static int process_chunk(struct file *file, png_uint_32 file_crc, png_uint_32 next_length,
                         png_uint_32 next_type);

static int end_after_chunk(struct file *file, png_uint_32 file_crc);

// resync() found where the chunk really ends, `length` bytes after its header.
static void length_found(struct file *file, png_uint_32 length, png_uint_32 crc)
{
   if (length != file->header_length)
   {
      file->status_code |= BAD_LENGTH;
      summary_add(&file->summary.bad_length, file->header_type);
      summary_add(&file->summary.length_fixed, file->header_type);
   }

   file->header_length = length;
   file->read_crc = crc;
}

[[noreturn]] static void resync_failed(struct file *file)
{
   file->status_code |= BAD_LENGTH;
   summary_add(&file->summary.end_not_found, file->header_type);
   stop(file, READ_ERROR_CODE, "damaged PNG stream");
}

// The chunk's length field may be wrong: scan forward from its data for four
// bytes that are the CRC of everything before them and that are followed by
// a plausible chunk header (or that end IEND, or the file).  A chunk whose
// CRC is found where the file ends is complete: the file was cut after it.
static int resync(struct file *file)
{
   const png_uint_32 type = file->header_type;
   png_uint_32 window;

   if (file->global->verbose)
   {
      std::fputs(" SYNC ", stderr);
      put_type(type, stderr);
      std::putc('\n', stderr);
   }

   restore_position(file, &file->data_pos);
   file->read_count = 8;

   if (read_u32_be(file, &window) < 4)
      resync_failed(file);

   // Bytes read after the window and not yet shifted into it.
   png_byte ahead[8];
   int ahead_count = 0, ahead_start = 0;
   png_uint_32 crc = crc_of_type(type);

   for (png_uint_32 length = 0; length <= 0x7fffffffU; ++length)
   {
      if ((crc ^ 0xffffffffU) == window)
      {
         if (type == CHUNK_IEND)
         {
            length_found(file, length, crc);
            return process_chunk(file, window, 0, 0);
         }

         while (ahead_count < 8)
         {
            int c = next_byte(file);

            if (c == EOF)
            {
               length_found(file, length, crc);
               return end_after_chunk(file, window);
            }

            ahead[(ahead_start + ahead_count++) & 7] = static_cast<png_byte>(c);
         }

         png_uint_32 next_length = 0, next_type = 0;

         for (int i = 0; i < 4; ++i)
            next_length = (next_length << 8) | ahead[(ahead_start + i) & 7];
         for (int i = 4; i < 8; ++i)
            next_type = (next_type << 8) | ahead[(ahead_start + i) & 7];

         if (next_length < 0x7fffffffU && type_is_plausible(next_type))
         {
            length_found(file, length, crc);
            file->read_count -= 8;
            return process_chunk(file, window, next_length, next_type);
         }
      }

      // Shift one byte from the window into the CRC.
      int c;

      crc = crc_add_byte(crc, static_cast<png_byte>(window >> 24));

      if (ahead_count > 0)
      {
         c = ahead[ahead_start];
         ahead_start = (ahead_start + 1) & 7;
         --ahead_count;
      }
      else
      {
         c = next_byte(file);

         if (c == EOF)
            resync_failed(file);
      }

      window = (window << 8) | static_cast<png_uint_32>(c);
   }

   resync_failed(file);
}

// IEND has no data, so a length other than 0 is wrong whatever follows.
// The CRC decides what the bytes after the header are: the CRC of an empty
// IEND, or the data the length claims followed by their CRC.  IEND is handed
// over empty either way, so nothing after its header reaches the output.
static int load_iend_with_length(struct file *file)
{
   const png_uint_32 empty_crc = crc_of_type(CHUNK_IEND);
   png_uint_32 file_crc = 0;

   file->status_code |= BAD_LENGTH;
   summary_add(&file->summary.bad_length, CHUNK_IEND);
   summary_add(&file->summary.length_fixed, CHUNK_IEND);

   if (read_u32_be(file, &file_crc) != 4 || file_crc != (empty_crc ^ 0xffffffffU))
   {
      png_uint_32 stored;

      restore_position(file, &file->data_pos);
      file->read_crc = empty_crc;

      if (read_and_crc(file, file->header_length) && read_u32_be(file, &stored) == 4 &&
          stored == (file->read_crc ^ 0xffffffffU))
      {
         chunk_note(file, CHUNK_IEND, "data dropped");
         file_crc = empty_crc ^ 0xffffffffU;
      }
   }

   file->header_length = 0;
   file->read_crc = empty_crc;
   return process_chunk(file, file_crc, 0, 0);
}

// The file ends after the chunk whose header is in header_length/header_type
// (its data and CRC are complete and right) or inside the IEND chunk: it was
// cut at a chunk boundary.  When the image data has been read, what is there
// is kept and the IEND the file lacks is supplied; otherwise there is no
// image to read.
static int end_after_chunk(struct file *file, png_uint_32 file_crc)
{
   const png_uint_32 type = file->header_type;

   if (type != CHUNK_IDAT && !file->image_data_done)
      stop(file, READ_ERROR_CODE, "file ends before the image data");

   chunk_note(file, type, "the file ends after this chunk: IEND supplied");
   file->summary.iend_added = 1;
   file->iend_missing = 1;

   if (type == CHUNK_IEND)
   {
      file->header_length = 0;
      file->read_crc = crc_of_type(CHUNK_IEND);
      return process_chunk(file, file->read_crc ^ 0xffffffffU, 0, 0);
   }

   return process_chunk(file, file_crc, 0, CHUNK_IEND);
}

// Reads the chunk whose header is in header_length/header_type (the input is
// at its data), checks it and the header that follows it; returns what
// process_chunk() returns.
static int load_one_chunk(struct file *file)
{
   const png_uint_32 type = file->header_type;
   const png_uint_32 length = file->header_length;

   if (type == 0)
      stop(file, UNEXPECTED_ERROR_CODE, "read beyond IEND");

   if (file->global->verbose > 2)
   {
      std::fputs("   ", stderr);
      put_type(type, stderr);
      std::fprintf(stderr, " %lu\n", static_cast<unsigned long>(length));
   }

   file->read_crc = crc_of_type(type);

   if (type == CHUNK_IEND && file->iend_missing)
      return process_chunk(file, file->read_crc ^ 0xffffffffU, 0, 0);

   if (type == CHUNK_IEND && length != 0)
      return load_iend_with_length(file);

   // The CRC and the header after the data are read first, by seeking over
   // the data, and the data is read for its CRC only when they are there.  A
   // wrong length is thus found without first reading the file up to where
   // the length points, which would make a file of many chunks with wrong
   // lengths take time quadratic in its size.  The status bits and the
   // outcome are those of reading the data first.
   std::fpos_t data_pos, after;
   png_uint_32 file_crc, next_length = 0, next_type = 0;
   int found = 0;

   get_position(file, &data_pos);

   if (std::fseek(file->in_stream, static_cast<long>(length), SEEK_CUR))
   {
      std::perror(file->file_name);
      stop(file, READ_ERROR_CODE, "fseek");
   }

   if (read_u32_be(file, &file_crc) == 4)
   {
      // A type whose reserved bit is set is taken here, where the chunk
      // before it vouches for its place with a right CRC (checked below); it
      // is no help to find a lost chunk end (see resync()).
      found = type == CHUNK_IEND ||
              (read_u32_be(file, &next_length) == 4 && next_length <= 0x7fffffffU &&
               read_u32_be(file, &next_type) == 4 && type_is_letters(next_type));
   }
   else if (type == CHUNK_IEND && length == 0 && file->image_data_done)
      return end_after_chunk(file, 0);

   // A file that ends after the CRC goes to resync(), which finds the end
   // of the chunk, wherever it is, with one reading of its data.
   if (found)
   {
      get_position(file, &after);
      restore_position(file, &data_pos);
      found = read_and_crc(file, length);
      restore_position(file, &after);

      if (found && type != CHUNK_IEND && !type_is_plausible(next_type) &&
          (file->read_crc ^ 0xffffffffU) != file_crc)
         found = 0;
   }

   if (!found)
      return resync(file);

   if (type == CHUNK_IEND)
      return process_chunk(file, file_crc, 0, 0);

   file->read_count -= 8;
   return process_chunk(file, file_crc, next_length, next_type);
}

// Loads chunks until one is kept; it is then the current chunk.  Dropped
// chunks and IDAT chunks before the last of a run are loaded in this loop
// rather than by recursion, so a file of many chunks needs no deep stack.
void load_chunk(struct file *file)
{
   while (!load_one_chunk(file))
   {
   }
}

// Returns 1 when the chunk was kept (it is the current chunk), 0 when the
// next chunk, whose header is now in header_length/header_type, must be
// loaded.
static int process_chunk(struct file *file, png_uint_32 file_crc, png_uint_32 next_length,
                         png_uint_32 next_type)
{
   struct global *global = file->global;
   const png_uint_32 type = file->header_type;
   const png_uint_32 length = file->header_length;
   const png_uint_32 crc = file->read_crc ^ 0xffffffffU;

   if (global->verbose > 1)
   {
      std::fputs("  ", stderr);
      put_type(type, stderr);
      std::fprintf(stderr, " %lu 0x%.8x 0x%.8x\n", static_cast<unsigned long>(length), crc,
                   file_crc);
   }

   int drop = 0;

   // A reserved bit that is set says nothing about the chunk's place: libpng
   // reads it as an unknown chunk, and so it is kept like one.
   if (type & 0x2000U)
   {
      chunk_note(file, type, "reserved bit set");
      summary_add(&file->summary.reserved, type);
   }

   if (crc != file_crc)
   {
      file->status_code |= BAD_CRC;
      summary_add(&file->summary.bad_crc, type);

      if (global->strip == STRIP_CRC)
      {
         if ((type & 0x20000000U) == 0)
            stop(file, READ_ERROR_CODE, "bad CRC in critical chunk");

         chunk_note(file, type, "skipped: bad CRC");
         summary_add(&file->summary.removed_crc, type);
         drop = 1;
      }
      else
         chunk_note(file, type, "bad CRC");
   }

   if (drop || strip_this_chunk(global, type))
   {
      if (!drop)
         summary_add(&file->summary.stripped, type);

      file->header_length = next_length;
      file->header_type = next_type;
      save_position(file);
      return 0;
   }

   if (type != CHUNK_IDAT)
      file->alloc(file, 0);
   else if (file->idat != nullptr)
      file->chunk->chunk_length = length;
   else
      file->alloc(file, 1);

   struct chunk *chunk = file->chunk;

   file->header_length = next_length;
   file->header_type = next_type;
   save_position(file);
   chunk->patch_offset = 0;
   chunk->patch_length = 0;

   int keep = 1;

   // Chunks whose stream is checked below are kept only if it decodes.
   if (crc != file_crc && type != CHUNK_iCCP && type != CHUNK_zTXt && type != CHUNK_iTXt)
      summary_add(&file->summary.crc_fixed, type);

   switch (type)
   {
   case CHUNK_IDAT:
      return process_IDAT(file);

   case CHUNK_IHDR:
      if (length != 13)
         stop_bad_header(file, "IHDR length");

      rewind_chunk(chunk);
      file->width = 0;
      for (int i = 0; i < 4; ++i)
         file->width = (file->width << 8) | data_byte(file);
      file->height = 0;
      for (int i = 0; i < 4; ++i)
         file->height = (file->height << 8) | data_byte(file);
      file->bit_depth = data_byte(file);
      file->color_type = data_byte(file);
      file->compression_method = data_byte(file);
      file->filter_method = data_byte(file);
      file->interlace_method = data_byte(file);
      (void)calc_image_size(file);
      return 1;

   case CHUNK_iCCP:
   case CHUNK_zTXt:
      keep = process_zTXt_iCCP(file);
      break;

   case CHUNK_iTXt:
      keep = process_iTXt(file);
      break;

   default:
      break;
   }

   if (!keep)
   {
      file->status_code |= STREAM_REPAIRED;
      summary_add(&file->summary.removed_broken, type);
      chunk_release(chunk);
      restore_position(file, &file->data_pos);
      return 0;
   }

   if (crc != file_crc && (type == CHUNK_iCCP || type == CHUNK_zTXt || type == CHUNK_iTXt))
      summary_add(&file->summary.crc_fixed, type);

   return 1;
}

// libpng's read-data callback.
static void read_callback(png_structp png_ptr, png_bytep buffer, size_t count)
{
   struct file *file = static_cast<struct file *>(png_get_io_ptr(png_ptr));

   if (count == 0)
      stop(file, UNEXPECTED_ERROR_CODE, "read callback for 0 bytes");

restart:
   if (file->read_count < 8)
   {
      // The signature, or the IHDR header after it, is still to be read.
      if (read_u32_be(file, &file->header_length) != 4 ||
          read_u32_be(file, &file->header_type) != 4)
         stop(file, READ_ERROR_CODE, "not a PNG (too short)");

      if (file->state == STATE_START)
      {
         if (file->header_length != 0x89504e47U || file->header_type != 0x0d0a1a0aU)
            stop(file, LIBPNG_ERROR_CODE, "not a PNG (signature)");

         file->written_count = 0;
      }
      else
      {
         if (file->header_length != 13 || file->header_type != CHUNK_IHDR)
            stop(file, LIBPNG_ERROR_CODE, "not a PNG (IHDR)");

         save_position(file);
      }
   }

   png_uint_32 length, type;

   if (file->chunk != nullptr)
   {
      length = file->chunk->chunk_length;
      type = file->chunk->chunk_type;
   }
   else
   {
      length = file->header_length;
      type = file->header_type;
   }

   while (count > 0)
   {
      struct chunk *chunk = file->chunk;
      int next_output_chunk = 0;
      png_byte byte;

      if (file->state != STATE_START && chunk == nullptr)
      {
         load_chunk(file);
         chunk = file->chunk;
         length = chunk->chunk_length;
         type = chunk->chunk_type;
         file->written_count = 0;
      }

      const png_uint_32 written = file->written_count;

      if (written < 4)
         byte = static_cast<png_byte>(length >> (24 - 8 * written));
      else if (written < 8)
         byte = static_cast<png_byte>(type >> (24 - 8 * (written - 4)));
      else
      {
         if (written == 8)
         {
            if (file->state == STATE_START)
            {
               // The signature has been handed over.
               file->read_count = 0;
               file->state = STATE_CHUNKS;
               goto restart;
            }

            chunk->output_crc = crc_of_type(type);

            if (file->state != STATE_IMAGE_DATA && length != 0)
               rewind_chunk(chunk);
         }

         const png_uint_32 data_index = written - 8;

         if (data_index < length && chunk->patch_length == 0)
         {
            // A run of data bytes with no header patch in it: read, added to
            // the CRC and written as a block.
            png_uint_32 n = length - data_index;

            if (n > count)
               n = static_cast<png_uint_32>(count);

            if (file->state == STATE_IMAGE_DATA)
               n = IDAT_advance_run(file, n);

            data_bytes(file, buffer, n);
            chunk->output_crc = crc_add_bytes(chunk->output_crc, buffer, n);
            emit_bytes(file, buffer, n);
            buffer += n;
            count -= n;
            continue;
         }

         if (data_index < length)
         {
            if (file->state == STATE_IMAGE_DATA)
               IDAT_advance(file);

            byte = data_byte(file);

            if (chunk->patch_length > 0)
            {
               if (chunk->patch_offset == 0)
               {
                  byte = chunk->patch_bytes[0];
                  chunk->patch_bytes[0] = chunk->patch_bytes[1];
                  --chunk->patch_length;
               }
               else
                  --chunk->patch_offset;
            }

            chunk->output_crc = crc_add_byte(chunk->output_crc, byte);
         }
         else
         {
            const png_uint_32 crc_index = data_index - length; // 0..3
            const png_uint_32 crc = chunk->output_crc ^ 0xffffffffU;

            byte = static_cast<png_byte>(crc >> (24 - 8 * crc_index));

            if (crc_index == 3)
            {
               if (file->global->verbose > 2)
               {
                  std::fputs("   ", stderr);
                  put_type(type, stderr);
                  std::fprintf(stderr, " %lu 0x%.8x\n", static_cast<unsigned long>(length), crc);
               }

               if (file->state == STATE_IMAGE_DATA && !IDAT_stream_ended(file->idat))
               {
                  chunk->chunk_length = rechunk_length(file->idat, 0);
                  next_output_chunk = 1;
               }
               else
               {
                  if (chunk->patch_length > 0 || chunk->patch_offset > 0)
                     stop(file, UNEXPECTED_ERROR_CODE, "pending rewrite");

                  file->read_count = 8;
                  restore_position(file, &file->data_pos);

                  if (file->idat != nullptr)
                  {
                     IDAT_end(&file->idat);
                     file->image_data_done = 1;
                  }
                  else
                     chunk_release(chunk);
               }
            }
         }
      }

      *buffer++ = byte;
      --count;
      emit_byte(file, byte);

      if (next_output_chunk)
      {
         file->written_count = 0;
         length = chunk->chunk_length;
      }
   }
}

// ---- libpng callbacks ----
static void libpng_error_cb(png_structp png_ptr, png_const_charp message)
{
   struct file *file = static_cast<struct file *>(png_get_error_ptr(png_ptr));

   stop(file, LIBPNG_ERROR_CODE, message);
}

static void libpng_warning_cb(png_structp png_ptr, png_const_charp message)
{
   struct file *file = static_cast<struct file *>(png_get_error_ptr(png_ptr));

   if (file->global->warnings)
      report_message(file, WARNING_CODE, message);
}

// ---- One file ----
void file_work_allocate(struct file *file, int idat)
{
   struct file_work *work = static_cast<struct file_work *>(file->alloc_ptr);

   if (idat)
      IDAT_init(&work->idat, file);
   else
      chunk_init(&work->chunk, file);
}

// Opens the output through output_file (see output_file.h): a regular file
// or a new name gets a temporary file beside it that file_finish() renames
// into place or removes, a link gets the bytes copied in at the end, a device
// or pipe is written directly.  0 with errno set on failure.
static int open_output(struct file *file)
{
   sigset_t old;

   block_cleanup_signals(&old);

   const int error = output_open(&file->output, file->output_name, 0);

   if (error == 0 && file->output.temp_name != nullptr &&
       std::strlen(file->output.temp_name) < sizeof temp_output_path)
   {
      std::strcpy(temp_output_path, file->output.temp_name);
      temp_output_set = 1;
   }

   sigprocmask(SIG_SETMASK, &old, nullptr);
   file->out_stream = file->output.stream;
   errno = error;
   return error == 0;
}

int file_init(struct file *file, struct global *global, const char *file_name,
              const char *output_name, void *alloc_ptr, void (*alloc)(struct file *, int))
{
   poison_fill(file, sizeof *file);
   file->global = global;
   file->file_name = file_name;
   file->output_name = output_name;
   file->status_code = 0;
   file->read_errno = 0;
   file->write_errno = 0;
   file->read_count = 0;
   file->written_count = 0;
   file->state = STATE_START;
   file->header_length = 0;
   file->header_type = 0;
   file->chunk = nullptr;
   file->idat = nullptr;
   file->zlib = nullptr;
   file->in_stream = nullptr;
   file->out_stream = nullptr;
   file->output.stream = nullptr;
   file->output.temp_name = nullptr;
   file->output.how = 0;
   file->completed = 0;
   file->image_data_done = 0;
   file->iend_missing = 0;
   file->stop_code = 0;
   file->alloc_ptr = alloc_ptr;
   file->alloc = alloc;
   std::memset(&file->summary, 0, sizeof file->summary);

   if (file_name == nullptr)
   {
      std::fprintf(stderr, "zmender: internal error: no file name\n");
      file->status_code |= INTERNAL_FAULT;
      return INTERNAL_FAULT;
   }

   file->in_stream = std::fopen(file_name, "rb");

   if (file->in_stream == nullptr)
   {
      file->read_errno = errno;
      file->status_code |= UNREADABLE;
      std::perror(file_name);
      return UNREADABLE;
   }

   // The image data is read three times, each time in order (its CRC, its
   // zlib check, the copy handed to libpng): large reads, not a system call
   // per 4 KiB.  One file is open at a time.
   static char input_buffer[1 << 16];
   std::setvbuf(file->in_stream, input_buffer, _IOFBF, sizeof input_buffer);

   if (output_name != nullptr)
   {
      // Opening the input itself for writing would empty it before it is read.
      if (output_is_open_file(output_name, fileno(file->in_stream)))
      {
         file->write_errno = EEXIST;
         file->status_code |= WRITE_FAILED;
         std::fprintf(stderr, "%s: output is the input file\n", output_name);
         return WRITE_FAILED;
      }

      if (!open_output(file))
      {
         file->write_errno = errno;
         file->status_code |= WRITE_FAILED;
         std::perror(output_name);
         return WRITE_FAILED;
      }
   }

   file->summary.opened = 1;
   return 0;
}

// libpng's allocations go through the counting allocator of read_limits.h
// with no bound but the one on text chunks (the other limits are set below),
// and through the test hook of `global` when it is set.
static png_structp create_hooked_reader(struct file *file, struct read_limits *memory)
{
   read_limits_init(memory, 0, 0);
   memory->chunk_limit = 0;
   memory->hook = file->global->alloc_hook;
   return read_limits_create_read(memory, file, libpng_error_cb, libpng_warning_cb);
}

int drive_libpng(struct file *file)
{
   struct read_limits memory;
   png_structp png_ptr = create_hooked_reader(file, &memory);

   if (png_ptr == nullptr)
   {
      report_if_errors(file, LIBPNG_ERROR_CODE, "OOM allocating png_struct");
      file->status_code |= INTERNAL_FAULT;
      return LIBPNG_ERROR_CODE;
   }

   png_infop volatile info_ptr = nullptr;
   int result = 0;

   if (setjmp(file->jump_target) == 0)
   {
      png_set_user_limits(png_ptr, 0x7fffffffU, 0x7fffffffU);
      png_set_chunk_cache_max(png_ptr, 0);
      png_set_chunk_malloc_max(png_ptr, 0);
      // libpng gets every chunk with a CRC computed as it is handed over: its
      // own CRC check could never fail.  (libpng's PNG_IGNORE_ADLER32 would
      // spare its check of the streams zmender has already decoded, but with
      // it libpng reports a failed allocation of its inflate state as "bad
      // parameters to zlib".)
      png_set_crc_action(png_ptr, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
      png_set_read_fn(png_ptr, file, read_callback);

      info_ptr = png_create_info_struct(png_ptr);
      if (info_ptr == nullptr)
         png_error(png_ptr, "OOM allocating info structure");

      if (file->global->verbose)
         std::fputs(" INFO\n", stderr);

      png_read_info(png_ptr, info_ptr);

      png_uint_32 rows = png_get_image_height(png_ptr, info_ptr);
      int passes = png_set_interlace_handling(png_ptr);

      png_start_read_image(png_ptr);

      for (int pass = 0; pass < passes; ++pass)
         for (png_uint_32 row = 0; row < rows; ++row)
            png_read_row(png_ptr, nullptr, nullptr);

      if (file->global->verbose)
         std::fputs(" END\n", stderr);

      png_read_end(png_ptr, info_ptr);
   }
   else
      result = file->stop_code;

   png_infop info = info_ptr;

   png_destroy_read_struct(&png_ptr, &info, nullptr);
   return result;
}

int file_finish(struct file *file)
{
   struct global *global = file->global;

   // Nothing here may stop(): the jump target is gone.
   if (file->idat != nullptr)
   {
      poison_fill(file->idat, sizeof *file->idat);
      file->idat = nullptr;
   }

   if (file->chunk != nullptr)
      chunk_release(file->chunk);

   if (file->in_stream != nullptr)
   {
      std::fclose(file->in_stream);
      file->in_stream = nullptr;
   }

   if (file->out_stream != nullptr)
   {
      // The output takes the output name only when the input was read to its
      // end (or "--keep-partial" asks for what there is); a device or pipe
      // has had its bytes already.
      int error = 0;
      sigset_t old;

      block_cleanup_signals(&old);
      if (file->completed || global->keep_partial || file->output.how == OUTPUT_DIRECT)
         error = output_commit(&file->output);
      else
         output_discard(&file->output);
      temp_output_set = 0;
      sigprocmask(SIG_SETMASK, &old, nullptr);
      file->out_stream = nullptr;

      if (error != 0)
      {
         if (file->write_errno == 0)
            file->write_errno = error;
         errno = file->write_errno;
         std::perror(file->output_name);
         report_message(file, WRITE_ERROR_CODE, "output write error");
         file->status_code |= WRITE_FAILED;
      }
   }

   if (global->summary)
   {
      const char *output = "none", *note = "";

      if (file->output_name != nullptr)
      {
         if (file->status_code & WRITE_FAILED)
         {
            output = file->output_name;
            note = " could not be written";
         }
         else if (!file->summary.opened)
            note = "";
         else if (file->completed || file->output.how == OUTPUT_DIRECT)
            output = file->output_name;
         else if (global->keep_partial)
         {
            output = file->output_name;
            note = " (partial, kept)";
         }
         else
            output = "removed (the input was not read to its end)";
      }

      print_summary(file, output, note);
   }

   png_uint_32 status = file->status_code;

   global->exit_mask |= status;
   poison_fill(file, sizeof *file);
   return static_cast<int>(status);
}

void check_one_file(struct global *global, const char *file_name, const char *output_name)
{
   struct file_work work;

   if (global->verbose)
      std::fprintf(stderr, "FILE %s -> %s\n", file_name,
                   output_name != nullptr ? output_name : "<none>");

   if (file_init(&work.file, global, file_name, output_name, &work, file_work_allocate) == 0)
   {
      work.file.completed = drive_libpng(&work.file) == 0;

      // Bytes after IEND are not read, only looked for.
      if (global->summary && work.file.completed && work.file.header_type == 0 &&
          std::fsetpos(work.file.in_stream, &work.file.data_pos) == 0 &&
          std::getc(work.file.in_stream) != EOF)
         work.file.summary.after_iend = 1;
   }

   (void)file_finish(&work.file);
}

// ---- Command line ----
static png_uint_32 leading_number(const char *text)
{
   png_uint_32 value = 0;

   while (*text >= '0' && *text <= '9')
      value = value * 10 + static_cast<png_uint_32>(*text++ - '0');

   return value;
}

int zmender_main(int argc, char **argv)
{
   static const char *const strip_names[STRIP_LEVELS] = {
      "--strip=none",      "--strip=crc",   "--strip=unsafe", "--strip=unused",
      "--strip=transform", "--strip=color", "--strip=all"};
   const char *program = argc > 0 ? argv[0] : "zmender";
   struct global global;
   const char *prefix = nullptr, *suffix = nullptr, *out_name = nullptr;
   int done = 0;

   global_setup(&global);
   install_cleanup_handlers();

   for (int i = 1; i < argc; ++i)
   {
      const char *arg = argv[i];
      int strip = -1;

      for (int s = 0; s < STRIP_LEVELS; ++s)
         if (std::strcmp(arg, strip_names[s]) == 0)
            strip = s;

      if (std::strcmp(arg, "--debug") == 0)
      {
         global.errors = 1;
         global.warnings = 1;
         global.quiet = 0;
         global.verbose = 7;
      }
      else if (std::strncmp(arg, "--max=", 6) == 0)
      {
         global.max_idat_size = leading_number(arg + 6);
         if (global.strip < STRIP_UNSAFE)
            global.strip = STRIP_UNSAFE;
      }
      else if (std::strcmp(arg, "--max") == 0)
      {
         global.max_idat_size = 0x7fffffffU;
         if (global.strip < STRIP_UNSAFE)
            global.strip = STRIP_UNSAFE;
      }
      else if (std::strcmp(arg, "--optimize") == 0 || std::strcmp(arg, "-o") == 0)
         global.optimize = 1;
      else if (std::strncmp(arg, "--out=", 6) == 0)
         out_name = arg + 6;
      else if (std::strncmp(arg, "--suffix=", 9) == 0)
         suffix = arg + 9;
      else if (std::strncmp(arg, "--prefix=", 9) == 0)
         prefix = arg + 9;
      else if (strip >= 0)
         global.strip = static_cast<unsigned int>(strip);
      else if (std::strcmp(arg, "--errors") == 0 || std::strcmp(arg, "-e") == 0)
         global.errors = 1;
      else if (std::strcmp(arg, "--warnings") == 0 || std::strcmp(arg, "-w") == 0)
         global.warnings = 1;
      else if (std::strcmp(arg, "--quiet") == 0 || std::strcmp(arg, "-q") == 0)
         global.quiet = global.quiet == 0 ? 1 : 2;
      else if (std::strcmp(arg, "--verbose") == 0 || std::strcmp(arg, "-v") == 0)
         global.verbose = (global.verbose + 1) & 7;
      else if (std::strcmp(arg, "--keep-partial") == 0)
         global.keep_partial = 1;
      else if (std::strcmp(arg, "--summary") == 0)
         global.summary = 1;
      else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)
      {
         global_teardown(&global);
         print_help(stdout, program);
         std::exit(0);
      }
      else if (std::strcmp(arg, "--version") == 0)
      {
         global_teardown(&global);
         print_version(stdout, "zmender");
         std::exit(0);
      }
      else if (arg[0] == '-')
      {
         global_teardown(&global);
         print_usage(program);
      }
      else
      {
         char name[MAX_OUTPUT_NAME + 1];
         const char *output = out_name;

         out_name = nullptr;
         done = 1; // a file was named, whether or not it can be checked

         // A name that cannot be used is refused before the input is read.
         if (output != nullptr && output[0] == 0)
         {
            std::fprintf(stderr, "%s: empty output file name for %s\n", program, arg);
            global.exit_mask |= WRITE_FAILED;
            continue;
         }

         if (output != nullptr && std::strlen(output) > MAX_OUTPUT_NAME)
         {
            std::fprintf(stderr, "%s: output file name too long: %s\n", program, output);
            global.exit_mask |= WRITE_FAILED;
            continue;
         }

         if (output == nullptr && (prefix != nullptr || suffix != nullptr))
         {
            const std::size_t arg_length = std::strlen(arg);
            const std::size_t prefix_length = prefix != nullptr ? std::strlen(prefix) : 0;
            const std::size_t suffix_length = suffix != nullptr ? std::strlen(suffix) : 0;

            // Both lengths are checked before anything is copied into `name`.
            if (prefix != nullptr && prefix_length + arg_length > MAX_OUTPUT_NAME)
            {
               std::fprintf(stderr, "%s: output file name too long: %s%s%s\n", program, prefix, arg,
                            suffix != nullptr ? suffix : "");
               global.exit_mask |= WRITE_FAILED;
               continue;
            }

            if (suffix != nullptr && prefix_length + arg_length + suffix_length > MAX_OUTPUT_NAME)
            {
               std::fprintf(stderr, "%s: output file name too long: %s%s\n", program, arg, suffix);
               global.exit_mask |= WRITE_FAILED;
               continue;
            }

            std::memcpy(name, prefix != nullptr ? prefix : "", prefix_length);
            std::memcpy(name + prefix_length, arg, arg_length);
            std::memcpy(name + prefix_length + arg_length, suffix != nullptr ? suffix : "",
                        suffix_length);
            name[prefix_length + arg_length + suffix_length] = 0;
            output = name;
         }

         check_one_file(&global, arg, output);
      }
   }

   if (!done)
   {
      global_teardown(&global);
      print_usage(program);
   }

   return global_teardown(&global);
}
