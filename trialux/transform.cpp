// The twenty read transforms under test: for each, when it applies to an
// image format, the libpng call that sets it up and its model of what it
// does to a pixel.
#include "pixel.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// Models libpng read transforms as a chain of steps: each step's attach pushes it onto a chain
// head and reports whether it fits a colour type and bit depth, configure picks random settings
// and calls the matching png_set_* setter, and apply changes a pixel_value model to the pixel
// libpng should deliver. Every prepare, configure and apply hands on through chain_next, so the
// chain must end in a step that does not hand on. Random settings live in file-level statics that
// configure (or prepare) writes and apply reads, so configure must run before apply.
// transform_state_reset restores all of them, and DBL_EPS52 is the relative nudge used to widen
// error bounds.
static const double DBL_EPS52 = 1.0 / 4503599627370496.0; // 2^-52

// Every operation ends by handing on to the next step of the chain.
#define NEXT_CONFIGURE(step, xc, pp, ip) \
   (step)->chain_next->configure((step)->chain_next, xc, pp, ip)
#define NEXT_APPLY(step, px, pp, xc) (step)->chain_next->apply((step)->chain_next, px, pp, xc)

// Used by every step except rgb_to_gray, which needs no setup before configure.
static void default_prepare(const xform_step *step, xform_check *xc)
{
   step->chain_next->prepare(step->chain_next, xc);
}

// Links step in front of the current head, so the step pushed last is the first to run. Always
// returns true, which lets always_attach return its result directly.
static bool push(xform_step *step, xform_step **head)
{
   step->chain_next = *head;
   *head = step;
   return true;
}

// ----------------------------------------------------------------- shift
static png_color_8 shift_bits;

// Like every attach below, this pushes the step whatever the answer; the return value only says
// whether the step applies to this format.
static bool shift_attach(xform_step *s, xform_step **h, png_byte ct, png_byte)
{
   push(s, h);
   return ct != PNG_COLOR_TYPE_PALETTE;
}

static void shift_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   // Each significant-bit count is one more than random_mod(bd), so it is never zero. They are
   // kept in shift_bits because shift_apply reads them later.
   unsigned bd = xc->display.bit_depth;
   shift_bits.red = png_byte(random_mod(bd) + 1);
   shift_bits.green = png_byte(random_mod(bd) + 1);
   shift_bits.blue = png_byte(random_mod(bd) + 1);
   shift_bits.gray = png_byte(random_mod(bd) + 1);
   shift_bits.alpha = png_byte(random_mod(bd) + 1);
   png_set_shift(pp, &shift_bits);
   NEXT_CONFIGURE(s, xc, pp, ip);
}

static void shift_apply(const xform_step *s, pixel_value *px, png_structp pp, const xform_check *xc)
{
   if (px->ctype != PNG_COLOR_TYPE_PALETTE)
   {
      // Grey images take all three colour counts from shift_bits.gray, so later code can treat
      // every pixel as three colour channels.
      px->sbit_scaled = 1;
      if ((px->ctype & PNG_COLOR_MASK_COLOR) != 0)
      {
         px->red_sig = shift_bits.red;
         px->green_sig = shift_bits.green;
         px->blue_sig = shift_bits.blue;
      }
      else
         px->red_sig = px->green_sig = px->blue_sig = shift_bits.gray;
      px->alpha_sig = shift_bits.alpha;
   }
   NEXT_APPLY(s, px, pp, xc);
}

// ------------------------------------------------------ packswap, packing
static bool low_depth_attach(xform_step *s, xform_step **h, png_byte, png_byte bd)
{
   // Only depths 1, 2 and 4 pack several pixels into a byte, so only those can be affected by
   // packswap or packing.
   push(s, h);
   return bd < 8;
}

static void packswap_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   png_set_packswap(pp);
   // Records the bit order in the display as well as in the pixel model, since packswap_apply only
   // marks pixels below depth 8.
   xc->display.little_endian = 1;
   NEXT_CONFIGURE(s, xc, pp, ip);
}

static void packswap_apply(const xform_step *s, pixel_value *px, png_structp pp,
                           const xform_check *xc)
{
   if (px->depth < 8)
      px->packed_lsb_first = 1;
   NEXT_APPLY(s, px, pp, xc);
}

static void packing_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   png_set_packing(pp);
   // Tells the checker that low-depth samples arrive one per byte; the pixel model is raised to
   // depth 8 in packing_apply.
   xc->pack_expanded = 1;
   NEXT_CONFIGURE(s, xc, pp, ip);
}

static void packing_apply(const xform_step *s, pixel_value *px, png_structp pp,
                          const xform_check *xc)
{
   if (px->depth < 8)
      px->depth = 8;
   NEXT_APPLY(s, px, pp, xc);
}

