/*
 * Composes a background PNG with sprites built from other PNG files and writes the result as 8-bit
 * RGB. spritelay_main reads the background, composited on green, into one RGB buffer and hands the
 * remaining arguments to run_operations. Each "--sprite=" there allocates a zeroed 16-bit linear
 * premultiplied RGBA buffer, blends the listed files into it with composite_over, and has
 * build_sprite encode it into a temporary file. Each "--add=" re-reads a named sprite from that
 * file and lets libpng blend it into the background at every listed position. Sprites live in an
 * array on run_operations' stack, so "--add" can name only sprites defined earlier on the same
 * command line.
 */
#include "spritelay.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "read_limits.h"
#include "tempfile.h"
#include "cli.h"
#include "output_file.h"

namespace {

const char usage_text[] = "spritelay: usage: spritelay background.png [output.png]\n"
                          "  Output 'background.png' as a 24-bit RGB PNG file in 'output.png'\n"
                          "   or, if not given, stdout.  'background.png' will be composited\n"
                          "   on fully saturated green.\n"
                          "\n"
                          "  Optionally, before output, process additional PNG files:\n"
                          "\n"
                          "   --sprite=width,height,name {[--at=x,y] {sprite.png}}\n"
                          "    Produce a transparent sprite of size (width,height) and with\n"
                          "     name 'name'.\n"
                          "    For each sprite.png composite it using a Porter-Duff 'Over'\n"
                          "     operation at offset (x,y) in the sprite (defaulting to (0,0)).\n"
                          "     Input PNGs will be truncated to the area of the sprite.\n"
                          "\n"
                          "   --add='name' {x,y}\n"
                          "    Optionally, before output, composite a sprite, 'name', which\n"
                          "     must have been previously produced using --sprite, at each\n"
                          "     offset (x,y) in the output image.  Each sprite must fit\n"
                          "     completely within the output image.\n"
                          "\n"
                          "  PNG files are processed in the order they occur on the command\n"
                          "  line and thus the first PNG processed appears as the bottommost\n"
                          "  in the output image.\n";

// Printed after the usage text by "--help".
const char help_tail[] = "\n"
                         "  The output appears only when it is complete: an existing\n"
                         "   'output.png' is kept when anything fails.\n"
                         "\n"
                         "  Options:\n"
                         "   --sprite=width,height,name   start a sprite\n"
                         "   --at=x,y                     where the next sprite.png goes in it\n"
                         "   --add=name                   composite a sprite onto the output\n"
                         "   -h, --help                   print this help and exit\n"
                         "   --version                    print the version and exit\n"
                         "\n"
                         "  Exit status:\n"
                         "   0  the output was written\n"
                         "   1  a bad command line, or any failure (nothing is written then)\n";

// An empty prefix always matches.
bool starts_with(const char *text, const char *prefix)
{
   return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// An optionally signed decimal int at *text; advances *text past it.
bool parse_int(const char **text, int *value)
{
   const char *p = *text;
   bool negative = false;
   // The sign is consumed here, so a lone "-" or "+" fails at the digit check below.
   if (*p == '-' || *p == '+')
      negative = *p++ == '-';
   if (*p < '0' || *p > '9')
      return false;
   long long v = 0;
   for (; *p >= '0' && *p <= '9'; ++p)
   {
      v = v * 10 + (*p - '0');
      // The bound is INT_MAX + 1 so that "-2147483648" parses. Checking after each digit also
      // keeps long digit strings from overflowing v.
      if (v > static_cast<long long>(INT_MAX) + 1)
         return false;
   }
   if (negative)
      v = -v;
   // Rejects a positive 2147483648, which the loop let through for the negative case.
   if (v > INT_MAX || v < INT_MIN)
      return false;
   *value = static_cast<int>(v);
   *text = p;
   return true;
}

// An unsigned decimal 32-bit number at *text; advances *text past it.
bool parse_u32(const char **text, png_uint_32 *value)
{
   const char *p = *text;
   if (*p < '0' || *p > '9')
      return false;
   unsigned long long v = 0;
   for (; *p >= '0' && *p <= '9'; ++p)
   {
      v = v * 10 + static_cast<unsigned>(*p - '0');
      // "4294967296" fails at its last digit, and longer strings stop before v can overflow.
      if (v > 0xffffffffULL)
         return false;
   }
   *value = static_cast<png_uint_32>(v);
   *text = p;
   return true;
}

// "--sprite=" width "," height ["," name]: fills in width, height and name and
// returns true, or reports the invalid sprite with what was parsed so far.
bool parse_sprite(const char *argument, int number, sprite_record *sprite)
{
   // Examples: "--sprite=32,16,hero" gives 32x16 named "hero"; "--sprite=32,16" and
   // "--sprite=32,16," give the default name; "--sprite=32,16x" fails on the trailing text.
   const char *p = argument + std::strlen("--sprite=");
   png_uint_32 width = 0, height = 0;
   // The post-increment moves p even when the character is not a comma, but ok is then false and p
   // is not used for the result.
   bool ok = parse_u32(&p, &width) && *p++ == ',' && parse_u32(&p, &height);
   const char *name = nullptr;
   if (ok && *p == ',')
      name = p + 1;
   else if (ok && *p != '\0')
      ok = false;
   // A further comma would make a fourth field.
   if (name != nullptr &&
       (std::strlen(name) > sprite_name_chars || std::strchr(name, ',') != nullptr))
      ok = false;
   // Zero width or height is rejected together with syntax errors; the message shows whatever
   // numbers were parsed before the failure.
   if (!ok || width == 0 || height == 0)
   {
      std::fprintf(stderr, "spritelay: %s: invalid sprite (%u,%u)\n", argument, width, height);
      return false;
   }

   sprite->width = width;
   sprite->height = height;
   // The length check above is what bounds this copy; an empty name falls back to the default.
   if (name != nullptr && *name != '\0')
      std::strcpy(sprite->name, name);
   else
   {
      // number is at most max_sprites, so the name always fits.
      if (std::snprintf(sprite->name, sizeof sprite->name, "sprite-%d", number) >=
          static_cast<int>(sizeof sprite->name))
         return false;
   }
   return true;
}

// Reads one sprite file as 16-bit linear premultiplied RGBA and composites it
// into the sprite with its top left corner at (x, y).
bool add_sprite_file(sprite_record *sprite, const char *file, int x, int y)
{
   png_image image;
   std::memset(&image, 0, sizeof image);
   image.version = PNG_IMAGE_VERSION;
   if (!begin_bounded_image_read(&image, file))
   {
      std::fprintf(stderr, "spritelay: %s: %s\n", file, image.message);
      return false;
   }

   // Four 16-bit channels make 8 bytes per pixel, hence the factor 8 below: a 10x10 file needs 800
   // bytes.
   image.format = PNG_FORMAT_LINEAR_RGB_ALPHA;
   const std::size_t size = static_cast<std::size_t>(image.height) * image.width * 8;
   png_uint_16p pixels = static_cast<png_uint_16p>(std::malloc(size));
   if (pixels == nullptr)
   {
      std::fprintf(stderr, "spritelay: out of memory: %lu bytes\n",
                   static_cast<unsigned long>(PNG_IMAGE_SIZE(image)));
      png_image_free(&image);
      return false;
   }

   if (!png_image_finish_read(&image, nullptr, pixels, 0, nullptr))
   {
      std::free(pixels);
      std::fprintf(stderr, "spritelay: read %s: %s\n", file, image.message);
      return false;
   }

   // composite_over clips the file to the sprite, so files larger than the sprite or placed off
   // its edge are accepted.
   composite_over(sprite, x, y, &image, pixels);
   std::free(pixels);
   return true;
}

// Composites the sprite files of `list` into the sprite, "--at=" x "," y
// setting the offset for the files after it, then keeps the finished sprite as
// a PNG in a temporary file.
bool build_sprite(sprite_record *sprite, int count, char **list)
{
   // The offset persists across files until the next "--at=" changes it.
   int x = 0, y = 0;
   for (int i = 0; i < count; ++i)
   {
      // list_end admits only "--at=" arguments that parse, so every "--at=" in the list takes this
      // branch.
      if (starts_with(list[i], "--at=") && parse_position(list[i] + std::strlen("--at="), &x, &y))
         continue;
      if (!add_sprite_file(sprite, list[i], x, y))
         return false;
   }

   // On this or any later failure, the buffer and stream stay in the record, and run_operations
   // releases them.
   sprite->stream = open_temporary_file();
   if (sprite->stream == nullptr)
   {
      std::fprintf(stderr, "spritelay: sprite %s: could not allocate tmpfile: %s\n", sprite->name,
                   std::strerror(errno));
      return false;
   }

   png_image image;
   std::memset(&image, 0, sizeof image);
   image.version = PNG_IMAGE_VERSION;
   image.width = sprite->width;
   image.height = sprite->height;
   image.format = PNG_FORMAT_LINEAR_RGB_ALPHA;
   image.flags = PNG_IMAGE_FLAG_FAST;
   // Passing 1 for convert_to_8_bit stores the 16-bit linear pixels as an 8-bit sRGB PNG.
   if (!png_image_write_to_stdio(&image, sprite->stream, 1, sprite->buffer, 0, nullptr))
   {
      std::fprintf(stderr, "spritelay: write sprite %s: %s\n", sprite->name, image.message);
      return false;
   }

   // From here the sprite exists only as the temporary PNG, which place_sprite decodes again for
   // each placement.
   std::free(sprite->buffer);
   sprite->buffer = nullptr;
   return true;
}

// Composites the finished sprite onto the output image at each position.
bool place_sprite(const png_image *output, png_bytep buffer, const sprite_record *sprite, int count,
                  char **positions)
{
   for (int i = 0; i < count; ++i)
   {
      int x, y;
      if (!parse_position(positions[i], &x, &y))
      {
         std::fprintf(stderr, "spritelay: --add='%s': invalid position %s\n", sprite->name,
                      positions[i]);
         return false;
      }

      // Uses subtraction so nothing can overflow: with an output width of 100 and a sprite width
      // of 30, x = 70 passes (100 - 70 = 30) and x = 71 fails.
      if (x < 0 || y < 0 || static_cast<png_uint_32>(x) >= output->width ||
          static_cast<png_uint_32>(y) >= output->height ||
          output->width - static_cast<png_uint_32>(x) < sprite->width ||
          output->height - static_cast<png_uint_32>(y) < sprite->height)
      {
         std::fprintf(stderr, "spritelay: sprite %s @ (%d,%d) outside image\n", sprite->name, x, y);
         return false;
      }

      // Each placement decodes the temporary PNG from its start again.
      std::rewind(sprite->stream);
      png_image image;
      std::memset(&image, 0, sizeof image);
      image.version = PNG_IMAGE_VERSION;
      if (png_image_begin_read_from_stdio(&image, sprite->stream))
      {
         image.format = PNG_FORMAT_RGB;
         // A null background with an output format without alpha makes the
         // library composite onto the pixels already in the buffer.
         png_bytep origin = buffer + (static_cast<std::size_t>(y) * output->width +
                                      static_cast<std::size_t>(x)) *
                                        3;
         if (png_image_finish_read(&image, nullptr, origin,
                                   static_cast<png_int_32>(output->width * 3), nullptr))
            continue;
      }
      std::fprintf(stderr, "spritelay: add sprite %s: %s\n", sprite->name, image.message);
      return false;
   }
   return true;
}

// Index of the first argument at or after `from` that starts with "--" (and,
// when `at_allowed`, is not a valid "--at=" x "," y), or argc: the end of the
// list that follows an operation.
int list_end(int from, int argc, char **argv, bool at_allowed)
{
   // After "--sprite=": for "a.png --at=5,5 b.png --add=s 1,1" the list ends at "--add=s".
   // Single-dash arguments such as "-3,4" never end a list, so negative positions can be given.
   int end = from;
   for (; end < argc; ++end)
   {
      const char *a = argv[end];
      if (!starts_with(a, "--"))
         continue;
      int x, y;
      if (at_allowed && starts_with(a, "--at=") && parse_position(a + std::strlen("--at="), &x, &y))
         continue;
      break;
   }
   return end;
}

} // namespace

// The whole text must be "x,y": "-5,+7" gives (-5,7), while "5,7," and "5" fail.
bool parse_position(const char *text, int *x, int *y)
{
   return parse_int(&text, x) && *text++ == ',' && parse_int(&text, y) && *text == '\0';
}

void composite_over(sprite_record *sprite, int x, int y, const png_image *image,
                    const png_uint_16 *pixels)
{
   // Nothing lands in the sprite when a non-negative offset starts beyond it. Negative offsets
   // clip the image instead: with y = -3, image row 3 goes to sprite row 0.
   if ((x >= 0 && static_cast<png_uint_32>(x) >= sprite->width) ||
       (y >= 0 && static_cast<png_uint_32>(y) >= sprite->height))
      return;

   // 64-bit coordinates: -x does not fit an int when x is INT_MIN.
   const long long x_offset = x, y_offset = y;
   for (long long row = y_offset < 0 ? -y_offset : 0;
        row < image->height && row + y_offset < sprite->height; ++row)
   {
      for (long long column = x_offset < 0 ? -x_offset : 0;
           column < image->width && column + x_offset < sprite->width; ++column)
      {
         const png_uint_16 *in = pixels + (static_cast<std::size_t>(row) * image->width +
                                           static_cast<std::size_t>(column)) *
                                             4;
         png_uint_16 *out = sprite->buffer +
                            (static_cast<std::size_t>(row + y_offset) * sprite->width +
                             static_cast<std::size_t>(column + x_offset)) *
                               4;
         // Fully transparent pixels leave the sprite unchanged, and fully opaque ones replace it
         // outright.
         const png_uint_32 alpha = in[3];
         if (alpha == 0)
            continue;
         if (alpha == 65535)
         {
            std::memcpy(out, in, 4 * sizeof *out);
            continue;
         }
         // out = out * (1 - alpha) + in, premultiplied: the first term is a
         // rounded division by 65535 of c * k.
         const png_uint_32 k = 65535 - alpha;
         for (int c = 0; c < 4; ++c)
         {
            // c * k stays below 2^32, since 65535 * 65535 < 2^32. For out = 65535 and k = 32768:
            // ck = 2147450880, and (ck + 32767 + 32769) >> 16 = 32768, exactly ck / 65535.
            const png_uint_32 ck = out[c] * k;
            out[c] = static_cast<png_uint_16>(((ck + (ck >> 16) + 32769) >> 16) + in[c]);
         }
      }
   }
}

int run_operations(const png_image *image, png_bytep buffer, int argc, char **argv)
{
   // Only the first nsprites entries are released at the end. An entry is zeroed before use, so a
   // half-built sprite has null members where nothing was allocated yet.
   sprite_record sprites[max_sprites];
   int nsprites = 0;
   int ok = 1;

   for (int i = 0; ok && i < argc;)
   {
      const char *operation = argv[i++];
      if (starts_with(operation, "--sprite="))
      {
         if (nsprites == max_sprites)
         {
            std::fprintf(stderr, "spritelay: %s: too many sprites\n", operation);
            ok = 0;
            break;
         }

         sprite_record *sprite = &sprites[nsprites];
         std::memset(sprite, 0, sizeof *sprite);
         // Unnamed sprites are numbered from 1 in order of definition, so the first is "sprite-1".
         if (!parse_sprite(operation, nsprites + 1, sprite))
         {
            ok = 0;
            break;
         }

         // Width and height are below 2^32, so only the factor 8 can take the
         // size beyond 64 bits.
         const unsigned long long pixels = static_cast<unsigned long long>(sprite->width) *
                                           sprite->height;
         // The SIZE_MAX / 8 check keeps calloc's byte count within size_t, and calloc zeroes the
         // buffer, giving a fully transparent sprite.
         if (pixels > SIZE_MAX / 8 ||
             (sprite->buffer = static_cast<png_uint_16p>(std::calloc(pixels, 8))) == nullptr)
         {
            std::fprintf(stderr, "spritelay: %s: sprite too large\n", operation);
            ok = 0;
            break;
         }
         // Counted only once its buffer exists, so the cleanup loop covers it even if build_sprite
         // then fails.
         ++nsprites;

         const int end = list_end(i, argc, argv, true);
         ok = build_sprite(sprite, end - i, argv + i);
         i = end;
      }
      else if (starts_with(operation, "--add="))
      {
         const char *name = operation + std::strlen("--add=");
         const sprite_record *sprite = nullptr;
         // The search runs newest first, so a repeated name refers to the latest sprite with it.
         for (int s = nsprites - 1; s >= 0 && sprite == nullptr; --s)
            if (std::strcmp(sprites[s].name, name) == 0)
               sprite = &sprites[s];
         if (sprite == nullptr)
         {
            std::fprintf(stderr, "spritelay: --add='%s': sprite not found\n", name);
            ok = 0;
            break;
         }

         const int end = list_end(i, argc, argv, false);
         ok = place_sprite(image, buffer, sprite, end - i, argv + i);
         i = end;
      }
      else
      {
         // ok = 0 ends the loop; the sprites built so far are still released below.
         std::fprintf(stderr, "spritelay: %s: unrecognized operation\n", operation);
         ok = 0;
      }
   }

   for (int s = nsprites - 1; s >= 0; --s)
   {
      std::free(sprites[s].buffer);
      if (sprites[s].stream != nullptr)
         std::fclose(sprites[s].stream);
   }
   return ok;
}

// Writes the composed image to `output` through a temporary file beside it,
// so that the name holds either its earlier contents or the whole image.
// Returns the exit status.
static int write_named_output(png_image *image, png_const_bytep buffer, const char *output)
{
   // Returns 0 when the file was committed; every failure prints its own message and returns 1.
   output_file out;
   int error = output_open(&out, output, 0);
   if (error != 0)
   {
      std::fprintf(stderr, "spritelay: write %s: %s\n", output, output_error_text(error));
      return 1;
   }
   if (!png_image_write_to_stdio(image, out.stream, 0, buffer, 0, nullptr))
   {
      std::fprintf(stderr, "spritelay: write %s: %s\n", output, image->message);
      output_discard(&out);
      return 1;
   }
   error = output_commit(&out);
   if (error != 0)
   {
      std::fprintf(stderr, "spritelay: write %s: %s\n", output, output_error_text(error));
      return 1;
   }
   return 0;
}

int spritelay_main(int argc, char **argv)
{
   if (argc < 2)
   {
      std::fputs(usage_text, stderr);
      return 1;
   }
   // "--help" prints the usage text before the tail, while "--version" skips it.
   if (is_help_or_version(argv[1], true))
   {
      if (std::strcmp(argv[1], "--version") != 0)
         std::fputs(usage_text, stdout);
      answer_help_or_version(argv[1], "spritelay", help_tail, true);
   }

   const char *background = argv[1];
   const char *output = nullptr;
   int first_operation = 2;
   // The output name is taken only when argv[2] does not start with '-', so "spritelay bg.png
   // --sprite=..." writes to stdout.
   if (argc >= 3 && argv[2][0] != '-')
   {
      output = argv[2];
      first_operation = 3;
   }

   png_image image;
   std::memset(&image, 0, sizeof image);
   image.version = PNG_IMAGE_VERSION;
   if (!begin_bounded_image_read(&image, background))
   {
      std::fprintf(stderr, "spritelay: %s: %s\n", background, image.message);
      return 1;
   }

   // RGB has no alpha, so finish_read composites transparent background pixels onto the green
   // given below.
   image.format = PNG_FORMAT_RGB;
   const png_alloc_size_t size = PNG_IMAGE_SIZE(image);
   png_bytep buffer = static_cast<png_bytep>(std::malloc(size));
   if (buffer == nullptr)
   {
      std::fprintf(stderr, "spritelay: out of memory: %lu bytes\n",
                   static_cast<unsigned long>(size));
      png_image_free(&image);
      return 1;
   }

   int status = 1;
   png_color green;
   green.red = 0;
   green.green = 255;
   green.blue = 0;
   if (!png_image_finish_read(&image, &green, buffer, 0, nullptr))
      std::fprintf(stderr, "spritelay: read %s: %s\n", background, image.message);
   else if (run_operations(&image, buffer, argc - first_operation, argv + first_operation))
   {
      // Only a named output goes through output_file; stdout gets the encoding directly.
      if (output != nullptr)
         status = write_named_output(&image, buffer, output);
      else if (png_image_write_to_stdio(&image, stdout, 0, buffer, 0, nullptr))
         status = 0;
      else
         std::fprintf(stderr, "spritelay: write %s: %s\n", "stdout", image.message);
   }

   // Reached on every path after the buffer was allocated.
   std::free(buffer);
   png_image_free(&image);
   return status;
}
