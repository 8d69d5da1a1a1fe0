// Gamma validation: one gamma-corrected read checked sample by sample
// against the exact calculation within computed limits, and the six gamma
// families with their error summary.
#include "gamma.h"
#include "pixel.h"

#include "cached_pow.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// ----------------------------------------------------------------- limits
// libpng treats a gamma within 5% of 1 as no gamma correction at all
// (png.h: "The threshold on gamma processing is configurable but hard-wired
// into the library", PNG_GAMMA_THRESHOLD_FIXED 5000, in units of 1/100000, in
// pnglibconf.h); the checks follow it wherever a gamma exponent is applied:
// from the file to the screen, from the file to linear light, from the
// background's encoding to linear light and from it to the screen.  Kept as the literal 0.05: libpng's PNG_GAMMA_THRESHOLD is
// 5000 * .00001, which need not be the same double.
static const double GAMMA_THRESHOLD = 0.05;

// Output error limits, in output units, for 2- and 4-bit outputs, where the
// general tol_out8 does not apply.  They are fixed values of the tolerance
// set, not options.
static const double LIMIT_OUT_2BIT = 0.23182;
static const double LIMIT_OUT_4BIT = 0.40644;

// Fills the per-image rules that check_gamma_channel applies to every sample. These are the
// significant input bits, the output maximum, the gamma exponents and the error limits chosen by
// depth, plus the linear background used for composing. An exponent within GAMMA_THRESHOLD of 1 is
// stored as 0, which later code reads as "no correction". The output depth comes from the read
// after png_read_update_info, so call this only once the output format is known.
void channel_rules_init(channel_rules *r, gamma_check *gc, png_structp pp, int in_depth,
                        int out_depth)
{
   const store_modifier *pm = gc->modifier;
   const read_display *dp = &gc->display;
   // Everything starts at zero; the rest of the function then sets each field it uses.
   memset(r, 0, sizeof *r);
   r->handle = pp;
   r->check = gc;
   r->input_precision = gc->input_precision;
   // With sBIT below the depth, only the top sbit_req bits count. For example, an 8-bit sample
   // with sBIT 5 gives in_sig 5 and in_shift 3, so sample 184 is read as 23 of 31.
   if (gc->sbit_req != 0 && gc->sbit_req < in_depth)
   {
      r->in_sig = png_byte(gc->sbit_req);
      r->in_shift = unsigned(in_depth - gc->sbit_req);
   }
   else
   {
      r->in_sig = png_byte(in_depth);
      r->in_shift = 0;
   }
   // For example, 5 significant bits give 31, and an 8-bit output gives 255 while a 16-bit one
   // gives 65535.
   r->in_sig_max = (1U << r->in_sig) - 1;
   r->out_max = (1U << out_depth) - 1;

   // screen_exp == 0 marks a linear screen; check_gamma_channel then leaves the output unencoded.
   r->screen_exp = gc->display_gamma;
   r->screen_inv = 1 / gc->display_gamma;
   if (fabs(gc->display_gamma - 1) < GAMMA_THRESHOLD)
      r->screen_exp = r->screen_inv = 0;

   // The tolerances follow the input depth when calc_input_precision is set, otherwise the output
   // depth.
   const int d = pm->calc_input_precision ? in_depth : out_depth;
   const bool wide = pm->calc_16bit || d == 16;
   // lim_pc turns the percentage option into a fraction; for example, 0.5 becomes 0.005.
   r->lim_abs = wide ? pm->tol_abs16 : pm->tol_abs8;
   r->lim_pc = 0.01 * (wide ? pm->tol_pc16 : pm->tol_pc8);
   // lim_calc only matters when a sample was actually composed; it then raises the linear
   // tolerance.
   r->lim_calc = d == 16 ? pm->tol_calc16 : pm->calc_16bit ? pm->tol_calc_wide : pm->tol_calc8;
   // For an 8-bit basis on a 16-bit output, tol_out8 is scaled by 257 because 65535 = 255 * 257.
   if (out_depth == 2)
      r->lim_out = LIMIT_OUT_2BIT;
   else if (out_depth == 4)
      r->lim_out = LIMIT_OUT_4BIT;
   else if (d == 16)
      r->lim_out = pm->tol_out16;
   else if (out_depth == 16)
      r->lim_out = pm->tol_out8 * 257;
   else
      r->lim_out = pm->tol_out8;
   // An input of 8 bits or fewer expanded to 16 bits moves in steps of 257, so the rounding
   // allowance is half a step. With out_quantum 1, lim_out_total is lim_out + 0.5.
   r->out_quantum = (out_depth == 16 && in_depth != 16 && pm->calc_input_precision) ? 257 : 1;
   r->lim_out_total = r->lim_out + r->out_quantum * 0.5;
   // An error at or above lim_report is logged even when it passes. A zero option means never,
   // since 256 or 65536 exceeds any possible error. For 2- and 4-bit outputs the 8-bit setting is
   // rescaled; for example, 1.0 with a 4-bit output gives 1/255*15, about 0.059.
   if (out_depth <= 8)
   {
      if (pm->report_above8 == 0)
         r->lim_report = 256;
      else if (out_depth == 8)
         r->lim_report = pm->report_above8;
      else
         r->lim_report = pm->report_above8 / 255 * double((1U << out_depth) - 1);
   }
   else if (d == 16)
      r->lim_report = pm->report_above16 == 0 ? 65536 : pm->report_above16;
   else
      r->lim_report = pm->report_above8 == 0 ? 65536 : pm->report_above8 * 257;

   // A pixel can be transparent through an alpha channel, a palette with transparency, or a
   // gray/RGB tRNS colour.
   const int ct = dp->colour_type;
   const bool transparent = (ct & PNG_COLOR_MASK_ALPHA) != 0 ||
                            (ct == PNG_COLOR_TYPE_PALETTE && dp->palette_transparent) ||
                            ((ct == PNG_COLOR_TYPE_GRAY || ct == PNG_COLOR_TYPE_RGB) &&
                             dp->colour_transparent);
   if (transparent && gc->compose_mode != 0)
   {
      // The background made linear with its own gamma, unless that exponent
      // is within the threshold; a transparent pixel gets the background
      // converted straight from its encoding to the screen's (as given when
      // that exponent is within the threshold).
      r->compose_mode = gc->compose_mode;
      // This exponent makes the background linear. For example, backdrop_gamma 0.45455 gives about
      // 2.2, while 1/1.02 is within the threshold and becomes 1.
      double e = 1 / gc->backdrop_gamma;
      if (fabs(e - 1) < GAMMA_THRESHOLD)
         e = 1;
      r->bg_exp = e;
      // For example, backdrop_gamma 0.45455 with display_gamma 2.2 has a product of about 1, so
      // the background goes to the screen unchanged.
      r->bg_screen_exp = 1 / (gc->backdrop_gamma * gc->display_gamma);
      if (fabs(r->bg_screen_exp - 1) < GAMMA_THRESHOLD)
         r->bg_screen_exp = 1;
      // The background samples are taken as fractions of the output maximum and stored in linear
      // light.
      r->bg_red = pow(gc->backdrop.red / double(r->out_max), e);
      r->bg_green = pow(gc->backdrop.green / double(r->out_max), e);
      r->bg_blue = pow(gc->backdrop.blue / double(r->out_max), e);
   }
   else
   {
      // With no composition, these neutral values are never reached: only compose modes 1 to 3
      // read the background.
      r->compose_mode = 0;
      r->bg_red = r->bg_green = r->bg_blue = 0;
      r->bg_exp = r->bg_screen_exp = 1;
   }

   // This is the single exponent from the file's encoding to the screen. For example, encode 0.5
   // and display 1 give 2, while encode 0.45455 and display 2.2 give about 1, which is stored as 0
   // (no correction).
   r->overall_gamma = 1 / (gc->encode_gamma * gc->display_gamma);
   if (fabs(r->overall_gamma - 1) < GAMMA_THRESHOLD)
      r->overall_gamma = 0;
   // decode_gamma takes file samples to linear light, and is 0 when within the threshold.
   r->decode_gamma = 1 / gc->encode_gamma;
   if (fabs(r->decode_gamma - 1) < GAMMA_THRESHOLD)
      r->decode_gamma = 0;
}