// ---------------------------------------------------- add_alpha, filler
struct filler_choice
{
   png_uint_32 filler;
   int position;
};
static filler_choice add_alpha_choice, filler_choice_value;

static bool filler_attach(xform_step *s, xform_step **h, png_byte ct, png_byte bd)
{
   push(s, h);
   // Filler is only added to 8- and 16-bit grey or RGB images without alpha.
   return (ct == PNG_COLOR_TYPE_GRAY || ct == PNG_COLOR_TYPE_RGB) && bd >= 8;
}

static void add_alpha_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   add_alpha_choice.filler = random_u32();
   add_alpha_choice.position = random_bit();
   png_set_add_alpha(pp, add_alpha_choice.filler, add_alpha_choice.position);
   NEXT_CONFIGURE(s, xc, pp, ip);
}

static void filler_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   filler_choice_value.filler = random_u32();
   filler_choice_value.position = random_bit();
   png_set_filler(pp, filler_choice_value.filler, filler_choice_value.position);
   // Only filler marks the display as alpha_added; add_alpha_configure does not.
   xc->display.alpha_added = 1;
   NEXT_CONFIGURE(s, xc, pp, ip);
}

static void filler_model(pixel_value *px, const filler_choice *choice)
{
   if (px->depth >= 8 && (px->ctype == PNG_COLOR_TYPE_GRAY || px->ctype == PNG_COLOR_TYPE_RGB))
   {
      // The filler keeps only the low depth bits. Example: depth 8 and filler 0x12345678 give max
      // 255, alpha_level 0x78 = 120 and alpha_real 120/255.
      png_uint_32 max = (1U << px->depth) - 1;
      px->alpha_level = choice->filler & max;
      px->alpha_real = double(px->alpha_level) / max;
      px->alpha_err = 0;
      // Setting bit 4 turns grey (0) into grey+alpha (4) and RGB (2) into RGB+alpha (6).
      px->ctype |= 4;
      // libpng's PNG_FILLER_BEFORE is 0, so position 0 puts alpha ahead of the colour samples.
      px->alpha_leading = choice->position == 0;
   }
}

static void add_alpha_apply(const xform_step *s, pixel_value *px, png_structp pp,
                            const xform_check *xc)
{
   filler_model(px, &add_alpha_choice);
   NEXT_APPLY(s, px, pp, xc);
}

static void filler_apply(const xform_step *s, pixel_value *px, png_structp pp,
                         const xform_check *xc)
{
   filler_model(px, &filler_choice_value);
   NEXT_APPLY(s, px, pp, xc);
}

// ------------------------------------ swap, swap_alpha, bgr, invert_alpha
static bool swap_attach(xform_step *s, xform_step **h, png_byte, png_byte bd)
{
   push(s, h);
   // Byte swapping only changes 16-bit samples.
   return bd == 16;
}

static void swap_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   png_set_swap(pp);
   NEXT_CONFIGURE(s, xc, pp, ip);
}

static void swap_apply(const xform_step *s, pixel_value *px, png_structp pp, const xform_check *xc)
{
   if (px->depth == 16)
      px->bytes_swapped = 1;
   NEXT_APPLY(s, px, pp, xc);
}

static bool alpha_attach(xform_step *s, xform_step **h, png_byte ct, png_byte)
{
   push(s, h);
   return (ct & PNG_COLOR_MASK_ALPHA) != 0;
}

static void swap_alpha_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   png_set_swap_alpha(pp);
   NEXT_CONFIGURE(s, xc, pp, ip);
}

static void swap_alpha_apply(const xform_step *s, pixel_value *px, png_structp pp,
                             const xform_check *xc)
{
   // Checks the pixel's current type rather than the file's, so alpha added earlier in the chain
   // is also swapped.
   if (px->ctype == PNG_COLOR_TYPE_GRAY_ALPHA || px->ctype == PNG_COLOR_TYPE_RGB_ALPHA)
      px->alpha_leading = 1;
   NEXT_APPLY(s, px, pp, xc);
}

static bool bgr_attach(xform_step *s, xform_step **h, png_byte ct, png_byte)
{
   push(s, h);
   return ct == PNG_COLOR_TYPE_RGB || ct == PNG_COLOR_TYPE_RGB_ALPHA;
}

static void bgr_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   png_set_bgr(pp);
   NEXT_CONFIGURE(s, xc, pp, ip);
}

static void bgr_apply(const xform_step *s, pixel_value *px, png_structp pp, const xform_check *xc)
{
   if (px->ctype == PNG_COLOR_TYPE_RGB || px->ctype == PNG_COLOR_TYPE_RGB_ALPHA)
      px->bgr_order = 1;
   NEXT_APPLY(s, px, pp, xc);
}

static void invert_alpha_configure(const xform_step *s, xform_check *xc, png_structp pp,
                                   png_infop ip)
{
   png_set_invert_alpha(pp);
   NEXT_CONFIGURE(s, xc, pp, ip);
}

