/* Not a libpng defect: shows that valgrind's memcheck is wrong when it reports
 * the rows of an interlaced image of fewer than 8 bits per pixel, as
 * png_read_png returns them, as uninitialised.  Build with
 * "cc -O2 memcheck_interlaced_rows.c -lpng" and run it, then run it again
 * under "valgrind -q ./a.out"; on Debian 12 (libpng 1.6.39, gcc 12,
 * valgrind 3.19) both print
 *   fills 00 and ff: same rows, as written
 *   merged byte 12 | 34: 14
 * and under valgrind memcheck also reports uninitialised values where the
 * two lines marked below use the rows and the merged byte.
 *
 * libpng allocates the rows itself, without clearing them, and writes each
 * pass's pixels into them as png_combine_row merges a byte: new bits under a
 * mask, the other bits kept.  The compiler turns (d & ~m) | (s & m) into
 * d ^ ((d ^ s) & m), and through the exclusive or memcheck keeps every bit of
 * an uninitialised d uninitialised, although after the last pass no bit of a
 * row's pixels comes from d.  The rows are the same whatever the memory held
 * before (two reads whose every allocation is filled with 00 and ff first),
 * and merge() below shows the same loss of track on its own.  The image is
 * 13x11 palette of 4 bits, Adam7; the bits after each row's last pixel are
 * left out of the comparison (see read_png_padding.c). */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define W 13
#define H 11
#define ROWBYTES ((W * 4 + 7) / 8)

static unsigned char in[4096];
static size_t in_size, in_at;
static int fill;

static void put(png_structp p, png_bytep d, size_t n)
{
   (void)p;
   memcpy(in + in_size, d, n);
   in_size += n;
}
static void get(png_structp p, png_bytep d, size_t n)
{
   if (in_at + n > in_size)
      png_error(p, "end of data");
   memcpy(d, in + in_at, n);
   in_at += n;
}
static void flush(png_structp p) { (void)p; }

/* Fills every block with `fill` when it is 0 or more. */
static png_voidp filled_malloc(png_structp p, png_alloc_size_t n)
{
   void *b = malloc(n);
   (void)p;
   if (b != NULL && fill >= 0)
      memset(b, fill, n);
   return b;
}
static void plain_free(png_structp p, png_voidp b)
{
   (void)p;
   free(b);
}

/* Reads the file with png_read_png into `rows`, last byte's unused bits 0. */
static void read_rows(int f, unsigned char rows[H][ROWBYTES])
{
   png_structp r = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, 0, 0, 0, 0, filled_malloc,
                                            plain_free);
   png_infop ri = png_create_info_struct(r);
   int y;
   fill = f, in_at = 0;
   if (setjmp(png_jmpbuf(r)))
      exit(1);
   png_set_read_fn(r, NULL, get);
   png_read_png(r, ri, PNG_TRANSFORM_IDENTITY, NULL);
   for (y = 0; y < H; ++y)
   {
      memcpy(rows[y], png_get_rows(r, ri)[y], ROWBYTES);
      rows[y][ROWBYTES - 1] &= 0xf0;
   }
   png_destroy_read_struct(&r, &ri, NULL);
}

__attribute__((noinline)) static void merge(unsigned char *d, unsigned char s, unsigned int m)
{
   *d = (unsigned char)((*d & ~m) | (s & m));
}

int main(void)
{
   png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop wi = png_create_info_struct(w);
   png_color palette[16];
   unsigned char image[H][ROWBYTES], zeros[H][ROWBYTES], ones[H][ROWBYTES], plain[H][ROWBYTES];
   png_bytep rows[H];
   unsigned char *merged = malloc(1);
   int i, y;
   if (setjmp(png_jmpbuf(w)) || merged == NULL)
      return 1;
   for (i = 0; i < 16; ++i)
      palette[i].red = palette[i].green = palette[i].blue = (png_byte)(i * 17);
   for (y = 0; y < H; ++y)
   {
      for (i = 0; i < ROWBYTES; ++i)
         image[y][i] = (unsigned char)(y * 37 + i * 11 + 5);
      image[y][ROWBYTES - 1] &= 0xf0;
      rows[y] = image[y];
   }
   png_set_write_fn(w, NULL, put, flush);
   png_set_IHDR(w, wi, W, H, 4, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_ADAM7, 0, 0);
   png_set_PLTE(w, wi, palette, 16);
   png_set_rows(w, wi, rows);
   png_write_png(w, wi, PNG_TRANSFORM_IDENTITY, NULL);
   png_destroy_write_struct(&w, &wi);

   read_rows(0x00, zeros);
   read_rows(0xff, ones);
   read_rows(-1, plain);
   printf("fills 00 and ff: %s rows, %s\n", memcmp(zeros, ones, sizeof zeros) ? "different" : "same",
          memcmp(zeros, image, sizeof image) ? "not as written" : "as written");
   if (memcmp(plain, image, sizeof image) != 0) /* memcheck reports this comparison */
      printf("rows read into uninitialised memory are not as written\n");

   merge(merged, 0x12, 0xf0);
   merge(merged, 0x34, 0x0f);
   printf("merged byte 12 | 34: %02x\n", *merged); /* and this one */
   free(merged);
   return 0;
}
