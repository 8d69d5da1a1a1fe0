// simplux: the model of the simplified interface's documented rules.
//
// png.h defines the in-memory encodings: 8-bit components are sRGB encoded
// and not premultiplied; 16-bit (LINEAR) components are linear and
// premultiplied by alpha; removing alpha composes on the background (8-bit,
// an sRGB colour, gray outputs use its green, or the buffer's earlier
// contents when none is given) or on black (16-bit).  A file without gAMA or
// sRGB is sRGB when its depth is 8 or below and linear at 16 bits; gAMA g
// decodes a sample v as v^(1/g).  Colour to gray is the luminance Y in linear
// light with the coefficients of the image's cHRM end points (sRGB's without
// one).
//
// Error limits.  png.h says the simplified interface uses the sRGB transfer
// curve; libpng 1.6's direct reads convert with its 1/2.2 power law instead
// (docs/libpng-findings-simplified.md), while its colour-map builder and its
// own composition code use the curve.  The band of an output component is
// therefore the range of the result over both curves at every step where
// sRGB is converted to or from linear light, widened by:
//  - 8-bit outputs: LIMIT_8 (2) units.  libpng's tables hold rounded 8-bit
//    values (0.5) and the 8-bit paths round once more through a 16-bit linear
//    intermediate whose 8-bit-indexed gamma table loses up to half a step of
//    the input (another 0.5 to 1 after the slope of the curve at the top).
//  - 16-bit outputs: LIMIT_16 (2) units for premultiplication and
//    rounding.
//  - Wherever a value passes through linear light (16-bit outputs, colour
//    to gray, composition of partial alpha, gamma other than sRGB's),
//    libpng holds it in 8 bits for files of 8 bits and below (its 8-bit
//    tables, and png_do_rgb_to_gray's and the palette composition's
//    truncation to 8 bits), so the linear value may be off by one 8-bit
//    step, 1/255, before it is encoded; for 16-bit files by the 31/65535 of
//    the 11-bit table index.  16-bit outputs of files of 8 bits and below
//    are then the 8-bit values widened (x 257).
// Everything exactly defined by the rules is exact: 8-bit sRGB input to
// 8-bit output (no gray conversion of colour), alpha 0 or full, the alpha
// channel itself, the linear 16-bit copy of a linear 16-bit file.
#include "simplux.h"
#include "cached_pow.h"

#include <algorithm>
#include <cmath>

namespace {

const double LIMIT_8 = 2;
const double LIMIT_16 = 2;

// libpng's approximation of sRGB for gamma tables.
const double POWER_GAMMA = 0.45455;

// True when the file's samples are sRGB encoded by the documented rules.
bool file_is_srgb(const image_plan &s)
{
   switch (s.enc)
   {
   case ENC_NONE:
   case ENC_ICCP: // libpng takes no gamma from a profile it does not know
      return s.bit_depth != 16 || s.color_type == PNG_COLOR_TYPE_PALETTE;
   case ENC_GAMA_SRGB:
   case ENC_SRGB:
   case ENC_CHRM:
      return true;
   default:
      return false;
   }
}

// Encoded file sample (0..1) to linear light, with the sRGB curve (curve 0)
// or libpng's power law (curve 1) where the file is sRGB.
double file_to_linear(const image_plan &s, double v, int curve)
{
   if (file_is_srgb(s))
      return curve == 0 ? srgb_to_linear(v) : cached_pow(v, 1 / POWER_GAMMA);
   switch (s.enc)
   {
   case ENC_GAMA_OTHER:
      return cached_pow(v, 1 / 0.8);
   default: // gAMA 1.0, or a 16-bit file without gamma information
      return v;
   }
}

double srgb_decode(double v, int curve)
{
   return curve == 0 ? srgb_to_linear(v) : cached_pow(v, 1 / POWER_GAMMA);
}

double srgb_encode(double l, int curve)
{
   return curve == 0 ? linear_to_srgb(l) : cached_pow(l, POWER_GAMMA);
}

} // namespace

double srgb_to_linear(double v)
{
   if (v <= 0)
      return 0;
   if (v >= 1)
      return 1;
   return v <= 0.04045 ? v / 12.92 : cached_pow((v + 0.055) / 1.055, 2.4);
}

double linear_to_srgb(double l)
{
   if (l <= 0)
      return 0;
   if (l >= 1)
      return 1;
   return l <= 0.0031308 ? l * 12.92 : 1.055 * cached_pow(l, 1 / 2.4) - 0.055;
}

