/* Reads 8-bit palette images of every width from 1 to 67 with
 * png_set_palette_to_rgb (and with png_set_tRNS_to_alpha too), row by row
 * into blocks of exactly one row, and checks every pixel.  Build with
 * "cc palette_expand_widths.c -lpng -lz" (or a cross compiler) and run; run
 * it with validate-libpng's page-guarded allocator preloaded
 * (LD_PRELOAD=.../libcrcanary-guard.so, or qemu's -E LD_PRELOAD=... for
 * another architecture) to see an access past libpng's row buffer stop the
 * program.  libpng's ARM NEON palette expansion works on blocks of pixels;
 * a row whose last block is partial must not be read or written past its
 * end. */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned char file[1 << 16];
static size_t file_size, file_at;

static void write_fn(png_structp p, png_bytep d, size_t n)
{
   (void)p;
   memcpy(file + file_size, d, n);
   file_size += n;
}
static void flush_fn(png_structp p) { (void)p; }
static void read_fn(png_structp p, png_bytep d, size_t n)
{
   if (file_at + n > file_size)
      png_error(p, "read past the end");
   memcpy(d, file + file_at, n);
   file_at += n;
}

static int check(unsigned width, int alpha)
{
   const unsigned height = 3;
   png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
   png_infop wi = png_create_info_struct(w);
   if (setjmp(png_jmpbuf(w)))
      return 1;
   file_size = 0;
   png_set_write_fn(w, NULL, write_fn, flush_fn);
   png_set_IHDR(w, wi, width, height, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
   png_color palette[256];
   png_byte trans[256];
   for (int i = 0; i < 256; ++i)
   {
      palette[i].red = (png_byte)i, palette[i].green = (png_byte)(255 - i);
      palette[i].blue = (png_byte)(i * 7);
      trans[i] = (png_byte)(i ^ 0x5a);
   }
   png_set_PLTE(w, wi, palette, 256);
   if (alpha)
      png_set_tRNS(w, wi, trans, 256, NULL);
   png_write_info(w, wi);
   png_bytep row = malloc(width);
   for (unsigned y = 0; y < height; ++y)
   {
      for (unsigned x = 0; x < width; ++x)
         row[x] = (png_byte)(x * 13 + y);
      png_write_row(w, row);
   }
   png_write_end(w, wi);
   png_destroy_write_struct(&w, &wi);

   png_structp r = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
   png_infop ri = png_create_info_struct(r);
   const unsigned channels = alpha ? 4 : 3;
   png_bytep out = malloc((size_t)width * channels);
   if (setjmp(png_jmpbuf(r)))
      return 1;
   file_at = 0;
   png_set_read_fn(r, NULL, read_fn);
   png_read_info(r, ri);
   png_set_palette_to_rgb(r);
   if (alpha)
      png_set_tRNS_to_alpha(r);
   png_read_update_info(r, ri);
   int bad = 0;
   for (unsigned y = 0; y < height; ++y)
   {
      png_read_row(r, out, NULL);
      for (unsigned x = 0; x < width; ++x)
      {
         const unsigned i = (x * 13 + y) & 0xff;
         const png_byte *p = out + x * channels;
         if (p[0] != palette[i].red || p[1] != palette[i].green || p[2] != palette[i].blue ||
             (alpha && p[3] != trans[i]))
            bad = 1;
      }
   }
   png_destroy_read_struct(&r, &ri, NULL);
   free(out);
   free(row);
   return bad;
}

int main(void)
{
   int bad = 0;
   for (int alpha = 0; alpha <= 1; ++alpha)
      for (unsigned width = 1; width <= 67; ++width)
         if (check(width, alpha))
         {
            printf("width %u%s: wrong pixels\n", width, alpha ? " with alpha" : "");
            bad = 1;
         }
   printf("%s\n", bad ? "wrong pixels" : "every width read right");
   return bad;
}
