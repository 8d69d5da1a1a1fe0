/*
 * Implements the counting allocator that libpng calls for every structure made by the create
 * functions here, and a chunk walk done before a read through the simplified interface.
 * read_limits_init turns an input size into a capacity and limits. The create functions install
 * read_limits_malloc and read_limits_free with the struct read_limits as libpng's memory pointer,
 * so each allocation and free updates its counters. Each block carries a hidden header holding its
 * size and whether it was made during a text chunk, so that the free function takes off the same
 * amounts. The image-size check runs once, on the first allocation inside IDAT, and only after the
 * caller has set image_info.
 */
#include "read_limits.h"
#include "version.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace {
const png_alloc_size_t DEFLATE_EXPANSION = 1032;
const png_alloc_size_t UNKNOWN_SIZE_CHUNK_LIMIT = 8000000;
const png_alloc_size_t TOTAL_BASE = 8U << 20;
// A streaming reader holds a few rows and the decompressed chunks; a whole
// image with transforms may be 64 times its raw data (1-bit gray to 16-bit
// RGBA), plus a row pointer and block header per row.
const png_alloc_size_t STREAM_FACTOR = 8;
const png_alloc_size_t WHOLE_IMAGE_FACTOR = 80;
const png_uint_32 IDAT_TYPE = 0x49444154U;

// Each block carries its size in front, so that the free function can count,
// and whether it counts as text.
struct block_info
{
   png_alloc_size_t size;
   bool text;
};
// The union pads the header to max_align_t, so the address handed to libpng just past it keeps
// malloc's alignment for any type.
union block_header
{
   block_info info;
   std::max_align_t align;
};

bool is_text_chunk(png_uint_32 type)
{
   return type == 0x74455874U /* tEXt */ || type == 0x7a545874U /* zTXt */ ||
          type == 0x69545874U /* iTXt */;
}

// Refuses a text allocation beyond the text limit, with one warning a read.
bool text_fits(png_structp png, struct read_limits *limits, png_alloc_size_t size)
{
   // A zero limit means no bound; size is tested against the limit first, so text_limit - size
   // cannot wrap below zero.
   if (limits->text_limit == 0 ||
       (size <= limits->text_limit && limits->text_in_use <= limits->text_limit - size))
      return true;
   // Only read_limits_init clears text_refused, so the warning comes once per read however many
   // text chunks are then refused.
   if (!limits->text_refused)
   {
      limits->text_refused = 1;
      char message[128];
      std::snprintf(message, sizeof message,
                    "text chunks need more than %lu MiB of memory in all: the rest are skipped",
                    static_cast<unsigned long>(limits->text_limit >> 20));
      png_warning(png, message);
   }
   return false;
}

struct read_limits *limits_of(png_structp png)
{
   return static_cast<struct read_limits *>(png_get_mem_ptr(png));
}

// Bits of one pixel of the image in `info`.
unsigned int pixel_bits(png_structp png, png_infop info)
{
   return static_cast<unsigned int>(png_get_bit_depth(png, info)) * png_get_channels(png, info);
}

void check_image_size(png_structp png, struct read_limits *limits)
{
   // Set before the test, so the check runs once per read whatever its outcome.
   limits->image_checked = 1;
   const double w = png_get_image_width(png, limits->image_info);
   const double h = png_get_image_height(png, limits->image_info);
   // Doubles keep width times rows times bits from overflowing; without whole_image only one row
   // is measured. Example: 1000 x 1000 pixels of 32 bits need 4,000,000 bytes whole, more than the
   // 1,033,032 capacity of a 1000-byte file, so png_error is raised.
   const double rows = limits->whole_image ? h : 1;
   const double bytes = w * rows * pixel_bits(png, limits->image_info) / 8;
   if (bytes > static_cast<double>(limits->capacity))
   {
      char message[128];
      std::snprintf(message, sizeof message, "image too large for the file: %.0f x %.0f", w, h);
      png_error(png, message);
   }
}

} // namespace

