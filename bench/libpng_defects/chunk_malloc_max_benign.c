/* Does png_set_chunk_malloc_max bound what libpng allocates for a chunk?
 * Build with "cc chunk_malloc_max_benign.c -lpng" and run.  A file whose
 * tEXt chunk (after IDAT) states a length of 64 MiB + 18 but holds 18 bytes;
 * the reader sets a chunk limit of 1 MiB and counts libpng's allocations.
 *
 * libpng 1.6.39: png_check_chunk_length reports a length past the limit as a
 * benign error.  With benign errors allowed (libpng's default on reading) it
 * is only a warning, and png_read_buffer then allocates the whole stated
 * length and clears it with memset, before the read fails for want of data.
 * With benign errors as errors the read stops at the limit. */
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned char file[4096];
static size_t file_size, file_at;
static png_alloc_size_t largest;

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
static png_voidp counting_malloc(png_structp p, png_alloc_size_t n)
{
   (void)p;
   if (n > largest)
      largest = n;
   return malloc(n);
}
static void plain_free(png_structp p, png_voidp m) { (void)p, free(m); }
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
   size_t at = 8;
   png_set_write_fn(w, 0, write_fn, flush_fn);
   png_set_IHDR(w, wi, 4, 1, 8, PNG_COLOR_TYPE_GRAY, 0, 0, 0);
   png_write_info(w, wi);
   png_write_row(w, row);
   memset(&text, 0, sizeof text);
   text.compression = PNG_TEXT_COMPRESSION_NONE;
   text.key = "Title";
   text.text = "a short title";
   png_set_text(w, wi, &text, 1); /* written after IDAT */
   png_write_end(w, wi);
   png_destroy_write_struct(&w, &wi);
   /* The tEXt chunk's length gets bit 26 (64 MiB) set. */
   while (at + 8 <= file_size && memcmp(file + at + 4, "tEXt", 4) != 0)
      at += 12 + ((size_t)file[at] << 24 | (size_t)file[at + 1] << 16 |
                  (size_t)file[at + 2] << 8 | file[at + 3]);
   file[at] |= 0x04;
}

static void read_once(int benign, const char *what)
{
   png_structp r = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, 0, error_fn, warn_fn, 0,
                                            counting_malloc, plain_free);
   png_infop ri = png_create_info_struct(r);
   png_byte row[4];
   printf("%s:\n", what);
   file_at = 0;
   largest = 0;
   if (setjmp(png_jmpbuf(r)))
   {
      printf("  largest block libpng allocated: %lu bytes\n", (unsigned long)largest);
      png_destroy_read_struct(&r, &ri, 0);
      return;
   }
   png_set_chunk_malloc_max(r, 1 << 20);
   if (benign >= 0)
      png_set_benign_errors(r, benign);
   png_set_read_fn(r, 0, read_fn);
   png_read_info(r, ri);
   png_read_row(r, row, 0);
   png_read_end(r, ri);
   printf("  read to the end; largest block: %lu bytes\n", (unsigned long)largest);
   png_destroy_read_struct(&r, &ri, 0);
}

int main(void)
{
   make_file();
   printf("libpng %s; chunk limit 1048576 bytes, expected: no block above it\n",
          png_get_libpng_ver(0));
   read_once(-1, "benign errors as libpng has them");
   read_once(0, "benign errors are errors");
   return 0;
}