// Composes a linear value. Modes 1 to 3 blend with the background, modes 5 to 7 multiply by alpha,
// and other modes return v. *composed is set only for 0 < alpha < 1, so callers must zero it
// first. At alpha 0 the result is the background or 0. Callers pass only alpha >= 0; a negative
// alpha would take that fully transparent result.
double compose_linear(int mode, double v, double alpha, double background, int *composed)
{
   if (mode >= 1 && mode <= 3 && alpha < 1)
   {
      if (alpha > 0)
      {
         *composed = 1;
         return v * alpha + background * (1 - alpha);
      }
      return background;
   }
   if (mode >= 5 && mode <= 7 && alpha < 1)
   {
      if (alpha > 0)
      {
         *composed = 1;
         return v * alpha;
      }
      return 0;
   }
   return v;
}

// ----------------------------------------------------------- one sample
static size_t append_fixed(char *buffer, size_t size, size_t pos, int precision, double v)
{
   char number[64];
   snprintf(number, sizeof number, "%.*f", precision, v);
   return append_text(buffer, size, pos, number);
}

// Checks one output sample od against input sample id and returns the input as a fraction of
// in_sig_max. The caller uses that value as alpha for the colour channels. alpha is 1 for opaque,
// 0 for transparent, in between for partial, and negative when the sample is itself the alpha
// channel. The checks run from cheapest to widest: direct exponent, background, linear model
// within digitization limits, then input-precision limits. Only when all fail is a warning raised.
double check_gamma_channel(const char *name, channel_rules *r, unsigned id, unsigned od,
                           double alpha, double background)
{
   gamma_check *gc = r->check;
   const unsigned isbit = id >> r->in_shift;
   const double i = isbit / double(r->in_sig_max);
   const double out_max = r->out_max;

   // This is the no-composition path: opaque, no mode, mode 4, or the alpha channel itself outside
   // mode 7. For example, i = 0.5 with overall_gamma 2.2 expects 0.5^2.2*255 ≈ 55.5, so od 55 is
   // off by 0.49. The alpha channel gets no exponent.
   if (alpha == 1 || r->compose_mode == 0 || r->compose_mode == 4 ||
       (alpha < 0 && r->compose_mode != 7))
   {
      double encoded = i;
      if (alpha >= 0 && r->overall_gamma > 0)
         encoded = cached_pow(i, r->overall_gamma);
      encoded *= out_max;
      const double e = fabs(od - encoded);
      if (e > gc->worst_out)
         gc->worst_out = e;
      if (e < r->lim_out_total && e < r->lim_report)
         return i;
      // Without gamma correction nothing uses sBIT, and sBIT allows the
      // whole sample to be read: the sample itself, scaled to the output.
      if (r->overall_gamma == 0 && r->in_shift > 0)
      {
         const double whole = id / double((1U << (r->in_sig + r->in_shift)) - 1) * out_max;
         if (fabs(od - whole) < r->lim_out_total && fabs(od - whole) < r->lim_report)
            return i;
      }
   }
   else if (alpha == 0 && r->compose_mode >= 1 && r->compose_mode <= 3)
   {
      // A transparent pixel: the background on the screen.
      const double given = r->bg_exp == 1 ? background : pow(background, 1 / r->bg_exp);
      const double shown = pow(given, r->bg_screen_exp) * out_max;
      if (fabs(od - shown) < r->lim_out_total && fabs(od - shown) < r->lim_report)
         return i;
   }

   // The full model works in linear light: the input is decoded with decode_gamma, then composed.
   double input = i;
   int compose = 0;
   if (alpha >= 0)
   {
      if (r->decode_gamma > 0)
         input = cached_pow(input, r->decode_gamma);
      input = compose_linear(r->compose_mode, input, alpha, background, &compose);
   }

   // libpng's output is brought back to linear light through screen_exp so both sides can be
   // compared there.
   double output = od / out_max;
   int output_is_encoded = r->screen_exp > 0;
   int log = 1;
   // An alpha channel is compared unencoded and never feeds the worst-error figures, except in
   // mode 7.
   if (alpha < 0 && r->compose_mode != 7)
   {
      output_is_encoded = 0;
      log = 0;
   }
   // In mode 6, outputs for partially transparent pixels are compared as linear values. Those with
   // alpha strictly between 0 and 1 are kept out of the worst figures.
   if (alpha >= 0 && r->compose_mode == 6 && alpha < 1)
   {
      output_is_encoded = 0;
      if (alpha > 0)
         log = 0;
   }
   if (output_is_encoded)
      output = cached_pow(output, r->screen_exp);

   // encoded is the expected output in output units, and e is its distance from libpng's value.
   double encoded = input;
   if (output_is_encoded)
      encoded = cached_pow(input, r->screen_inv);
   encoded *= out_max;
   const double e = fabs(od - encoded);
   if (log && e > gc->worst_out)
      gc->worst_out = e;

   // A non-null pass marks a sample that passed but is logged anyway because e reached lim_report;
   // the text names the test it passed.
   const char *pass = nullptr;
   if (e < r->lim_out_total)
   {
      if (e < r->lim_report)
         return i;
      pass = "less than maxout:\n";
   }

   // The absolute error is measured in linear light. Only inputs above 0.5 feed the percentage
   // figure.
   const double err = fabs(input - output);
   if (log)
   {
      if (err > gc->worst_abs)
         gc->worst_abs = err;
      if (input > 0.5 && err / input > gc->worst_pc)
         gc->worst_pc = err / input;
   }

   // The linear tolerance is the larger of the percentage and the absolute limit, raised to
   // lim_calc after composition. For example, input 0.8 with lim_pc 0.005 gives 0.004, and lim_abs
   // 0.002 leaves 0.004.
   double t = input * r->lim_pc;
   if (t < r->lim_abs)
      t = r->lim_abs;
   if (compose && t < r->lim_calc)
      t = r->lim_calc;
   const double q = r->out_quantum;
   // The lower bound is the smaller of encoded - lim_out and the encoding of input - t, rounded to
   // the nearest quantum with halves going down. With q 1, 54.5 becomes 54 and 54.6 becomes 55. A
   // bound at or below 0 is clamped to 0.
   double lo = encoded - r->lim_out;
   if (lo > 0 && input - t > 0)
   {
      double v = input - t;
      if (output_is_encoded)
         v = cached_pow(v, r->screen_inv);
      v *= out_max;
      if (v < lo)
         lo = v;
      lo = ceil(lo / q - 0.5) * q;
   }
   else
      lo = 0;
   // The upper bound mirrors the lower one, rounding halves up (56.5 becomes 57), and is clamped
   // at out_max.
   double hi = encoded + r->lim_out;
   if (hi < out_max && input + t < 1)
   {
      double v = input + t;
      if (output_is_encoded)
         v = cached_pow(v, r->screen_inv);
      v *= out_max;
      if (v > hi)
         hi = v;
      hi = floor(hi / q + 0.5) * q;
   }
   else
      hi = out_max;

   // is_lo and is_hi are the bounds printed in the report; the input-precision test below replaces
   // them with its own.
   double is_lo = lo, is_hi = hi;
   if (lo <= od && od <= hi)
   {
      if (e < r->lim_report)
         return i;
      if (pass == nullptr)
         pass = "within digitization limits:\n";
   }
   else if (pass == nullptr && r->input_precision && gc->sbit_req != 0)
   {
      // sBIT only says that the low bits of a sample carry nothing; a decoder
      // may read any number of its high bits from the sBIT value up to the
      // whole sample (libpng reads samples of up to 8 bits whole and at least
      // 8 bits of a 16-bit sample).  The limits span every such reading, each
      // give or take half of its last bit.
      const unsigned in_depth = r->in_sig + r->in_shift;
      // in_lo starts above and in_hi below every possible value, so the first k sets both. For
      // example, 8-bit sample 184 with sBIT 5 spans k = 5 to 8: 22.5/31 ≈ 0.726 to 23.5/31 ≈ 0.758
      // at k 5, and 183.5/255 ≈ 0.720 at k 8. The span is about 0.720 to 0.758.
      double in_lo = 1, in_hi = 0;
      for (unsigned k = r->in_sig; k <= in_depth; ++k)
      {
         const double k_max = double((1U << k) - 1);
         const unsigned ik = id >> (in_depth - k);
         in_lo = fmin(in_lo, (ik - 0.5) / k_max);
         in_hi = fmax(in_hi, (ik + 0.5) / k_max);
      }
      // Each bound goes through the same decode, compose and encode chain as the input. Bounds at
      // 0 or 1 skip the exponents, and the compose flag is not needed here.
      int unused = 0;
      double tt = in_lo;
      if (tt <= 0)
         tt = 0;
      else if (alpha >= 0 && r->decode_gamma > 0 && tt < 1)
         tt = cached_pow(tt, r->decode_gamma);
      if (alpha >= 0)
         tt = compose_linear(r->compose_mode, tt, alpha, background, &unused);
      if (output_is_encoded && tt > 0 && tt < 1)
         tt = cached_pow(tt, r->screen_inv);
      // The bounds are widened by lim_out_total and rounded outward to whole output units.
      is_lo = ceil(out_max * tt - r->lim_out_total);
      if (!(is_lo > 0)) // also -0.0, which the report would show as "-0.0"
         is_lo = 0;

      tt = in_hi;
      if (tt >= 1)
         tt = 1;
      else if (alpha >= 0 && r->decode_gamma > 0)
         tt = cached_pow(tt, r->decode_gamma);
      if (alpha >= 0)
         tt = compose_linear(r->compose_mode, tt, alpha, background, &unused);
      if (output_is_encoded && tt > 0 && tt < 1)
         tt = cached_pow(tt, r->screen_inv);
      is_hi = floor(out_max * tt + r->lim_out_total);
      if (is_hi > out_max)
         is_hi = out_max;

      if (is_lo <= od && od <= is_hi)
      {
         if (e < r->lim_report)
            return i;
         pass = "within input precision limits:\n";
      }
   }

   // The report: a failure (a warning) or a logged pass.
   const int mode = r->compose_mode;
   // These flags say which terms the message shows. do_compose must agree with what compose_linear
   // reported for this sample.
   int use_input = 1, use_background = 0, do_compose = 0;
   if (mode >= 1 && mode <= 3)
      use_background = alpha >= 0 && alpha < 1;
   if ((mode >= 1 && mode <= 3) || (mode >= 5 && mode <= 7))
   {
      do_compose = alpha > 0 && alpha < 1;
      use_input = alpha != 0;
   }
   // A mismatch means the report would describe a composition that did not happen, so the read is
   // stopped with png_error.
   if (compose != do_compose)
      png_error(r->handle, "internal error (compose)");

   // Outputs of 16 bits get six decimals, smaller ones three.
   const int p = out_max >= 1000 ? 6 : 3;
   char msg[256];
   size_t pos = 0;
   msg[0] = 0;
   if (pass != nullptr)
      pos = append_text(msg, sizeof msg, pos, "\n\t");
   // The message opens with name(id[, sbit(n): value]/max), followed by the composition terms, the
   // linear comparison, the overall exponent, and finally is_lo < expected (libpng: od)/max <
   // is_hi.
   pos = append_text(msg, sizeof msg, pos, name);
   pos = append_text(msg, sizeof msg, pos, "(");
   pos = append_int(msg, sizeof msg, pos, int(id));
   if (use_input || pass != nullptr)
   {
      if (isbit != id)
      {
         pos = append_text(msg, sizeof msg, pos, ", sbit(");
         pos = append_int(msg, sizeof msg, pos, r->in_sig);
         pos = append_text(msg, sizeof msg, pos, "): ");
         pos = append_int(msg, sizeof msg, pos, int(isbit));
      }
      pos = append_text(msg, sizeof msg, pos, "/");
      pos = append_int(msg, sizeof msg, pos, int(r->in_sig_max));
   }
   pos = append_text(msg, sizeof msg, pos, ")");

   if (compose || pass != nullptr)
   {
      if (use_input || pass != nullptr)
      {
         if (r->decode_gamma > 0)
         {
            pos = append_text(msg, sizeof msg, pos, "^");
            pos = append_fixed(msg, sizeof msg, pos, 2, r->decode_gamma);
         }
         else
            pos = append_text(msg, sizeof msg, pos, "[linear]");
         pos = append_text(msg, sizeof msg, pos, "*(alpha)");
         pos = append_fixed(msg, sizeof msg, pos, p, alpha);
      }
      if (use_background)
      {
         pos = append_text(msg, sizeof msg, pos, use_input ? "+" : " ");
         pos = append_text(msg, sizeof msg, pos, "(background)");
         pos = append_fixed(msg, sizeof msg, pos, p, background);
         pos = append_text(msg, sizeof msg, pos, "*");
         pos = append_fixed(msg, sizeof msg, pos, p, 1 - alpha);
      }
   }

   if (compose || alpha < 0 || pass != nullptr)
   {
      pos = append_text(msg, sizeof msg, pos, pass != nullptr ? " =\n\t" : " = ");
      pos = append_fixed(msg, sizeof msg, pos, p, input);
      pos = append_text(msg, sizeof msg, pos, " (libpng: ");
      pos = append_fixed(msg, sizeof msg, pos, p, output);
      pos = append_text(msg, sizeof msg, pos, ")");
      if (output_is_encoded)
      {
         pos = append_text(msg, sizeof msg, pos, " ^");
         pos = append_fixed(msg, sizeof msg, pos, 2, r->screen_inv);
         pos = append_text(msg, sizeof msg, pos, "(to screen) =");
      }
      else
         pos = append_text(msg, sizeof msg, pos, " [screen is linear] =");
   }

   if ((!compose && alpha >= 0) || pass != nullptr)
   {
      if (pass != nullptr)
         pos = append_text(msg, sizeof msg, pos, "\n\t[overall:");
      if (r->overall_gamma > 0)
      {
         pos = append_text(msg, sizeof msg, pos, " ^");
         pos = append_fixed(msg, sizeof msg, pos, 2, r->overall_gamma);
         pos = append_text(msg, sizeof msg, pos, "(gamma correction) =");
      }
      else
         pos = append_text(msg, sizeof msg, pos, " [no gamma correction] =");
      if (pass != nullptr)
         pos = append_text(msg, sizeof msg, pos, "]");
   }

   pos = append_text(msg, sizeof msg, pos, pass != nullptr ? "\n\t" : " ");
   pos = append_fixed(msg, sizeof msg, pos, 1, is_lo);
   pos = append_text(msg, sizeof msg, pos, " < ");
   pos = append_fixed(msg, sizeof msg, pos, 1, encoded);
   pos = append_text(msg, sizeof msg, pos, " (libpng: ");
   pos = append_int(msg, sizeof msg, pos, int(od));
   pos = append_text(msg, sizeof msg, pos, ")/");
   pos = append_int(msg, sizeof msg, pos, int(r->out_max));
   pos = append_text(msg, sizeof msg, pos, " < ");
   append_fixed(msg, sizeof msg, pos, 1, is_hi);

   // A failure goes out as a libpng warning, and a logged pass through print_verbose. Either way
   // the input fraction is returned, so the caller's alpha does not depend on the outcome.
   if (pass == nullptr)
      png_warning(r->handle, msg);
   else
      print_verbose(gc->display.store, r->handle, pass, msg);
   return i;
}