static void invert_alpha_apply(const xform_step *s, pixel_value *px, png_structp pp,
                               const xform_check *xc)
{
   // Uses the alpha bit of the current type, so an alpha channel added by an earlier step is also
   // negated.
   if ((px->ctype & PNG_COLOR_MASK_ALPHA) != 0)
      px->alpha_negated = 1;
   NEXT_APPLY(s, px, pp, xc);
}

// ------------------------------------------------------------ background
static pixel_value background_pixel;

static bool always_attach(xform_step *s, xform_step **h, png_byte, png_byte) { return push(s, h); }

static void background_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   // Eight random bytes are enough for one pixel of any type at up to 16 bits. pixel_load turns
   // them into the background colour.
   png_byte raw[8];
   random_bytes(raw, sizeof raw);
   read_display *dp = &xc->display;
   int ct, bd, expand;
   // Palette images get an 8-bit RGB background with need_expand 0. Every other image gets a
   // background in its own type and depth, with need_expand 1.
   if (dp->colour_type == PNG_COLOR_TYPE_PALETTE)
   {
      ct = PNG_COLOR_TYPE_RGB;
      bd = 8;
      expand = 0;
   }
   else
   {
      ct = dp->colour_type;
      bd = dp->bit_depth;
      expand = 1;
      // Colour-key transparency is then handled like palette transparency when the pixel is
      // checked.
      if (dp->colour_transparent)
         dp->palette_transparent = 1;
   }
   pixel_load(&background_pixel, raw, ct, bd, 0, nullptr, nullptr);

   png_color_16 back;
   // Fill the whole png_color_16 with random bytes, then overwrite only the colour or grey fields
   // with the loaded levels. The index field and any unused channels stay random.
   random_bytes(reinterpret_cast<png_bytep>(&back), sizeof back);
   if ((ct & PNG_COLOR_MASK_COLOR) != 0)
   {
      back.red = png_uint_16(background_pixel.red_level);
      back.green = png_uint_16(background_pixel.green_level);
      back.blue = png_uint_16(background_pixel.blue_level);
   }
   else
      back.gray = png_uint_16(background_pixel.red_level);
   png_set_background(pp, &back, PNG_BACKGROUND_GAMMA_FILE, expand, 0);
   NEXT_CONFIGURE(s, xc, pp, ip);
}

static void background_apply(const xform_step *s, pixel_value *px, png_structp pp,
                             const xform_check *xc)
{
   // Composition goes through libpng's gamma handling: limits only.
   px->exact = 0;
   // Turn a pending tRNS match into a real alpha value before compositing. Palette pixels are
   // skipped here.
   if (px->trns_pending && px->ctype != PNG_COLOR_TYPE_PALETTE)
      pixel_add_alpha(px, &xc->display, 1);
   if (px->alpha_real < 1)
   {
      const pixel_value *bg = &background_pixel;
      // A fully transparent pixel takes the background exactly, including its significant bits.
      if (px->alpha_real <= 0)
      {
         px->red_real = bg->red_real;
         px->green_real = bg->green_real;
         px->blue_real = bg->blue_real;
         px->red_err = bg->red_err;
         px->green_err = bg->green_err;
         px->blue_err = bg->blue_err;
         px->red_sig = bg->red_sig;
         px->green_sig = bg->green_sig;
         px->blue_sig = bg->blue_sig;
      }
      else
      {
         // Linear blend by alpha. Example: a = 0.25, pixel red 0.8 and background red 0.4 give 0.2
         // + 0.3 = 0.5. The errors blend the same way, plus one DBL_EPS52 for the rounding of the
         // sum.
         const double a = px->alpha_real, k = 1 - a;
         px->red_real = px->red_real * a + bg->red_real * k;
         px->green_real = px->green_real * a + bg->green_real * k;
         px->blue_real = px->blue_real * a + bg->blue_real * k;
         px->red_err = px->red_err * a + bg->red_err * k + DBL_EPS52;
         px->green_err = px->green_err * a + bg->green_err * k + DBL_EPS52;
         px->blue_err = px->blue_err * a + bg->blue_err * k + DBL_EPS52;
      }
      px->alpha_real = 1;
      px->alpha_err = 0;
   }
   // After compositing, the alpha channel is gone: type 6 becomes 2 and type 4 becomes 0, while
   // other types are left as they are.
   if (px->ctype == PNG_COLOR_TYPE_RGB_ALPHA)
      px->ctype = 2;
   else if (px->ctype == PNG_COLOR_TYPE_GRAY_ALPHA)
      px->ctype = 0;
   NEXT_APPLY(s, px, pp, xc);
}

