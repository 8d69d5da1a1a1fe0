// The standard test images: the format iterator, the pixel formula,
// palettes and transparency, and writing all 134 of them.
#include "images.h"

#include <cstring>

// Bits per pixel are channels times depth: grey and palette have one channel, grey-alpha two, RGB
// three and RGBA four. An unknown colour type raises png_error when a png_struct is given, and
// otherwise returns 0.
unsigned standard_pixel_bits(png_const_structp pp, int colour_type, int bit_depth)
{
   switch (colour_type)
   {
   case 0:
   case 3:
      return unsigned(bit_depth);
   case 2:
      return 3U * unsigned(bit_depth);
   case 4:
      return 2U * unsigned(bit_depth);
   case 6:
      return 4U * unsigned(bit_depth);
   default:
      if (pp != nullptr)
         png_error(const_cast<png_structp>(pp), "invalid color type");
      return 0;
   }
}

// Heights follow fill_standard_row, where a pixel's base value is y × 128 + x. For 8-bit pixels 2
// rows give 0 to 255, and for 16-bit pixels 512 rows give all 65536 values. Pixel sizes of 1 to 4
// bits need one row, and unlisted sizes return 0.
unsigned standard_image_height(unsigned pixel_bits)
{
   switch (pixel_bits)
   {
   case 1:
   case 2:
   case 4:
      return 1;
   case 8:
      return 2;
   case 16:
   case 24:
   case 32:
      return 512;
   case 48:
   case 64:
      return 2048;
   default:
      return 0;
   }
}

// Steps through the standard formats in place and returns false when none are left; bit depth 0
// means start at grey 1 (grey 8 when low_gray is false). The order is grey 1 to 16, RGB 8 and 16,
// palette 1 to 8, then grey-alpha and RGBA at 8 and 16. With trns, grey and RGB come twice, with
// palette_number 0 and 1. Palette depths below 8 take palette numbers 0 to 15, depth 8 only 0,
// which makes 67 formats when both flags are set.
bool advance_format(png_byte *colour_type, png_byte *bit_depth, unsigned *palette_number,
                    bool low_gray, bool trns)
{
   if (*bit_depth == 0)
   {
      *colour_type = PNG_COLOR_TYPE_GRAY;
      *bit_depth = low_gray ? 1 : 8;
      *palette_number = 0;
      return true;
   }
   // These three types count up palette_number first; only when its range is used up is it reset
   // and the depth doubled.
   if (*colour_type == PNG_COLOR_TYPE_GRAY || *colour_type == PNG_COLOR_TYPE_RGB ||
       *colour_type == PNG_COLOR_TYPE_PALETTE)
   {
      ++*palette_number;
      if (*colour_type != PNG_COLOR_TYPE_PALETTE && trns && *palette_number < 2)
         return true;
      if (*colour_type == PNG_COLOR_TYPE_PALETTE && *palette_number < (*bit_depth < 8 ? 16U : 1U))
         return true;
      *palette_number = 0;
   }
   *bit_depth = static_cast<png_byte>(*bit_depth << 1);
   // Doubling past 8 for palette, or past 16 for the other types, moves to the next colour type at
   // its lowest depth. RGBA past 16 ends the sequence.
   if (*bit_depth <= 8 || (*bit_depth <= 16 && *colour_type != PNG_COLOR_TYPE_PALETTE))
      return true;
   switch (*colour_type)
   {
   case PNG_COLOR_TYPE_GRAY:
      *colour_type = PNG_COLOR_TYPE_RGB;
      *bit_depth = 8;
      return true;
   case PNG_COLOR_TYPE_RGB:
      *colour_type = PNG_COLOR_TYPE_PALETTE;
      *bit_depth = 1;
      return true;
   case PNG_COLOR_TYPE_PALETTE:
      *colour_type = PNG_COLOR_TYPE_GRAY_ALPHA;
      *bit_depth = 8;
      return true;
   case PNG_COLOR_TYPE_GRAY_ALPHA:
      *colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
      *bit_depth = 8;
      return true;
   default:
      return false;
   }
}

