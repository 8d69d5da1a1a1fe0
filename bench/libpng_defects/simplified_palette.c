/* Do png_image_finish_read's results for a palette image agree with the
 * documented rules and with each other?  Build with "cc simplified_palette.c
 * -lpng -lm" and run.  Each line reads one pixel two ways that png.h says
 * must give the same result; a correct libpng prints "same" on every line.
 *
 * 1. Gray 128 at alpha 64/255 composed onto the buffer (background NULL,
 *    every byte of the buffer 107), from a palette image with tRNS and from
 *    an RGBA image of the same pixel: png.h defines the result by the colour
 *    and the buffer alone (0.2158 x 64/255 + 0.1470 x 191/255 in linear
 *    light is 0.1643, sRGB 114).
 * 2. The same palette pixel read into a linear colour-map without alpha
 *    (PNG_FORMAT_LINEAR_RGB_COLORMAP) and directly (PNG_FORMAT_LINEAR_RGB):
 *    both compose on black, 65535 * 64/255 = 16448.
 * 3. Pure red with a cHRM chunk of other end points than sRGB's, read as
 *    gray directly (PNG_FORMAT_GRAY) and through a colour-map
 *    (PNG_FORMAT_GRAY | PNG_FORMAT_FLAG_COLORMAP).
 */
#include <png.h>
#include <stdio.h>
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

/* A 1x1 image: palette entry 0 (with tRNS alpha) or an RGBA pixel. */
static void make(int palette, png_byte r, png_byte g, png_byte b, png_byte a, int chrm)
{
   png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop wi = png_create_info_struct(w);
   file_size = 0;
   png_set_write_fn(w, NULL, put, flush);
   png_set_IHDR(w, wi, 1, 1, 8, palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB_ALPHA, 0, 0,
                0);
   if (palette)
   {
      png_color entry = {r, g, b};
      png_set_PLTE(w, wi, &entry, 1);
      if (a != 255)
         png_set_tRNS(w, wi, &a, 1, NULL);
   }
   png_set_gAMA_fixed(w, wi, 45455);
   if (chrm)
      png_set_cHRM_fixed(w, wi, 31270, 32900, 64000, 33000, 21000, 71000, 15000, 6000);
   png_write_info(w, wi);
   png_byte row[4] = {r, g, b, a};
   if (palette)
      row[0] = 0;
   png_write_row(w, row);
   png_write_end(w, wi);
   png_destroy_write_struct(&w, &wi);
}

/* Reads the pixel into `format`; returns its first component (through the
 * colour-map when there is one). */
static unsigned read_first(png_uint_32 format, png_byte fill)
{
   png_image image;
   memset(&image, 0, sizeof image);
   image.version = PNG_IMAGE_VERSION;
   png_uint_16 buffer[4];
   memset(buffer, fill, sizeof buffer);
   png_uint_16 colormap[256 * 4];
   if (!png_image_begin_read_from_memory(&image, file, file_size))
      return 99999;
   image.format = format;
   if (!png_image_finish_read(&image, NULL, buffer, 0, colormap))
   {
      printf("(%s) ", image.message);
      return 99999;
   }
   if (format & PNG_FORMAT_FLAG_COLORMAP)
   {
      const unsigned i = ((png_bytep)buffer)[0];
      const unsigned n = PNG_IMAGE_SAMPLE_CHANNELS(format);
      return format & PNG_FORMAT_FLAG_LINEAR ? colormap[i * n] : ((png_bytep)colormap)[i * n];
   }
   return format & PNG_FORMAT_FLAG_LINEAR ? buffer[0] : ((png_bytep)buffer)[0];
}

static void compare(const char *what, unsigned a, unsigned b)
{
   printf("%-58s %5u %5u  %s\n", what, a, b, a == b ? "same" : "DIFFERENT");
}

int main(void)
{
   printf("libpng %s\n", png_get_libpng_ver(NULL));
   make(1, 128, 128, 128, 64, 0);
   const unsigned from_palette = read_first(PNG_FORMAT_RGB, 107);
   make(0, 128, 128, 128, 64, 0);
   compare("1. RGB onto the buffer: palette+tRNS, RGBA", from_palette,
           read_first(PNG_FORMAT_RGB, 107));
   make(1, 255, 255, 255, 64, 0);
   compare("2. palette+tRNS: LINEAR_RGB_COLORMAP entry, LINEAR_RGB",
           read_first(PNG_FORMAT_LINEAR_RGB | PNG_FORMAT_FLAG_COLORMAP, 0),
           read_first(PNG_FORMAT_LINEAR_RGB, 0));
   make(1, 255, 0, 0, 255, 1);
   compare("3. red palette with cHRM: GRAY colour-map entry, GRAY",
           read_first(PNG_FORMAT_GRAY | PNG_FORMAT_FLAG_COLORMAP, 0),
           read_first(PNG_FORMAT_GRAY, 0));
   return 0;
}
