// uarb.cpp: exact unsigned arithmetic on numbers of up to five 16-bit digits
// (80 bits, enough for the size of any PNG image), and the exact size of the
// image data that IHDR describes.
#include "zmender.h"

// Drops leading zero digits.
static int uarb_normal(const png_uint_16 *num, int digits)
{
   while (digits > 0 && num[digits - 1] == 0)
      --digits;
   return digits;
}

int uarb_set(uarb result, unsigned long long value)
{
   int digits = 0;

   while (value != 0 && digits < UARB_DIGITS)
   {
      result[digits++] = static_cast<png_uint_16>(value & 0xffff);
      value >>= 16;
   }

   return digits;
}

int uarb_copy(uarb to, const uarb from, int digits)
{
   for (int i = 0; i < digits; ++i)
      to[i] = from[i];
   return digits;
}

// Adds `add` at digit `at` of a number that may use `room` digits from there;
// a carry out of the room is lost (80 bits are never exceeded by real sizes).
static int uarb_add_at(png_uint_16 *num, int digits, int room, unsigned long long add)
{
   int i = 0;

   while (add != 0 && i < room)
   {
      if (i < digits)
         add += num[i];

      num[i] = static_cast<png_uint_16>(add & 0xffff);
      add >>= 16;
      ++i;

      if (i > digits)
         digits = i;
   }

   return digits;
}

int uarb_add32(uarb num, int digits, png_uint_32 add)
{
   return uarb_add_at(num, digits, UARB_DIGITS, add);
}

int uarb_inc(uarb num, int digits, int add)
{
   if (add <= 0)
      return digits;
   return uarb_add_at(num, digits, UARB_DIGITS, static_cast<unsigned long long>(add));
}

// acc (using `room` digits at most) += num * val, val below 2^16.
static int uarb_mac(png_uint_16 *acc, int acc_digits, int room, const png_uint_16 *num,
                    int num_digits, png_uint_32 val)
{
   if (val == 0 || num_digits == 0)
      return acc_digits;

   unsigned long long carry = 0;
   int i = 0;

   for (; i < num_digits && i < room; ++i)
   {
      carry += static_cast<unsigned long long>(num[i]) * val;
      if (i < acc_digits)
         carry += acc[i];

      acc[i] = static_cast<png_uint_16>(carry & 0xffff);
      carry >>= 16;
   }

   if (i > acc_digits)
      acc_digits = i;

   if (carry != 0 && i < room)
      acc_digits = i + uarb_add_at(acc + i, acc_digits - i, room - i, carry);

   return uarb_normal(acc, acc_digits);
}

int uarb_mult_digit(uarb acc, int acc_digits, const uarb num, int num_digits, png_uint_16 val)
{
   return uarb_mac(acc, acc_digits, UARB_DIGITS, num, num_digits, val);
}

int uarb_mult32(uarb acc, int acc_digits, const uarb num, int num_digits, png_uint_32 val)
{
   // Two digit steps: the low half at digit 0, the high half at digit 1.
   acc_digits = uarb_mac(acc, acc_digits, UARB_DIGITS, num, num_digits, val & 0xffff);

   if ((val >> 16) != 0 && num_digits > 0)
   {
      if (acc_digits == 0)
      {
         acc[0] = 0;
         acc_digits = 1;
      }

      int high = uarb_mac(acc + 1, acc_digits - 1, UARB_DIGITS - 1, num, num_digits, val >> 16);
      acc_digits = uarb_normal(acc, high + 1);
   }

   return acc_digits;
}

int uarb_shift(uarb inout, int digits, unsigned int right_shift)
{
   if (right_shift < 1 || right_shift > 15 || digits <= 0)
      return digits;

   for (int i = 0; i < digits; ++i)
   {
      png_uint_32 v = inout[i] >> right_shift;

      if (i + 1 < digits)
         v |= (static_cast<png_uint_32>(inout[i + 1]) << (16 - right_shift)) & 0xffff;

      inout[i] = static_cast<png_uint_16>(v);
   }

   return uarb_normal(inout, digits);
}

