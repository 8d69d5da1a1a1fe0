// Reading stored images back, sequentially or progressively, with library or
// program deinterlacing, and checking header, palette, texts and every row.
#include "images.h"

#include <cstdio>
#include <cstring>

// Re-reads images the store has written and confirms libpng returns them unaltered. readback_check
// opens a read struct and records the expected palette and tRNS. It then either reads sequentially
// (png_read_info, begin_image, read_rows_sequential, check_texts, check_image) or feeds the data
// progressively. In the progressive case progressive_info, progressive_row and progressive_end do
// the same steps through the read_display stored as the progressive pointer. begin_image validates
// the header against values encoded in the image id before rows are sized and buffered. Rows are
// deinterlaced by libpng or, when program_deinterlaces is set, by deinterlace_row here; check_row
// regenerates each expected row and compares it byte by byte.
png_uint_32 expected_width(png_uint_32 id) { return ID_WIDTH(id) != 0 ? ID_WIDTH(id) : 128; }

// A zero height in the id means a standard image, whose height follows from its pixel size.
png_uint_32 expected_height(png_uint_32 id)
{
   if (ID_HEIGHT(id) != 0)
      return ID_HEIGHT(id);
   return standard_image_height(
      standard_pixel_bits(nullptr, int(ID_COLOUR_TYPE(id)), int(ID_BIT_DEPTH(id))));
}

// Bits are rounded up to whole bytes: width 3 at 2 bits gives (6 + 7) / 8 = 1 byte.
static size_t expected_row_bytes(png_uint_32 id)
{
   return (size_t(expected_width(id)) *
              standard_pixel_bits(nullptr, int(ID_COLOUR_TYPE(id)), int(ID_BIT_DEPTH(id))) +
           7) /
          8;
}

void read_display_init(read_display *dp, png_store *ps, png_uint_32 id, int program_deinterlaces,
                       int update_info_calls)
{
   memset(dp, 0, sizeof *dp);
   dp->store = ps;
   dp->colour_type = png_byte(ID_COLOUR_TYPE(id));
   dp->bit_depth = png_byte(ID_BIT_DEPTH(id));
   // dp is already zeroed here, so a throw leaves no stale fields.
   if (dp->bit_depth == 0 || dp->bit_depth > 16)
   {
      store_report(ps, nullptr, "internal: bad bit depth", 1);
      store_throw(ps);
   }
   // Palette samples are always 8 bits, whatever the index depth.
   png_byte sbit = dp->colour_type == PNG_COLOR_TYPE_PALETTE ? 8 : dp->bit_depth;
   dp->red_sbit = dp->green_sbit = dp->blue_sbit = dp->alpha_sbit = sbit;
   dp->interlace_type = png_byte(ID_INTERLACE(id));
   dp->id = id;
   dp->program_deinterlaces = program_deinterlaces;
   dp->speed = ps->speed;
   dp->update_info_calls = update_info_calls;
   memset(dp->palette, 255, sizeof dp->palette);
}

void init_expected_palette(read_display *dp)
{
   int count = 0;
   png_bytep palette = store_current_palette(dp->store, &count);
   dp->palette_count = 0;
   dp->palette_transparent = 0;
   // The written tRNS is recorded even when there is no palette, since check_info_header compares
   // the gray or RGB tRNS colour against it.
   dp->trns_written = store_current_trns(dp->store, &dp->written_trns);
   if (palette == nullptr)
      return;
   dp->palette_count = count;
   for (int i = 0; i < count; ++i)
   {
      memcpy(dp->palette[i], palette + 4 * i, 4);
      // Any palette alpha below 255 marks the palette transparent.
      if (dp->palette[i][3] != 255)
         dp->palette_transparent = 1;
   }
}

