// The pixel model of the transform tests: loading samples and pixels, exact
// values with error bounds, the final conversion of the end step, the choice
// of transform chains, one transform test and its two checks.
#include "pixel.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// This is one unit of rounding in a double's fraction, used as the error of an exact level /
// maximum division.
static const double DBL_EPS52 = 1.0 / 4503599627370496.0; // 2^-52

png_uint_32 sample_at(png_const_bytep row, int colour_type, int bit_depth, png_uint_32 x, int index,
                      int swap16, int low_bits_first)
{
   // Offsets are in bits: x times depth for palette indexes, otherwise x times depth times
   // channels plus the channel index. Example: 16-bit RGB with x 2 and index 1 gives 96 + 16 = 112
   // bits, which is byte 14.
   size_t offset;
   if (colour_type == PNG_COLOR_TYPE_PALETTE)
      offset = size_t(x) * bit_depth;
   else
   {
      int channels = colour_type == PNG_COLOR_TYPE_GRAY         ? 1
                     : colour_type == PNG_COLOR_TYPE_RGB        ? 3
                     : colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                : 4;
      offset = size_t(x) * bit_depth * channels + size_t(index) * bit_depth;
   }
   png_const_bytep p = row + offset / 8;
   switch (bit_depth)
   {
   case 8:
      return *p;
   case 16:
      // swap16 reads the sample little-endian, as laid out once bytes have been swapped.
      return swap16 ? (png_uint_32(p[1]) << 8) | p[0] : (png_uint_32(p[0]) << 8) | p[1];
   default:
   {
      // PNG packs the leftmost pixel into the high bits, so the shift counts from the top of the
      // byte; low_bits_first counts from the bottom instead. Example: 2-bit gray with x 3 is at
      // offset 6, giving a shift of 0, or 6 when low bits come first.
      unsigned shift = low_bits_first ? unsigned(offset % 8) : unsigned(8 - offset % 8 - bit_depth);
      return (*p >> shift) & ((1U << bit_depth) - 1);
   }
   }
}

void pixel_set_reals(pixel_value *px, png_uint_32 red_max, png_uint_32 green_max,
                     png_uint_32 blue_max, png_uint_32 alpha_max)
{
   const png_uint_32 levels[4] = {px->red_level, px->green_level, px->blue_level, px->alpha_level};
   const png_uint_32 maxima[4] = {red_max, green_max, blue_max, alpha_max};
   double *reals[4] = {&px->red_real, &px->green_real, &px->blue_real, &px->alpha_real};
   double *errs[4] = {&px->red_err, &px->green_err, &px->blue_err, &px->alpha_err};
   for (int c = 0; c < 4; ++c)
   {
      // A level is taken as a fraction of its maximum, and the division costs one rounding unit of
      // error. Zero and full-scale levels are exact, so their error is 0. A maximum of 0 gives a
      // real of 0.
      double real = maxima[c] > 0 ? double(levels[c]) / maxima[c] : 0;
      *reals[c] = real;
      *errs[c] = levels[c] < maxima[c] ? real * DBL_EPS52 : 0;
   }
}

