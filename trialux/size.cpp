// Size images (1x1 to 16x16, interlaced by the library or the program), the
// Adam7 macro arithmetic check, the tIME formatting test and the sBIT error
// test.
#include "images.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Fills one test row of `bits` bits for row y. The starting byte is (128 × the number of set bits
// among y's low four bits) XOR 0xA5, and each later whole byte is one more, truncated to 8 bits.
// For y = 3 two bits are set, so v = 256 ^ 0xA5 = 0x1A5 and the bytes are 0xA5, 0xA6 and so on. An
// odd count starts at 0x25 instead.
void fill_size_row(png_bytep buffer, png_uint_32 bits, png_uint_32 y)
{
   unsigned set = 0;
   for (unsigned b = 0; b < 4; ++b)
      set += (y >> b) & 1;
   png_uint_32 v = (128U * set) ^ 0xA5U;
   while (bits >= 8)
   {
      *buffer++ = png_byte(v);
      ++v;
      bits -= 8;
   }
   if (bits > 0)
   {
      // A trailing partial byte takes only its top `bits` bits from v and keeps the rest of what
      // the buffer already holds; with 3 bits left the mask is 0xE0. The size writer pre-fills
      // rows with 0xFF, so those padding bits stay 1.
      unsigned mask = (0xFFU << (8 - bits)) & 0xFFU;
      *buffer = png_byte((*buffer & ~mask) | (v & mask));
   }
}

// Gathers the pixels of one Adam7 pass from a full image row. Columns start at PNG_PASS_START_COL
// and step by 1 << PNG_PASS_COL_SHIFT, and each one goes to the next slot of pass_row through
// copy_pixel. For pass 1 at width 16 that is columns 4 and 12 into slots 0 and 1.
void interlace_row(png_bytep pass_row, png_const_bytep image_row, unsigned pixel_bits,
                   png_uint_32 width, int pass)
{
   png_uint_32 index = 0;
   for (png_uint_32 x = PNG_PASS_START_COL(pass); x < width;
        x += png_uint_32(1) << PNG_PASS_COL_SHIFT(pass))
      copy_pixel(pass_row, index++, image_row, x, pixel_bits, 0);
}

void write_size_image(png_store *ps, int colour_type, int bit_depth, int interlace_type,
                      png_uint_32 w, png_uint_32 h, int program_interlaces)
{
   TRY(ps)
   {
      // The id packs every parameter into its own bit range: colour type in bits 0-2, bit depth
      // times 8 above it, interlace type at bit 13, program interlacing at bit 15, width from bit
      // 16 and height from bit 24. Colour 2, depth 8, Adam7, program-interlaced, 5×3 gives 2 + 64
      // + 8192 + 32768 + 327680 + 50331648 = 50700354. size_read_family rebuilds the same ids from
      // the same multipliers.
      png_uint_32 id = png_uint_32(colour_type) + 8U * png_uint_32(bit_depth) +
                       8192U * png_uint_32(interlace_type) +
                       32768U * png_uint_32(program_interlaces != 0) + 65536U * w + 16777216U * h;
      char name[64];
      format_image_name_id(name, sizeof name, 0, id);
      png_infop ip = nullptr;
      png_structp pp = store_open_write(ps, &ip, name);
      if (pp == nullptr)
         store_throw(ps);
      png_set_IHDR(pp, ip, w, h, bit_depth, colour_type, interlace_type, 0, 0);
      write_name_text(ps, pp, ip);
      if (colour_type == PNG_COLOR_TYPE_PALETTE)
         attach_palette(ps, pp, ip, 1 << bit_depth, false);
      png_write_info(pp, ip);
      unsigned pixel_bits = standard_pixel_bits(pp, colour_type, bit_depth);
      // libpng's row size must equal the packed bit count rounded up to whole bytes; width 5 at 2
      // bits per pixel gives (10 + 7) / 8 = 2.
      if (png_get_rowbytes(pp, ip) != (size_t(w) * pixel_bits + 7) / 8)
         png_error(pp, "size row size incorrect");
      int passes = interlace_type == PNG_INTERLACE_ADAM7 ? 7 : 1;
      // When the program interlaces, interlace handling is not turned on, so libpng takes each row
      // as already reduced to its pass. Otherwise the library must report the same pass count that
      // the loop below uses.
      if (!program_interlaces && png_set_interlace_handling(pp) != passes)
         png_error(pp, "write: png_set_interlace_handling failed");

      // 16 rows of 128 bytes hold the largest image, 16 pixels of 64 bits each. The 0xFF fill sets
      // the padding bits past the last pixel of each row.
      png_byte area[16][128];
      memset(area, 0xFF, sizeof area);
      for (png_uint_32 y = 0; y < h; ++y)
         fill_size_row(area[y], w * pixel_bits, y);

      for (int pass = 0; pass < passes; ++pass)
         for (png_uint_32 y = 0; y < h; ++y)
         {
            png_bytep row = area[y];
            png_byte reduced[128];
            // With program interlacing, rows outside the pass are skipped, as are passes with no
            // columns at this width, because such rows are not written at all. A surviving row is
            // packed into `reduced`. With library interlacing every full row is handed over on
            // every pass, and libpng does the selection itself.
            if (program_interlaces && interlace_type == PNG_INTERLACE_ADAM7)
            {
               if (PNG_PASS_COLS(w, pass) == 0 || !PNG_ROW_IN_INTERLACE_PASS(y, pass))
                  continue;
               memset(reduced, 0xFF, sizeof reduced);
               interlace_row(reduced, area[y], pixel_bits, w, pass);
               row = reduced;
            }
            // Each row gets one filter bit, made by shifting 8 left by the random draw. The first
            // row written gets UP added when its choice is NONE or SUB, or when the image is one
            // pixel wide, so the mask in force at the start includes UP, as choose_random_filters
            // also ensures.
            int filter = 8 << random_mod(5);
            if (pass == 0 && y == 0 && (filter < PNG_FILTER_UP || w == 1))
               filter |= PNG_FILTER_UP;
            png_set_filter(pp, 0, filter);
            png_write_row(pp, row);
         }
      // The end-marker text is set after the rows so it is written by png_write_end. The finished
      // file is stored under the same id that built its name.
      write_end_marker(pp, ip);
      png_write_end(pp, ip);
      storefile(ps, id);
      store_close_write(ps);
   }
   // On a failure anywhere in the write, the thrown store still has its write closed.
   CATCH(thrown) { store_close_write(thrown); }
   ENDTRY;
}