// ----------------------------------------------------------- rgb_to_gray
struct gray_settings
{
   double gray_gamma;
   double red_arg, green_arg;
   double w_red, w_green, w_blue;
   int user_weights;
};
// Starts with gamma 1, both libpng arguments at -1 (libpng's defaults) and user weights off.
// transform_state_reset restores exactly these values.
static gray_settings gray_state = {1, -1, -1, 0, 0, 0, 0};

static bool colour_attach(xform_step *s, xform_step **h, png_byte ct, png_byte)
{
   push(s, h);
   return (ct & PNG_COLOR_MASK_COLOR) != 0;
}

static void rgb_to_gray_prepare(const xform_step *s, xform_check *xc)
{
   store_modifier *pm = xc->modifier;
   gray_settings *g = &gray_state;
   pm->uses_encoding = 1;
   if (pm->cur_encoding != nullptr)
   {
      const encoding_def *e = pm->cur_encoding;
      // The weights are the Y components of the encoding's primaries, scaled to sum to 1. Example:
      // Y values 0.3, 0.6 and 0.3 sum to 1.2 and become 0.25, 0.5 and 0.25.
      g->w_red = e->red_xyz[1];
      g->w_green = e->green_xyz[1];
      g->w_blue = e->blue_xyz[1];
      double sum = g->w_red + g->w_green + g->w_blue;
      if (sum != 1)
      {
         g->w_red /= sum;
         g->w_green /= sum;
         g->w_blue /= sum;
      }
   }
   else
   {
      // With no encoding, fixed weights are used whose numerators sum to exactly 32768, so they
      // add up to 1.
      g->w_red = 6968 / 32768.0;
      g->w_green = 23434 / 32768.0;
      g->w_blue = 2366 / 32768.0;
   }
   g->gray_gamma = pm->cur_gamma != 0 ? pm->cur_gamma : 1;
   if (pm->exhaustive)
   {
      // In exhaustive mode each call flips user_weights and asks for another run only after
      // turning it on. After a reset, runs therefore come in pairs: user weights first, then
      // libpng's defaults.
      g->user_weights = !g->user_weights;
      pm->run_again = g->user_weights != 0;
   }
   else
      g->user_weights = random_bit();
   if (g->user_weights)
   {
      png_uint_32 r = random_u32();
      // green takes the low 16 bits and red takes a share of the rest from the high 16 bits, with
      // blue the remainder, so the three sum to 1. Example: r = 0x00008000 gives green about 0.5,
      // red 0 and blue about 0.5.
      double green = (r & 0xffff) / 65535.0;
      double red = (1 - green) * (r >> 16) / 65535.0;
      double blue = 1 - (green + red);
      g->red_arg = red;
      g->green_arg = green;
      g->w_red = red;
      g->w_green = green;
      g->w_blue = blue;
      pm->encoding_overridden = 1;
   }
   else
      g->red_arg = g->green_arg = -1;
   // A gamma other than 1, with 16-bit calculation on an image below 16 bits, switches the checker
   // to 11-bit gamma tables. rgb_to_gray_apply then uses that depth for its gamma bounds.
   if (g->gray_gamma != 1 && pm->calc_16bit && xc->display.bit_depth < 16)
      xc->gamma_table_bits = 11;
   s->chain_next->prepare(s->chain_next, xc);
}

// Copies nine values, laid out as red, green and blue each as X, Y, Z, into a zeroed encoding_def,
// so the encoding formatter can print them.
static size_t append_xyz_text(char *buffer, size_t size, size_t pos, const double values[9])
{
   encoding_def e;
   memset(&e, 0, sizeof e);
   for (int i = 0; i < 3; ++i)
   {
      e.red_xyz[i] = values[i];
      e.green_xyz[i] = values[3 + i];
      e.blue_xyz[i] = values[6 + i];
   }
   return append_encoding_text(buffer, size, pos, &e, 0);
}

