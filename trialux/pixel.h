// The pixel model of the transform tests, the transform descriptors and the
// context of one transform test.
#ifndef TRIALUX_PIXEL_H
#define TRIALUX_PIXEL_H

#include "images.h"
#include "store.h"

// Declares the pixel model that predicts what a transformed read must deliver, the descriptors of
// single transforms and the context of one transform test. Each xform_step carries four callbacks.
// prepare and configure get the step and the test context, with configure also getting the libpng
// structs. apply updates one pixel_value, and attach receives a chain head pointer with a colour
// type and bit depth and returns a bool. Steps are threaded twice, on all_next and on chain_next,
// and xform_check::chain holds the chain under test.
struct pixel_value
{
   // Integer sample levels as delivered at the current depth; pal_index keeps the palette index of
   // a palette pixel.
   png_uint_32 red_level, green_level, blue_level, alpha_level;
   png_uint_32 pal_index;
   png_byte ctype;
   png_byte depth;
   png_byte sample_bits;
   // One-bit flags giving the layout of the samples (channel order, alpha position and sense, byte
   // and bit order, sBIT scaling) and, in exact and chopped, how the levels were obtained.
   unsigned trns_pending : 1;
   unsigned bgr_order : 1;
   unsigned alpha_leading : 1;
   unsigned alpha_negated : 1;
   unsigned bytes_swapped : 1;
   unsigned packed_lsb_first : 1;
   unsigned sbit_scaled : 1;
   unsigned exact : 1;   // the levels are exactly what libpng must deliver
   unsigned chopped : 1; // 16 bits reduced to 8 by dropping the low byte
   // Each channel also as a double, with a matching error term and a per-channel byte named sig.
   double red_real, green_real, blue_real, alpha_real;
   double red_err, green_err, blue_err, alpha_err;
   png_byte red_sig, green_sig, blue_sig, alpha_sig;
};

struct xform_check;
struct xform_step;

typedef void (*xform_prepare_fn)(const xform_step *step, xform_check *xc);
// Gets the png_structp and png_infop, so it can make libpng setup calls on the reader.
typedef void (*xform_configure_fn)(const xform_step *step, xform_check *xc, png_structp pp,
                                   png_infop ip);
// The context is const here: apply may change only the pixel.
typedef void (*xform_apply_fn)(const xform_step *step, pixel_value *pixel, png_structp pp,
                               const xform_check *xc);
// The step is non-const and the head is passed by address, so attaching may change both the step
// and the chain head.
typedef bool (*xform_attach_fn)(xform_step *step, xform_step **head, png_byte colour_type,
                                png_byte bit_depth);

struct xform_step
{
   const char *step_name;
   int enabled;
   // Links every step; chain_next links only the steps of the chain being tested.
   xform_step *all_next;
   png_uint_32 chain_uses;
   xform_step *chain_next;
   xform_prepare_fn prepare;
   xform_configure_fn configure;
   xform_apply_fn apply;
   xform_attach_fn attach;
};

struct xform_check
{
   read_display display; // first: the progressive pointer leads back here
   store_modifier *modifier;
   xform_step *chain;
   unsigned gamma_table_bits;
   png_byte out_ctype, out_depth;
   png_byte pack_expanded;
   chunk_edit gama, chrm, srgb;
};

extern xform_step end_step;
extern xform_step *const transform_list; // "shift" .. "palette_to_rgb"

// Both look a transform up by its name and return a bool.
bool transform_disable(const char *name);
bool transform_enable(const char *name);
// Every transform enabled, as at program start, and the transforms' own
// choices (rgb_to_gray weights, fillers, shifts, background) cleared.
void transform_state_reset(void);

// Model support.
png_uint_32 sample_at(png_const_bytep row, int colour_type, int bit_depth, png_uint_32 x, int index,
                      int swap16, int low_bits_first);
void pixel_load(pixel_value *pixel, png_const_bytep row, int colour_type, int bit_depth,
                png_uint_32 x, const png_byte (*palette)[4], const pixel_value *format);
void pixel_set_reals(pixel_value *pixel, png_uint_32 red_max, png_uint_32 green_max,
                     png_uint_32 blue_max, png_uint_32 alpha_max);
void pixel_expand_palette(pixel_value *pixel);
void pixel_add_alpha(pixel_value *pixel, const read_display *dp, int for_background);
double quantize_real(double value, int depth, int rounding);
png_uint_32 level_from_real(double value, png_uint_32 scale);
void check_channel_range(png_structp pp, png_uint_32 r, png_uint_32 g, png_uint_32 b, png_uint_32 a,
                         png_uint_32 expected, double exact, png_uint_32 output, int sample_depth,
                         double error, const char *name, double digitization_error);

void check_channel_exact(png_structp pp, png_uint_32 r, png_uint_32 g, png_uint_32 b, png_uint_32 a,
                         png_uint_32 expected, png_uint_32 output, const char *name);

// The name buffer of the given size is extended from *name_pos, which is updated, while the chain
// is built.
png_uint_32 chain_build(xform_step **head, png_uint_32 max, png_uint_32 counter, char *name,
                        size_t size, size_t *name_pos, png_byte colour_type, png_byte bit_depth);
void run_transform_test(store_modifier *pm, png_uint_32 id, xform_step *chain, const char *suffix);
void check_output_format(xform_check *xc, png_structp pp, png_infop ip);
void check_transformed_image(xform_check *xc, png_structp pp, png_infop ip);
void transform_family(store_modifier *pm);
void encoding_enter_edits(xform_check *xc);

// Gamma families (the driver calls this when gamma tests are selected).
void run_gamma_families(store_modifier *pm, int summary);

#endif