// Fills all 256 RGBA entries and returns true only when tRNS supplied palette alphas. Entries past
// the palette get filler bytes, and check_palette compares only the first count.
bool read_library_palette(png_byte entries[256][4], int *count, png_structp pp, png_infop ip)
{
   png_colorp plte = nullptr;
   // Starting at -1 catches png_get_PLTE writing a count while reporting no PLTE.
   int num = -1;
   if ((png_get_PLTE(pp, ip, &plte, &num) & PNG_INFO_PLTE) == 0 || plte == nullptr)
   {
      if (num != -1)
         png_error(pp, "validate: invalid PLTE result");
      num = 0;
      memset(entries, 0x71, 256 * 4);
   }
   else
   {
      if (num < 1 || num > 256)
         png_error(pp, "validate: invalid PLTE count");
      for (int i = 0; i < num; ++i)
      {
         entries[i][0] = plte[i].red;
         entries[i][1] = plte[i].green;
         entries[i][2] = plte[i].blue;
      }
      for (int i = num; i < 256; ++i)
         entries[i][0] = entries[i][1] = entries[i][2] = 0x7E;
   }
   *count = num;

   png_bytep alphas = nullptr;
   int num_trans = 2;
   png_uint_32 found = png_get_tRNS(pp, ip, &alphas, &num_trans, nullptr);
   // tRNS counts as absent if it is not reported, if no alpha array came back with num_trans 1, or
   // if an array came back with zero entries; then the first num entries get alpha 255.
   if ((found & PNG_INFO_tRNS) == 0 || (alphas == nullptr && num_trans == 1) ||
       (alphas != nullptr && num_trans == 0))
   {
      for (int i = 0; i < 256; ++i)
         entries[i][3] = i < num ? 255 : 0x37;
      return false;
   }
   if (alphas == nullptr || num_trans < 1 || num_trans > 256 || num_trans > num)
      png_error(pp, "validate: unexpected png_get_tRNS (palette) result");
   for (int i = 0; i < 256; ++i)
      entries[i][3] = i < num_trans ? alphas[i] : i < num ? 255 : 0x21;
   return true;
}

static void check_palette(read_display *dp, png_structp pp, png_infop ip)
{
   png_byte entries[256][4];
   int count = 0;
   bool transparent = read_library_palette(entries, &count, pp, ip);
   // Compares transparency, then count, then all four bytes of each entry, so a changed colour or
   // alpha fails alike.
   if (transparent != (dp->palette_transparent != 0))
      png_error(pp, "validate: palette transparency changed");
   if (count != dp->palette_count)
   {
      char message[64];
      size_t pos = append_text(message, sizeof message, 0, "validate: palette size changed: ");
      pos = append_int(message, sizeof message, pos, dp->palette_count);
      pos = append_text(message, sizeof message, pos, " -> ");
      append_int(message, sizeof message, pos, count);
      png_error(pp, message);
   }
   for (int i = 0; i < count; ++i)
      if (memcmp(entries[i], dp->palette[i], 4) != 0)
         png_error(pp, "validate: PLTE or tRNS chunk changed");
}