// The base for row y is y × 128. Below 8 bits each of the 16, 32 or 64 bytes is the base plus 17,
// 33 or 65 times its index, truncated, so row 0 of a 1-bit image reads 0, 17, 34 and so on. At 8
// bits, row 1 holds 128 to 255.
void fill_standard_row(png_structp pp, png_bytep buffer, int colour_type, int bit_depth,
                       png_uint_32 y)
{
   png_uint_32 v = y << 7;
   unsigned bits = standard_pixel_bits(pp, colour_type, bit_depth);
   switch (bits)
   {
   case 1:
      for (unsigned i = 0; i < 16; ++i)
         buffer[i] = png_byte(v + 17 * i);
      return;
   case 2:
      for (unsigned i = 0; i < 32; ++i)
         buffer[i] = png_byte(v + 33 * i);
      return;
   case 4:
      for (unsigned i = 0; i < 64; ++i)
         buffer[i] = png_byte(v + 65 * i);
      return;
   case 8:
      for (unsigned i = 0; i < 128; ++i)
         buffer[i] = png_byte(v + i);
      return;
   default:
      break;
   }
   // Wider pixels use w = y × 128 + x. 16 bits store w big-endian, 24 bits add a byte of w XOR (w
   // >> 8), and 32 bits repeat the two bytes of w. 48 bits write w, w × 257 and w × 4369, and 64
   // bits write w, w × 257, w and w × 257, each cut to its low 16 bits.
   for (png_uint_32 x = 0; x < 128; ++x)
   {
      png_uint_32 w = v + x;
      switch (bits)
      {
      case 16:
         *buffer++ = png_byte(w >> 8);
         *buffer++ = png_byte(w);
         break;
      case 24:
         *buffer++ = png_byte(w >> 8);
         *buffer++ = png_byte(w);
         *buffer++ = png_byte(w ^ (w >> 8));
         break;
      case 32:
         *buffer++ = png_byte(w >> 8);
         *buffer++ = png_byte(w);
         *buffer++ = png_byte(w >> 8);
         *buffer++ = png_byte(w);
         break;
      case 48:
      case 64:
      {
         png_uint_32 s[4] = {w, w * 257, bits == 48 ? w * 4369 : w, w * 257};
         for (unsigned c = 0; c < bits / 16; ++c)
         {
            *buffer++ = png_byte(s[c] >> 8);
            *buffer++ = png_byte(s[c]);
         }
         break;
      }
      default:
         png_error(pp, "internal error");
      }
   }
}

// Builds all 256 RGBA entries, then copies the first `count` of them to the store in an order
// permuted by a random byte. Entries 0 to 7 are the opaque corners of the RGB cube, with index bit
// 0 picking red, bit 1 green and bit 2 blue. Entries 8 to 69 are greys from random bytes other
// than 0 and 255, and the rest are random.
void generate_palette(png_store *ps, int count, bool with_transparency)
{
   png_byte local[256][4];
   for (int i = 0; i < 8; ++i)
   {
      local[i][0] = (i & 1) ? 255 : 0;
      local[i][1] = (i & 2) ? 255 : 0;
      local[i][2] = (i & 4) ? 255 : 0;
      local[i][3] = 255;
   }
   int i = 8;
   while (i < 70)
   {
      png_byte group[4];
      for (int j = 0; j < 4; ++j)
         group[j] = shift_random_byte(&palette_random);
      // Each group of four random bytes is used from the last byte to the first, skipping 0 and
      // 255, until 62 greys are filled.
      for (int j = 3; j >= 0 && i < 70; --j)
         if (group[j] != 0 && group[j] != 255)
         {
            local[i][0] = local[i][1] = local[i][2] = group[j];
            local[i][3] = 255;
            ++i;
         }
   }
   for (; i < 256; ++i)
   {
      local[i][3] = shift_random_byte(&palette_random);
      local[i][0] = shift_random_byte(&palette_random);
      local[i][1] = shift_random_byte(&palette_random);
      local[i][2] = shift_random_byte(&palette_random);
   }
   png_byte k[4];
   for (int j = 0; j < 4; ++j)
      k[j] = shift_random_byte(&palette_random);
   // Overwrites every alpha set above: i XOR a random byte when transparency is wanted, otherwise
   // 255.
   for (i = 0; i < 256; ++i)
      local[i][3] = with_transparency ? png_byte(i ^ k[0]) : 255;

   // Slot i gets entry i ^ k[1]; XOR with a fixed byte permutes 0 to 255, so no entry repeats.
   // Nothing is copied if store_write_palette returns null.
   png_bytep palette = store_write_palette(ps, count);
   for (i = 0; i < count && palette != nullptr; ++i)
      memcpy(palette + 4 * i, local[i ^ k[1]], 4);
}