png_voidp read_limits_malloc(png_structp png, png_alloc_size_t size)
{
   struct read_limits *limits = limits_of(png);
   // The hook counts every attempt before any limit is tested, so fail_at numbers allocations in
   // the order libpng makes them, whether or not a limit would refuse them.
   if (limits->hook != nullptr && ++limits->hook->count == limits->hook->fail_at)
      return nullptr;

   // The chunk libpng is reading at the moment of the allocation decides whether the chunk limit
   // applies and whether the block counts as text.
   const png_uint_32 chunk = png_get_io_chunk_type(png);
   const int in_image = chunk == IDAT_TYPE;
   const bool text = is_text_chunk(chunk);
   // A nonzero width shows that IHDR has reached image_info; with an unknown input size capacity
   // is 0 and no check is made.
   if (in_image && limits->capacity != 0 && !limits->image_checked &&
       limits->image_info != nullptr && png_get_image_width(png, limits->image_info) != 0)
      check_image_size(png, limits);

   if (!in_image && limits->chunk_limit != 0 && size > limits->chunk_limit)
      return nullptr;
   // Written as limit minus size, so in_use plus size is never computed and cannot overflow.
   if (limits->total_limit != 0 &&
       (size > limits->total_limit || limits->in_use > limits->total_limit - size))
      return nullptr;
   // Keeps sizeof(block_header) + size from wrapping in the malloc call.
   if (size > PNG_SIZE_MAX - sizeof(block_header))
      return nullptr;
   // Text is tested last, so the once-only warning is given only when every other limit would have
   // allowed the block.
   if (text && !text_fits(png, limits, size))
      return nullptr;

   block_header *block = static_cast<block_header *>(std::malloc(sizeof(block_header) + size));
   if (block == nullptr)
      return nullptr;
   block->info.size = size;
   block->info.text = text;
   limits->in_use += size;
   if (text)
      limits->text_in_use += size;
   // peak keeps the highest in_use seen and is never lowered here.
   if (limits->in_use > limits->peak)
      limits->peak = limits->in_use;
   if (limits->hook != nullptr)
      ++limits->hook->live_blocks;
   // libpng gets the address just past the header; read_limits_free steps back one header to reach
   // it.
   return block + 1;
}

void read_limits_free(png_structp png, png_voidp ptr)
{
   if (ptr == nullptr)
      return;
   struct read_limits *limits = limits_of(png);
   block_header *block = static_cast<block_header *>(ptr) - 1;
   // A block may come from another structure's allocator (a write structure
   // that stores into a read structure's info): only the bytes counted here
   // are taken off.
   const png_alloc_size_t size = block->info.size;
   // Clamped, so in_use and text_in_use never wrap below zero.
   limits->in_use -= size < limits->in_use ? size : limits->in_use;
   if (block->info.text)
      limits->text_in_use -= size < limits->text_in_use ? size : limits->text_in_use;
   if (limits->hook != nullptr)
      --limits->hook->live_blocks;
   std::free(block);
}

namespace {
png_uint_32 get32(const unsigned char *p)
{
   return (png_uint_32{p[0]} << 24) | (png_uint_32{p[1]} << 16) | (png_uint_32{p[2]} << 8) | p[3];
}
} // namespace