void check_info_header(read_display *dp, png_structp pp, png_infop ip)
{
   if (png_get_bit_depth(pp, ip) != dp->bit_depth)
      png_error(pp, "validate: bit depth changed");
   if (png_get_color_type(pp, ip) != dp->colour_type)
      png_error(pp, "validate: color type changed");
   if (png_get_filter_type(pp, ip) != 0)
      png_error(pp, "validate: filter type changed");
   if (png_get_interlace_type(pp, ip) != dp->interlace_type)
      png_error(pp, "validate: interlacing changed");
   if (png_get_compression_type(pp, ip) != 0)
      png_error(pp, "validate: compression type changed");
   dp->width = png_get_image_width(pp, ip);
   if (dp->width != expected_width(dp->id))
      png_error(pp, "validate: image width changed");
   dp->height = png_get_image_height(pp, ip);
   if (dp->height != expected_height(dp->id))
      png_error(pp, "validate: image height changed");

   png_color_8p sbit = nullptr;
   // Each sBIT value must lie in 1..depth; gray images take sbit->gray for all three colour
   // channels, and alpha is checked only for types with alpha.
   if (png_get_sBIT(pp, ip, &sbit) & PNG_INFO_sBIT)
   {
      if (sbit == nullptr)
         png_error(pp, "validate: unexpected png_get_sBIT result");
      // A palette image's sBIT describes its 8-bit palette samples.
      int depth = dp->colour_type == PNG_COLOR_TYPE_PALETTE ? 8 : dp->bit_depth;
      bool bad = false;
      png_byte r, g, b;
      if ((dp->colour_type & PNG_COLOR_MASK_COLOR) == 0)
      {
         r = g = b = sbit->gray;
         bad = r < 1 || r > depth;
      }
      else
      {
         r = sbit->red;
         g = sbit->green;
         b = sbit->blue;
         bad = r < 1 || r > depth || g < 1 || g > depth || b < 1 || b > depth;
      }
      if ((dp->colour_type & PNG_COLOR_MASK_ALPHA) != 0 && (sbit->alpha < 1 || sbit->alpha > depth))
         bad = true;
      if (bad)
         png_error(pp, "validate: sBIT value out of range");
      dp->red_sbit = r;
      dp->green_sbit = g;
      dp->blue_sbit = b;
      if ((dp->colour_type & PNG_COLOR_MASK_ALPHA) != 0)
         dp->alpha_sbit = sbit->alpha;
   }

   // Compared with the size computed from the id, so it must run before any transform changes the
   // row layout.
   if (png_get_rowbytes(pp, ip) != expected_row_bytes(dp->id))
      png_error(pp, "validate: row size changed");
   check_palette(dp, pp, ip);

   // The tRNS colour is the one written: the file's gray sample, or its red,
   // green and blue, unchanged (png_get_tRNS returns the chunk as read).
   png_color_16p colour = nullptr;
   if (png_get_tRNS(pp, ip, nullptr, nullptr, &colour) & PNG_INFO_tRNS)
   {
      if (colour == nullptr)
         png_error(pp, "validate: unexpected png_get_tRNS (color) result");
      const png_color_16 &w = dp->written_trns;
      switch (dp->colour_type)
      {
      // png_error does not return, so case 3 never falls into the default case.
      case 0:
         if (!dp->trns_written || colour->gray != w.gray)
            png_error(pp, "validate: tRNS colour changed");
         dp->transparent.red = dp->transparent.green = dp->transparent.blue = colour->gray;
         dp->colour_transparent = 1;
         break;
      case 2:
         if (!dp->trns_written || colour->red != w.red || colour->green != w.green ||
             colour->blue != w.blue)
            png_error(pp, "validate: tRNS colour changed");
         dp->transparent.red = colour->red;
         dp->transparent.green = colour->green;
         dp->transparent.blue = colour->blue;
         dp->colour_transparent = 1;
         break;
      case 3:
         png_error(pp, "validate: unexpected png_get_tRNS result");
      default:
         png_error(pp, "validate: invalid tRNS chunk with alpha image");
      }
   }
   else if (dp->trns_written)
      png_error(pp, "validate: tRNS chunk lost");

   // When libpng deinterlaces, png_set_interlace_handling must report the same pass count. When
   // the program deinterlaces it is never called, so libpng hands over each pass's reduced rows.
   dp->passes = dp->interlace_type == PNG_INTERLACE_ADAM7 ? 7 : 1;
   if (!dp->program_deinterlaces)
      if (png_uint_32(png_set_interlace_handling(pp)) != dp->passes)
         png_error(pp, "validate: file changed interlace type");
}

void prepare_rows(read_display *dp, png_structp pp, png_infop ip, int image_count)
{
   int colour_type = png_get_color_type(pp, ip);
   int bit_depth = png_get_bit_depth(pp, ip);
   // An added alpha channel widens the pixel only for gray or RGB at depth 8 or more; alpha_added
   // starts at zero from read_display_init.
   if (bit_depth >= 8 &&
       (colour_type == PNG_COLOR_TYPE_GRAY || colour_type == PNG_COLOR_TYPE_RGB) && dp->alpha_added)
      colour_type |= PNG_COLOR_MASK_ALPHA;
   dp->pixel_bits = standard_pixel_bits(pp, colour_type, bit_depth);
   dp->row_bits = png_get_image_width(pp, ip) * dp->pixel_bits;
   dp->row_bytes = png_get_rowbytes(pp, ip);
   // Width 128 at 24 bits gives 3072 bits and so 384 bytes.
   if (dp->row_bytes != (size_t(dp->row_bits) + 7) / 8)
      png_error(pp, "bad png_get_rowbytes calculation");
   image_buffer_ensure(dp->store, pp, image_count, dp->row_bytes, dp->height);
}