// Reads the entries back from ps->pending_palette after generate_palette, sets PLTE from them and,
// when transparency is wanted, sets tRNS from their alphas. Unused slots stay grey 42, and so does
// every slot when that pointer is null.
void attach_palette(png_store *ps, png_structp pp, png_infop ip, int count, bool with_transparency)
{
   generate_palette(ps, count, with_transparency);
   png_bytep palette = ps->pending_palette;
   png_color colours[256];
   for (int i = 0; i < 256; ++i)
   {
      colours[i].red = colours[i].green = colours[i].blue = 42;
      if (i < count && palette != nullptr)
      {
         colours[i].red = palette[4 * i];
         colours[i].green = palette[4 * i + 1];
         colours[i].blue = palette[4 * i + 2];
      }
   }
   png_set_PLTE(pp, ip, colours, count);
   if (with_transparency)
   {
      png_byte alphas[256];
      // n ends one past the last non-opaque entry, so trailing opaque entries are left out of
      // tRNS, and no tRNS is set when every entry is opaque. Slots past count hold 24 but never
      // fall within n.
      int n = 0;
      for (int i = 0; i < 256; ++i)
      {
         alphas[i] = 24;
         if (i < count && palette != nullptr)
         {
            alphas[i] = palette[4 * i + 3];
            if (alphas[i] != 255)
               n = i + 1;
         }
      }
      if (n > 0)
         png_set_tRNS(pp, ip, alphas, n, nullptr);
   }
}

// Sets a random single-colour tRNS and records it in the store. The whole struct is randomized
// first, then the fields in use are replaced with values within the depth; mask is 2^depth − 1, so
// 0x0F at depth 4 and 0xFFFF at 16.
void random_tRNS(png_store *ps, png_structp pp, png_infop ip, int colour_type, int bit_depth)
{
   png_color_16 colour;
   random_bytes(reinterpret_cast<png_bytep>(&colour), sizeof colour);
   png_uint_16 mask = png_uint_16((1U << bit_depth) - 1);
   if (colour_type == PNG_COLOR_TYPE_RGB)
   {
      if (bit_depth == 8)
      {
         // At 8 bits blue is red XOR green. At 16 bits green is red × 257 and blue is green × 17,
         // both cut to 16 bits.
         png_uint_16 r = random_u16(), g = random_u16();
         colour.red = png_uint_16(r & mask);
         colour.green = png_uint_16(g & mask);
         colour.blue = png_uint_16((r ^ g) & mask);
      }
      else
      {
         colour.red = random_u16();
         colour.green = png_uint_16(colour.red * 257U);
         colour.blue = png_uint_16(colour.green * 17U);
      }
   }
   else
      colour.gray = png_uint_16(random_u16() & mask);
   png_set_tRNS(pp, ip, nullptr, 0, &colour);
   store_write_trns(ps, &colour);
}

// Row 0 of pass 0 always sets a filter mask that includes UP: libpng keeps
// the previous row only when the mask in force at the first row asks for UP,
// AVG or PAETH (without a call, palette and low-depth images keep NONE), and
// refuses those filters on any later row with "cannot be added after start".
// Other rows set a random mask, or keep the current one when the draw is 0.
void choose_random_filters(png_structp pp, bool first_row)
{
   // Keeping only bits 3 to 7 leaves a random subset of the five filter flags.
   int filters = int(random_mod(256) & 0xF8);
   if (first_row)
      filters |= PNG_FILTER_UP;
   else if (filters == 0)
      return;
   png_set_filter(pp, 0, filters);
}

static void set_image_name_text(png_store *ps, png_structp pp, png_infop ip)
{
   // png_text takes non-const char pointers, so the key and text live in local arrays rather than
   // literals.
   char key[] = "image name";
   char text[64];
   memcpy(text, ps->write_name, sizeof text);
   png_text entry;
   memset(&entry, 0, sizeof entry);
   entry.compression = PNG_TEXT_COMPRESSION_zTXt;
   entry.key = key;
   entry.text = text;
   entry.text_length = strlen(text);
   png_set_text(pp, ip, &entry, 1);
}