// For each depth from 1 << low to 1 << high, and for every width and height from 1 to 16, writes
// four files: non-interlaced and Adam7, each once with library interlacing and once with program
// interlacing. For non-interlaced images the program flag changes only the id, since the reduction
// branch needs Adam7. That makes 1024 files per depth.
static void size_writer_family(png_store *ps, int colour_type, int low, int high)
{
   for (int d = low; d <= high; ++d)
      for (png_uint_32 w = 1; w <= 16; ++w)
         for (png_uint_32 h = 1; h <= 16; ++h)
         {
            write_size_image(ps, colour_type, 1 << d, 0, w, h, 0);
            write_size_image(ps, colour_type, 1 << d, 0, w, h, 1);
            write_size_image(ps, colour_type, 1 << d, 1, w, h, 0);
            write_size_image(ps, colour_type, 1 << d, 1, w, h, 1);
         }
}

// Covers grey at depths 1 to 16, RGB, grey-alpha and RGBA at 8 and 16, and palette at 1 to 8.
void make_size_images(store_modifier *pm)
{
   png_store *ps = &pm->store;
   append_text(ps->test_name, sizeof ps->test_name, 0, "make size images");
   size_writer_family(ps, 0, 0, 4);
   size_writer_family(ps, 2, 3, 4);
   size_writer_family(ps, 3, 0, 3);
   size_writer_family(ps, 4, 3, 4);
   size_writer_family(ps, 6, 3, 4);
}

// Indexed by log2 of the bit depth, these steps thin out the sizes that are read back. At depth 4
// (index 2), heights 1 and 12 and widths 1, 6, 11 and 16 are checked.
static const int height_steps[5] = {1, 3, 11, 1, 5};
static const int width_steps[5] = {1, 9, 5, 7, 1};