// check_info_header must come first because it calls png_set_interlace_handling, which has to
// precede png_start_read_image or png_read_update_info.
void begin_image(read_display *dp, png_structp pp, png_infop ip, int image_count)
{
   check_info_header(dp, pp, ip);
   if (dp->update_info_calls == 0)
      png_start_read_image(pp);
   else
      for (int i = 0; i < dp->update_info_calls; ++i)
         png_read_update_info(pp, ip);
   prepare_rows(dp, pp, ip, image_count);
}

void read_rows_sequential(read_display *dp, png_structp pp, png_infop ip, int image_index,
                          int display_index)
{
   png_store *ps = dp->store;
   const bool program = dp->program_deinterlaces && dp->interlace_type == PNG_INTERLACE_ADAM7;
   const png_uint_32 width = expected_width(dp->id);
   const png_uint_32 height = expected_height(dp->id);
   for (int pass = 0; pass < int(dp->passes); ++pass)
      for (png_uint_32 y = 0; y < height; ++y)
      {
         // With libpng deinterlacing, or no interlace, every row of every pass is read straight
         // into the buffer rows, and libpng merges the passes into them.
         if (!program)
         {
            png_bytep row = image_index >= 0 ? image_buffer_row(ps, pp, image_index, y) : nullptr;
            png_bytep display = display_index >= 0 ? image_buffer_row(ps, pp, display_index, y)
                                                   : nullptr;
            png_read_row(pp, row, display);
         }
         else if (PNG_PASS_COLS(width, pass) > 0 && PNG_ROW_IN_INTERLACE_PASS(y, pass))
         {
            png_byte row[1024], display[1024];
            memset(row, 0xC5, sizeof row);
            memset(display, 0x5C, sizeof display);
            png_read_row(pp, row, display);
            if (image_index >= 0)
               deinterlace_row(image_buffer_row(ps, pp, image_index, y), row, dp->pixel_bits, width,
                               pass, dp->little_endian);
            if (display_index >= 0)
               deinterlace_row(image_buffer_row(ps, pp, display_index, y), display, dp->pixel_bits,
                               width, pass, dp->little_endian);
         }
      }
   // Reads the chunks after the image data, so the end-marker text exists before check_texts runs.
   png_read_end(pp, ip);
}

static void compare_text(png_structp pp, const png_text *tp, const char *keyword,
                         const char *expected)
{
   char message[1024];
   size_t pos = append_text(message, sizeof message, 0, "text: ");
   pos = append_text(message, sizeof message, pos, keyword);
   pos = append_text(message, sizeof message, pos, ": ");
   // Differences are appended after start; if none were appended, nothing is raised.
   const size_t start = pos;
   char number[96];

   if (tp->compression != 0)
   {
      snprintf(number, sizeof number, "compression [%d->%d], ", 0, tp->compression);
      pos = append_text(message, sizeof message, pos, number);
   }
   if (tp->key == nullptr || strcmp(tp->key, keyword) != 0)
   {
      pos = append_text(message, sizeof message, pos, "keyword \"");
      if (tp->key == nullptr)
         pos = append_text(message, sizeof message, pos, "null, ");
      else
      {
         pos = append_text(message, sizeof message, pos, tp->key);
         pos = append_text(message, sizeof message, pos, "\", ");
      }
   }
   if (tp->text == nullptr)
      pos = append_text(message, sizeof message, pos, "text lost, ");
   else
   {
      if (tp->text_length != strlen(expected))
      {
         snprintf(number, sizeof number, "text length changed[%lu->%lu], ",
                  static_cast<unsigned long>(strlen(expected)),
                  static_cast<unsigned long>(tp->text_length));
         pos = append_text(message, sizeof message, pos, number);
      }
      if (strcmp(tp->text, expected) != 0)
      {
         pos = append_text(message, sizeof message, pos, "text becomes \"");
         pos = append_text(message, sizeof message, pos, tp->text);
         pos = append_text(message, sizeof message, pos, "\" (was \"");
         pos = append_text(message, sizeof message, pos, expected);
         pos = append_text(message, sizeof message, pos, "\"), ");
      }
   }
   if (tp->itxt_length != 0)
      pos = append_text(message, sizeof message, pos, "iTXt length set, ");
   if (tp->lang != nullptr)
   {
      pos = append_text(message, sizeof message, pos, "iTXt language \"");
      pos = append_text(message, sizeof message, pos, tp->lang);
      pos = append_text(message, sizeof message, pos, "\", ");
   }
   if (tp->lang_key != nullptr)
   {
      pos = append_text(message, sizeof message, pos, "iTXt keyword \"");
      pos = append_text(message, sizeof message, pos, tp->lang_key);
      pos = append_text(message, sizeof message, pos, "\", ");
   }
   if (pos > start)
   {
      // Every appended item ends in ", ", and the last one is cut off.
      message[pos >= 2 ? pos - 2 : 0] = 0;
      png_error(pp, message);
   }
}

