// Standard and size test images (their identifiers and names: image_id.h),
// and the read-back validation shared by every family that reads a stored
// image.
#ifndef TRIALUX_IMAGES_H
#define TRIALUX_IMAGES_H

#include "image_id.h"
#include "store.h"

unsigned standard_pixel_bits(png_const_structp pp, int colour_type, int bit_depth);
unsigned standard_image_height(unsigned pixel_bits);
// The colour type, bit depth and palette number are updated in place through their pointers. The
// bool result reports the outcome of the step.
bool advance_format(png_byte *colour_type, png_byte *bit_depth, unsigned *palette_number,
                    bool low_gray, bool trns);
void fill_standard_row(png_structp pp, png_bytep buffer, int colour_type, int bit_depth,
                       png_uint_32 y);
void generate_palette(png_store *ps, int count, bool with_transparency);
// Unlike generate_palette, this takes the libpng write handles as well, so the palette can be set
// on the image being written.
void attach_palette(png_store *ps, png_structp pp, png_infop ip, int count, bool with_transparency);
void random_tRNS(png_store *ps, png_structp pp, png_infop ip, int colour_type, int bit_depth);
void choose_random_filters(png_structp pp, bool first_row);
void write_standard_image(png_store *ps, int colour_type, int bit_depth, int palette_number,
                          int interlace_type, const char *name);
void make_standard_images(store_modifier *pm);
// The "image name" text (the write name) and the "end marker" text.
void write_name_text(png_store *ps, png_structp pp, png_infop ip);
void write_end_marker(png_structp pp, png_infop ip);

// Read-back validation.
struct read_display
{
   // The store that the image is read from, and that errors and guards are checked against.
   png_store *store;
   png_byte colour_type, bit_depth;
   // One significant-bit count per channel, kept as bytes like the bit depth.
   png_byte red_sbit, green_sbit, blue_sbit, alpha_sbit;
   png_byte interlace_type;
   png_byte alpha_added;
   // id holds the packed identifier read with the ID_ macros. The sizes and bit counts sit beside
   // it as 32-bit values.
   png_uint_32 id, width, height, passes, pixel_bits, row_bits;
   size_t row_bytes;
   int program_deinterlaces;
   int little_endian;
   int palette_transparent;
   int colour_transparent;
   int speed;
   int update_info_calls;
   // Three 16-bit components, wide enough for any sample of a 16-bit image.
   struct
   {
      png_uint_16 red, green, blue;
   } transparent;
   int palette_count;
   // This holds up to 256 entries of four bytes each, the largest palette PNG allows.
   // palette_count gives how many of them are in use.
   png_byte palette[256][4];
   // The tRNS colour written with the file (gray images: gray), if any.
   int trns_written;
   // This is kept as a png_color_16 so that both a gray value and an RGB triple fit one field.
   png_color_16 written_trns;
};

png_uint_32 expected_width(png_uint_32 id);
png_uint_32 expected_height(png_uint_32 id);
void read_display_init(read_display *dp, png_store *ps, png_uint_32 id, int program_deinterlaces,
                       int update_info_calls);
void init_expected_palette(read_display *dp);
void check_info_header(read_display *dp, png_structp pp, png_infop ip);
bool read_library_palette(png_byte entries[256][4], int *count, png_structp pp, png_infop ip);
void prepare_rows(read_display *dp, png_structp pp, png_infop ip, int image_count);
void begin_image(read_display *dp, png_structp pp, png_infop ip, int image_count);
// Image and display indices are passed separately, so a row can be read into one image slot and
// checked against another.
void read_rows_sequential(read_display *dp, png_structp pp, png_infop ip, int image_index,
                          int display_index);
void check_texts(read_display *dp, png_structp pp, png_infop ip, bool with_end_marker);
void check_image_guards(png_store *ps, png_structp pp, int index);
void check_row(read_display *dp, png_structp pp, int image_index, int display_index, png_uint_32 y);
void check_image(read_display *dp, png_structp pp, int image_index, int display_index);
void generate_row(png_structp pp, png_bytep buffer, png_uint_32 id, png_uint_32 y);
// Each row reads from one interlace pass row into a full-width target. pixel_bits may be below
// eight, so placement works at bit level, as copy_pixel and copy_row_bits do.
void deinterlace_row(png_bytep target, png_const_bytep pass_row, unsigned pixel_bits,
                     png_uint_32 width, int pass, int little_endian);
void copy_pixel(png_bytep to, png_uint_32 to_index, png_const_bytep from, png_uint_32 from_index,
                unsigned pixel_bits, int little_endian);
void copy_row_bits(png_bytep to, png_const_bytep from, png_uint_32 bits, int little_endian);
// These three match the shapes of libpng's progressive info, row and end callbacks. The row
// callback receives the row number and pass.
void progressive_info(png_structp pp, png_infop ip);
void progressive_row(png_structp pp, png_bytep new_row, png_uint_32 y, int pass);
void progressive_end(png_structp pp, png_infop ip);
// The progressive callbacks find their read_display through this: the
// display itself is the progressive pointer, or the first member of it.
read_display *progressive_display(png_structp pp);

void check_standard_images(store_modifier *pm);
// This takes a colour type with low and high bounds and returns a bool, unlike the
// single-identifier readback_check.
bool readback_family(store_modifier *pm, int colour_type, int low, int high);
void readback_check(store_modifier *pm, png_uint_32 id, int program_deinterlaces,
                    int update_info_calls);

// Size images, interlace arithmetic, formatting and error tests.
void fill_size_row(png_bytep buffer, png_uint_32 bits, png_uint_32 y);
// This is the reverse of deinterlace_row. It takes a full image row as its constant source and
// writes the pixels of one pass into pass_row.
void interlace_row(png_bytep pass_row, png_const_bytep image_row, unsigned pixel_bits,
                   png_uint_32 width, int pass);
void write_size_image(png_store *ps, int colour_type, int bit_depth, int interlace_type,
                      png_uint_32 w, png_uint_32 h, int program_interlaces);
void make_size_images(store_modifier *pm);
void check_size_images(store_modifier *pm);
void check_interlace_arithmetic(void);
void formatting_test(store_modifier *pm);
void error_test(store_modifier *pm);

#endif