// ------------------------------------------------------------- one image
void gamma_header_step(gamma_check *gc, png_structp pp, png_infop ip)
{
   check_info_header(&gc->display, pp, ip);
   if (gc->to8)
      png_set_scale_16(pp);
   if (gc->to16)
      png_set_expand_16(pp);
   if (gc->expand_palette)
      png_set_palette_to_rgb(pp);
   // Modes 4 to 7 map to png_set_alpha_mode's modes 0 to 3. Mode 5 with a non-linear screen also
   // sets the file-to-screen gamma explicitly.
   if (gc->compose_mode >= 4)
   {
      png_set_alpha_mode(pp, gc->compose_mode - 4, gc->display_gamma);
      if (gc->compose_mode == 5 && gc->display_gamma != 1)
         png_set_gamma(pp, gc->display_gamma, gc->encode_gamma);
   }
   else
   {
      // Modes 1 to 3 pass the mode as png_set_background's gamma code, with backdrop_gamma as that
      // background's gamma.
      png_set_gamma(pp, gc->display_gamma, gc->encode_gamma);
      if (gc->compose_mode != 0)
         png_set_background(pp, &gc->backdrop, gc->compose_mode, 0, gc->backdrop_gamma);
   }
   // png_read_update_info runs update_info_calls times, or once when that count is zero or
   // negative.
   int calls = gc->display.update_info_calls > 0 ? gc->display.update_info_calls : 1;
   for (int k = 0; k < calls; ++k)
      png_read_update_info(pp, ip);
   prepare_rows(&gc->display, pp, ip, 1);
}