void check_texts(read_display *dp, png_structp pp, png_infop ip, bool with_end_marker)
{
   png_textp text = nullptr;
   int count = 0;
   png_get_text(pp, ip, &text, &count);
   // Exactly two texts are written: the image name, then an end marker.
   if (count != 2 || text == nullptr)
   {
      char message[64];
      snprintf(message, sizeof message, "expected two text items, got %lu",
               static_cast<unsigned long>(count));
      png_error(pp, message);
   }
   // The first text must equal the name of the file being read.
   const char *name = dp->store->read_file != nullptr ? dp->store->read_file->name : "";
   compare_text(pp, &text[0], "image name", name);
   if (with_end_marker)
      compare_text(pp, &text[1], "end marker", "end");
}

void check_image_guards(png_store *ps, png_structp pp, int index)
{
   // The image block has one guard byte before and one after it. Each row slot holds 2 leading
   // guard bytes, the row and 3 trailing guard bytes, so row_bytes + 5 bytes in all.
   if (ps->image == nullptr || ps->image[-1] != 0xED || ps->image[ps->image_size] != 0xFE)
      png_error(pp, "image overwrite");
   size_t slot = ps->image_row_bytes + 5;
   for (unsigned y = 0; y < ps->image_rows; ++y)
   {
      // Image index starts at slot index * image_rows; with 16-byte rows the slot is 21 bytes.
      png_const_bytep row = ps->image + (size_t(index) * ps->image_rows + y) * slot;
      if (row[0] != 0xBE || row[1] != 0xEF)
         png_error(pp, "row start overwritten");
      row += 2 + ps->image_row_bytes;
      if (row[0] != 0xDE || row[1] != 0xAD || row[2] != 0x11)
         png_error(pp, "row end overwritten");
   }
}

void generate_row(png_structp pp, png_bytep buffer, png_uint_32 id, png_uint_32 y)
{
   int colour_type = int(ID_COLOUR_TYPE(id)), bit_depth = int(ID_BIT_DEPTH(id));
   // Standard images, with a zero width in the id, and size images are generated by different
   // fillers.
   if (ID_WIDTH(id) == 0)
      fill_standard_row(pp, buffer, colour_type, bit_depth, y);
   else
      fill_size_row(buffer, ID_WIDTH(id) * standard_pixel_bits(pp, colour_type, bit_depth), y);
}

void check_row(read_display *dp, png_structp pp, int image_index, int display_index, png_uint_32 y)
{
   png_byte expected[1024];
   memset(expected, 0xB2, sizeof expected);
   generate_row(pp, expected, dp->id, y);
   // Only the row's used bytes are compared; the prefilled tail of expected is ignored.
   size_t n = (size_t(dp->row_bits) + 7) / 8;
   for (int which = 0; which < 2; ++which)
   {
      int index = which == 0 ? image_index : display_index;
      if (index < 0)
         continue;
      png_const_bytep row = image_buffer_row(dp->store, pp, index, y);
      for (size_t i = 0; i < n; ++i)
         if (row[i] != expected[i])
         {
            char message[128];
            snprintf(message, sizeof message,
                     which == 0 ? "PNG image row[%lu][%d] changed from %.2x to %.2x"
                                : "display row[%lu][%d] changed from %.2x to %.2x",
                     static_cast<unsigned long>(y), int(i), expected[i], row[i]);
            png_error(pp, message);
         }
   }
}

