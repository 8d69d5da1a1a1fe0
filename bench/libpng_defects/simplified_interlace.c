/* Does png_image_finish_read put every row of an interlaced image in its
 * place?  Build with "cc simplified_interlace.c -lpng" and run.  A 1x6 16-bit
 * linear gray image (rows 0..5 hold 0x0000, 0x1100, ... 0x5500), written
 * without and with interlacing, is read as 16-bit linear gray
 * (PNG_FORMAT_LINEAR_Y: the samples as they are) and as 8-bit gray
 * (PNG_FORMAT_GRAY: sRGB encoded).  Interlacing must not change a result:
 * a correct reader prints the same line for both files of each format. */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned char file[4096];
static size_t file_size;

static void put(png_structp pp, png_bytep data, size_t n)
{
   (void)pp;
   memcpy(file + file_size, data, n);
   file_size += n;
}

static void flush(png_structp pp) { (void)pp; }

static void make(int interlace)
{
   png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop wi = png_create_info_struct(w);
   file_size = 0;
   png_set_write_fn(w, NULL, put, flush);
   png_set_IHDR(w, wi, 1, 6, 16, PNG_COLOR_TYPE_GRAY, interlace, 0, 0);
   png_set_gAMA_fixed(w, wi, 100000); /* linear: no gamma change below */
   png_write_info(w, wi);
   int passes = png_set_interlace_handling(w);
   for (int pass = 0; pass < passes; ++pass)
      for (int y = 0; y < 6; ++y)
      {
         png_byte row[2] = {(png_byte)(0x11 * y), 0};
         png_write_row(w, row);
      }
   png_write_end(w, wi);
   png_destroy_write_struct(&w, &wi);
}

static void show(const char *what, png_uint_32 format)
{
   png_image image;
   memset(&image, 0, sizeof image);
   image.version = PNG_IMAGE_VERSION;
   png_uint_16 out[6] = {0};
   if (!png_image_begin_read_from_memory(&image, file, file_size))
      exit(1);
   image.format = format;
   if (!png_image_finish_read(&image, NULL, out, 0, NULL))
   {
      printf("%s: %s\n", what, image.message);
      return;
   }
   printf("%-28s", what);
   for (int y = 0; y < 6; ++y)
      printf(" %02X", format & PNG_FORMAT_FLAG_LINEAR ? (unsigned)(out[y] >> 8)
                                                      : (unsigned)((png_bytep)out)[y]);
   printf("\n");
}

int main(void)
{
   printf("libpng %s (interlaced lines must equal the others)\n", png_get_libpng_ver(NULL));
   make(PNG_INTERLACE_NONE);
   show("not interlaced, GRAY", PNG_FORMAT_GRAY);
   show("not interlaced, LINEAR_Y", PNG_FORMAT_LINEAR_Y);
   make(PNG_INTERLACE_ADAM7);
   show("interlaced, GRAY", PNG_FORMAT_GRAY);
   show("interlaced, LINEAR_Y", PNG_FORMAT_LINEAR_Y);
   return 0;
}