// Regenerates each source row with generate_row and compares it with the row libpng delivered.
// When no processing is expected, rows must match byte for byte. Otherwise every pixel's alpha is
// found first, then each gray or colour channel is checked with it. Setting read_checked at the
// end marks the image as compared.
void check_gamma_image(gamma_check *gc, png_structp pp, png_infop ip)
{
   read_display *dp = &gc->display;
   png_store *ps = dp->store;
   check_image_guards(ps, pp, 0);
   const int in_ct = dp->colour_type, in_bd = dp->bit_depth;
   const int out_ct = png_get_color_type(pp, ip), out_bd = png_get_bit_depth(pp, ip);
   channel_rules r;
   // A palette image is checked through its palette entries, which are 8-bit values, whatever the
   // index depth.
   channel_rules_init(&r, gc, pp, in_ct == PNG_COLOR_TYPE_PALETTE ? 8 : in_bd,
                      out_ct == PNG_COLOR_TYPE_PALETTE ? 8 : out_bd);

   // No processing is expected when gamma is below the threshold (or only the threshold is
   // tested), the format is unchanged and nothing is composed. Palette to palette also counts as
   // unprocessed, since libpng corrects the palette and not the indices.
   const bool processing = ((r.overall_gamma > 0 && !gc->threshold_only) || in_bd != out_bd ||
                            in_ct != out_ct || r.compose_mode != 0) &&
                           !(in_ct == PNG_COLOR_TYPE_PALETTE && out_ct == PNG_COLOR_TYPE_PALETTE);
   const bool trns_processing = dp->colour_transparent && r.compose_mode != 0;
   const bool in_alpha = (in_ct & PNG_COLOR_MASK_ALPHA) != 0 ||
                         (in_ct == PNG_COLOR_TYPE_PALETTE && dp->palette_transparent);
   const bool out_alpha = (out_ct & PNG_COLOR_MASK_ALPHA) != 0;
   // The alpha sample is channel 3 after RGB and channel 1 after gray.
   const int out_alpha_index = (out_ct & PNG_COLOR_MASK_COLOR) != 0 ? 3 : 1;

   for (png_uint_32 y = 0; y < dp->height; ++y)
   {
      png_bytep library_row = image_buffer_row(ps, pp, 0, y);
      // The row_fault hook may alter libpng's row before it is checked.
      if (gc->modifier->row_fault != nullptr)
         gc->modifier->row_fault(gc->modifier, dp, y, library_row, dp->row_bytes);
      png_const_bytep out_row = library_row;
      png_byte source[1024];
      // The buffer is filled before generate_row writes the row, so every byte has a defined
      // value.
      memset(source, 0xB2, sizeof source);
      generate_row(pp, source, dp->id, y);
      if (!processing)
      {
         if (memcmp(out_row, source, dp->row_bytes) != 0)
         {
            char message[64];
            snprintf(message, sizeof message, "gamma: below threshold row %lu changed",
                     static_cast<unsigned long>(y));
            png_error(pp, message);
         }
         continue;
      }
      for (png_uint_32 x = 0; x < dp->width; ++x)
      {
         double alpha = 1;
         unsigned index = in_ct == PNG_COLOR_TYPE_PALETTE
                             ? sample_at(source, PNG_COLOR_TYPE_PALETTE, in_bd, x, 0, 0, 0)
                             : 0;
         // When libpng keeps the alpha channel, that channel is checked too, with alpha -1.
         // Otherwise alpha is computed directly; for example, 8-bit alpha 128 gives 128/255 ≈
         // 0.502.
         if (in_alpha)
         {
            unsigned in_a = in_ct == PNG_COLOR_TYPE_PALETTE
                               ? dp->palette[index][3]
                               : sample_at(source, in_ct, in_bd, x,
                                           in_ct == PNG_COLOR_TYPE_RGB_ALPHA ? 3 : 1, 0, 0);
            if (out_alpha)
               alpha = check_gamma_channel(
                  "alpha", &r, in_a, sample_at(out_row, out_ct, out_bd, x, out_alpha_index, 0, 0),
                  -1, 0);
            else
               alpha = (in_a >> r.in_shift) / double(r.in_sig_max);
         }
         else if (trns_processing)
         {
            // Gray images compare against the red member of the tRNS colour; RGB images need all
            // three members to match.
            if (in_ct == PNG_COLOR_TYPE_GRAY)
            {
               if (sample_at(source, PNG_COLOR_TYPE_GRAY, in_bd, x, 0, 0, 0) == dp->transparent.red)
                  alpha = 0;
            }
            else if (sample_at(source, in_ct, in_bd, x, 0, 0, 0) == dp->transparent.red &&
                     sample_at(source, in_ct, in_bd, x, 1, 0, 0) == dp->transparent.green &&
                     sample_at(source, in_ct, in_bd, x, 2, 0, 0) == dp->transparent.blue)
               alpha = 0;
         }

         // Gray images pass the red background, which gamma_compose_case sets equal to gray for
         // gray types.
         if ((in_ct & PNG_COLOR_MASK_COLOR) == 0)
            check_gamma_channel("gray", &r, sample_at(source, in_ct, in_bd, x, 0, 0, 0),
                                sample_at(out_row, out_ct, out_bd, x, 0, 0, 0), alpha, r.bg_red);
         else
         {
            static const char *const names[3] = {"red", "green", "blue"};
            const double bg[3] = {r.bg_red, r.bg_green, r.bg_blue};
            for (int c = 0; c < 3; ++c)
            {
               unsigned in = in_ct == PNG_COLOR_TYPE_PALETTE
                                ? dp->palette[index][c]
                                : sample_at(source, in_ct, in_bd, x, c, 0, 0);
               check_gamma_channel(names[c], &r, in, sample_at(out_row, out_ct, out_bd, x, c, 0, 0),
                                   alpha, bg[c]);
            }
         }
      }
   }
   ps->read_checked = 1;
}