static void set_end_marker_text(png_structp pp, png_infop ip)
{
   char key[] = "end marker";
   char text[] = "end";
   png_text entry;
   memset(&entry, 0, sizeof entry);
   entry.compression = PNG_TEXT_COMPRESSION_zTXt;
   entry.key = key;
   entry.text = text;
   entry.text_length = 3;
   png_set_text(pp, ip, &entry, 1);
}

// Shared by the standard and size writers.
void write_name_text(png_store *ps, png_structp pp, png_infop ip)
{
   set_image_name_text(ps, pp, ip);
}
void write_end_marker(png_structp pp, png_infop ip) { set_end_marker_text(pp, ip); }

// Writes one 128-pixel-wide standard image and stores it under STANDARD_ID. Palette images get a
// palette with transparency; other types get a random tRNS colour only when palette_number is
// nonzero.
void write_standard_image(png_store *ps, int colour_type, int bit_depth, int palette_number,
                          int interlace_type, const char *name)
{
   TRY(ps)
   {
      png_infop ip = nullptr;
      png_structp pp = store_open_write(ps, &ip, name);
      if (pp == nullptr)
         store_throw(ps);
      unsigned pixel_bits = standard_pixel_bits(pp, colour_type, bit_depth);
      png_uint_32 height = standard_image_height(pixel_bits);
      png_set_IHDR(pp, ip, 128, height, bit_depth, colour_type, interlace_type, 0, 0);
      set_image_name_text(ps, pp, ip);
      if (colour_type == PNG_COLOR_TYPE_PALETTE)
         attach_palette(ps, pp, ip, 1 << bit_depth, true);
      else if (palette_number != 0)
         random_tRNS(ps, pp, ip, colour_type, bit_depth);
      png_write_info(pp, ip);
      // The row size must be 128 pixels' worth of bits in bytes, for example 384 for 24-bit
      // pixels.
      if (png_get_rowbytes(pp, ip) != pixel_bits * 128 / 8)
         png_error(pp, "transform row size incorrect");
      int passes = png_set_interlace_handling(pp);
      // Only none and Adam7 are valid; any other type raises png_error before any row is written.
      int wanted = interlace_type == PNG_INTERLACE_NONE    ? 1
                   : interlace_type == PNG_INTERLACE_ADAM7 ? 7
                                                           : 0;
      if (wanted == 0)
         png_error(pp, "invalid interlace type");
      if (passes != wanted)
         png_error(pp, "write: png_set_interlace_handling failed");
      for (int pass = 0; pass < passes; ++pass)
         for (png_uint_32 y = 0; y < height; ++y)
         {
            // 1024 bytes hold a row of 128 pixels of 64 bits.
            png_byte row[1024];
            fill_standard_row(pp, row, colour_type, bit_depth, y);
            // The first row of the first pass is flagged so that its filter mask includes UP.
            choose_random_filters(pp, pass == 0 && y == 0);
            png_write_row(pp, row);
         }
      // The end marker is set after the rows, so it goes out with png_write_end.
      set_end_marker_text(pp, ip);
      png_write_end(pp, ip);
      storefile(ps, STANDARD_ID(colour_type, bit_depth, palette_number, interlace_type));
      store_close_write(ps);
   }
   CATCH(thrown) { store_close_write(thrown); }
   ENDTRY;
}

// Starting from bit depth 0 makes the first advance_format call choose the first format. Each
// format is then written twice, without and with Adam7.
void make_standard_images(store_modifier *pm)
{
   png_store *ps = &pm->store;
   append_text(ps->test_name, sizeof ps->test_name, 0, "make standard images");
   png_byte colour_type = 0, bit_depth = 0;
   unsigned palette_number = 0;
   while (advance_format(&colour_type, &bit_depth, &palette_number, true, true))
      for (int interlace_type = 0; interlace_type < 2; ++interlace_type)
      {
         char name[64];
         format_image_name(name, sizeof name, 0, colour_type, bit_depth, int(palette_number),
                           interlace_type, 0, 0, 0);
         write_standard_image(ps, colour_type, bit_depth, int(palette_number), interlace_type,
                              name);
      }
}