void check_image(read_display *dp, png_structp pp, int image_index, int display_index)
{
   if (image_index >= 0)
      check_image_guards(dp->store, pp, image_index);
   if (display_index >= 0)
      check_image_guards(dp->store, pp, display_index);
   for (png_uint_32 y = 0; y < dp->height; ++y)
      check_row(dp, pp, image_index, display_index, y);
   // readback_check relies on this flag to tell a finished check from a read that never reached
   // one.
   dp->store->read_checked = 1;
}

// Pixels of 8 bits or more are copied as whole bytes. Smaller ones are moved within bytes, first
// pixel in the high bits unless little_endian. At 2 bits, from index 1 to index 2 big-endian gives
// shift 2 and mask 0x0C. The source is shifted left 2, then right 4, so source bits 5-4 land on
// bits 3-2.
void copy_pixel(png_bytep to, png_uint_32 to_index, png_const_bytep from, png_uint_32 from_index,
                unsigned pixel_bits, int little_endian)
{
   size_t t = size_t(to_index) * pixel_bits, f = size_t(from_index) * pixel_bits;
   if (pixel_bits >= 8)
   {
      memcpy(to + t / 8, from + f / 8, pixel_bits / 8);
      return;
   }
   unsigned shift = little_endian ? unsigned(t % 8) : unsigned(8 - pixel_bits - t % 8);
   unsigned mask = ((1U << pixel_bits) - 1) << shift;
   unsigned s = from[f / 8];
   if (!little_endian)
      s = ((s << (f % 8)) & 0xFF) >> (t % 8);
   else
      s = ((s >> (f % 8)) << (t % 8)) & 0xFF;
   to[t / 8] = png_byte((to[t / 8] & ~mask) | (s & mask));
}

void copy_row_bits(png_bytep to, png_const_bytep from, png_uint_32 bits, int little_endian)
{
   memcpy(to, from, bits / 8);
   if (bits % 8 != 0)
   {
      // keep covers target bits beyond the row's end: with 10 bits big-endian keep is 0x3F, so
      // only the top 2 bits come from the source; little-endian keep is 0xFC.
      unsigned keep = little_endian ? (0xFFU << (bits % 8)) & 0xFF : 0xFFU >> (bits % 8);
      to[bits / 8] = png_byte((to[bits / 8] & keep) | (from[bits / 8] & ~keep));
   }
}

void deinterlace_row(png_bytep target, png_const_bytep pass_row, unsigned pixel_bits,
                     png_uint_32 width, int pass, int little_endian)
{
   png_uint_32 index = 0;
   // Pass row pixels are consecutive, while their image columns start at the pass's first column
   // and step by the pass's column spacing.
   for (png_uint_32 x = PNG_PASS_START_COL(pass); x < width;
        x += png_uint_32(1) << PNG_PASS_COL_SHIFT(pass))
      copy_pixel(target, x, pass_row, index++, pixel_bits, little_endian);
}

read_display *progressive_display(png_structp pp)
{
   return static_cast<read_display *>(png_get_progressive_ptr(pp));
}

void progressive_info(png_structp pp, png_infop ip)
{
   // A progressive read buffers only image 0, with no display buffer.
   begin_image(progressive_display(pp), pp, ip, 1);
}

