/* Does png_read_update_info correct the palette that png_get_PLTE returns?
 * Build with "cc palette_after_update_info.c -lpng -lz" and run.
 *
 * The manual, on png_read_update_info: "This function will also update your
 * palette with the correct screen_gamma and background if these have been
 * given with the calls above."  An application that reads a palette image
 * as indices (no png_set_palette_to_rgb) draws with the palette that
 * png_get_PLTE returns after png_read_update_info.  A palette image with
 * gAMA 1/2.2 is read with png_set_gamma(png, 1.0, 1/2.2) (linear output: each
 * entry becomes 255 * (v / 255)^2.2), with png_set_background alone, and with
 * both; the palette is printed before and after png_read_update_info, with
 * the values the manual's promise gives for the gamma case.
 *
 * libpng 1.6.39-2+deb12u4 returns the file's palette after png_set_gamma
 * alone: the corrected colours reach only the rows that libpng expands
 * itself.  (With a background, the palette is corrected.)  The backport of
 * the fix for CVE-2026-33416 gave libpng a palette of its own apart from the
 * one png_get_PLTE returns; libpng 1.6.56 did the same and 1.6.58 fixed this
 * regression, which Debian's 1.6.39-2+deb12u5 took with CVE-2026-34757. */
#include <math.h>
#include <png.h>
#include <stdio.h>
#include <string.h>

static unsigned char file[4096];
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
   if (n > file_size - file_at)
      png_error(p, "end of data");
   memcpy(d, file + file_at, n);
   file_at += n;
}

static const png_color palette[4] = {{0x40, 0x80, 0xc0}, {0x10, 0x20, 0x30}, {0xff, 0x00, 0x80},
                                     {0x80, 0x80, 0x80}};

static void print_palette(const char *what, const png_color *p, int n)
{
   int i;
   printf("  %-28s", what);
   for (i = 0; i < n; ++i)
      printf(" %02x%02x%02x", p[i].red, p[i].green, p[i].blue);
   printf("\n");
}

/* 0: png_set_gamma, 1: png_set_background, 2: both.  Returns 1 when the
 * palette did not change. */
static int read_once(int mode)
{
   static const char *const names[] = {"png_set_gamma(1.0, 1/2.2)", "png_set_background",
                                       "png_set_gamma + background"};
   png_structp r = png_create_read_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop ri = png_create_info_struct(r);
   png_colorp p = 0;
   png_color before[4];
   png_color_16 green = {0, 0, 255, 0, 0};
   int n = 0, same;
   printf("%s:\n", names[mode]);
   file_at = 0;
   png_set_read_fn(r, 0, read_fn);
   png_read_info(r, ri);
   png_get_PLTE(r, ri, &p, &n);
   memcpy(before, p, sizeof before);
   print_palette("png_get_PLTE before:", before, n);
   if (mode != 1)
      png_set_gamma(r, 1.0, 1 / 2.2);
   if (mode != 0)
      png_set_background(r, &green, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
   png_read_update_info(r, ri);
   png_get_PLTE(r, ri, &p, &n);
   print_palette("after png_read_update_info:", p, n);
   if (mode == 0)
   {
      png_color model[4];
      int i;
      for (i = 0; i < 4; ++i)
      {
         model[i].red = (png_byte)floor(255 * pow(palette[i].red / 255.0, 2.2) + 0.5);
         model[i].green = (png_byte)floor(255 * pow(palette[i].green / 255.0, 2.2) + 0.5);
         model[i].blue = (png_byte)floor(255 * pow(palette[i].blue / 255.0, 2.2) + 0.5);
      }
      print_palette("255 * (v / 255)^2.2:", model, 4);
   }
   same = memcmp(before, p, sizeof before) == 0;
   printf("  %s\n", same ? "NOT CORRECTED" : "corrected");
   png_destroy_read_struct(&r, &ri, 0);
   return same;
}

int main(void)
{
   png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop wi = png_create_info_struct(w);
   png_byte alpha[4] = {255, 0, 128, 255}, row[4] = {0, 1, 2, 3};
   int stale = 0, mode;
   printf("libpng %s (png.h %s)\n", png_get_libpng_ver(0), PNG_LIBPNG_VER_STRING);
   png_set_write_fn(w, 0, write_fn, flush_fn);
   png_set_IHDR(w, wi, 4, 1, 8, PNG_COLOR_TYPE_PALETTE, 0, 0, 0);
   png_set_PLTE(w, wi, palette, 4);
   png_set_tRNS(w, wi, alpha, 4, 0);
   png_set_gAMA(w, wi, 1 / 2.2);
   png_write_info(w, wi);
   png_write_row(w, row);
   png_write_end(w, wi);
   png_destroy_write_struct(&w, &wi);
   for (mode = 0; mode < 3; ++mode)
      stale += read_once(mode);
   printf("%s\n", stale ? "DEFECT: png_get_PLTE returns an uncorrected palette"
                        : "OK: every palette corrected");
   return stale != 0;
}
