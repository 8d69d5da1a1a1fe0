/*
 * Prints one stored pixel of a PNG file for "peekel x y file". peek_pixel reads the header with a
 * reader whose allocations are bounded through read_limits, then reads rows one at a time without
 * libpng's interlace handling. Each Adam7 pass therefore arrives as its own smaller image, and the
 * target column becomes an index within that pass's row. print_pixel formats the pixel by color
 * type, using sample_at to unpack single samples of any bit depth. libpng errors jump back into
 * peek_pixel, which frees everything kept in the file-scope state.
 */
#include "peekel.h"
#include "version.h"

#include <cerrno>
#include <csetjmp>
#include <cstdlib>

#include "cli.h"
#include "read_limits.h"

namespace {

// What the recovery point releases; kept out of the frame libpng jumps to.
struct peek_state
{
   png_structp png;
   png_infop info;
   png_bytep row;
   // This is set when print_pixel meets a bit depth that sample_at cannot unpack; it stops the
   // pass loop.
   int bad_depth;
};

// The state is kept at file scope so its values survive the longjmp, which leaves locals changed
// after setjmp indeterminate unless they are volatile.
peek_state state;

void release_state()
{
   if (state.row != nullptr)
      png_free(state.png, state.row);
   png_destroy_info_struct(state.png, &state.info);
   png_destroy_read_struct(&state.png, nullptr, nullptr);
   // The reset lets a later peek_pixel start from null pointers.
   state = peek_state{};
}

// Coordinates are 32-bit unsigned.  Anything that is not a plain decimal
// number within that range (a sign, other characters, too many digits) names
// no pixel of any PNG image, whose dimensions are below 2^31: such arguments
// become 0xffffffff.
png_uint_32 parse_coordinate(const char *text)
{
   // For example, "12" gives 12, while "-3", "1e2", "" and "4294967296" all give 0xffffffff.
   if (*text < '0' || *text > '9')
      return 0xffffffffU;
   unsigned long long value = 0;
   for (; *text >= '0' && *text <= '9'; ++text)
   {
      value = value * 10 + static_cast<unsigned>(*text - '0');
      // The value is checked after every digit, so the unsigned long long never overflows however
      // many digits follow.
      if (value > 0xffffffffULL)
         return 0xffffffffU;
   }
   return *text == '\0' ? static_cast<png_uint_32>(value) : 0xffffffffU;
}

// index is the pixel's position within row, which for an interlaced image is its position within
// the pass. ok is shared by every sample_at call, so any rejected depth suppresses the line, and 0
// is returned after a message.
int print_pixel(png_structp png, png_infop info, png_const_bytep row, png_uint_32 index,
                std::FILE *out)
{
   const unsigned depth = png_get_bit_depth(png, info);
   int ok = 1;

   switch (png_get_color_type(png, info))
   {
   case PNG_COLOR_TYPE_GRAY:
   {
      const png_uint_32 v = sample_at(row, index, 0, depth, 1, &ok);
      if (ok)
         std::fprintf(out, "GRAY %u\n", v);
      break;
   }
   case PNG_COLOR_TYPE_RGB:
   {
      const png_uint_32 r = sample_at(row, index, 0, depth, 3, &ok);
      const png_uint_32 g = sample_at(row, index, 1, depth, 3, &ok);
      const png_uint_32 b = sample_at(row, index, 2, depth, 3, &ok);
      if (ok)
         std::fprintf(out, "RGB %u %u %u\n", r, g, b);
      break;
   }
   case PNG_COLOR_TYPE_PALETTE:
   {
      const png_uint_32 index_value = sample_at(row, index, 0, depth, 1, &ok);
      if (!ok)
         break;
      png_colorp palette = nullptr;
      int num_palette = 0;
      // With no palette, or an empty one, the index cannot be resolved to a colour.
      if (png_get_PLTE(png, info, &palette, &num_palette) && num_palette > 0)
      {
         // An index beyond the palette shows the zero entry the library keeps
         // there, without reading beyond the palette.
         png_color entry{0, 0, 0};
         if (index_value < static_cast<png_uint_32>(num_palette))
            entry = palette[index_value];

         png_bytep alphas = nullptr;
         int num_trans = 0;
         if (png_get_tRNS(png, info, &alphas, &num_trans, nullptr) && num_trans > 0)
         {
            // Indexes past the tRNS entries are printed as opaque, 255.
            const int alpha = index_value < static_cast<png_uint_32>(num_trans)
                                 ? alphas[index_value]
                                 : 255;
            std::fprintf(out, "INDEXED %u = %d %d %d %d\n", index_value, entry.red, entry.green,
                         entry.blue, alpha);
         }
         else
            std::fprintf(out, "INDEXED %u = %d %d %d\n", index_value, entry.red, entry.green,
                         entry.blue);
      }
      else
         std::fprintf(out, "INDEXED %u = invalid index\n", index_value);
      break;
   }
   case PNG_COLOR_TYPE_GRAY_ALPHA:
   {
      const png_uint_32 v = sample_at(row, index, 0, depth, 2, &ok);
      const png_uint_32 a = sample_at(row, index, 1, depth, 2, &ok);
      if (ok)
         std::fprintf(out, "GRAY+ALPHA %u %u\n", v, a);
      break;
   }
   case PNG_COLOR_TYPE_RGB_ALPHA:
   {
      const png_uint_32 r = sample_at(row, index, 0, depth, 4, &ok);
      const png_uint_32 g = sample_at(row, index, 1, depth, 4, &ok);
      const png_uint_32 b = sample_at(row, index, 2, depth, 4, &ok);
      const png_uint_32 a = sample_at(row, index, 3, depth, 4, &ok);
      if (ok)
         std::fprintf(out, "RGBA %u %u %u %u\n", r, g, b, a);
      break;
   }
   default:
      // png_error does not return; it jumps to the recovery point in peek_pixel.
      png_error(png, "peekel: invalid color type");
   }

   if (!ok)
      std::fprintf(stderr, "peekel: invalid bit depth %u\n", depth);
   return ok;
}

} // namespace

