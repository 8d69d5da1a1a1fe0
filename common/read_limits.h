#ifndef CRCANARY_READ_LIMITS_H
#define CRCANARY_READ_LIMITS_H

#include <cstdio>

#include <png.h>

// Bounds on what one libpng read may allocate, derived from the size of its
// input. A chunk can hold no more than the input does, and deflate expands
// data at most 1032 times, so a file of S bytes can never need more than
// about 1032 * S bytes for its image or any one decompressed chunk. A header
// that claims more is refused before libpng allocates what it claims.
//
// Every libpng allocation of a read made by read_limits_create_read goes
// through the counting allocator below:
//  - outside the image data (while a chunk other than IDAT is being read) one
//    allocation may not exceed the input's capacity (8,000,000 bytes, libpng's
//    own default chunk limit, when the input's size is not known);
//  - all live allocations together may not exceed 8 MiB plus 8 times the
//    capacity, 80 times for a reader that holds the whole image (not bounded
//    when the size is not known);
//  - the blocks allocated while a text chunk (tEXt, zTXt, iTXt) is read and
//    still live (the decompressed text and libpng's working buffer) may not
//    exceed READ_TEXT_LIMIT together, whatever the input's size: the first
//    text chunk that would need more gets the warning "text chunks need more
//    than 32 MiB of memory in all: the rest are skipped", and it and every
//    later text chunk that does not fit are skipped (libpng adds its own
//    "out of memory" warning for each);
//  - once `image_info` is set, the first allocation for the image data
//    refuses an image whose samples (with `whole_image`: all of them, else
//    one row) need more bytes than the input can hold (png_error "image too
//    large for the file: W x H"), before any row is made. No valid file is
//    refused: its data must expand to at least that many bytes.
// A refused allocation returns NULL, which libpng reports as out of memory
// (a skipped chunk for ancillary data, an error otherwise).

// Test hook: counts the allocations of every structure it is given to, and
// makes the one numbered `fail_at` (from 1) fail; 0 fails none.
struct alloc_hook
{
   unsigned long fail_at;
   unsigned long count; // allocations attempted so far
   long live_blocks;    // allocated and not yet freed
};

// Live memory for the text chunks of one read (see above).
const png_alloc_size_t READ_TEXT_LIMIT = png_alloc_size_t{32} << 20;

struct read_limits
{
   png_alloc_size_t input_size;  // 0: not known
   png_alloc_size_t capacity;    // most bytes one item of the input can expand to
   png_alloc_size_t total_limit; // 0: none
   png_alloc_size_t chunk_limit; // one allocation outside the image data
   png_alloc_size_t text_limit;  // 0: none
   png_alloc_size_t in_use;
   png_alloc_size_t text_in_use;
   png_alloc_size_t peak;
   png_infop image_info; // set after png_create_info_struct
   int whole_image;
   int image_checked;
   int text_refused;        // the text limit has been reported
   struct alloc_hook *hook; // may be null
};

// Bytes a regular file holds, 0 for a pipe, a device or an error.
png_alloc_size_t stream_size(std::FILE *fp);

// Most bytes that `input_size` bytes of compressed data can expand to.
png_alloc_size_t input_capacity(png_alloc_size_t input_size);

void read_limits_init(struct read_limits *limits, png_alloc_size_t input_size, int whole_image);

// png_create_read_struct_2 / png_create_write_struct_2 with the allocator
// above. The limits must outlive the structure. A write structure gets no
// bounds (hooked_create_write clears them), only the hook. Structures that
// share info structures must all use this allocator (the blocks carry a
// header).
png_structp read_limits_create_read(struct read_limits *limits, png_voidp error_ptr,
                                    png_error_ptr error_fn, png_error_ptr warn_fn);
png_structp hooked_create_write(struct read_limits *limits, png_voidp error_ptr,
                                png_error_ptr error_fn, png_error_ptr warn_fn);

// For readers that libpng's simplified interface drives (no allocator can be
// given there): walks the chunks of the PNG file `fp` from its start and says
// whether a chunk claims more bytes than the whole file's capacity, or the
// header claims an image that needs more bytes than the file's image data can
// expand to. A chunk cut by the end of the file ends the walk (the reader
// reports it). Returns 1 when the file's claims fit; otherwise 0 with the reason in
// `why`. The stream is rewound either way. A file that is not a PNG fits (the
// reader reports it).
int png_claims_fit(std::FILE *fp, char *why, std::size_t why_size);

// png_image_begin_read_from_file for a file whose claims fit; a file that
// claims more fails at once with the reason in image->message.
int begin_bounded_image_read(png_image *image, const char *file_name);

// Tells libpng to skip every text chunk (tEXt, zTXt, iTXt) unread: their
// CRCs are still checked, but nothing is inflated or kept, so a reader that
// never looks at text needs no memory for it.
void skip_text_chunks(png_structp png);

// The allocator itself, for structures created with another version string;
// the memory pointer is the struct read_limits.
png_voidp read_limits_malloc(png_structp png, png_alloc_size_t size);
void read_limits_free(png_structp png, png_voidp ptr);

#endif
