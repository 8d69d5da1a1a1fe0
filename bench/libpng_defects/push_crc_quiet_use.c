/* Does libpng's progressive reader check chunk CRCs right when one class of
 * chunks is read with PNG_CRC_QUIET_USE and the other is checked?  Build with
 * "cc push_crc_quiet_use.c -lpng" and run.  The file is well-formed (every
 * CRC right); the sequential reader reads it without a message under each
 * setting, and so should the progressive reader.
 *
 * libpng 1.6.39 fails: png_push_read_chunk runs the CRC over a chunk's type
 * before it sets png_ptr->chunk_name, so whether the four type bytes enter
 * the CRC is decided by the class of the chunk BEFORE.  After a critical
 * chunk under QUIET_USE (no CRC kept) an ancillary chunk's CRC misses its type
 * and fails; after an ancillary one under QUIET_USE, a critical chunk's CRC
 * (IDAT) fails.  The sequential reader (png_read_chunk_header) sets the name
 * first and is right. */
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned char file[4096];
static size_t file_size, file_at;
static int ended;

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
static void info_fn(png_structp p, png_infop i) { png_read_update_info(p, i); }
static void end_fn(png_structp p, png_infop i) { (void)p, (void)i; ended = 1; }
static void warn_fn(png_structp p, png_const_charp m) { (void)p; printf("  warning: %s\n", m); }
static void error_fn(png_structp p, png_const_charp m)
{
   printf("  error: %s\n", m);
   png_longjmp(p, 1);
}

static void make_file(void)
{
   png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop wi = png_create_info_struct(w);
   png_text text;
   png_byte row[4] = {1, 2, 3, 4};
   png_set_write_fn(w, 0, write_fn, flush_fn);
   png_set_IHDR(w, wi, 4, 1, 8, PNG_COLOR_TYPE_GRAY, 0, 0, 0);
   memset(&text, 0, sizeof text);
   text.compression = PNG_TEXT_COMPRESSION_NONE;
   text.key = "Title";
   text.text = "well-formed";
   png_set_text(w, wi, &text, 1); /* tEXt between IHDR and IDAT */
   png_write_info(w, wi);
   png_write_row(w, row);
   png_write_end(w, wi);
   png_destroy_write_struct(&w, &wi);
}

static void read_once(int progressive, int crit, int ancil, const char *what)
{
   png_structp r = png_create_read_struct(PNG_LIBPNG_VER_STRING, 0, error_fn, warn_fn);
   png_infop ri = png_create_info_struct(r);
   printf("%s reader, %s:\n", progressive ? "progressive" : "sequential", what);
   ended = 0;
   file_at = 0;
   if (setjmp(png_jmpbuf(r)))
   {
      png_destroy_read_struct(&r, &ri, 0);
      return;
   }
   png_set_crc_action(r, crit, ancil);
   if (progressive)
   {
      png_set_progressive_read_fn(r, 0, info_fn, 0, end_fn);
      png_process_data(r, ri, file, file_size);
      printf("  %s\n", ended ? "read to the end" : "stopped before the end");
   }
   else
   {
      png_byte row[4];
      png_set_read_fn(r, 0, read_fn);
      png_read_info(r, ri);
      png_read_row(r, row, 0);
      png_read_end(r, ri);
      printf("  read to the end\n");
   }
   png_destroy_read_struct(&r, &ri, 0);
}

int main(void)
{
   int progressive;
   make_file();
   printf("libpng %s; expected: every read to the end without a message\n",
          png_get_libpng_ver(0));
   for (progressive = 0; progressive < 2; ++progressive)
   {
      read_once(progressive, PNG_CRC_DEFAULT, PNG_CRC_DEFAULT, "both DEFAULT");
      read_once(progressive, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE, "both QUIET_USE");
      read_once(progressive, PNG_CRC_QUIET_USE, PNG_CRC_ERROR_QUIT,
                "critical QUIET_USE, ancillary ERROR_QUIT");
      read_once(progressive, PNG_CRC_QUIET_USE, PNG_CRC_WARN_DISCARD,
                "critical QUIET_USE, ancillary WARN_DISCARD");
      read_once(progressive, PNG_CRC_DEFAULT, PNG_CRC_QUIET_USE,
                "critical DEFAULT, ancillary QUIET_USE");
   }
   return 0;
}
