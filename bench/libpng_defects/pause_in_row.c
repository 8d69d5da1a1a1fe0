/* Shows libpng 1.6.39's progressive reader after png_process_data_pause in
 * the row callback, which its manual allows ("You can also call
 * png_process_data_pause in this callback"): build with
 * "cc pause_in_row.c -lpng" and run; a correct libpng prints
 *   save 1: paused, rows 16
 *   save 0: paused with N unprocessed bytes, rows 16
 * (N at most the 97 bytes given, the rows counted after feeding the rest).
 * libpng 1.6.39 never returns from png_process_data without saving, and
 * with saving fails on the valid file with "IDAT: CRC error".  The image is 16x16 RGB, fed in pieces of 97 bytes; the pause
 * is in the first row's callback.  A call that never returns is ended after
 * 2 seconds. */
#include <png.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static unsigned char file[8192];
static size_t file_size;
static int save, rows, paused;
static size_t unprocessed;

static void put(png_structp p, png_bytep d, size_t n)
{
   (void)p;
   memcpy(file + file_size, d, n);
   file_size += n;
}
static void flush(png_structp p) { (void)p; }
static void info(png_structp p, png_infop i) { png_read_update_info(p, i); }
static void row(png_structp p, png_bytep r, png_uint_32 y, int pass)
{
   (void)r, (void)y, (void)pass;
   if (++rows == 1)
      unprocessed = png_process_data_pause(p, save), paused = 1;
}
static void end(png_structp p, png_infop i) { (void)p, (void)i; }
static void hung(int s)
{
   (void)s;
   static const char m[] = "png_process_data never returned\n";
   write(1, m, sizeof m - 1);
   _exit(1);
}

int main(void)
{
   png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop wi = png_create_info_struct(w);
   png_byte image_row[48];
   int y;
   for (y = 0; y < 48; ++y)
      image_row[y] = (png_byte)(y * 37);
   png_set_write_fn(w, NULL, put, flush);
   png_set_IHDR(w, wi, 16, 16, 8, PNG_COLOR_TYPE_RGB, 0, 0, 0);
   png_write_info(w, wi);
   for (y = 0; y < 16; ++y)
      png_write_row(w, image_row);
   png_write_end(w, NULL);
   png_destroy_write_struct(&w, &wi);

   signal(SIGALRM, hung);
   for (save = 1; save >= 0; --save)
   {
      png_structp r = png_create_read_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
      png_infop ri = png_create_info_struct(r);
      size_t at;
      rows = 0, paused = 0, unprocessed = 0;
      if (setjmp(png_jmpbuf(r)))
      {
         printf("libpng error after %d rows\n", rows);
         png_destroy_read_struct(&r, &ri, NULL);
         continue;
      }
      png_set_progressive_read_fn(r, NULL, info, row, end);
      printf("save %d: ", save);
      fflush(stdout);
      at = 0;
      while (at < file_size)
      {
         size_t n = file_size - at < 97 ? file_size - at : 97;
         paused = 0;
         alarm(2);
         png_process_data(r, ri, file + at, n);
         alarm(0);
         if (paused && save)
            printf("paused, ");
         else if (paused)
            printf("paused with %zu unprocessed bytes, ", unprocessed);
         at += n - (paused ? unprocessed : 0);
         fflush(stdout);
      }
      png_process_data(r, ri, NULL, 0);
      printf("rows %d\n", rows);
      png_destroy_read_struct(&r, &ri, NULL);
   }
   return 0;
}
