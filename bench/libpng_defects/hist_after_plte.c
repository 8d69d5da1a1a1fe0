/* Does libpng accept a hIST chunk where the PNG standard puts it, after
 * PLTE and before IDAT?  Build with "cc hist_after_plte.c -lpng -lz" and run;
 * a correct reader reads the file without a message and returns the
 * frequencies 1 2 3 4. */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>

static void on_warning(png_structp png, png_const_charp message)
{
   (void)png;
   printf("  libpng warning: %s\n", message);
}

static void on_error(png_structp png, png_const_charp message)
{
   printf("  libpng error: %s\n", message);
   png_longjmp(png, 1);
}

int main(void)
{
   /* A 4-entry 2-bit palette image, written by libpng itself:
    * IHDR PLTE hIST IDAT IEND. */
   FILE *f = tmpfile();
   png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop wi = png_create_info_struct(w);
   png_init_io(w, f);
   png_set_IHDR(w, wi, 4, 1, 2, PNG_COLOR_TYPE_PALETTE, 0, 0, 0);
   png_color palette[4] = {{0, 0, 0}, {85, 85, 85}, {170, 170, 170}, {255, 255, 255}};
   png_set_PLTE(w, wi, palette, 4);
   png_uint_16 hist[4] = {1, 2, 3, 4};
   png_set_hIST(w, wi, hist);
   png_write_info(w, wi);
   png_byte row[1] = {0x1b};
   png_write_row(w, row);
   png_write_end(w, wi);
   png_destroy_write_struct(&w, &wi);

   rewind(f);
   printf("file:");
   for (long at = 8;;)
   {
      unsigned char head[8];
      fseek(f, at, SEEK_SET);
      if (fread(head, 1, 8, f) != 8)
         break;
      printf(" %.4s", (const char *)head + 4);
      at += 12 + ((long)head[0] << 24 | (long)head[1] << 16 | head[2] << 8 | head[3]);
   }
   printf("\n");

   rewind(f);
   png_structp r = png_create_read_struct(PNG_LIBPNG_VER_STRING, 0, on_error, on_warning);
   png_infop ri = png_create_info_struct(r);
   printf("libpng %s reads it:\n", png_get_libpng_ver(r));
   if (setjmp(png_jmpbuf(r)) == 0)
   {
      png_init_io(r, f);
      png_read_info(r, ri);
      png_uint_16p got = NULL;
      if (png_get_hIST(r, ri, &got) != 0)
         printf("  hIST read: %u %u %u %u (expected 1 2 3 4)\n", got[0], got[1], got[2], got[3]);
      else
         printf("  no hIST (the file has one, after PLTE)\n");
   }
   png_destroy_read_struct(&r, &ri, NULL);
   fclose(f);
   return 0;
}
