/* Does a png_set_* call accept data that png_get_* returned from the same
 * info structure?  Build with "cc setter_aliasing.c -lpng -lz" and run; run
 * it with validate-libpng's page-guarded allocator preloaded
 * (LD_PRELOAD=build/bin/libcrcanary-guard.so) or under valgrind to see
 * where it reads.
 *
 * Each setter frees the structure's old copy before it copies the new data:
 * when the new data is that old copy (a program that edits a palette, a
 * transparency table or a histogram in place and sets it again), the copy
 * reads freed memory.  With the system's allocator the freed block usually
 * still holds the old bytes, so the result looks right; the guarded
 * allocator stops the program at the read. */
#include <png.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
   png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
   png_infop info = png_create_info_struct(png);
   if (png == NULL || info == NULL || setjmp(png_jmpbuf(png)))
   {
      printf("libpng error\n");
      return 1;
   }
   png_set_IHDR(png, info, 4, 4, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
   png_color palette[16];
   for (int i = 0; i < 16; ++i)
      palette[i].red = palette[i].green = palette[i].blue = (png_byte)(i * 16);
   png_set_PLTE(png, info, palette, 16);
   png_byte alpha[16];
   memset(alpha, 0x80, sizeof alpha);
   png_set_tRNS(png, info, alpha, 16, NULL);
   png_uint_16 hist[16];
   for (int i = 0; i < 16; ++i)
      hist[i] = (png_uint_16)(i + 1);
   png_set_hIST(png, info, hist);

   png_colorp p = NULL;
   int n = 0;
   png_get_PLTE(png, info, &p, &n);
   printf("PLTE again from its own copy: ");
   fflush(stdout);
   png_set_PLTE(png, info, p, n);
   png_get_PLTE(png, info, &p, &n);
   printf("%d entries, entry 5 = %d\n", n, p[5].red);

   png_bytep t = NULL;
   int nt = 0;
   png_get_tRNS(png, info, &t, &nt, NULL);
   printf("tRNS again from its own copy: ");
   fflush(stdout);
   png_set_tRNS(png, info, t, nt, NULL);
   png_get_tRNS(png, info, &t, &nt, NULL);
   printf("%d entries, entry 5 = %d\n", nt, t[5]);

   png_uint_16p h = NULL;
   png_get_hIST(png, info, &h);
   printf("hIST again from its own copy: ");
   fflush(stdout);
   png_set_hIST(png, info, h);
   png_get_hIST(png, info, &h);
   printf("entry 5 = %d\n", h[5]);
   png_destroy_write_struct(&png, &info);
   return 0;
}