static bool size_read_family(store_modifier *pm, int colour_type, int low, int high)
{
   for (int sweep = 0; sweep < 2; ++sweep)
      for (int d = low; d <= high; ++d)
         for (png_uint_32 h = 1; h <= 16; h += height_steps[d])
            for (png_uint_32 w = 1; w <= 16; w += width_steps[d])
            {
               // base is the id of the non-interlaced, library-interlaced file. The offsets add
               // 8192 for Adam7 and 32768 for program interlacing, so 40960 means both.
               png_uint_32 base = png_uint_32(colour_type) + 8U * (1U << d) + 65536U * w +
                                  16777216U * h;
               // The first sweep reads every chosen size with the four pairs in `first`, and a
               // second sweep uses the three pairs in `second`. Each pair's second value is passed
               // to readback_check as its third argument. The first failing read stops the family
               // and returns false.
               static const png_uint_32 first[4][2] = {{0, 0}, {32768, 0}, {0, 1}, {40960, 1}};
               static const png_uint_32 second[3][2] = {{40960, 0}, {8192, 1}, {8192, 0}};
               const png_uint_32(*cases)[2] = sweep == 0 ? first : second;
               int count = sweep == 0 ? 4 : 3;
               for (int c = 0; c < count; ++c)
               {
                  readback_check(pm, base + cases[c][0], int(cases[c][1]), pm->update_info_calls);
                  if (test_failed(pm))
                     return false;
               }
            }
   return true;
}

// The && chain stops at the first family that fails. Palette images are written by
// make_size_images but are not read back here.
void check_size_images(store_modifier *pm)
{
   size_read_family(pm, 0, 0, 4) && size_read_family(pm, 2, 3, 4) &&
      size_read_family(pm, 4, 3, 4) && size_read_family(pm, 6, 3, 4);
}

// ------------------------------------------------------ Adam7 arithmetic
static const png_byte adam7[8][8] = {{1, 6, 4, 6, 2, 6, 4, 6}, {7, 7, 7, 7, 7, 7, 7, 7},
                                     {5, 6, 5, 6, 5, 6, 5, 6}, {7, 7, 7, 7, 7, 7, 7, 7},
                                     {3, 6, 4, 6, 3, 6, 4, 6}, {7, 7, 7, 7, 7, 7, 7, 7},
                                     {5, 6, 5, 6, 5, 6, 5, 6}, {7, 7, 7, 7, 7, 7, 7, 7}};

// adam7 gives the 1-based pass that carries each position of the repeating 8×8 tile. This tests
// whether 0-based pass `pass` occurs anywhere in tile row `row`: row 0 holds passes 0, 1, 3 and 5,
// and each odd row holds only pass 6.
static bool row_has(int row, int pass)
{
   for (int c = 0; c < 8; ++c)
      if (adam7[row][c] == pass + 1)
         return true;
   return false;
}

// The same test down a tile column; every column holds pass 6, because each odd row is all 7s.
static bool col_has(int col, int pass)
{
   for (int r = 0; r < 8; ++r)
      if (adam7[r][col] == pass + 1)
         return true;
   return false;
}

// Derives the log2 step between the tile rows or columns that hold the pass. It returns codes no
// shift macro produces when the table disagrees: 0xFF for uneven spacing, 0xFE when the pass is
// absent, and step × 256 + 0xFD for any other step. A single occurrence leaves the step at 8, so
// pass 0 rows give 3; pass 4 rows sit at 2 and 6, giving step 4 and shift 2.
static png_uint_32 derived_shift(bool (*has)(int, int), int pass, bool columns)
{
   int last = -1, step = 8;
   bool fixed = false;
   for (int i = 0; i < 8; ++i)
      if (has(i, pass))
      {
         if (last >= 0)
         {
            int s = i - last;
            if (!fixed)
            {
               step = s;
               fixed = true;
            }
            else if (s != step)
               return 0xFF;
         }
         last = i;
      }
   if (last < 0)
      return 0xFE;
   // Step 1 is accepted only for columns, where pass 6 covers every column; for rows it falls
   // through to the code 0x1FD.
   switch (step)
   {
   case 1:
      if (columns)
         return 0;
      break;
   case 2:
      return 1;
   case 4:
      return 2;
   case 8:
      return 3;
   default:
      break;
   }
   return png_uint_32(step) * 256 + 0xFD;
}

// Returns the first tile row or column that holds the pass, or 0xF when none does.
static png_uint_32 derived_start(bool (*has)(int, int), int pass)
{
   for (int i = 0; i < 8; ++i)
      if (has(i, pass))
         return png_uint_32(i);
   return 0xF;
}