// This is the progressive info callback. Its progressive pointer is the gamma_check that
// gamma_read passes to png_set_progressive_read_fn.
static void gamma_info(png_structp pp, png_infop ip)
{
   gamma_header_step(static_cast<gamma_check *>(png_get_progressive_ptr(pp)), pp, ip);
}

// This is the progressive end callback. In speed mode it only marks the image as checked, without
// comparing.
static void gamma_end(png_structp pp, png_infop ip)
{
   gamma_check *gc = static_cast<gamma_check *>(png_get_progressive_ptr(pp));
   if (!gc->display.speed)
      check_gamma_image(gc, pp, ip);
   else
      gc->display.store->read_checked = 1;
}

// Keeps the largest worst_out seen for each format group. 1-bit gray is not recorded. Any other
// depth outside the listed ones is reported, and store_throw leaves the read.
static void fold_worst(store_modifier *pm, int colour_type, int bit_depth, double worst)
{
   double *target = nullptr;
   if (colour_type == PNG_COLOR_TYPE_PALETTE)
      target = &pm->worst_indexed;
   else if ((colour_type & PNG_COLOR_MASK_COLOR) == 0)
      switch (bit_depth)
      {
      case 1:
         return;
      case 2:
         target = &pm->worst_gray2;
         break;
      case 4:
         target = &pm->worst_gray4;
         break;
      case 8:
         target = &pm->worst_gray8;
         break;
      case 16:
         target = &pm->worst_gray16;
         break;
      default:
         store_report(&pm->store, nullptr, "bad bit depth (internal: 1)", 1);
         store_throw(&pm->store);
      }
   else
      switch (bit_depth)
      {
      case 8:
         target = &pm->worst_color8;
         break;
      case 16:
         target = &pm->worst_color16;
         break;
      default:
         store_report(&pm->store, nullptr, "bad bit depth (internal: 2)", 1);
         store_throw(&pm->store);
      }
   if (worst > *target)
      *target = worst;
}