static void rgb_to_gray_configure(const xform_step *s, xform_check *xc, png_structp pp,
                                  png_infop ip)
{
   store_modifier *pm = xc->modifier;
   const gray_settings *g = &gray_state;
   png_set_rgb_to_gray(pp, PNG_ERROR_ACTION_NONE, g->red_arg, g->green_arg);

   double lib[9];
   // Only checked when an encoding was chosen and libpng reports cHRM data for the image.
   if (pm->cur_encoding != nullptr &&
       (png_get_cHRM_XYZ(pp, ip, &lib[0], &lib[1], &lib[2], &lib[3], &lib[4], &lib[5], &lib[6],
                         &lib[7], &lib[8]) &
        PNG_INFO_cHRM) != 0)
   {
      const encoding_def n = encoding_normalize(*pm->cur_encoding);
      const double ours[9] = {n.red_xyz[0],   n.red_xyz[1],   n.red_xyz[2],
                              n.green_xyz[0], n.green_xyz[1], n.green_xyz[2],
                              n.blue_xyz[0],  n.blue_xyz[1],  n.blue_xyz[2]};
      // With libpng's default weights, the normalized encoding's Y values must match the weights
      // that prepare derived, to within 2^-52. Otherwise the model and libpng would weight
      // differently. png_error does not return.
      if (g->red_arg == -1 && g->green_arg == -1 &&
          (fabs(ours[1] - g->w_red) > DBL_EPS52 || fabs(ours[4] - g->w_green) > DBL_EPS52 ||
           fabs(ours[7] - g->w_blue) > DBL_EPS52))
         png_error(pp, "internal trialux cHRM coefficient error");

      static const char *const labels[9] = {"red(X)",   "red(Y)",   "red(Z)",
                                            "green(X)", "green(Y)", "green(Z)",
                                            "blue(X)",  "blue(Y)",  "blue(Z)"};
      // Finds the largest absolute difference over all nine XYZ values and names that value in the
      // message.
      double worst = 0;
      const char *label = "-";
      for (int i = 0; i < 9; ++i)
      {
         double d = fabs(ours[i] - lib[i]);
         if (d > worst)
         {
            worst = d;
            label = labels[i];
         }
      }
      // A difference of 1e-5 or more fails the read with a message giving the worst value, our
      // encoding and libpng's nine values.
      if (worst >= 0.00001)
      {
         char message[256], number[32];
         size_t pos = append_text(message, sizeof message, 0, "FP");
         pos = append_text(message, sizeof message, pos, " cHRM ");
         pos = append_text(message, sizeof message, pos, label);
         pos = append_text(message, sizeof message, pos, " error: ");
         snprintf(number, sizeof number, "%.7f", worst);
         pos = append_text(message, sizeof message, pos, number);
         pos = append_text(message, sizeof message, pos, " ");
         pos = append_encoding_text(message, sizeof message, pos, &n, 0);
         pos = append_text(message, sizeof message, pos, " -> ");
         append_xyz_text(message, sizeof message, pos, lib);
         png_error(pp, message);
      }
   }
   NEXT_CONFIGURE(s, xc, pp, ip);
}

// The value is shrunk by one relative 2^-52 before and after quantizing, so floating-point
// rounding cannot move a lower bound upward. widen_up grows the value for upper bounds.
static double widen_down(double v, int depth, int rounding)
{
   return quantize_real(v * (1 - DBL_EPS52), depth, rounding) * (1 - DBL_EPS52);
}

static double widen_up(double v, int depth, int rounding)
{
   return quantize_real(v * (1 + DBL_EPS52), depth, rounding) * (1 + DBL_EPS52);
}