// Counts the positions below `size` that fall in the pass. Each tile index i in the pass
// contributes one per full 8-wide tile, plus one more if i lies inside the final partial tile.
// Pass 1 columns use only index 4, so size 13 gives 1 + (4 < 5) = 2, which are columns 4 and 12.
static png_uint_32 derived_count(bool (*has)(int, int), png_uint_32 size, int pass)
{
   png_uint_32 count = 0;
   for (int i = 0; i < 8; ++i)
      if (has(i, pass))
         count += size / 8 + (png_uint_32(i) < size % 8 ? 1 : 0);
   return count;
}

// Gives closed forms, written apart from the libpng macros, that map a row index within a pass to
// its image row. Passes 0 and 1 share the rows that are 0 mod 8, and 0xFF marks an invalid pass.
static png_uint_32 derived_row_from_pass(png_uint_32 y, int pass)
{
   switch (pass)
   {
   case 0:
   case 1:
      return 8 * y;
   case 2:
      return 8 * y + 4;
   case 3:
      return 4 * y;
   case 4:
      return 4 * y + 2;
   case 5:
      return 2 * y;
   case 6:
      return 2 * y + 1;
   default:
      return 0xFF;
   }
}

// The column counterpart; pass 6 takes every column, so its mapping is the identity.
static png_uint_32 derived_col_from_pass(png_uint_32 x, int pass)
{
   switch (pass)
   {
   case 0:
      return 8 * x;
   case 1:
      return 8 * x + 4;
   case 2:
      return 4 * x;
   case 3:
      return 4 * x + 2;
   case 4:
      return 2 * x;
   case 5:
      return 2 * x + 1;
   case 6:
      return x;
   default:
      return 0xFF;
   }
}

// A mismatch ends the process with status 99 right after the failing macro is printed.
[[noreturn]] static void arithmetic_mismatch(void) { exit(99); }

// Checks each libpng Adam7 macro against values derived from the adam7 table for all seven passes.
// The first mismatch prints the macro, its arguments and both values.
void check_interlace_arithmetic(void)
{
   for (int p = 0; p < 7; ++p)
   {
      png_uint_32 m, d;
      m = PNG_PASS_START_ROW(p);
      d = derived_start(row_has, p);
      if (m != d)
      {
         fprintf(stderr, "PNG_PASS_START_ROW(%d) = %u != %x\n", p, m, d);
         arithmetic_mismatch();
      }
      m = PNG_PASS_START_COL(p);
      d = derived_start(col_has, p);
      if (m != d)
      {
         fprintf(stderr, "PNG_PASS_START_COL(%d) = %u != %x\n", p, m, d);
         arithmetic_mismatch();
      }
      m = PNG_PASS_ROW_SHIFT(p);
      d = derived_shift(row_has, p, false);
      if (m != d)
      {
         fprintf(stderr, "PNG_PASS_ROW_SHIFT(%d) = %u != %x\n", p, m, d);
         arithmetic_mismatch();
      }
      m = PNG_PASS_COL_SHIFT(p);
      d = derived_shift(col_has, p, true);
      if (m != d)
      {
         fprintf(stderr, "PNG_PASS_COL_SHIFT(%d) = %u != %x\n", p, m, d);
         arithmetic_mismatch();
      }

      // A count over size 0xFFFFFFFF is the number of pass rows or columns whose image coordinate
      // fits in 32 bits. The from-pass mappings are compared only below that count.
      const png_uint_32 max_rows = derived_count(row_has, 0xFFFFFFFFU, p);
      const png_uint_32 max_cols = derived_count(col_has, 0xFFFFFFFFU, p);
      png_uint_32 v = 0;
      for (;;)
      {
         if (v < max_rows)
         {
            m = PNG_ROW_FROM_PASS_ROW(v, p);
            d = derived_row_from_pass(v, p);
            if (m != d)
            {
               fprintf(stderr, "PNG_ROW_FROM_PASS_ROW(%u, %d) = %u != %x\n", v, p, m, d);
               arithmetic_mismatch();
            }
         }
         if (v < max_cols)
         {
            m = PNG_COL_FROM_PASS_COL(v, p);
            d = derived_col_from_pass(v, p);
            if (m != d)
            {
               fprintf(stderr, "PNG_COL_FROM_PASS_COL(%u, %d) = %u != %x\n", v, p, m, d);
               arithmetic_mismatch();
            }
         }
         m = PNG_ROW_IN_INTERLACE_PASS(v, p);
         // row_has returns bool, so d is 0 or 1 here, and the macro must match that exactly.
         d = row_has(int(v % 8), p);
         if (m != d)
         {
            fprintf(stderr, "PNG_ROW_IN_INTERLACE_PASS(%u, %d) = %u != %x\n", v, p, m, d);
            arithmetic_mismatch();
         }
         m = PNG_COL_IN_INTERLACE_PASS(v, p);
         d = col_has(int(v % 8), p);
         if (m != d)
         {
            fprintf(stderr, "PNG_COL_IN_INTERLACE_PASS(%u, %d) = %u != %x\n", v, p, m, d);
            arithmetic_mismatch();
         }
         // Counts are checked for size v + 1, so the sizes tested start at 1.
         m = PNG_PASS_ROWS(v + 1, p);
         d = derived_count(row_has, v + 1, p);
         if (m != d)
         {
            fprintf(stderr, "PNG_PASS_ROWS(%u, %d) = %u != %x\n", v + 1, p, m, d);
            arithmetic_mismatch();
         }
         m = PNG_PASS_COLS(v + 1, p);
         d = derived_count(col_has, v + 1, p);
         if (m != d)
         {
            fprintf(stderr, "PNG_PASS_COLS(%u, %d) = %u != %x\n", v + 1, p, m, d);
            arithmetic_mismatch();
         }

         // Every v up to 1024 is tested. After that v jumps to next ^ (next << 1), which always
         // exceeds next because it sets a bit above next's top bit: from 1024, next is 0x401 and v
         // becomes 0xC03 = 3075. The walk ends once next reaches 0x7FFFFFFF; a jump past that is
         // clamped to 0x7FFFFFFE for one last round.
         if (v < 1024)
         {
            ++v;
            continue;
         }
         png_uint_32 next = v + 1;
         if (next >= 0x7FFFFFFFU)
            break;
         v = next ^ (next << 1);
         if (v >= 0x7FFFFFFFU)
            v = 0x7FFFFFFEU;
      }
   }
}