void pixel_load(pixel_value *px, png_const_bytep row, int colour_type, int bit_depth, png_uint_32 x,
                const png_byte (*palette)[4], const pixel_value *format)
{
   // Palette pixels carry 8-bit RGBA from their entries whatever the index depth. Gray pixels copy
   // one sample into all three colours, and pixels without alpha get full-scale alpha.
   const int sample_bits = colour_type == PNG_COLOR_TYPE_PALETTE ? 8 : bit_depth;
   const png_uint_32 max = (1U << sample_bits) - 1;
   // format is the predicted pixel after the transforms. Its flags describe how the library laid
   // out the row: swapped bytes, low-bits-first packing, leading alpha, BGR order, inverted alpha
   // and sBIT scaling.
   const int swap = format != nullptr && format->bytes_swapped;
   const int lsb = format != nullptr && format->packed_lsb_first;

   png_uint_32 v0 = sample_at(row, colour_type, bit_depth, x, 0, swap, lsb);
   px->red_level = px->green_level = px->blue_level = px->pal_index = v0;
   px->alpha_level = max;
   px->red_sig = px->green_sig = px->blue_sig = px->alpha_sig = png_byte(sample_bits);

   if (colour_type == PNG_COLOR_TYPE_PALETTE)
   {
      if (palette != nullptr)
      {
         px->red_level = palette[v0][0];
         px->green_level = palette[v0][1];
         px->blue_level = palette[v0][2];
         px->alpha_level = palette[v0][3];
      }
   }
   else
   {
      int k = 0;
      const bool leading = format != nullptr && format->alpha_leading;
      // With leading alpha, sample 0 is alpha and the colours move up one place, which k records.
      if ((colour_type & PNG_COLOR_MASK_ALPHA) != 0 && leading)
      {
         px->alpha_level = v0;
         png_uint_32 v = sample_at(row, colour_type, bit_depth, x, 1, swap, lsb);
         px->red_level = px->green_level = px->blue_level = px->pal_index = v;
         k = 1;
      }
      if ((colour_type & PNG_COLOR_MASK_COLOR) != 0)
      {
         px->green_level = sample_at(row, colour_type, bit_depth, x, k + 1, swap, lsb);
         png_uint_32 last = sample_at(row, colour_type, bit_depth, x, k + 2, swap, lsb);
         // With BGR order the first sample, already stored in all three colours, stays as blue and
         // the last sample becomes red.
         if (format != nullptr && format->bgr_order)
            px->red_level = last;
         else
            px->blue_level = last;
         k += 2;
      }
      if ((colour_type & PNG_COLOR_MASK_ALPHA) != 0)
      {
         if (!leading)
            px->alpha_level = sample_at(row, colour_type, bit_depth, x, k + 1, swap, lsb);
         if (format != nullptr && format->alpha_negated)
            px->alpha_level ^= max;
      }
   }

   px->ctype = png_byte(colour_type);
   px->depth = png_byte(bit_depth);
   px->sample_bits = png_byte(sample_bits);
   // The loaded pixel is always in plain layout, so the layout flags are cleared. exact starts at
   // 1 for any transform to clear.
   px->trns_pending = px->bgr_order = px->alpha_leading = px->alpha_negated = 0;
   px->bytes_swapped = px->packed_lsb_first = px->sbit_scaled = 0;
   px->chopped = 0;
   px->exact = 1;

   // When the library shifted samples down to their significant bits, the reals are fractions of
   // 2^sig - 1. Example: with sig 5, level 20 becomes 20/31.
   if (format != nullptr && format->sbit_scaled)
      pixel_set_reals(px, (1U << format->red_sig) - 1, (1U << format->green_sig) - 1,
                      (1U << format->blue_sig) - 1, (1U << format->alpha_sig) - 1);
   else
      pixel_set_reals(px, max, max, max, max);
}

void pixel_expand_palette(pixel_value *px)
{
   if (px->ctype == PNG_COLOR_TYPE_PALETTE)
   {
      // A pending tRNS chunk makes the expansion RGBA instead of RGB. Either way the samples come
      // out at 8 bits.
      if (px->trns_pending)
      {
         px->ctype = 6;
         px->trns_pending = 0;
      }
      else
         px->ctype = 2;
      px->depth = 8;
   }
}

void pixel_add_alpha(pixel_value *px, const read_display *dp, int for_background)
{
   if (px->ctype == PNG_COLOR_TYPE_PALETTE)
      pixel_expand_palette(px);
   if ((px->ctype & PNG_COLOR_MASK_ALPHA) != 0)
      return;
   if (px->ctype == PNG_COLOR_TYPE_GRAY)
   {
      // Widening low-depth gray to 8 bits is skipped for background processing, which keeps the
      // original depth.
      if (!for_background && px->depth < 8)
         px->depth = px->sample_bits = 8;
      if (px->trns_pending)
      {
         px->trns_pending = 0;
         // The tRNS chunk gives alpha 0 only to the exactly matching colour and full opacity to
         // every other.
         px->alpha_real = px->red_level == dp->transparent.red ? 0 : 1;
      }
      else
         px->alpha_real = 1;
      px->ctype = 4;
   }
   else
   {
      if (px->trns_pending)
      {
         px->trns_pending = 0;
         px->alpha_real = px->red_level == dp->transparent.red &&
                                px->green_level == dp->transparent.green &&
                                px->blue_level == dp->transparent.blue
                             ? 0
                             : 1;
      }
      else
         px->alpha_real = 1;
      px->ctype = 6;
   }
   px->alpha_err = 0;
   px->alpha_sig = dp->alpha_sbit;
}