int uarb_cmp(const uarb a, int adigits, const uarb b, int bdigits)
{
   if (adigits != bdigits)
      return adigits < bdigits ? -1 : 1;

   for (int i = adigits - 1; i >= 0; --i)
      if (a[i] != b[i])
         return a[i] < b[i] ? -1 : 1;

   return 0;
}

void uarb_print(const uarb num, int digits, std::FILE *out)
{
   if (digits < UARB_DIGITS)
   {
      unsigned long long v = 0;

      for (int i = digits - 1; i >= 0; --i)
         v = (v << 16) | num[i];

      std::fprintf(out, "%llu", v);
      return;
   }

   int top = digits - 1;

   while (top > 0 && num[top] == 0)
      --top;

   std::fprintf(out, "0x%x", static_cast<unsigned int>(num[top]));

   while (--top >= 0)
      std::fprintf(out, "%.4x", static_cast<unsigned int>(num[top]));
}

// Checks the IHDR fields in `file` and sets image_bytes to the exact size of
// the filtered image data: for each row (of each Adam7 pass) a filter byte
// and the packed samples.
int calc_image_size(struct file *file)
{
   unsigned int bits;
   const unsigned int depth = file->bit_depth;

   switch (file->color_type)
   {
   case 0:
      if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16)
         stop_bad_header(file, "IHDR: bit depth");
      bits = depth;
      break;
   case 2:
      if (depth != 8 && depth != 16)
         stop_bad_header(file, "IHDR: bit depth");
      bits = 3 * depth;
      break;
   case 3:
      if (depth != 1 && depth != 2 && depth != 4 && depth != 8)
         stop_bad_header(file, "IHDR: bit depth");
      bits = depth;
      break;
   case 4:
      if (depth != 8 && depth != 16)
         stop_bad_header(file, "IHDR: bit depth");
      bits = 2 * depth;
      break;
   case 6:
      if (depth != 8 && depth != 16)
         stop_bad_header(file, "IHDR: bit depth");
      bits = 4 * depth;
      break;
   default:
      stop_bad_header(file, "IHDR: colour type");
   }

   if (file->width == 0 || file->width > 0x7fffffffU)
      stop_bad_header(file, "IHDR: width");
   if (file->height == 0 || file->height > 0x7fffffffU)
      stop_bad_header(file, "IHDR: height");
   if (file->compression_method != 0)
      stop_bad_header(file, "IHDR: compression method");
   if (file->filter_method != 0)
      stop_bad_header(file, "IHDR: filter method");
   if (file->interlace_method > 1)
      stop_bad_header(file, "IHDR: interlace method");

   uarb total;
   int total_digits = 0;
   const int passes = file->interlace_method ? 7 : 1;

   for (int pass = 0; pass < passes; ++pass)
   {
      png_uint_32 w = file->width, h = file->height;

      if (file->interlace_method)
      {
         w = PNG_PASS_COLS(file->width, pass);
         h = PNG_PASS_ROWS(file->height, pass);
      }

      if (w == 0)
         continue;

      // row bytes = 1 + (w * bits + 7) / 8
      uarb row, width;
      int width_digits = uarb_set(width, w);
      int row_digits = uarb_mult32(row, 0, width, width_digits, bits);

      row_digits = uarb_add32(row, row_digits, 7);
      row_digits = uarb_shift(row, row_digits, 3);
      row_digits = uarb_add32(row, row_digits, 1);
      total_digits = uarb_mult32(total, total_digits, row, row_digits, h);
   }

   if (total_digits < 1 || total_digits > UARB_DIGITS)
      internal_error(file, "image size");

   file->image_digits = uarb_copy(file->image_bytes, total, total_digits);
   return 1;
}