// -------------------------------------------------------------- formatting
void formatting_test(store_modifier *pm)
{
   png_store *ps = &pm->store;
   TRY(ps)
   {
      // Only a png_struct is needed here, as the target of png_error, so no info struct is
      // requested.
      png_structp pp = store_open_write(ps, nullptr, "libpng formatting test");
      if (pp == nullptr)
         store_throw(ps);
      png_time when;
      when.year = 2079;
      when.month = 8;
      when.day = 29;
      when.hour = 13;
      when.minute = 53;
      // Second 60 lies within the range png_convert_to_rfc1123_buffer accepts, so the call must
      // format the time rather than fail.
      when.second = 60;
      // The libpng buffer form needs 29 bytes. A zero return counts as failure, and a string that
      // differs is reported with both the expected and the actual text.
      char text[29];
      static const char correct[] = "29 Aug 2079 13:53:60 +0000";
      if (!png_convert_to_rfc1123_buffer(text, &when))
         png_error(pp, "png_convert_to_rfc1123 failed");
      if (strcmp(text, correct) != 0)
      {
         char message[128];
         // append_text returns the next write position, so each piece starts where the previous
         // one stopped.
         size_t pos = append_text(message, sizeof message, 0, "png_convert_to_rfc1123(");
         pos = append_text(message, sizeof message, pos, correct);
         pos = append_text(message, sizeof message, pos, ") returned: '");
         pos = append_text(message, sizeof message, pos, text);
         append_text(message, sizeof message, pos, "'");
         png_error(pp, message);
      }
      store_close_write(ps);
   }
   CATCH(thrown) { store_close_write(thrown); }
   ENDTRY;
}

// ------------------------------------------------------------------- errors
struct error_row
{
   int too_big; // 0: all sBIT values 0; 1: one more than the depth
   // Reported when the bad sBIT passes without the expected diagnostic.
   const char *message;
   // Nonzero makes a warning the expected outcome; zero would make an error expected instead.
   int expect_warning;
};

// Both rows expect a warning, so error_case always goes on to write the full image.
static const error_row error_table[2] = {
   {0, "sBIT(0): failed to detect error", 1},
   {1, "sBIT(too big): failed to detect error", 1},
};