static void rgb_to_gray_apply(const xform_step *s, pixel_value *px, png_structp pp,
                              const xform_check *xc)
{
   const gray_settings *g = &gray_state;
   // Palette pixels are expanded first, so that they take the colour path below.
   if (px->ctype == PNG_COLOR_TYPE_PALETTE)
      pixel_expand_palette(px);
   if ((px->ctype & PNG_COLOR_MASK_COLOR) != 0)
   {
      px->exact = 0; // weighted sums and gamma tables: limits only
      const int sb = px->sample_bits;
      // calc is the depth at which the sums are modelled. gdepth is the gamma-table depth, used
      // for 16-bit samples or when calc_16bit is set.
      const int calc = xc->modifier->calc_16bit ? 16 : sb;
      const int gdepth = (sb == 16 || xc->modifier->calc_16bit) ? int(xc->gamma_table_bits) : sb;

      double v[3] = {px->red_real, px->green_real, px->blue_real};
      const double e[3] = {px->red_err, px->green_err, px->blue_err};
      double lo[3], hi[3];
      for (int c = 0; c < 3; ++c)
      {
         lo[c] = widen_down(v[c] - e[c], calc, 1);
         hi[c] = widen_up(v[c] + e[c], calc, 1);
      }
      // A pixel whose three channels are equal stays that colour, so its error is later taken from
      // the inputs rather than the bounds.
      const bool gray_in = v[0] == v[1] && v[1] == v[2];

      if (g->gray_gamma != 1)
      {
         const double p = 1 / g->gray_gamma;
         // a is half of one output step. Example: 8-bit samples give 0.5/255, about 0.00196, added
         // on each side of the linearized bounds.
         const double a = 0.5 / (sb == 16 ? 65535.0 : 255.0);
         for (int c = 0; c < 3; ++c)
         {
            // When the gamma table is coarser than the calculation depth, the bounds are first
            // quantized to the table depth without rounding.
            if (gdepth != calc)
            {
               lo[c] = widen_down(lo[c], gdepth, 0);
               hi[c] = widen_up(hi[c], gdepth, 0);
            }
            v[c] = pow(v[c], p);
            lo[c] = widen_down(pow(lo[c], p) - a, calc, 1);
            hi[c] = widen_up(pow(hi[c], p) + a, calc, 1);
         }
      }

      double gray = v[0] * g->w_red + v[1] * g->w_green + v[2] * g->w_blue;
      // Each weight may be off by up to 2/32768, so the lower bound uses every weight less c and
      // the upper bound every weight plus c.
      const double c = 2.0 / 32768;
      const int rounding = g->gray_gamma != 1 || calc == 16;
      double lo_g = widen_down(lo[0] * (g->w_red - c) + lo[1] * (g->w_green - c) +
                                  lo[2] * (g->w_blue - c),
                               calc, rounding);
      // The clamps keep the modelled grey value inside its own bounds after the weight slack and
      // quantizing.
      if (lo_g > gray)
         lo_g = gray;
      double hi_g = widen_up(hi[0] * (g->w_red + c) + hi[1] * (g->w_green + c) +
                                hi[2] * (g->w_blue + c),
                             calc, rounding);
      if (hi_g < gray)
         hi_g = gray;

      if (g->gray_gamma != 1)
      {
         // The gamma is applied again to return to the encoded values, with the bounds quantized
         // to the sample depth.
         gray = pow(gray, g->gray_gamma);
         lo_g = widen_down(pow(lo_g, g->gray_gamma), sb, 1);
         hi_g = widen_up(pow(hi_g, g->gray_gamma), sb, 1);
      }

      double err;
      if (gray_in)
         err = (e[0] + e[1] + e[2]) / 3;
      else
         err = fabs(hi_g - gray) > fabs(gray - lo_g) ? fabs(hi_g - gray) : fabs(gray - lo_g);

      px->red_real = px->green_real = px->blue_real = gray;
      px->red_err = px->green_err = px->blue_err = err;
      // The grey pixel keeps the smallest significant-bit count of its three channels.
      png_byte sig = px->red_sig;
      if (px->green_sig < sig)
         sig = px->green_sig;
      if (px->blue_sig < sig)
         sig = px->blue_sig;
      px->red_sig = px->green_sig = px->blue_sig = sig;
      // RGB (2) becomes grey (0), and RGB with alpha becomes grey with alpha (4).
      px->ctype = px->ctype == PNG_COLOR_TYPE_RGB ? 0 : 4;
   }
   NEXT_APPLY(s, px, pp, xc);
}

// ------------------------------------------------- strip_alpha, 16 to 8
static void strip_alpha_configure(const xform_step *s, xform_check *xc, png_structp pp,
                                  png_infop ip)
{
   png_set_strip_alpha(pp);
   NEXT_CONFIGURE(s, xc, pp, ip);
}

static void strip_alpha_apply(const xform_step *s, pixel_value *px, png_structp pp,
                              const xform_check *xc)
{
   if (px->ctype == PNG_COLOR_TYPE_GRAY_ALPHA)
      px->ctype = 0;
   else if (px->ctype == PNG_COLOR_TYPE_RGB_ALPHA)
      px->ctype = 2;
   // Clearing trns_pending stops any later step from adding alpha from tRNS. alpha_real 1 marks
   // every pixel as opaque.
   px->trns_pending = 0;
   px->alpha_real = 1;
   NEXT_APPLY(s, px, pp, xc);
}

static bool wide_attach(xform_step *s, xform_step **h, png_byte, png_byte bd)
{
   push(s, h);
   // Only 16-bit images can be reduced to 8 bits.
   return bd > 8;
}

static void strip_16_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   png_set_strip_16(pp);
   // Like scale_16, this switches the checker to 11-bit gamma tables.
   xc->gamma_table_bits = 11;
   NEXT_CONFIGURE(s, xc, pp, ip);
}

static void scale_16_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   png_set_scale_16(pp);
   xc->gamma_table_bits = 11;
   NEXT_CONFIGURE(s, xc, pp, ip);
}

static void to8_apply(const xform_step *s, pixel_value *px, png_structp pp, const xform_check *xc)
{
   if (px->depth == 16)
   {
      px->depth = px->sample_bits = 8;
      png_byte *sigs[4] = {&px->red_sig, &px->green_sig, &px->blue_sig, &px->alpha_sig};
      // The significant-bit counts are capped at the new depth. Example: 12 becomes 8, while 5
      // stays 5.
      for (png_byte *sig : sigs)
         if (*sig > 8)
            *sig = 8;
   }
   NEXT_APPLY(s, px, pp, xc);
}

static void strip_16_apply(const xform_step *s, pixel_value *px, png_structp pp,
                           const xform_check *xc)
{
   if (px->depth == 16)
      px->chopped = 1;
   to8_apply(s, px, pp, xc);
}

// -------------------------------------------------------------- expansion
static bool narrow_attach(xform_step *s, xform_step **h, png_byte, png_byte bd)
{
   push(s, h);
   return bd < 16;
}