// Samples are packed most significant bit first and 16-bit samples are big-endian, as in PNG rows.
// For example, depth 2 with one sample per pixel at index 5 is bit 10, so byte 1, shift 2, giving
// (byte >> 4) & 3. For depths 8 and 16 the shift is always 0.
png_uint_32 sample_at(png_const_bytep row, png_uint_32 index, unsigned component, unsigned depth,
                      unsigned samples_per_pixel, int *ok)
{
   // 64 bits: index * samples * depth overflows 32 bits for wide 16-bit rows.
   const unsigned long long bit_position =
      (static_cast<unsigned long long>(index) * samples_per_pixel + component) * depth;
   const png_const_bytep byte = row + bit_position / 8;
   const unsigned shift = static_cast<unsigned>(bit_position % 8);

   switch (depth)
   {
   case 1:
      return (*byte >> (7 - shift)) & 1U;
   case 2:
      return (*byte >> (6 - shift)) & 3U;
   case 4:
      return (*byte >> (4 - shift)) & 15U;
   case 8:
      return *byte;
   case 16:
      return (static_cast<png_uint_32>(byte[0]) << 8) + byte[1];
   default:
      *ok = 0;
      return 0;
   }
}

namespace {

// libpng may allocate no more than the input can hold; see read_limits.h.
read_limits limits;

png_structp create_bounded_reader(std::FILE *stream)
{
   read_limits_init(&limits, stream_size(stream), 0);
   return read_limits_create_read(&limits, nullptr, nullptr, nullptr);
}

} // namespace