static void error_case(store_modifier *pm, int colour_type, int bit_depth, int interlace_type,
                       int index, const char *name)
{
   png_store *ps = &pm->store;
   TRY(ps)
   {
      png_infop ip = nullptr;
      png_structp pp = store_open_write(ps, &ip, name);
      if (pp == nullptr)
         store_throw(ps);
      // The image is 128 pixels wide with the standard height for its pixel size, the same shape
      // write_standard_image uses.
      unsigned pixel_bits = standard_pixel_bits(pp, colour_type, bit_depth);
      png_uint_32 height = standard_image_height(pixel_bits);
      png_set_IHDR(pp, ip, 128, height, bit_depth, colour_type, interlace_type, 0, 0);
      if (colour_type == PNG_COLOR_TYPE_PALETTE)
         attach_palette(ps, pp, ip, 1 << bit_depth, false);

      const error_row *row = &error_table[index];
      TRY(ps)
      {
         // Sets which diagnostic the store should expect. warning_seen is cleared so that only a
         // warning raised from this png_write_info counts.
         ps->error_expected = !row->expect_warning;
         ps->warning_expected = row->expect_warning != 0;
         ps->warning_seen = 0;
         png_color_8 sbit;
         png_byte value = 0;
         // The too-big value is one past the depth that the sBIT entries are measured against: 8
         // for palette images, whose entries are 8-bit, and otherwise the image depth. For 16-bit
         // RGB that is 17.
         if (row->too_big)
            value = png_byte((colour_type == PNG_COLOR_TYPE_PALETTE ? 8 : bit_depth) + 1);
         sbit.red = sbit.green = sbit.blue = sbit.gray = sbit.alpha = value;
         png_set_sBIT(pp, ip, &sbit);
         png_write_info(pp, ip);
         // When the warning has arrived, store_throw goes to the empty inner CATCH and
         // store_report is skipped. Reaching store_report means the bad sBIT went unnoticed, and
         // row->message is reported.
         if (row->expect_warning && ps->warning_seen)
            store_throw(ps);
         store_report(ps, pp, row->message, 1);
      }
      CATCH(inner) {}
      ENDTRY;
      // Cleared here so warnings from the row writing below are not treated as expected.
      ps->warning_expected = 0;

      // With error_expected false the header has been written, so the rows and the end must follow
      // to finish the file. Rows come from fill_standard_row into a 1024-byte buffer, enough for
      // 128 pixels of 64 bits.
      if (!ps->error_expected)
      {
         if (png_get_rowbytes(pp, ip) != pixel_bits * 128 / 8)
            png_error(pp, "row size incorrect");
         int passes = png_set_interlace_handling(pp);
         if (passes != (interlace_type == PNG_INTERLACE_ADAM7 ? 7 : 1))
            png_error(pp, "write: png_set_interlace_handling failed");
         for (int pass = 0; pass < passes; ++pass)
            for (png_uint_32 y = 0; y < height; ++y)
            {
               png_byte buffer[1024];
               fill_standard_row(pp, buffer, colour_type, bit_depth, y);
               png_write_row(pp, buffer);
            }
         png_write_end(pp, ip);
      }
      else
         ps->error_expected = 0;
      store_close_write(ps);
   }
   CATCH(thrown)
   {
      // After a throw both expectation flags are cleared so the next case starts without them.
      thrown->error_expected = 0;
      thrown->warning_expected = 0;
      store_close_write(thrown);
   }
   ENDTRY;
}

static bool error_family(store_modifier *pm, int colour_type, int low, int high)
{
   for (int d = low; d <= high; ++d)
      for (int interlace_type = 0; interlace_type < 2; ++interlace_type)
      {
         char name[64];
         // The name depends only on colour type, depth and interlacing, so both table rows share
         // it.
         format_image_name(name, sizeof name, 0, colour_type, 1 << d, 0, interlace_type, 0, 0, 0);
         for (int index = 0; index < 2; ++index)
         {
            error_case(pm, colour_type, 1 << d, interlace_type, index, name);
            if (test_failed(pm))
               return false;
         }
      }
   return true;
}

void error_test(store_modifier *pm)
{
   append_text(pm->store.test_name, sizeof pm->store.test_name, 0, "error test");
   // The chain stops at the first family with a failure; unlike the size read-back, palette images
   // are included here.
   error_family(pm, 0, 0, 4) && error_family(pm, 2, 3, 4) && error_family(pm, 3, 0, 3) &&
      error_family(pm, 4, 3, 4) && error_family(pm, 6, 3, 4);
}