double quantize_real(double value, int depth, int rounding)
{
   // Negative values and NaN clamp to 0, and values above 1 clamp to 1. Example: 0.5 at depth 8
   // gives 128/255 when rounding and 127/255 when truncating.
   if (!(value > 0))
      value = 0;
   if (value > 1)
      value = 1;
   double f = double((1U << depth) - 1);
   return (rounding ? floor(value * f + 0.5) : floor(value * f)) / f;
}

png_uint_32 level_from_real(double value, png_uint_32 scale)
{
   if (std::isnan(value))
      return 0;
   // NaN and negative values give 0, and values above 1 give scale. Example: 0.5 with scale 255
   // gives floor(128) = 128.
   double r = floor(value * scale + 0.5);
   if (!(r > 0))
      return 0;
   if (r > scale)
      return scale;
   return png_uint_32(r);
}

// ------------------------------------------------------------- end step
static void end_prepare(const xform_step *, xform_check *) {}
static void end_configure(const xform_step *, xform_check *, png_structp, png_infop) {}

static void end_channel(png_uint_32 *level, double real, double *err, png_byte sig,
                        const pixel_value *px, png_uint_32 scale)
{
   // A chopped 16-bit value keeps only its high byte: the rounded 16-bit
   // level (the real is a 16-bit fraction) shifted down, not a rounding to 8.
   *level = px->chopped ? level_from_real(real, 65535) >> 8 : level_from_real(real, scale);
   // A scaled output keeps only its significant bits. Example: an 8-bit level of 200 with sig 5
   // becomes 200 >> 3 = 25.
   if (px->sbit_scaled && sig < px->sample_bits)
      *level >>= px->sample_bits - sig;
   *err += 1.0 / (2.0 * double((1U << sig) - 1));
}

static void end_apply(const xform_step *, pixel_value *px, png_structp, const xform_check *)
{
   // The end step turns the reals into levels at sample_bits. Gray copies its one channel into
   // green and blue, so later comparisons see consistent values, and a pixel without alpha is
   // given full scale.
   const png_uint_32 scale = (1U << px->sample_bits) - 1;
   end_channel(&px->red_level, px->red_real, &px->red_err, px->red_sig, px, scale);
   if ((px->ctype & PNG_COLOR_MASK_COLOR) != 0)
   {
      end_channel(&px->green_level, px->green_real, &px->green_err, px->green_sig, px, scale);
      end_channel(&px->blue_level, px->blue_real, &px->blue_err, px->blue_sig, px, scale);
   }
   else
   {
      px->green_level = px->blue_level = px->red_level;
      px->green_real = px->blue_real = px->red_real;
      px->green_err = px->blue_err = px->red_err;
   }
   if ((px->ctype & PNG_COLOR_MASK_ALPHA) != 0 || px->ctype == PNG_COLOR_TYPE_PALETTE)
      end_channel(&px->alpha_level, px->alpha_real, &px->alpha_err, px->alpha_sig, px, scale);
   else
   {
      px->alpha_level = scale;
      px->alpha_real = 1;
      px->alpha_err = 0;
      if (px->sbit_scaled && px->alpha_sig < px->sample_bits)
         px->alpha_level >>= px->sample_bits - px->alpha_sig;
   }
}

// This is the tail of every chain: chain_build starts each chain with its head set here, and walks
// of transform_list stop when they reach it.
xform_step end_step = {"(end)",       1,         nullptr, 0, nullptr, end_prepare,
                       end_configure, end_apply, nullptr};

// --------------------------------------------------------------- checks
void check_channel_range(png_structp pp, png_uint_32 r, png_uint_32 g, png_uint_32 b, png_uint_32 a,
                         png_uint_32 expected, double exact, png_uint_32 output, int sample_depth,
                         double error, const char *name, double digitization_error)
{
   const double max = double((1U << sample_depth) - 1);
   // The accepted range in output levels is [ceil((exact - error)·max - d), floor((exact +
   // error)·max + d)]. Example: with exact 0.5, error 1/510, max 255 and d 0.5, the bounds are
   // ceil(126.5) = 127 and floor(128.5) = 128.
   const double low = ceil((exact - error) * max - digitization_error);
   const double high = floor((exact + error) * max + digitization_error);
   if (double(output) >= low && double(output) <= high)
      return;
   char message[256];
   snprintf(message, sizeof message,
            "%s output value error: rgba(%u,%u,%u,%u): %u expected: %u (%.*f..%.*f)", name, r, g, b,
            a, output, expected, 3, (exact - error) * max, 3, (exact + error) * max);
   png_error(pp, message);
}

