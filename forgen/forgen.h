#ifndef FORGEN_H
#define FORGEN_H

// forgen: writes one synthetic PNG test image of a chosen colour type and bit
// depth, with chosen colours, gamma encoding, tRNS and extra chunks.

#include <cstddef>
#include <cstdio>

#include <png.h>

#include "output_file.h"

// Gamma settings (fixed point); 0 means no gamma information.
constexpr png_fixed_point GAMMA_sRGB = -1;
constexpr png_fixed_point GAMMA_1_8 = -2;
constexpr png_fixed_point GAMMA_LINEAR = 100000;

// The default filter mask: all five filters.
constexpr unsigned int FILTER_MASK_ALL = 0xF8;

// Colours from "--color=": colors[0] is the count (0 to 4), colors[1] to
// colors[count] the values.
constexpr int MAX_COLORS = 4;

// One chunk request.  The parameters point into the text given to
// parse_insert (cut in place at the separators) or into storage allocated
// with the record itself.
typedef void (*insert_function)(png_structp png, png_infop info, int count, png_charpp params);

struct chunk_insert
{
   chunk_insert *next_insert;
   insert_function apply;
   int param_count;
   png_charpp params;
};

// ---- image generation ----

unsigned int samples_per_pixel(int color_type);
unsigned int pixel_depth_of(int color_type, int bit_depth);
// Width of the image (a square unless small).
png_uint_32 image_width_of(int color_type, int bit_depth, const unsigned int *colors, int small);
png_uint_32 image_rows_of(int color_type, int bit_depth, const unsigned int *colors, int small);

// Parses the text after "--color=" into colors; exits with status 1 on error.
void parse_colors(const char *text, unsigned int *colors);

// Stores sample `index` of a row (depth 8 through gamma_table, depth 16
// through the exponent, lower depths unchanged).  Exits on an internal error.
void store_sample(png_bytep row, size_t rowbytes, png_uint_32 index, int bit_depth,
                  png_uint_32 value, const png_byte *gamma_table, double exponent);

// Fills row y; returns the filter mask to use for it, or 0 to keep the mask.
unsigned int generate_row(png_bytep row, size_t rowbytes, png_uint_32 y, int color_type,
                          int bit_depth, const png_byte *gamma_table, double exponent,
                          const unsigned int *colors, int small);

// Fills palette and alpha (256 entries each) and returns the entry count.
int build_palette(png_colorp palette, png_bytep alpha, int bit_depth, const png_byte *gamma_table,
                  const unsigned int *colors);

// Writes the image to fp; returns 0 on success, 1 when libpng failed.
// `name` is the address of the output name (null for standard output); it is
// libpng's error pointer.
int write_png(const char **name, std::FILE *fp, int color_type, int bit_depth,
              png_fixed_point gamma, chunk_insert *insert, unsigned int filters,
              const unsigned int *colors, int small, int tRNS);

// ---- chunk insertion ----

// Parses "--insert name parameters"; cuts `text` in place.  Exits with status
// 1 on a bad name or parameter count.
chunk_insert *parse_insert(const char *name, png_charp text);

// Splits `text` in place at ':' or newline; returns the parameter count.
int split_parameters(const char *name, png_charp text, png_charpp params, int max);

// The "count*pattern" form: returns the count and the generated data in *data
// (count bytes plus a terminating zero, to be freed), or 0 when `param` is not
// of that form.
size_t make_pattern_data(const char *param, png_bytep *data);

// The whole content of a file (read through a temporary file so that pipes
// can be measured).  The buffer is zero-padded to a multiple of 4 and has a
// terminating zero after that; *length is the file's length.  Exits with
// status 1 on any failure.
png_bytep read_whole_file(const char *name, size_t *length);

// The profile an iCCP request source gives ("<file" or "count*pattern"):
// a multiple of 4 bytes long with its length in the first four bytes.  Prints
// the notices about corrections; exits with status 1 on a bad source.
png_bytep iccp_profile_data(const char *source, size_t *length);

// The two text chunks every image carries.
chunk_insert *make_text_insert(const char *keyword, const char *text);
chunk_insert *make_itxt_insert(const char *keyword, const char *language,
                               const char *translated_keyword, const char *text);
chunk_insert *make_copyright_insert();
chunk_insert *make_licensing_insert();

void free_inserts(chunk_insert *list);

// libpng message handlers; the error pointer is the address of the output name.
void on_write_warning(png_structp png, png_const_charp message);
void on_write_error(png_structp png, png_const_charp message);

// ---- program ----

// Ends the run with status 1, first dropping the partly written output (an
// earlier file of the output name stays as it was).
[[noreturn]] void forgen_fail();

// The output file named on the command line (null for standard output) and
// the stream the image goes to: standard output, or the temporary file of
// `named_output` that becomes the named file when the image is complete.
extern const char *output_name;
extern std::FILE *output_file;
extern struct output_file named_output;

int forgen_main(int argc, char **argv);

#endif