// Performs one read of standard image id with gAMA, sRGB and optional sBIT chunk edits,
// sequentially or progressively, and checks the result. The gamma_check lives on this stack frame,
// and progressive callbacks reach it through the pointer, so the read must finish here.
// modifier_clear runs on both the normal and the thrown path.
static void gamma_read(store_modifier *pm, png_byte colour_type, png_byte bit_depth,
                       unsigned palette_number, int interlace, double file_gamma,
                       double screen_gamma, int sbit, int threshold_only, const char *name,
                       int input_precision, int to8, int to16, int compose_mode,
                       const png_color_16 *background, double background_gamma, int expand_palette)
{
   png_store *ps = &pm->store;
   const png_uint_32 id = STANDARD_ID(colour_type, bit_depth, palette_number, interlace);
   gamma_check gc;
   memset(&gc, 0, sizeof gc);
   read_display_init(&gc.display, ps, id, 0, pm->update_info_calls);
   gc.modifier = pm;
   gc.encode_gamma = file_gamma;
   gc.display_gamma = screen_gamma;
   gc.backdrop_gamma = background_gamma;
   gc.sbit_req = sbit;
   gc.threshold_only = threshold_only;
   gc.input_precision = input_precision;
   gc.to8 = to8;
   gc.to16 = to16;
   gc.compose_mode = compose_mode;
   gc.expand_palette = expand_palette;
   if (compose_mode != 0 && background != nullptr)
      gc.backdrop = *background;
   chunk_edit gama_edit, srgb_edit, sbit_edit;

   TRY(ps)
   {
      // The edit list is rebuilt from empty before each *_edit_init adds its edit.
      pm->encoding_index = 0;
      encoding_select(pm);
      pm->cur_gamma = file_gamma;
      pm->edits = nullptr;
      gama_edit_init(&gama_edit, pm, file_gamma);
      srgb_edit_init(&srgb_edit, pm, 127);
      // An sBIT edit is added only for a non-zero sbit.
      if (sbit != 0)
         sbit_edit_init(&sbit_edit, pm, png_byte(sbit));
      edits_clear_flags(pm->edits);
      png_infop ip = nullptr;
      png_structp pp = modifier_prepare_read(pm, &ip, id, name);
      init_expected_palette(&gc.display);
      if (!ps->progressive)
      {
         png_set_read_fn(pp, pm, modifier_read);
         png_read_info(pp, ip);
         gamma_header_step(&gc, pp, ip);
         // The sequential path reads every row, then checks the image, unless speed mode is on.
         read_rows_sequential(&gc.display, pp, ip, 0, -1);
         if (!gc.display.speed)
            check_gamma_image(&gc, pp, ip);
         else
            ps->read_checked = 1;
      }
      else
      {
         png_set_progressive_read_fn(pp, &gc, gamma_info, progressive_row, gamma_end);
         modifier_feed_progressive(pm, pp, ip);
      }
      // A progressive read whose stream ended before libpng called the end
      // callback compared nothing: that is a failure, not a pass.
      if (!ps->read_checked)
         png_error(pp, "image read failed silently");
      modifier_clear(pm);

      // The line shows the worst output error, the worst absolute linear error, and the worst
      // error as a percentage of the input.
      if (pm->report_errors && !threshold_only && !ps->speed)
         fprintf(stderr, "%d bit %s %s: max error %f (%.2g, %2g%%)\n", bit_depth,
                 colour_type_name(colour_type), name, gc.worst_out, gc.worst_abs,
                 100 * gc.worst_pc);
      fold_worst(pm, colour_type, bit_depth, gc.worst_out);
   }
   CATCH(thrown) { modifier_clear(pm); }
   ENDTRY;
}

// Runs one gamma read. A palette image with no threshold test, no to16, no composition and no
// failure so far also gets a second read with the palette expanded to RGB. That second read
// compares the corrected palette colours.
void run_gamma_test(store_modifier *pm, png_byte colour_type, png_byte bit_depth,
                    unsigned palette_number, int interlace, double file_gamma, double screen_gamma,
                    int sbit, int threshold_only, const char *name, int input_precision, int to8,
                    int to16, int compose_mode, const png_color_16 *background,
                    double background_gamma)
{
   gamma_read(pm, colour_type, bit_depth, palette_number, interlace, file_gamma, screen_gamma, sbit,
              threshold_only, name, input_precision, to8, to16, compose_mode, background,
              background_gamma, 0);
   // libpng corrects a palette, not the indices, and png_get_PLTE reports
   // the file's palette after png_read_update_info on some releases
   // (knobcheck's palette-gamma family checks it): the corrected palette is
   // checked in the expanded rows, against the gamma model in a second read.
   // (With to16 the rows are expanded already.)
   if (colour_type == PNG_COLOR_TYPE_PALETTE && !threshold_only && !to16 && compose_mode == 0 &&
       !test_failed(pm))
   {
      // The second run's name is the first name with " +palette_to_rgb" appended.
      char expanded[128];
      size_t pos = append_text(expanded, sizeof expanded, 0, name);
      append_text(expanded, sizeof expanded, pos, " +palette_to_rgb");
      gamma_read(pm, colour_type, bit_depth, palette_number, interlace, file_gamma, screen_gamma,
                 sbit, threshold_only, expanded, input_precision, to8, to16, compose_mode,
                 background, background_gamma, 1);
   }
}

// --------------------------------------------------------------- families
static void reset_worst(store_modifier *pm)
{
   // -1 marks a group with no result yet; fold_worst replaces it, and print_gamma_summary skips
   // it.
   pm->worst_gray2 = pm->worst_gray4 = pm->worst_gray8 = pm->worst_gray16 = -1;
   pm->worst_color8 = pm->worst_color16 = pm->worst_indexed = -1;
}

// Prints one family's worst errors per group. 8-bit-and-below rows appear only with low_depth, and
// the indexed row also needs indexed. stderr is flushed first and stdout afterwards so the two
// streams do not interleave within the summary.
void print_gamma_summary(store_modifier *pm, const char *heading, int low_depth, int indexed)
{
   fflush(stderr);
   if (heading != nullptr)
      printf("\nGamma correction with %s:\n", heading);
   else
      printf("\nBasic gamma correction:\n");
   struct line
   {
      const char *label;
      double value;
      bool shown;
   };
   const line lines[] = {
      {" 2 bit gray: ", pm->worst_gray2, low_depth != 0},
      {" 4 bit gray: ", pm->worst_gray4, low_depth != 0},
      {" 8 bit gray: ", pm->worst_gray8, low_depth != 0},
      {" 8 bit color:", pm->worst_color8, low_depth != 0},
      {" indexed:    ", pm->worst_indexed, low_depth != 0 && indexed != 0},
      {"16 bit gray: ", pm->worst_gray16, true},
      {"16 bit color:", pm->worst_color16, true},
   };
   for (const line &l : lines)
      if (l.shown && l.value != -1)
         printf(" %s %.5f\n", l.label, l.value);
   fflush(stdout);
}

// Runs with threshold_only set, no sBIT and no composition, so check_gamma_image expects libpng to
// leave every row unchanged. A name looks like "threshold 0.950/1.053".
static void threshold_test(store_modifier *pm, png_byte ct, png_byte bd, double file_gamma,
                           double screen_gamma)
{
   char name[64];
   snprintf(name, sizeof name, "threshold %.3f/%.3f", file_gamma, screen_gamma);
   run_gamma_test(pm, ct, bd, 0, pm->interlace, file_gamma, screen_gamma, 0, 1, name, 0, 0, 0, 0,
                  nullptr, 0);
}

// Palette numbers above 1 are skipped. File gamma g with screen 1/g makes the overall exponent
// exactly 1. The loop tries 1.0, 0.95, 0.9025 and onward while g stays at or above 0.4: 18 pairs,
// then 0.45455/2.2.
static void gamma_threshold_family(store_modifier *pm)
{
   png_byte ct = 0, bd = 0;
   unsigned pal = 0;
   while (advance_format(&ct, &bd, &pal, pm->low_gray_threshold, pm->run_trns))
   {
      if (pal > 1)
         continue;
      for (double g = 1.0; g >= 0.4; g *= 0.95)
         threshold_test(pm, ct, bd, g, 1 / g);
      threshold_test(pm, ct, bd, 0.45455, 2.2);
      if (test_failed(pm))
         return;
   }
}