// Where every transform of the chain has an exactly defined result (16 to 8
// bits by rounding or by dropping the low byte, 8 to 16 bits by 257, low
// gray depths widened by 255 / (2^depth - 1), significant-bit shifts,
// palette and tRNS expansion, fillers, packing and the layout changes), an
// output inside the error limits is still wrong unless it is that result.
void check_channel_exact(png_structp pp, png_uint_32 r, png_uint_32 g, png_uint_32 b, png_uint_32 a,
                         png_uint_32 expected, png_uint_32 output, const char *name)
{
   if (output == expected)
      return;
   char message[256];
   snprintf(message, sizeof message,
            "%s output value not exact: rgba(%u,%u,%u,%u): %u expected: %u", name, r, g, b, a,
            output, expected);
   png_error(pp, message);
}

static bool legal_format(int colour_type, int depth)
{
   switch (colour_type)
   {
   case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
   case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
   case 2:
   case 4:
   case 6:
      return depth == 8 || depth == 16;
   default:
      return false;
   }
}

static void format_error(png_structp pp, const char *a, int x, const char *b, int y)
{
   char message[128];
   // The message reads as a, then x, then b, then y.
   size_t pos = append_text(message, sizeof message, 0, a);
   pos = append_int(message, sizeof message, pos, x);
   pos = append_text(message, sizeof message, pos, b);
   append_int(message, sizeof message, pos, y);
   png_error(pp, message);
}

void check_output_format(xform_check *xc, png_structp pp, png_infop ip)
{
   read_display *dp = &xc->display;
   // This runs once the header chunks are known. The chain configures libpng before update_info is
   // called, the configured number of times and at least once. The reported format is then
   // compared with the chain's prediction.
   check_info_header(dp, pp, ip);
   xc->chain->configure(xc->chain, xc, pp, ip);
   int calls = dp->update_info_calls > 0 ? dp->update_info_calls : 1;
   for (int i = 0; i < calls; ++i)
      png_read_update_info(pp, ip);

   xc->out_ctype = png_get_color_type(pp, ip);
   xc->out_depth = png_get_bit_depth(pp, ip);
   // When the display added a filler, a gray or RGB report is taken as carrying alpha, which is
   // what the chain predicts.
   if (xc->out_depth >= 8 &&
       (xc->out_ctype == PNG_COLOR_TYPE_GRAY || xc->out_ctype == PNG_COLOR_TYPE_RGB) &&
       dp->alpha_added)
      xc->out_ctype |= 4;
   if (!legal_format(xc->out_ctype, xc->out_depth))
      format_error(pp, "invalid final bit depth: colour type(", xc->out_ctype,
                   ") with bit depth: ", xc->out_depth);

   // This is a dry run of the chain on a zeroed pixel. Only the format fields matter, not the
   // levels.
   pixel_value test;
   memset(&test, 0, sizeof test);
   test.ctype = dp->colour_type;
   test.depth = dp->bit_depth;
   test.sample_bits = dp->colour_type == PNG_COLOR_TYPE_PALETTE ? 8 : dp->bit_depth;
   test.trns_pending = dp->palette_transparent != 0;
   test.red_sig = test.green_sig = test.blue_sig = test.alpha_sig = test.sample_bits;
   xc->chain->apply(xc->chain, &test, pp, xc);

   if (test.ctype != xc->out_ctype)
      format_error(pp, "colour type ", xc->out_ctype, " expected ", test.ctype);
   if (test.depth != xc->out_depth)
      format_error(pp, "bit depth ", xc->out_depth, " expected ", test.depth);

   // What libpng reports about the transformed rows must follow from the
   // format: the channel count (a filler counts) and the row size.
   const int channels = test.ctype == PNG_COLOR_TYPE_PALETTE
                           ? 1
                           : 1 + ((test.ctype & PNG_COLOR_MASK_COLOR) != 0 ? 2 : 0) +
                                ((test.ctype & PNG_COLOR_MASK_ALPHA) != 0 ? 1 : 0);
   const int lib_channels = png_get_channels(pp, ip);
   if (lib_channels != channels)
      format_error(pp, "channels ", lib_channels, " expected ", channels);
   const size_t row_bytes = (size_t(dp->width) * unsigned(channels) * test.depth + 7) / 8;
   const size_t lib_row_bytes = png_get_rowbytes(pp, ip);
   if (lib_row_bytes != row_bytes)
      format_error(pp, "row bytes ", int(lib_row_bytes), " expected ", int(row_bytes));
   if (test.ctype == PNG_COLOR_TYPE_PALETTE && test.sample_bits != 8)
      png_error(pp, "trialux: internal: palette sample depth not 8");
   if (xc->pack_expanded && test.depth != 8)
      png_error(pp, "trialux: internal: bad unpacked pixel depth");
   if (!xc->pack_expanded && test.ctype != PNG_COLOR_TYPE_PALETTE && test.depth != test.sample_bits)
      format_error(pp, "internal: sample depth ", test.sample_bits, " expected ", test.depth);
   // The rows are laid out only once the reported format is known good.
   prepare_rows(dp, pp, ip, 1);
}