static void expand_16_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   png_set_expand_16(pp);
   // Expansion applies the tRNS data, so colour-key transparency is then treated like palette
   // transparency.
   if (xc->display.colour_transparent)
      xc->display.palette_transparent = 1;
   NEXT_CONFIGURE(s, xc, pp, ip);
}

static void expand_16_apply(const xform_step *s, pixel_value *px, png_structp pp,
                            const xform_check *xc)
{
   // Palette and tRNS are resolved before the depth is raised, so the added alpha is modelled at
   // the source depth first.
   if (px->ctype == PNG_COLOR_TYPE_PALETTE)
      pixel_expand_palette(px);
   if (px->trns_pending)
      pixel_add_alpha(px, &xc->display, 0);
   if (px->depth < 16)
      px->depth = px->sample_bits = 16;
   NEXT_APPLY(s, px, pp, xc);
}

static bool no_alpha_attach(xform_step *s, xform_step **h, png_byte ct, png_byte)
{
   push(s, h);
   // Used by expand_gray, expand and tRNS_to_alpha: only images without an alpha channel are
   // offered.
   return (ct & PNG_COLOR_MASK_ALPHA) == 0;
}

static void expand_gray_configure(const xform_step *s, xform_check *xc, png_structp pp,
                                  png_infop ip)
{
   png_set_expand_gray_1_2_4_to_8(pp);
   NEXT_CONFIGURE(s, xc, pp, ip);
}

static void expand_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   png_set_expand(pp);
   if (xc->display.colour_transparent)
      xc->display.palette_transparent = 1;
   NEXT_CONFIGURE(s, xc, pp, ip);
}

// Shared by expand_gray_1_2_4_to_8 and expand: palette pixels become RGB, and low-depth grey is
// raised to 8 bits.
static void expand_apply(const xform_step *s, pixel_value *px, png_structp pp,
                         const xform_check *xc)
{
   if (px->ctype == PNG_COLOR_TYPE_PALETTE)
      pixel_expand_palette(px);
   else if (px->depth < 8)
      px->depth = px->sample_bits = 8;
   if (px->trns_pending)
      pixel_add_alpha(px, &xc->display, 0);
   NEXT_APPLY(s, px, pp, xc);
}

static bool gray_attach(xform_step *s, xform_step **h, png_byte ct, png_byte)
{
   push(s, h);
   return (ct & PNG_COLOR_MASK_COLOR) == 0;
}

static void gray_to_rgb_configure(const xform_step *s, xform_check *xc, png_structp pp,
                                  png_infop ip)
{
   png_set_gray_to_rgb(pp);
   NEXT_CONFIGURE(s, xc, pp, ip);
}

static void gray_to_rgb_apply(const xform_step *s, pixel_value *px, png_structp pp,
                              const xform_check *xc)
{
   // The tRNS alpha is added while the pixel is still grey, so a grey pixel with tRNS goes from 0
   // to 4 and then to 6 below.
   if ((px->ctype & PNG_COLOR_MASK_COLOR) == 0 && px->trns_pending)
      pixel_add_alpha(px, &xc->display, 0);
   if (px->ctype == PNG_COLOR_TYPE_GRAY)
   {
      if (px->depth < 8)
         px->depth = px->sample_bits = 8;
      px->ctype = 2;
   }
   else if (px->ctype == PNG_COLOR_TYPE_GRAY_ALPHA)
      px->ctype = 6;
   NEXT_APPLY(s, px, pp, xc);
}

static void trns_to_alpha_configure(const xform_step *s, xform_check *xc, png_structp pp,
                                    png_infop ip)
{
   png_set_tRNS_to_alpha(pp);
   if (xc->display.colour_transparent)
      xc->display.palette_transparent = 1;
   NEXT_CONFIGURE(s, xc, pp, ip);
}

static void trns_to_alpha_apply(const xform_step *s, pixel_value *px, png_structp pp,
                                const xform_check *xc)
{
   if (px->ctype == PNG_COLOR_TYPE_PALETTE)
      pixel_expand_palette(px);
   // If no alpha was added, the pixel is still raised to at least 8 bits in depth and sample bits.
   if (px->trns_pending)
      pixel_add_alpha(px, &xc->display, 0);
   else
   {
      if (px->depth < 8)
         px->depth = 8;
      if (px->sample_bits < 8)
         px->sample_bits = 8;
   }
   NEXT_APPLY(s, px, pp, xc);
}

static bool palette_attach(xform_step *s, xform_step **h, png_byte ct, png_byte)
{
   push(s, h);
   return ct == PNG_COLOR_TYPE_PALETTE;
}

static void palette_to_rgb_configure(const xform_step *s, xform_check *xc, png_structp pp,
                                     png_infop ip)
{
   png_set_palette_to_rgb(pp);
   NEXT_CONFIGURE(s, xc, pp, ip);
}

