/* Can a program that wants only a file's chunks call png_read_end straight
 * after png_read_info, skipping the image data?  Build with
 * "cc read_end_after_info.c -lpng" and run.  Two well-formed files: one with
 * only tEXt before IDAT, one with a zTXt there.
 *
 * libpng 1.6.39: png_read_end calls png_read_finish_IDAT, which inflates the
 * rest of the image data into nothing.  No row was read, so the zlib stream
 * was never claimed for IDAT: inflate runs on a stream never set up ("bad
 * parameters to zlib") or on the one a zTXt, iTXt or iCCP chunk left behind
 * ("Extra compressed data").  Both are benign errors; where they are allowed
 * (libpng's default for reading) png_read_end goes on without skipping the
 * IDAT data and takes the image data as chunk headers ("PNG unsigned integer
 * out of range" here; other pixels spell other "chunks").  The PNG is
 * well-formed: a reader that wants only the chunks cannot use png_read_end. */
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

static unsigned char file[65536];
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
static void warn_fn(png_structp p, png_const_charp m) { (void)p; printf("  warning: %s\n", m); }
static void error_fn(png_structp p, png_const_charp m)
{
   printf("  error: %s\n", m);
   png_longjmp(p, 1);
}

static void make_file(int compression)
{
   png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop wi = png_create_info_struct(w);
   png_text text;
   png_byte row[64];
   int y;
   file_size = 0;
   png_set_write_fn(w, 0, write_fn, flush_fn);
   png_set_IHDR(w, wi, 64, 64, 8, PNG_COLOR_TYPE_GRAY, 0, 0, 0);
   memset(&text, 0, sizeof text);
   text.compression = compression;
   text.key = "Comment";
   text.text = "a comment long enough to be worth compressing, compressing, compressing";
   png_set_text(w, wi, &text, 1);
   png_write_info(w, wi);
   for (y = 0; y < 64; ++y)
   {
      int x;
      for (x = 0; x < 64; ++x)
         row[x] = (png_byte)(x * 7 + y * 13 + (x * y) % 11);
      png_write_row(w, row);
   }
   png_write_end(w, wi);
   png_destroy_write_struct(&w, &wi);
}

static void read_once(int benign, const char *what)
{
   png_structp r = png_create_read_struct(PNG_LIBPNG_VER_STRING, 0, error_fn, warn_fn);
   png_infop ri = png_create_info_struct(r);
   printf("png_read_info, png_read_end: %s:\n", what);
   file_at = 0;
   if (setjmp(png_jmpbuf(r)))
   {
      png_destroy_read_struct(&r, &ri, 0);
      return;
   }
   if (benign >= 0)
      png_set_benign_errors(r, benign);
   png_set_read_fn(r, 0, read_fn);
   png_read_info(r, ri);
   png_read_end(r, ri);
   printf("  read to IEND (%zu of %zu bytes)\n", file_at, file_size);
   png_destroy_read_struct(&r, &ri, 0);
}

int main(void)
{
   printf("libpng %s; expected: every read to IEND without a message\n", png_get_libpng_ver(0));
   make_file(PNG_TEXT_COMPRESSION_NONE);
   read_once(-1, "tEXt before IDAT, libpng's benign error setting");
   read_once(0, "tEXt before IDAT, benign errors are errors");
   make_file(PNG_TEXT_COMPRESSION_zTXt);
   read_once(-1, "zTXt before IDAT, libpng's benign error setting");
   read_once(0, "zTXt before IDAT, benign errors are errors");
   return 0;
}