void progressive_row(png_structp pp, png_bytep new_row, png_uint_32 y, int pass)
{
   read_display *dp = progressive_display(pp);
   const bool adam7 = dp->interlace_type == PNG_INTERLACE_ADAM7;
   // A null row means libpng has no new data for it in this pass. For Adam7 that is an error only
   // if the row is in the pass and the pass has columns at this width.
   if (new_row == nullptr)
   {
      if (adam7 && PNG_ROW_IN_INTERLACE_PASS(y, pass) && PNG_PASS_COLS(dp->width, pass) > 0)
         png_error(pp, "missing row in progressive de-interlacing");
      return;
   }
   if (dp->program_deinterlaces && adam7)
   {
      if (png_get_current_row_number(pp) != y)
         png_error(pp, "png_get_current_row_number is broken");
      if (png_get_current_pass_number(pp) != pass)
         png_error(pp, "png_get_current_pass_number is broken");
      // Here y counts rows within the pass, and it becomes the image row only after libpng's
      // current row and pass numbers are found to agree.
      y = PNG_ROW_FROM_PASS_ROW(y, pass);
   }
   if (y >= dp->height)
      png_error(pp, "invalid y to progressive row callback");
   png_bytep target = image_buffer_row(dp->store, pp, 0, y);
   if (!dp->program_deinterlaces)
      png_progressive_combine_row(pp, target, new_row);
   else if (adam7)
      deinterlace_row(target, new_row, dp->pixel_bits, dp->width, pass, dp->little_endian);
   else
      copy_row_bits(target, new_row, dp->pixel_bits * dp->width, dp->little_endian);
}

void progressive_end(png_structp pp, png_infop ip)
{
   read_display *dp = progressive_display(pp);
   check_texts(dp, pp, ip, true);
   check_image(dp, pp, 0, -1);
}

// Whatever is thrown inside TRY is swallowed, and store_close_read then runs in every case.
void readback_check(store_modifier *pm, png_uint_32 id, int program_deinterlaces,
                    int update_info_calls)
{
   png_store *ps = &pm->store;
   read_display display;
   read_display_init(&display, ps, id, program_deinterlaces, update_info_calls);
   TRY(ps)
   {
      const char *name = program_deinterlaces
                            ? (ps->progressive ? "trialux progressive deinterlacer"
                                               : "trialux sequential deinterlacer")
                            : (ps->progressive ? "progressive reader" : "sequential reader");
      png_infop ip = nullptr;
      png_structp pp = store_open_read(ps, &ip, id, name);
      init_expected_palette(&display);
      if (!ps->progressive)
      {
         png_set_read_fn(pp, ps, store_read_callback);
         png_read_info(pp, ip);
         // Two buffers are reserved, image 0 for the row and image 1 for the display row.
         begin_image(&display, pp, ip, 2);
         read_rows_sequential(&display, pp, ip, 0, 1);
         if (!display.speed)
         {
            check_texts(&display, pp, ip, true);
            check_image(&display, pp, 0, 1);
         }
         else
            ps->read_checked = 1;
      }
      else
      {
         png_set_progressive_read_fn(pp, &display, progressive_info, progressive_row,
                                     progressive_end);
         store_feed_progressive(ps, pp, ip);
      }
      if (!ps->read_checked)
         png_error(pp, "image read failed silently");
   }
   CATCH(thrown) {} // reported where it was raised (store_error_callback, store_report)
   ENDTRY;
   store_close_read(ps);
}

// Depths run over 1 << d for d from low to high, each with both interlace types; the first failure
// stops the family with false.
bool readback_family(store_modifier *pm, int colour_type, int low, int high)
{
   for (int d = low; d <= high; ++d)
      for (int interlace_type = 0; interlace_type < 2; ++interlace_type)
      {
         readback_check(pm, STANDARD_ID(colour_type, 1 << d, 0, interlace_type), 0,
                        pm->update_info_calls);
         if (test_failed(pm))
            return false;
      }
   return true;
}

void check_standard_images(store_modifier *pm)
{
   // The && chain stops at the first failing family: gray 1 to 16, RGB 8 and 16, palette 1 to 8,
   // gray-alpha and RGBA 8 and 16.
   readback_family(pm, 0, 0, 4) && readback_family(pm, 2, 3, 4) && readback_family(pm, 3, 0, 3) &&
      readback_family(pm, 4, 3, 4) && readback_family(pm, 6, 3, 4);
}