png_alloc_size_t stream_size(std::FILE *fp)
{
   struct stat st;
   // Pipes, devices, empty files and any fstat failure all give 0, the unknown size.
   if (fp == nullptr || fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
      return 0;
   return static_cast<png_alloc_size_t>(st.st_size);
}

png_alloc_size_t input_capacity(png_alloc_size_t input_size)
{
   // Saturates at PNG_SIZE_MAX instead of wrapping. Example: 1000 bytes give 1032 * 1000 + 1032 =
   // 1,033,032; 0 bytes still give 1032.
   if (input_size > (PNG_SIZE_MAX - DEFLATE_EXPANSION) / DEFLATE_EXPANSION)
      return PNG_SIZE_MAX;
   return DEFLATE_EXPANSION * input_size + DEFLATE_EXPANSION;
}

void read_limits_init(struct read_limits *limits, png_alloc_size_t input_size, int whole_image)
{
   // Clears the counters, hook, image_info and text_refused, so the caller sets hook and
   // image_info after this call.
   std::memset(limits, 0, sizeof *limits);
   limits->input_size = input_size;
   limits->text_limit = READ_TEXT_LIMIT;
   // An unknown size leaves capacity and total_limit at 0, so there is no image check and no total
   // bound, only a cap on one allocation.
   if (input_size == 0)
   {
      limits->chunk_limit = UNKNOWN_SIZE_CHUNK_LIMIT;
      return;
   }
   limits->capacity = input_capacity(input_size);
   limits->chunk_limit = limits->capacity;
   limits->whole_image = whole_image;
   const png_alloc_size_t factor = whole_image ? WHOLE_IMAGE_FACTOR : STREAM_FACTOR;
   // When the product would overflow, total_limit stays 0, which means no bound. Example for a
   // 1000-byte input read whole: 8,388,608 + 80 * 1,033,032 = 91,031,168 bytes.
   if (limits->capacity < (PNG_SIZE_MAX - TOTAL_BASE) / factor)
      limits->total_limit = TOTAL_BASE + factor * limits->capacity;
}

png_structp read_limits_create_read(struct read_limits *limits, png_voidp error_ptr,
                                    png_error_ptr error_fn, png_error_ptr warn_fn)
{
   return png_create_read_struct_2(LIBPNG_CALLER_VERSION, error_ptr, error_fn, warn_fn, limits,
                                   read_limits_malloc, read_limits_free);
}

png_structp hooked_create_write(struct read_limits *limits, png_voidp error_ptr,
                                png_error_ptr error_fn, png_error_ptr warn_fn)
{
   // Only the bounds are cleared; the counters and the hook stay, so the write's allocations are
   // still counted and can still be made to fail.
   limits->chunk_limit = 0;
   limits->total_limit = 0;
   limits->text_limit = 0;
   limits->whole_image = 0;
   return png_create_write_struct_2(LIBPNG_CALLER_VERSION, error_ptr, error_fn, warn_fn, limits,
                                    read_limits_malloc, read_limits_free);
}

int png_claims_fit(std::FILE *fp, char *why, std::size_t why_size)
{
   const png_alloc_size_t size = stream_size(fp);
   unsigned char header[8];
   int fits = 1;
   // An unknown size, a short read or a wrong signature leaves the judgement to the reader, with
   // the stream rewound.
   if (size == 0 || std::fread(header, 1, 8, fp) != 8 || png_sig_cmp(header, 0, 8) != 0)
   {
      std::rewind(fp);
      return 1;
   }

   // left counts the bytes after the signature not yet walked; each chunk takes an 8-byte header,
   // its data and a 4-byte CRC.
   png_alloc_size_t left = size - 8, idat_bytes = 0;
   double image_bytes = 0;
   while (left >= 8 && std::fread(header, 1, 8, fp) == 8)
   {
      left -= 8;
      const png_uint_32 length = get32(header), type = get32(header + 4);
      // A length plus CRC beyond what remains means the end of the file cuts the chunk.
      if (static_cast<png_alloc_size_t>(length) + 4 > left)
      {
         // A cut file is the reader's to report, unless the chunk claims more
         // than any part of the file could stand for.
         if (length > input_capacity(size))
         {
            std::snprintf(why, why_size, "chunk %.4s claims %lu bytes, more than the file holds",
                          reinterpret_cast<const char *>(header + 4),
                          static_cast<unsigned long>(length));
            fits = 0;
         }
         else if (type == IDAT_TYPE)
            idat_bytes += left;
         break;
      }
      if (type == 0x49484452U && length >= 13) // IHDR
      {
         unsigned char ihdr[13];
         if (std::fread(ihdr, 1, 13, fp) != 13)
            break;
         // Indexed by the IHDR colour-type byte to give a channel count; a byte of 7 or more gives
         // 0 channels, so 0 image bytes.
         static const unsigned int channels[7] = {1, 0, 3, 1, 2, 0, 4};
         const unsigned int c = ihdr[9] < 7 ? channels[ihdr[9]] : 0;
         // Width times height times channels times bit depth over 8, in double, so large
         // dimensions do not overflow.
         image_bytes = static_cast<double>(get32(ihdr)) * get32(ihdr + 4) * c * ihdr[8] / 8;
         // Skips the rest of IHDR's data and its CRC.
         if (std::fseek(fp, static_cast<long>(length) - 13 + 4, SEEK_CUR) != 0)
            break;
      }
      else
      {
         if (type == IDAT_TYPE)
            idat_bytes += length;
         if (std::fseek(fp, static_cast<long>(length) + 4, SEEK_CUR) != 0)
            break;
      }
      // Cannot underflow: the cut-chunk test above has ensured that length + 4 <= left.
      left -= length + 4U;
      if (type == 0x49454e44U) // IEND
         break;
   }

   // Example: 100 bytes of IDAT give a capacity of 104,232, so a header whose dimensions, channels
   // and depth come to 1,000,000 bytes is refused. Without IHDR, image_bytes stays 0 and the file
   // fits.
   if (fits && image_bytes > static_cast<double>(input_capacity(idat_bytes)))
   {
      std::snprintf(why, why_size, "image of %.0f bytes exceeds its %lu data bytes", image_bytes,
                    static_cast<unsigned long>(idat_bytes));
      fits = 0;
   }
   std::rewind(fp);
   return fits;
}

int begin_bounded_image_read(png_image *image, const char *file_name)
{
   std::FILE *fp = std::fopen(file_name, "rb");
   // A file that cannot be opened goes on to png_image_begin_read_from_file, which reports the
   // failure itself.
   if (fp != nullptr)
   {
      const int fits = png_claims_fit(fp, image->message, sizeof image->message);
      std::fclose(fp);
      if (!fits)
      {
         image->warning_or_error = PNG_IMAGE_ERROR;
         return 0;
      }
   }
   return png_image_begin_read_from_file(image, file_name);
}

void skip_text_chunks(png_structp png)
{
   // The literal holds three four-letter names, each ended by a NUL (the last by the literal's
   // own), the list form png_set_keep_unknown_chunks takes; 3 is their count.
   static const png_byte text_chunks[] = "tEXt\0zTXt\0iTXt";
   png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, text_chunks, 3);
}