void gray_coefficients(const image_plan &s, double coef[3])
{
   if (s.enc != ENC_CHRM)
   {
      coef[0] = 0.2126, coef[1] = 0.7152, coef[2] = 0.0722;
      return;
   }
   // Y of each primary scaled so that the three add up to the white point:
   // solve M * S = W, M's columns (x/y, 1, (1-x-y)/y) of each primary.
   const double xy[4][2] = {{0.64, 0.33}, {0.21, 0.71}, {0.15, 0.06}, {0.3127, 0.3290}};
   double m[3][3], w[3];
   for (int c = 0; c < 3; ++c)
   {
      m[0][c] = xy[c][0] / xy[c][1];
      m[1][c] = 1;
      m[2][c] = (1 - xy[c][0] - xy[c][1]) / xy[c][1];
   }
   w[0] = xy[3][0] / xy[3][1], w[1] = 1, w[2] = (1 - xy[3][0] - xy[3][1]) / xy[3][1];
   auto det = [](const double a[3][3]) {
      return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
             a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
             a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
   };
   const double d = det(m);
   for (int c = 0; c < 3; ++c)
   {
      double t[3][3];
      for (int i = 0; i < 3; ++i)
         for (int j = 0; j < 3; ++j)
            t[i][j] = j == c ? w[i] : m[i][j];
      coef[c] = det(t) / d;
   }
}

bool exactly_defined(const image_plan &s, const out_kind &k)
{
   const bool color = (s.color_type & PNG_COLOR_MASK_COLOR) != 0;
   return !k.linear && file_is_srgb(s) && (s.bit_depth <= 8) && !(color && !k.color);
}

void expected_pixel(const image_plan &s, const file_pixel &p, const out_kind &k,
                    const compose_on &bg, band out[4], int *n)
{
   const bool file_color = (s.color_type & PNG_COLOR_MASK_COLOR) != 0;
   const int colours = k.color ? 3 : 1;
   *n = colours + (k.alpha ? 1 : 0);
   const double a = static_cast<double>(p.a) / p.max;
   double coef[3];
   gray_coefficients(s, coef);
   const png_byte bg_value[3] = {bg.given ? bg.colour.red : bg.buffer_value,
                                 bg.given ? bg.colour.green : bg.buffer_value,
                                 bg.given ? bg.colour.blue : bg.buffer_value};

   // How far libpng's linear intermediate may be off (see above).
   const bool through_linear = k.linear || (file_color && !k.color) ||
                               (!k.alpha && p.a != p.max && p.a != 0) || !file_is_srgb(s);
   const double step = !through_linear ? 0 : s.bit_depth == 16 ? 32 / 65535.0 : 1 / 255.0;

   for (int c = 0; c < colours; ++c)
   {
      double lo = 1e9, hi = -1e9;
      // Every choice of curve for the file, the background and the output.
      for (int choice = 0; choice < 8; ++choice)
      {
         const int file_curve = choice & 1, bg_curve = (choice >> 1) & 1, out_curve = choice >> 2;
         double lin;
         if (file_color && !k.color)
         {
            lin = 0;
            for (int i = 0; i < 3; ++i)
               lin += coef[i] * file_to_linear(s, static_cast<double>(p.v[i]) / p.max, file_curve);
         }
         else
            lin = file_to_linear(s, static_cast<double>(p.v[c]) / p.max, file_curve);
         for (int side = -1; side <= 1; side += 2)
         {
            const double l = std::min(1.0, std::max(0.0, lin + side * step));
            double v;
            if (k.linear) // premultiplied, then held in 8 bits again
               v = 65535 * std::min(1.0, std::max(0.0, l * a + (p.a != p.max) * side * step));
            else if (k.alpha || p.a == p.max)
               v = 255 * srgb_encode(l, out_curve);
            else
            {
               const int bc = k.color ? c : 1; // gray composes on green
               const double back = srgb_decode(bg_value[bc] / 255.0, bg_curve);
               const double x = l * a + back * (1 - a) + side * step;
               v = 255 * srgb_encode(std::min(1.0, std::max(0.0, x)), out_curve);
            }
            lo = std::min(lo, v), hi = std::max(hi, v);
         }
      }
      const double limit = k.linear ? LIMIT_16 : LIMIT_8;
      out[c].lo = lo - limit, out[c].hi = hi + limit;

      // Exactly defined values.
      if (exactly_defined(s, k))
      {
         const int bc = k.color ? c : 1;
         if (k.alpha || p.a == p.max)
            out[c].lo = out[c].hi = p.v[c] * 255.0 / p.max;
         else if (p.a == 0)
            out[c].lo = out[c].hi = bg_value[bc];
      }
      else if (k.linear && !file_is_srgb(s) && s.enc != ENC_GAMA_OTHER && s.bit_depth == 16 &&
               !(file_color && !k.color) && p.a == p.max)
         out[c].lo = out[c].hi = p.v[c];
      else if (k.linear && p.a == 0)
         out[c].lo = out[c].hi = 0;
   }
   if (k.alpha)
   {
      band &al = out[colours];
      if (k.linear)
         al.lo = al.hi = p.a * 65535.0 / p.max;
      else if (p.max == 65535)
         al.lo = al.hi = std::floor(p.a / 257.0 + 0.5);
      else
         al.lo = al.hi = p.a * 255.0 / p.max;
   }
   for (int c = 0; c < *n; ++c)
   {
      const double top = k.linear ? 65535 : 255;
      out[c].lo = std::max(0.0, out[c].lo);
      out[c].hi = std::min(top, out[c].hi);
   }
}