void check_transformed_image(xform_check *xc, png_structp pp, png_infop ip)
{
   read_display *dp = &xc->display;
   png_store *ps = dp->store;
   check_image_guards(ps, pp, 0);

   png_byte out_palette[256][4];
   double digitization;
   if (xc->out_ctype == PNG_COLOR_TYPE_PALETTE)
   {
      int count = 0;
      read_library_palette(out_palette, &count, pp, ip);
      if (count != dp->palette_count)
         png_error(pp, "unexpected change in palette size");
      digitization = 0.5;
   }
   else
   {
      memset(out_palette, 0x5e, sizeof out_palette);
      // The expected palette size must survive the transforms, because the output indexes are
      // checked against it.
      int in_sample_depth = (dp->colour_type == PNG_COLOR_TYPE_PALETTE || dp->bit_depth < 16) ? 8
                                                                                              : 16;
      // 16-bit output widened from 8-bit input may miss by half of 257, the 8-to-16 step, so 128.5
      // levels are allowed. Other outputs get half a level.
      digitization = (xc->out_depth == 16 && in_sample_depth <= 8 &&
                      xc->modifier->calc_input_precision)
                        ? 128.5
                        : 0.5;
   }

   const bool out_colour = (xc->out_ctype & PNG_COLOR_MASK_COLOR) != 0;
   const bool out_alpha = (xc->out_ctype & PNG_COLOR_MASK_ALPHA) != 0;
   for (png_uint_32 y = 0; y < dp->height; ++y)
   {
      png_bytep library_row = image_buffer_row(ps, pp, 0, y);
      // The row_fault hook may alter the library's row before it is checked.
      if (xc->modifier->row_fault != nullptr)
         xc->modifier->row_fault(xc->modifier, dp, y, library_row, dp->row_bytes);
      png_const_bytep out_row = library_row;
      png_byte source[1024];
      memset(source, 0xB2, sizeof source);
      generate_row(pp, source, dp->id, y);
      for (png_uint_32 x = 0; x < dp->width; ++x)
      {
         pixel_value in, out;
         pixel_load(&in, source, dp->colour_type, dp->bit_depth, x, dp->palette, nullptr);
         in.red_sig = dp->red_sbit;
         in.green_sig = dp->green_sbit;
         in.blue_sig = dp->blue_sbit;
         in.alpha_sig = dp->alpha_sbit;
         in.trns_pending = dp->palette_transparent != 0;
         const png_uint_32 r = in.red_level, g = in.green_level, b = in.blue_level,
                           a = in.alpha_level;
         // The source row is regenerated and run through the chain for each pixel. The prediction
         // then serves as the format for loading the library's pixel, so both are compared in
         // plain layout.
         xc->chain->apply(xc->chain, &in, pp, xc);
         pixel_load(&out, out_row, xc->out_ctype, xc->out_depth, x, out_palette, &in);

         if (dp->colour_type == PNG_COLOR_TYPE_PALETTE && xc->out_ctype == PNG_COLOR_TYPE_PALETTE &&
             in.pal_index != out.pal_index)
            png_error(pp, "unexpected transformed palette index");

         // Palette output is compared through its 8-bit entries. Other output is compared at the
         // predicted sample depth.
         const int depth = xc->out_ctype == PNG_COLOR_TYPE_PALETTE ? 8 : in.sample_bits;
         // The error range is checked only where the levels differ, while exact chains must match
         // every channel exactly.
         if (out.red_level != in.red_level)
            check_channel_range(pp, r, g, b, a, in.red_level, in.red_real, out.red_level, depth,
                                in.red_err, "red/gray", digitization);
         if (out_colour && out.green_level != in.green_level)
            check_channel_range(pp, r, g, b, a, in.green_level, in.green_real, out.green_level,
                                depth, in.green_err, "green", digitization);
         if (out_colour && out.blue_level != in.blue_level)
            check_channel_range(pp, r, g, b, a, in.blue_level, in.blue_real, out.blue_level, depth,
                                in.blue_err, "blue", digitization);
         if (out_alpha && out.alpha_level != in.alpha_level)
            check_channel_range(pp, r, g, b, a, in.alpha_level, in.alpha_real, out.alpha_level,
                                depth, in.alpha_err, "alpha", digitization);
         if (in.exact)
         {
            check_channel_exact(pp, r, g, b, a, in.red_level, out.red_level, "red/gray");
            if (out_colour)
            {
               check_channel_exact(pp, r, g, b, a, in.green_level, out.green_level, "green");
               check_channel_exact(pp, r, g, b, a, in.blue_level, out.blue_level, "blue");
            }
            if (out_alpha)
               check_channel_exact(pp, r, g, b, a, in.alpha_level, out.alpha_level, "alpha");
         }
      }
   }
   ps->read_checked = 1;
}

