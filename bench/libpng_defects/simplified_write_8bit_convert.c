/* Does png_image_write_to_memory write 8-bit input unchanged when
 * convert_to_8_bit is set?  png.h: convert_to_8_bit applies to 16-bit
 * (linear) input; 8-bit input is written as it is.  The row stride may be
 * negative (the bottom row first in memory).  Build with
 * "cc simplified_write_8bit_convert.c -lpng -lz" and run; a correct library
 * reads back every pixel as written, and says the size it wrote. */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void try_write(png_uint_32 format, const char *name, int negative, int convert)
{
   enum { W = 7, H = 5 };
   png_image image;
   memset(&image, 0, sizeof image);
   image.version = PNG_IMAGE_VERSION;
   image.width = W, image.height = H, image.format = format;
   const int channels = PNG_IMAGE_SAMPLE_CHANNELS(format);
   const png_int_32 row = W * channels;
   png_byte pixels[W * H * 4];
   for (int i = 0; i < row * H; ++i)
      pixels[i] = (png_byte)(i * 29 + 7);
   const png_int_32 stride = negative ? -row : row;
   /* With a negative stride the buffer holds the bottom row first. */
   png_alloc_size_t size = 0;
   png_image_write_get_memory_size(image, size, convert, pixels, stride, NULL);
   png_byte *png = malloc(size + 64);
   png_alloc_size_t said = size + 64;
   if (!png_image_write_to_memory(&image, png, &said, convert, pixels, stride, NULL))
   {
      printf("libpng %s: write %s, %s stride, convert_to_8_bit %d: %s\n", png_libpng_ver, name,
             negative ? "negative" : "positive", convert, image.message);
      free(png);
      return;
   }
   png_image back;
   memset(&back, 0, sizeof back);
   back.version = PNG_IMAGE_VERSION;
   png_byte read[W * H * 4];
   int wrong = 0, first = -1;
   if (png_image_begin_read_from_memory(&back, png, said))
   {
      back.format = format;
      if (png_image_finish_read(&back, NULL, read, stride, NULL))
         for (int i = 0; i < row * H; ++i)
            if (read[i] != pixels[i] && wrong++ == 0)
               first = i;
   }
   /* The size it says must be the size of a complete PNG: IEND last. */
   const int ends_with_iend = said >= 12 && memcmp(png + said - 8, "IEND", 4) == 0;
   printf("libpng %s: write %s, %s stride, convert_to_8_bit %d: %lu bytes%s, %d of %d samples "
          "read back differ",
          png_libpng_ver, name, negative ? "negative" : "positive", convert, (unsigned long)said,
          ends_with_iend ? "" : " (not ending with IEND)", wrong, row * H);
   if (first >= 0)
      printf(" (first: sample %d, %u written, %u read)", first, pixels[first], read[first]);
   printf("\n");
   png_image_free(&back);
   free(png);
}

int main(void)
{
   setvbuf(stdout, NULL, _IONBF, 0); /* every line shows, even before a crash */
   for (int convert = 0; convert < 2; ++convert)
      for (int negative = 0; negative < 2; ++negative)
      {
         try_write(PNG_FORMAT_GRAY, "G8", negative, convert);
         try_write(PNG_FORMAT_RGB, "RGB8", negative, convert);
         try_write(PNG_FORMAT_BGRA, "BGRA8", negative, convert);
      }
   return 0;
}
