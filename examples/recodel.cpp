/*
 * Recodes one PNG file to 8-bit RGBA through libpng's simplified interface. recodel_main checks
 * the arguments. recode_file begins a bounded read, decodes the whole image into one malloc'd
 * buffer, and writes it through an output_file that is committed only when encoding succeeded.
 * Each failing step prints one message and gives status 1.
 */
#include "recodel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"

#include <png.h>

#include "output_file.h"
#include "read_limits.h"

int recode_file(const char *input, const char *output)
{
   png_image image;
   std::memset(&image, 0, sizeof image);
   // The simplified interface needs the struct zeroed and `version` set before the first call.
   image.version = PNG_IMAGE_VERSION;

   if (!begin_bounded_image_read(&image, input))
   {
      std::fprintf(stderr, "recodel: %s: %s\n", input, image.message);
      return 1;
   }

   // Set after the header is read and before sizing, so PNG_IMAGE_SIZE counts 4 bytes per pixel: a
   // 100x50 image needs 20,000 bytes.
   image.format = PNG_FORMAT_RGBA;
   const png_alloc_size_t size = PNG_IMAGE_SIZE(image);
   png_bytep buffer = static_cast<png_bytep>(std::malloc(size));
   if (buffer == nullptr)
   {
      std::fprintf(stderr, "recodel: out of memory: %lu bytes\n", static_cast<unsigned long>(size));
      png_image_free(&image);
      return 1;
   }

   // Stays 1 unless every step of the chain below succeeds.
   int status = 1;
   output_file out;
   int error = 0;
   if (!png_image_finish_read(&image, nullptr, buffer, 0, nullptr))
      std::fprintf(stderr, "recodel: read %s: %s\n", input, image.message);
   else if ((error = output_open(&out, output, 0)) != 0)
      std::fprintf(stderr, "recodel: write %s: %s\n", output, output_error_text(error));
   else if (!png_image_write_to_stdio(&image, out.stream, 0, buffer, 0, nullptr))
   {
      std::fprintf(stderr, "recodel: write %s: %s\n", output, image.message);
      // The partial encoding is discarded, so the output name is left as it was.
      output_discard(&out);
   }
   else if ((error = output_commit(&out)) != 0)
      std::fprintf(stderr, "recodel: write %s: %s\n", output, output_error_text(error));
   else
      status = 0;

   // Reached on every path once the buffer exists, so both the pixels and libpng's image state are
   // released.
   std::free(buffer);
   png_image_free(&image);
   return status;
}

// The help text; a wrong argument count prints its usage line alone.
static const char help_text[] =
   "recodel: usage: recodel input-file output-file\n"
   "Copy a PNG file to 8-bit RGBA through libpng's simplified interface.\n"
   "\n"
   "Options (alone):\n"
   "  -h, --help   print this help and exit\n"
   "  --version    print the version and exit\n"
   "\n"
   "Exit status:\n"
   "  0  the output was written\n"
   "  1  a bad command line, or the input could not be read or the output\n"
   "     written\n";

int recodel_main(int argc, char **argv)
{
   // Help and version are recognised only as the sole argument; with two arguments, "-h" is taken
   // as a file name.
   if (argc == 2)
      answer_help_or_version(argv[1], "recodel", help_text, true);
   if (argc != 3)
   {
      std::fprintf(stderr, "recodel: usage: recodel input-file output-file\n");
      return 1;
   }
   return recode_file(argv[1], argv[2]);
}