// ---------------------------------------------------------------- chains
static int list_length(void)
{
   // chain_build spends one counter bit per step, so a list longer than 32 cannot be indexed and
   // the run aborts.
   int n = 0;
   for (xform_step *s = transform_list; s != &end_step; s = s->all_next)
      ++n;
   return n;
}

png_uint_32 chain_build(xform_step **head, png_uint_32 max, png_uint_32 counter, char *name,
                        size_t size, size_t *name_pos, png_byte colour_type, png_byte bit_depth)
{
   // Bit k of the counter selects the k-th step of transform_list. max 0 counts up through every
   // subset, max 1 doubles the counter so each step is tried alone, and a larger max draws random
   // subsets. The name is rebuilt from base on every attempt.
   const size_t base = *name_pos;
   for (;;)
   {
      if (counter == 0)
      {
         if (list_length() > 32)
            abort();
         for (xform_step *s = transform_list; s != &end_step; s = s->all_next)
         {
            s->chain_uses = 0;
            s->chain_next = nullptr;
         }
         // A zero counter starts a new format, so the use counts and links left from the last one
         // are cleared.
         counter = max <= 1 ? 1 : random_nonzero_u32();
      }
      else if (max == 0)
         counter += 1;
      else if (max == 1)
         counter *= 2;
      else
         counter = random_nonzero_u32();

      size_t pos = base;
      name[pos] = 0;
      *head = &end_step;
      int k = 0;
      for (xform_step *s = transform_list; s != &end_step; s = s->all_next, ++k)
         if ((counter >> k) & 1U && s->enabled && (max == 0 || s->chain_uses < max))
         {
            bool applies = s->attach(s, head, colour_type, bit_depth);
            if (applies || max == 0)
            {
               pos = append_text(name, size, pos, " +");
               pos = append_text(name, size, pos, s->step_name);
            }
            else
            {
               *head = s->chain_next;
               s->chain_next = nullptr;
               s->chain_uses = max;
            }
         }
      *name_pos = pos;
      if (*head != &end_step)
         return counter;

      // An empty chain is retried. For max 1 the retry continues while the counter bit is still
      // within the list, which means shifted is 0. 0 is returned when the selection runs past the
      // list, which ends the family.
      bool go_on = false;
      png_uint_32 shifted = counter;
      for (xform_step *s = transform_list; s != &end_step; s = s->all_next)
      {
         shifted >>= 1;
         if (max > 1 && s->chain_uses < max)
         {
            go_on = true;
            break;
         }
      }
      if (!go_on && max <= 1 && shifted == 0)
         go_on = true;
      if (!go_on)
         return 0;
   }
}

