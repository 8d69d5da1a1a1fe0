/* Shows that png_read_png hands out rows whose unused low bits are whatever its
 * allocator left in the memory, and that png_write_png writes those bits into
 * the IDAT of a copy: the copy of one file depends on the heap.  Build with
 * "cc read_png_padding.c -lpng" and run; libpng 1.6.39 prints
 *   fill 00: row byte 80, copy's IDAT 081d010200fdff0080 19
 *   fill ff: row byte bf, copy's IDAT 081d010200fdff00bf d1
 *   the copies differ
 * (the copy's IDAT is stored uncompressed: its first nine bytes end with the
 * filter byte and the row byte; then the last byte of its CRC).  A libpng that
 * sets the unused bits itself (to the file's, or to 0) prints row byte 80 both
 * times and "the copies are the same".  The image is 2x1 gray
 * of 1 bit per pixel, pixels 1 and 0: one row byte of which 6 bits are unused,
 * 0 in the file.  png_read_png allocates the row with png_malloc, and
 * png_combine_row keeps the destination's bits past the row's last pixel. */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned char in[1024], out[1024];
static size_t in_size, in_at, out_size;
static int fill;

static void put_in(png_structp p, png_bytep d, size_t n)
{
   (void)p;
   memcpy(in + in_size, d, n);
   in_size += n;
}
static void put_out(png_structp p, png_bytep d, size_t n)
{
   (void)p;
   memcpy(out + out_size, d, n);
   out_size += n;
}
static void get(png_structp p, png_bytep d, size_t n)
{
   if (in_at + n > in_size)
      png_error(p, "end of data");
   memcpy(d, in + in_at, n);
   in_at += n;
}
static void flush(png_structp p) { (void)p; }

/* Every block starts filled with `fill`, as reused heap memory may be. */
static png_voidp filled_malloc(png_structp p, png_alloc_size_t n)
{
   void *b = malloc(n);
   (void)p;
   if (b != NULL)
      memset(b, fill, n);
   return b;
}
static void plain_free(png_structp p, png_voidp b)
{
   (void)p;
   free(b);
}

/* Copies the file through png_read_png and png_write_png with every block
 * filled with `f`; prints the row byte and the copy's IDAT; returns the size
 * of the copy (its bytes are left in `out`). */
static size_t copy_with_fill(int f)
{
   png_structp r = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, 0, 0, 0, 0, filled_malloc,
                                            plain_free);
   png_infop ri = png_create_info_struct(r);
   png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop wi = png_create_info_struct(w);
   size_t i, at = 8;
   fill = f;
   if (setjmp(png_jmpbuf(r)) || setjmp(png_jmpbuf(w)))
   {
      printf("fill %02x: libpng error\n", f);
      exit(1);
   }
   in_at = 0, out_size = 0;
   png_set_read_fn(r, NULL, get);
   png_read_png(r, ri, PNG_TRANSFORM_IDENTITY, NULL);
   png_set_write_fn(w, NULL, put_out, flush);
   png_set_IHDR(w, wi, 2, 1, 1, PNG_COLOR_TYPE_GRAY, 0, 0, 0);
   png_set_compression_level(w, 0); /* the row byte stands in the IDAT as it is */
   png_set_rows(w, wi, png_get_rows(r, ri));
   png_write_png(w, wi, PNG_TRANSFORM_IDENTITY, NULL);
   printf("fill %02x: row byte %02x, copy's IDAT ", f, png_get_rows(r, ri)[0][0]);
   while (memcmp(out + at + 4, "IDAT", 4) != 0)
      at += 12 + png_get_uint_32(out + at);
   for (i = 0; i < 9; ++i)
      printf("%02x", out[at + 8 + i]);
   printf(" %02x\n", out[at + 8 + png_get_uint_32(out + at) + 3]);
   png_destroy_read_struct(&r, &ri, NULL);
   png_destroy_write_struct(&w, &wi);
   return out_size;
}

int main(void)
{
   png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop wi = png_create_info_struct(w);
   png_byte row[1] = {0x80}, copy[1024];
   size_t first;
   if (setjmp(png_jmpbuf(w)))
      return 1;
   png_set_write_fn(w, NULL, put_in, flush);
   png_set_IHDR(w, wi, 2, 1, 1, PNG_COLOR_TYPE_GRAY, 0, 0, 0);
   png_write_info(w, wi);
   png_write_row(w, row);
   png_write_end(w, wi);
   png_destroy_write_struct(&w, &wi);

   first = copy_with_fill(0x00);
   memcpy(copy, out, first);
   if (copy_with_fill(0xff) == first && memcmp(copy, out, first) == 0)
      printf("the copies are the same\n");
   else
      printf("the copies differ\n");
   return 0;
}
