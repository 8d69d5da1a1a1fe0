#ifndef XFORMEX_XFORMEX_H
#define XFORMEX_XFORMEX_H

// xformex: reads PNG files with every libpng read transform, alone and in
// combination, writes the transformable results back with the same
// transforms, re-reads them and compares with an untransformed read.
//
// Everything between a protected section (run_protected) and the libpng calls
// it guards uses plain storage only: a message at a stopping level returns to
// the section by longjmp.

#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <png.h>

#include "read_limits.h"
#include "message_level.h"

// Message levels (message_level.h); the name printed for each is level_name().

// Option bits above the 4-bit message level in display::options.
enum
{
   LEVEL_MASK = 0xf,
   EXHAUSTIVE = 0x10,
   STRICT = 0x20,
   LOG = 0x40,
   CONTINUE = 0x80,
   SKIP_BUGS = 0x100,
   LOG_SKIPPED = 0x200,
   FIND_BAD_COMBOS = 0x400,
   LIST_COMBOS = 0x800
};

const std::size_t BUFFER_SIZE = 1024;

struct buffer_list
{
   struct buffer_list *next;
   png_byte buffer[BUFFER_SIZE];
};

// An in-memory file: a chain of 1024-byte elements, the first one embedded.
// Elements after the first are allocated on demand and kept for reuse until
// buffer_destroy().
struct buffer
{
   struct buffer_list *last;    // element holding the end of the data
   std::size_t last_fill;       // bytes used in last
   struct buffer_list *current; // read position: element
   std::size_t read_offset;     // offset in it
   struct buffer_list first;
};

struct display
{
   std::jmp_buf error_return;
   const char *filename;
   const char *operation;
   png_uint_32 transforms;
   png_uint_32 options;
   png_uint_32 results;

   struct read_limits read_bounds;      // of read_pp
   struct read_limits reference_bounds; // of reference_pp
   png_structp reference_pp;
   png_infop reference_ip;
   std::size_t reference_rowbytes;
   png_bytepp reference_rows;
   png_uint_32 chunks;
   png_uint_32 width;
   png_uint_32 height;
   int bit_depth;
   int color_type;
   int interlace_method;
   int compression_method;
   int filter_method;

   png_uint_32 active_transforms;
   png_uint_32 ignored_transforms;

   png_structp read_pp;
   png_infop read_ip;
   png_structp write_pp;

   struct buffer written_file;
   struct buffer source_file;
};

// One row of the transform table: when `bit` applies to an image.
struct transform_info
{
   const char *name;
   png_uint_32 bit;
   png_uint_32 needs_chunks; // valid-chunk bits of which one must be set; 0: none
   int colour_needs;         // colour type bits that must be set
   int colour_excludes;      // colour type bits that must be clear
   int depth_set;            // allowed bit depths, a mask of 1, 2, 4, 8, 16
   int use;                  // 1 read, 2 write, 3 both
};

enum
{
   TRANSFORM_R = 1,
   TRANSFORM_W = 2,
   TRANSFORM_RW = 3
};

extern const struct transform_info transform_list[];
extern const unsigned int transform_count; // entries before the empty one

// The transforms usable for reading, for writing, and for both.
extern png_uint_32 read_transforms;
extern png_uint_32 writeable_transforms;
extern png_uint_32 reversible_transforms;

// Sets the three masks from transform_list.
void init_transform_masks();

// The name of the lowest set bit of `transforms`, or "invalid transform".
const char *transform_name(png_uint_32 transforms);

// 1 when `transforms` is one of the combinations libpng is known to get wrong
// for an image of that bit depth and interlace method.
int is_faulty_combo(png_uint_32 transforms, int bit_depth, int interlace_method);

// The name printed for a message level.
const char *level_name(int level);

// Buffers.
void buffer_init(struct buffer *buffer);
void buffer_destroy(struct buffer *buffer); // frees the chained elements
struct buffer_list *buffer_extend(struct buffer_list *element);
int buffer_from_file(struct buffer *buffer, std::FILE *fp); // 0 or an errno value
void buffer_start_read(struct buffer *buffer);
void buffer_start_write(struct buffer *buffer);
// Copies up to `size` bytes from the read position; returns the count of
// bytes that could not be supplied (0 when all were). Sets *damaged when the
// list ends before `last`.
std::size_t buffer_read_bytes(struct buffer *buffer, png_bytep data, std::size_t size,
                              int *damaged);
// Appends `size` bytes; returns 0, or ENOMEM when an element could not be added.
int buffer_write_bytes(struct buffer *buffer, png_const_bytep data, std::size_t size);
std::size_t buffer_size(const struct buffer *buffer);

// Display life cycle.
void display_init(struct display *dp);
void display_clean_read(struct display *dp);
void display_clean_write(struct display *dp);
void display_clean(struct display *dp);   // the libpng structures of a file
void display_destroy(struct display *dp); // and the buffers

// Records a message and prints it when its level is above the threshold;
// levels from 7 up, and 6 without "--continue", return to the protected
// section.
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
void log_message(struct display *dp, int level, const char *format, ...);

int skip_transform(struct display *dp, png_uint_32 transforms);

void read_transformed(struct display *dp, struct buffer *bp, const char *operation,
                      png_uint_32 transforms);
void read_reference(struct display *dp);
// Clears the bits after the last pixel of every row that png_read_png
// returned (`transforms`: those it was given).
void clear_row_padding(png_structp pp, png_infop ip, png_uint_32 transforms);
void write_transformed(struct display *dp, png_infop ip, png_uint_32 transforms);
int compare_read(struct display *dp, png_uint_32 applied_transforms);
void test_one_file(struct display *dp, const char *filename);

// Runs step(dp, context) with a jump target set; returns 0 when it completed,
// else the level of the message that stopped it.
int run_protected(struct display *dp, void (*step)(struct display *, void *), void *context);
int test_one_file_protected(struct display *dp, const char *filename);

// The whole program: returns the exit status.
int xformex_main(int argc, char **argv);

#endif