static void palette_to_rgb_apply(const xform_step *s, pixel_value *px, png_structp pp,
                                 const xform_check *xc)
{
   if (px->ctype == PNG_COLOR_TYPE_PALETTE)
      pixel_expand_palette(px);
   NEXT_APPLY(s, px, pp, xc);
}

// ------------------------------------------------------------------ list
#define STEP(name, next, prepare, configure, apply, attach)        \
   {                                                               \
      name, 1, next, 0, nullptr, prepare, configure, apply, attach \
   }

// The 20 steps in fixed order, each naming the next through all_next and ending at end_step. The
// list is static and reused across runs, so transform_state_reset must clear its chain fields.
static xform_step steps[20] = {
   STEP("shift", &steps[1], default_prepare, shift_configure, shift_apply, shift_attach),
   STEP("packswap", &steps[2], default_prepare, packswap_configure, packswap_apply,
        low_depth_attach),
   STEP("packing", &steps[3], default_prepare, packing_configure, packing_apply, low_depth_attach),
   STEP("add_alpha", &steps[4], default_prepare, add_alpha_configure, add_alpha_apply,
        filler_attach),
   STEP("filler", &steps[5], default_prepare, filler_configure, filler_apply, filler_attach),
   STEP("swap", &steps[6], default_prepare, swap_configure, swap_apply, swap_attach),
   STEP("swap_alpha", &steps[7], default_prepare, swap_alpha_configure, swap_alpha_apply,
        alpha_attach),
   STEP("bgr", &steps[8], default_prepare, bgr_configure, bgr_apply, bgr_attach),
   STEP("invert_alpha", &steps[9], default_prepare, invert_alpha_configure, invert_alpha_apply,
        alpha_attach),
   STEP("background", &steps[10], default_prepare, background_configure, background_apply,
        always_attach),
   STEP("rgb_to_gray", &steps[11], rgb_to_gray_prepare, rgb_to_gray_configure, rgb_to_gray_apply,
        colour_attach),
   STEP("strip_alpha", &steps[12], default_prepare, strip_alpha_configure, strip_alpha_apply,
        alpha_attach),
   STEP("strip_16", &steps[13], default_prepare, strip_16_configure, strip_16_apply, wide_attach),
   STEP("scale_16", &steps[14], default_prepare, scale_16_configure, to8_apply, wide_attach),
   STEP("expand_16", &steps[15], default_prepare, expand_16_configure, expand_16_apply,
        narrow_attach),
   STEP("expand_gray_1_2_4_to_8", &steps[16], default_prepare, expand_gray_configure, expand_apply,
        no_alpha_attach),
   STEP("expand", &steps[17], default_prepare, expand_configure, expand_apply, no_alpha_attach),
   STEP("gray_to_rgb", &steps[18], default_prepare, gray_to_rgb_configure, gray_to_rgb_apply,
        gray_attach),
   STEP("tRNS_to_alpha", &steps[19], default_prepare, trns_to_alpha_configure, trns_to_alpha_apply,
        no_alpha_attach),
   STEP("palette_to_rgb", &end_step, default_prepare, palette_to_rgb_configure,
        palette_to_rgb_apply, palette_attach),
};

xform_step *const transform_list = &steps[0];

bool transform_disable(const char *name)
{
   // Disables the first step with a matching name and reports whether one was found.
   for (xform_step *s = transform_list; s != &end_step; s = s->all_next)
      if (strcmp(s->step_name, name) == 0)
      {
         s->enabled = 0;
         return true;
      }
   return false;
}

// Set by the first transform_enable call, so only that call turns the other steps off.
static bool enable_seen = false;

void transform_state_reset(void)
{
   // Re-enables every step and clears its chain fields and use count. The random settings are then
   // reset to their initial values, so one run cannot affect the next.
   for (xform_step *s = transform_list; s != &end_step; s = s->all_next)
   {
      s->enabled = 1;
      s->chain_uses = 0;
      s->chain_next = nullptr;
   }
   enable_seen = false;
   gray_state = gray_settings{1, -1, -1, 0, 0, 0, 0};
   shift_bits = png_color_8{};
   add_alpha_choice = filler_choice_value = filler_choice{};
   background_pixel = pixel_value{};
}

bool transform_enable(const char *name)
{
   bool found = false;
   // The first call enables only the named step and disables all others; later calls just add
   // names. Example: enable("bgr") then enable("swap") leaves exactly those two enabled.
   for (xform_step *s = transform_list; s != &end_step; s = s->all_next)
      if (strcmp(s->step_name, name) == 0)
      {
         s->enabled = 1;
         found = true;
      }
      else if (!enable_seen)
         s->enabled = 0;
   enable_seen = true;
   return found;
}