void encoding_enter_edits(xform_check *xc)
{
   store_modifier *pm = xc->modifier;
   // The first encoding at its own gamma becomes an sRGB chunk with intent 3. Any other gamma
   // becomes a gAMA chunk, plus a cHRM chunk when an encoding was chosen. Index 0 adds nothing.
   // The records live in xc.
   encoding_select(pm);
   if (pm->cur_gamma != 0)
   {
      if (pm->cur_encoding == &pm->encoding_list[0] &&
          pm->cur_gamma == pm->encoding_list[0].enc_gamma)
         srgb_edit_init(&xc->srgb, pm, 3);
      else
      {
         gama_edit_init(&xc->gama, pm, pm->cur_gamma);
         if (pm->cur_encoding != nullptr)
            chrm_edit_init(&xc->chrm, pm, pm->cur_encoding);
      }
   }
}

static void xform_info(png_structp pp, png_infop ip)
{
   // This is the progressive info callback, and it gives the same check as the sequential path.
   check_output_format(static_cast<xform_check *>(png_get_progressive_ptr(pp)), pp, ip);
}

static void xform_end(png_structp pp, png_infop ip)
{
   xform_check *xc = static_cast<xform_check *>(png_get_progressive_ptr(pp));
   // In speed mode the image is marked as checked without comparing pixels.
   if (!xc->display.speed)
      check_transformed_image(xc, pp, ip);
   else
      xc->display.store->read_checked = 1;
}

void run_transform_test(store_modifier *pm, png_uint_32 id, xform_step *chain, const char *suffix)
{
   png_store *ps = &pm->store;
   xform_check xc;
   memset(&xc, 0, sizeof xc);
   read_display_init(&xc.display, ps, id, 0, pm->update_info_calls);
   xc.modifier = pm;
   xc.chain = chain;
   xc.gamma_table_bits = 16;
   // 255 is no valid type or depth, so nothing is trusted until check_output_format fills these
   // in.
   xc.out_ctype = xc.out_depth = 255;
   xc.pack_expanded = 0;

   TRY(ps)
   {
      // The edits must be linked before the read opens, and the name is built after
      // encoding_select so that it shows the encoding in use.
      encoding_enter_edits(&xc);
      chain->prepare(chain, &xc);
      char name[128];
      size_t pos = append_text(name, sizeof name, 0, suffix);
      pos = append_encoding_text(name, sizeof name, pos, pm->cur_encoding, pm->cur_gamma);
      if (pm->encoding_overridden)
         append_text(name, sizeof name, pos, "[overridden]");
      edits_clear_flags(pm->edits);
      png_infop ip = nullptr;
      png_structp pp = modifier_prepare_read(pm, &ip, id, name);
      init_expected_palette(&xc.display);
      if (!ps->progressive)
      {
         png_set_read_fn(pp, pm, modifier_read);
         png_read_info(pp, ip);
         check_output_format(&xc, pp, ip);
         read_rows_sequential(&xc.display, pp, ip, 0, -1);
         if (!xc.display.speed)
            check_transformed_image(&xc, pp, ip);
         else
            ps->read_checked = 1;
      }
      else
      {
         png_set_progressive_read_fn(pp, &xc, xform_info, progressive_row, xform_end);
         modifier_feed_progressive(pm, pp, ip);
      }
      // A progressive read whose stream ended before libpng called the end
      // callback compared nothing: that is a failure, not a pass.
      if (!ps->read_checked)
         png_error(pp, "image read failed silently");
      modifier_clear(pm);
   }
   // modifier_clear runs on success and on error alike, so the store is closed and the encoding
   // advanced in either case.
   CATCH(thrown) { modifier_clear(pm); }
   ENDTRY;
}

void transform_family(store_modifier *pm)
{
   png_byte colour_type = 0, bit_depth = 0;
   unsigned palette_number = 0;
   // Every format from advance_format is tried with each single-step chain (max 1) until
   // chain_build returns 0. Each chain repeats while run_again asks for another encoding, and the
   // first failure ends the whole family.
   while (advance_format(&colour_type, &bit_depth, &palette_number, pm->low_gray, pm->run_trns))
   {
      png_uint_32 counter = 0;
      for (;;)
      {
         char name[128];
         size_t pos = append_text(name, sizeof name, 0, "transform:");
         xform_step *chain = &end_step;
         counter = chain_build(&chain, 1, counter, name, sizeof name, &pos, colour_type, bit_depth);
         if (counter == 0)
            break;
         const png_uint_32 id = STANDARD_ID(colour_type, bit_depth, palette_number, pm->interlace);
         do
         {
            pm->run_again = 0;
            run_transform_test(pm, id, chain, name);
            if (test_failed(pm))
               return;
         } while (pm->run_again);
      }
   }
}