// Builds a name such as "sbit(5) 16to8 0.455->2.200", or "gamma ..." when sbit is 0 or equal to
// the depth, and runs one uncomposed gamma test.
void gamma_transform_case(store_modifier *pm, png_byte colour_type, png_byte bit_depth,
                          unsigned palette_number, int interlace, int sbit, int input_precision,
                          int to8, double file_gamma, double screen_gamma)
{
   char name[64];
   size_t pos = 0;
   char number[64];
   if (sbit != 0 && sbit != bit_depth)
      snprintf(number, sizeof number, "sbit(%d) ", sbit);
   else
      snprintf(number, sizeof number, "gamma ");
   pos = append_text(name, sizeof name, pos, number);
   if (to8)
      pos = append_text(name, sizeof name, pos, "16to8 ");
   snprintf(number, sizeof number, "%.3f->%.3f", file_gamma, screen_gamma);
   append_text(name, sizeof name, pos, number);
   // Expanding back to 16 bits after the reduction to 8 would be checked
   // against 16-bit limits: --expand16 does not apply to the 16-to-8 tests.
   run_gamma_test(pm, colour_type, bit_depth, palette_number, interlace, file_gamma, screen_gamma,
                  sbit, 0, name, input_precision, to8, pm->gamma_expand16 && !to8, 0, nullptr, 0);
}

// Every ordered pair with i != j, with file gamma 1/gamma_list[i] and screen gamma_list[j]. For
// example, a list {2.2, 1.0} tries 0.455->1.0 and 1.0->2.2.
static void gamma_transform_family(store_modifier *pm)
{
   png_byte ct = 0, bd = 0;
   unsigned pal = 0;
   while (advance_format(&ct, &bd, &pal, pm->low_gray_transform, pm->run_trns))
      for (int i = 0; i < pm->gamma_test_count; ++i)
         for (int j = 0; j < pm->gamma_test_count; ++j)
         {
            if (i == j)
               continue;
            gamma_transform_case(pm, ct, bd, pal, pm->interlace, 0, pm->precise_input, 0,
                                 1 / pm->gamma_list[i], pm->gamma_list[j]);
            if (test_failed(pm))
               return;
         }
}

// For each sBIT value from sbit_floor to 15, only formats without alpha whose depth exceeds it are
// tried. Palette formats count as depth 8.
static void gamma_sbit_family(store_modifier *pm)
{
   for (int sbit = pm->sbit_floor; sbit <= 15; ++sbit)
   {
      png_byte ct = 0, bd = 0;
      unsigned pal = 0;
      while (advance_format(&ct, &bd, &pal, pm->low_gray_sbit, pm->run_trns))
      {
         if ((ct & PNG_COLOR_MASK_ALPHA) != 0)
            continue;
         if (!((ct == PNG_COLOR_TYPE_PALETTE && sbit < 8) ||
               (ct != PNG_COLOR_TYPE_PALETTE && sbit < bd)))
            continue;
         for (int i = 0; i < pm->gamma_test_count; ++i)
            for (int j = 0; j < pm->gamma_test_count; ++j)
            {
               if (i == j)
                  continue;
               gamma_transform_case(pm, ct, bd, pal, pm->interlace, sbit, pm->precise_input_sbit, 0,
                                    1 / pm->gamma_list[i], pm->gamma_list[j]);
               if (test_failed(pm))
                  return;
            }
      }
   }
}

// The four 16-bit non-palette types are reduced to 8 bits with sBIT 11.
// gamma_list[j]/gamma_list[i] is file gamma times screen gamma, so pairs within the threshold of
// no correction are skipped.
static void gamma_16to8_family(store_modifier *pm)
{
   static const png_byte types[4] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_RGB,
                                     PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB_ALPHA};
   for (int i = 0; i < pm->gamma_test_count; ++i)
      for (int j = 0; j < pm->gamma_test_count; ++j)
      {
         if (i == j || fabs(pm->gamma_list[j] / pm->gamma_list[i] - 1) < GAMMA_THRESHOLD)
            continue;
         for (png_byte ct : types)
         {
            gamma_transform_case(pm, ct, 16, 0, pm->interlace, 11, pm->precise_input_16to8, 1,
                                 1 / pm->gamma_list[i], pm->gamma_list[j]);
            if (test_failed(pm))
               return;
         }
      }
}

// Picks the label and background gamma for the mode, draws a random background, and runs one
// composed test. Mode 1 gives the screen's gamma, so the background needs no conversion. For modes
// 4 to 7 the value 4 reaches neither libpng nor the comparison, since only modes 1 to 3 use a
// background.
void gamma_compose_case(store_modifier *pm, png_byte colour_type, png_byte bit_depth,
                        unsigned palette_number, int interlace, double file_gamma,
                        double screen_gamma, int input_precision, int compose_mode, int expand16)
{
   const char *base;
   double bg;
   switch (compose_mode)
   {
   case 1:
      base = " bckg(Screen):";
      bg = 1 / screen_gamma;
      break;
   case 2:
      base = " bckg(File):";
      bg = file_gamma;
      break;
   case 3:
      base = " bckg(Unique):";
      bg = (file_gamma + screen_gamma) / 3;
      break;
   case 4:
      base = " alpha(PNG)";
      bg = 4;
      break;
   case 5:
      base = " alpha(Porter-Duff)";
      bg = 4;
      break;
   case 6:
      base = " alpha(Optimized)";
      bg = 4;
      break;
   case 7:
      base = " alpha(Broken)";
      bg = 4;
      break;
   default:
      base = "";
      bg = 4;
      break;
   }

   png_color_16 background;
   memset(&background, 0, sizeof background);
   // A 16-bit background takes its four channels from two random words, an 8-bit one from the four
   // bytes of one word.
   if (expand16 || bit_depth == 16)
   {
      png_uint_32 r = random_nonzero_u32();
      background.red = png_uint_16(r & 0xffff);
      background.green = png_uint_16(r >> 16);
      r = random_nonzero_u32();
      background.blue = png_uint_16(r & 0xffff);
      background.gray = png_uint_16(r >> 16);
      // With expand16, a file or unique background that needs conversion keeps only 8-bit
      // precision in 16-bit form. For example, 4660 becomes 18*257 = 4626.
      if (expand16 && (compose_mode == 2 || compose_mode == 3) &&
          fabs(bg * screen_gamma - 1) > GAMMA_THRESHOLD)
      {
         background.red = png_uint_16((background.red >> 8) * 257);
         background.green = png_uint_16((background.green >> 8) * 257);
         background.blue = png_uint_16((background.blue >> 8) * 257);
         background.gray = png_uint_16((background.gray >> 8) * 257);
      }
   }
   else
   {
      png_uint_32 r = random_nonzero_u32();
      background.red = png_uint_16(r & 0xff);
      background.green = png_uint_16((r >> 8) & 0xff);
      background.blue = png_uint_16((r >> 16) & 0xff);
      background.gray = png_uint_16((r >> 24) & 0xff);
   }
   background.index = 193;
   // Gray backgrounds are masked to the image depth (depth 2 keeps 0 to 3) and copied into red,
   // green and blue.
   if ((colour_type & PNG_COLOR_MASK_COLOR) == 0)
   {
      if (bit_depth < 8)
         background.gray = png_uint_16(background.gray & ((1U << bit_depth) - 1));
      background.red = background.green = background.blue = background.gray;
   }

   char name[128], number[96];
   snprintf(number, sizeof number, "gamma %.3f->%.3f", file_gamma, screen_gamma);
   size_t pos = append_text(name, sizeof name, 0, number);
   pos = append_text(name, sizeof name, pos, base);
   // Background modes append the background and its gamma, for example "(12,200,7)^0.885".
   if (compose_mode < 4)
   {
      if ((colour_type & PNG_COLOR_MASK_COLOR) != 0)
         snprintf(number, sizeof number, "(%u,%u,%u)^%.3f", background.red, background.green,
                  background.blue, bg);
      else
         snprintf(number, sizeof number, "(%u)^%.3f", background.gray, bg);
      append_text(name, sizeof name, pos, number);
   }
   run_gamma_test(pm, colour_type, bit_depth, palette_number, interlace, file_gamma, screen_gamma,
                  0, 0, name, input_precision, 0, expand16, compose_mode, &background, bg);
}