// Returns 1 only when the pixel was printed. Coordinates outside the image read every row and
// print nothing. Any libpng error lands in the setjmp branch, which releases the state and returns
// 0.
int peek_pixel(std::FILE *file, png_uint_32 x, png_uint_32 y, std::FILE *out)
{
   state = peek_state{};
   state.png = create_bounded_reader(file);
   if (state.png == nullptr)
   {
      std::fprintf(stderr, "peekel: out of memory allocating png_struct\n");
      return 0;
   }
   state.info = png_create_info_struct(state.png);
   if (state.info == nullptr)
   {
      std::fprintf(stderr, "peekel: out of memory allocating png_info\n");
      png_destroy_read_struct(&state.png, nullptr, nullptr);
      return 0;
   }
   limits.image_info = state.info;

   if (setjmp(*png_set_longjmp_fn(state.png, longjmp, sizeof(jmp_buf))))
   {
      release_state();
      return 0;
   }

   png_init_io(state.png, file);
   skip_text_chunks(state.png); // never printed: skipped unread
   png_read_info(state.png, state.info);
   // One buffer of full image row width serves every pass, because no pass row is wider.
   state.row = static_cast<png_bytep>(
      png_malloc(state.png, png_get_rowbytes(state.png, state.info)));

   png_uint_32 width, height;
   int bit_depth, color_type, interlace;
   if (!png_get_IHDR(state.png, state.info, &width, &height, &bit_depth, &color_type, &interlace,
                     nullptr, nullptr))
      png_error(state.png, "peekel: png_get_IHDR failed");

   int passes;
   switch (interlace)
   {
   case PNG_INTERLACE_NONE:
      passes = 1;
      break;
   case PNG_INTERLACE_ADAM7:
      passes = PNG_INTERLACE_ADAM7_PASSES;
      break;
   default:
      png_error(state.png, "peekel: unknown interlace");
   }

   // No interlace handling: each pass comes as its own reduced image.
   png_start_read_image(state.png);

   int printed = 0;
   for (int pass = 0; pass < passes && !printed && !state.bad_depth; ++pass)
   {
      png_uint_32 x_start = 0, y_start = 0, x_step = 1, y_step = 1;
      if (interlace == PNG_INTERLACE_ADAM7)
      {
         // libpng delivers no rows for a pass without columns, so none are read for it. A pass
         // whose start row lies below the image reads none either, because its row loop does not
         // run.
         if (PNG_PASS_COLS(width, pass) == 0)
            continue;
         x_start = PNG_PASS_START_COL(pass);
         y_start = PNG_PASS_START_ROW(pass);
         x_step = PNG_PASS_COL_OFFSET(pass);
         y_step = PNG_PASS_ROW_OFFSET(pass);
      }

      // 64-bit coordinates: stepping past the last row or column of an image
      // close to 2^32 wide must not wrap around.
      for (unsigned long long r = y_start; r < height; r += y_step)
      {
         png_read_row(state.png, state.row, nullptr);
         if (r != y)
            continue;
         // count is the position within the pass row. For example, in pass 0 (start 0, step 8), x
         // = 16 is count 2.
         png_uint_32 count = 0;
         for (unsigned long long c = x_start; c < width; c += x_step, ++count)
            if (c == x)
            {
               if (print_pixel(state.png, state.info, state.row, count, out))
                  printed = 1;
               else
                  state.bad_depth = 1;
               break;
            }
         if (printed || state.bad_depth)
            break;
         // The rest of this pass is read on so that the next pass starts
         // where libpng expects it.
      }
   }

   // The rest of the image is left unread; release_state frees the reader as it stands.
   release_state();
   return printed;
}

// The help text; a wrong argument count prints its usage line alone.
static const char help_text[] =
   "peekel: usage: peekel x y png-file\n"
   "Print the pixel at column x, row y of png-file as stored: GRAY v, RGB r g b,\n"
   "GRAY+ALPHA v a, RGBA r g b a, or INDEXED i = r g b [a] for a palette image.\n"
   "Nothing is printed for a pixel outside the image.\n"
   "\n"
   "Options (alone):\n"
   "  -h, --help   print this help and exit\n"
   "  --version    print the version and exit\n"
   "\n"
   "Exit status:\n"
   "  1  always (also after a pixel was printed), except for --help and\n"
   "     --version (0)\n";

// Coordinates that fail to parse are not reported: they become 0xffffffff and print nothing. The
// exit status is 1 whether or not a pixel was printed, so peek_pixel's result goes unused.
int peekel_main(int argc, char **argv)
{
   if (argc == 2)
      answer_help_or_version(argv[1], "peekel", help_text, true);
   if (argc != 4)
   {
      std::fprintf(stderr, "peekel: usage: peekel x y png-file\n");
      return 1;
   }

   const png_uint_32 x = parse_coordinate(argv[1]);
   const png_uint_32 y = parse_coordinate(argv[2]);
   std::FILE *file = std::fopen(argv[3], "rb");
   if (file == nullptr)
   {
      std::fprintf(stderr, "peekel: %s: could not open file\n", argv[3]);
      return 1;
   }
   peek_pixel(file, x, y, stdout);
   std::fclose(file);
   return 1; // also after a pixel was printed
}