// Composes every image with transparency for every gamma pair, once for each
// of the `count` modes in `modes`, in that order for each image and pair.
static void gamma_compose_family(store_modifier *pm, const int *modes, int count, int expand16)
{
   png_byte ct = 0, bd = 0;
   unsigned pal = 0;
   while (advance_format(&ct, &bd, &pal, pm->low_gray_compose, pm->run_trns))
   {
      // Only formats with an alpha channel, or non-palette formats with a non-zero pal, are
      // composed. All pairs are tried, including i == j.
      if (!((ct & PNG_COLOR_MASK_ALPHA) != 0 || (ct != PNG_COLOR_TYPE_PALETTE && pal != 0)))
         continue;
      for (int i = 0; i < pm->gamma_test_count; ++i)
         for (int j = 0; j < pm->gamma_test_count; ++j)
            for (int m = 0; m < count; ++m)
            {
               gamma_compose_case(pm, ct, bd, pal, pm->interlace, 1 / pm->gamma_list[i],
                                  pm->gamma_list[j], pm->precise_input, modes[m], expand16);
               if (test_failed(pm))
                  return;
            }
   }
}

// Runs the enabled families in a fixed order and stops at the first failure. The threshold family
// is skipped in speed mode. calc_input_precision and tol_out8 are saved at the start and put back
// after the families that change them, so later families see the caller's settings.
void run_gamma_families(store_modifier *pm, int summary)
{
   const unsigned saved_calc = pm->calc_input_precision;
   const double saved_out8 = pm->tol_out8;

   if (!pm->store.speed && pm->run_gamma_threshold)
   {
      gamma_threshold_family(pm);
      if (test_failed(pm))
         return;
   }

   if (pm->run_gamma_transform)
   {
      if (summary)
      {
         fflush(stderr);
         printf("Gamma correction error summary\n\n"
                "The printed value is the maximum error in the pixel values\n"
                "calculated by the libpng gamma correction code.  The error\n"
                "is calculated as the difference between the output pixel\n"
                "value (always an integer) and the ideal value from the\n"
                "libpng speci"
                "fication (typically not an integer).\n\n"
                "Expect this value to be less than .5 for 8 bit formats,\n"
                "less than 1 for formats with fewer than 8 bits and a small\n"
                "number (typically less than 5) for the 16 bit formats.\n"
                "For performance reasons the value for 16 bit formats\n"
                "increases when the image file includes an sBIT chunk.\n");
         fflush(stdout);
      }
      // Each family starts from unset worst values, so its summary covers only that family.
      reset_worst(pm);
      if (pm->gamma_expand16)
         pm->calc_input_precision = 1;
      gamma_transform_family(pm);
      if (!saved_calc)
         pm->calc_input_precision = 0;
      if (summary)
         print_gamma_summary(pm, nullptr, 1, 1);
      if (test_failed(pm))
         return;
   }

   if (pm->run_gamma_sbit)
   {
      reset_worst(pm);
      gamma_sbit_family(pm);
      if (summary)
         print_gamma_summary(pm, "sBIT", pm->sbit_floor < 8, 1);
      if (test_failed(pm))
         return;
   }

   if (pm->run_gamma_16to8)
   {
      reset_worst(pm);
      gamma_16to8_family(pm);
      if (summary)
      {
         fflush(stderr);
         printf("\nGamma correction with 16 to 8 bit reduction:\n");
         printf(" 16 bit gray:  %.5f\n", pm->worst_gray16);
         printf(" 16 bit color: %.5f\n", pm->worst_color16);
         fflush(stdout);
      }
      if (test_failed(pm))
         return;
   }

   if (pm->run_gamma_background)
   {
      reset_worst(pm);
      // With expand16, the background family uses input precision and a tighter 8-bit output
      // limit.
      if (pm->gamma_expand16)
      {
         pm->calc_input_precision = 1;
         pm->tol_out8 = 0.499;
      }
      // The unique background gamma code; with --all-background-codes also
      // the screen and file codes.
      static const int codes[] = {PNG_BACKGROUND_GAMMA_UNIQUE, PNG_BACKGROUND_GAMMA_SCREEN,
                                  PNG_BACKGROUND_GAMMA_FILE};
      // The first code alone runs by default; all three run when all_background_codes is set.
      gamma_compose_family(pm, codes, pm->all_background_codes ? 3 : 1, pm->gamma_expand16);
      if (!saved_calc)
         pm->calc_input_precision = 0;
      pm->tol_out8 = saved_out8;
      if (summary)
         print_gamma_summary(pm, "background", 1, 0);
      if (test_failed(pm))
         return;
   }

   if (pm->run_gamma_alpha_mode)
   {
      reset_worst(pm);
      if (pm->gamma_expand16)
         pm->calc_input_precision = 1;
      // Porter-Duff, optimized and broken alpha modes each run a full family pass in turn. Mode 4
      // is not run here.
      for (int mode = 5; mode <= 7 && !test_failed(pm); ++mode)
         gamma_compose_family(pm, &mode, 1, pm->gamma_expand16);
      if (!saved_calc)
         pm->calc_input_precision = 0;
      if (summary)
         print_gamma_summary(pm, "alpha mode", 1, 0);
   }
}
