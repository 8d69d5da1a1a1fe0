/* Shows how libpng's writer orders png_set_shift and png_set_bgr: build with
 * "cc shift_bgr.c -lpng" and run; a correct writer stores C0 0B 0A. */
/* Does libpng's writer apply png_set_shift to the right channels when
 * png_set_bgr is also set?  The row is given in BGR order (as png_set_bgr
 * says); sBIT: red 4 bits, green 8, blue 8. */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
int main(void)
{
   FILE *f = tmpfile();
   png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop wi = png_create_info_struct(w);
   png_init_io(w, f);
   png_set_IHDR(w, wi, 1, 1, 8, PNG_COLOR_TYPE_RGB, 0, 0, 0);
   png_color_8 sig = {0};
   sig.red = 4, sig.green = 8, sig.blue = 8;
   png_set_sBIT(w, wi, &sig);
   png_write_info(w, wi);
   png_set_bgr(w);
   png_set_shift(w, &sig);
   png_byte row[3] = {0x0A /* blue */, 0x0B /* green */, 0x0C /* red, 4 bits */};
   png_write_row(w, row);
   png_write_end(w, wi);
   png_destroy_write_struct(&w, &wi);
   rewind(f);
   png_structp r = png_create_read_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop ri = png_create_info_struct(r);
   png_init_io(r, f);
   png_read_info(r, ri);
   png_byte out[3];
   png_read_row(r, out, NULL);
   printf("libpng %s: stored R G B = %02X %02X %02X (expected C0 0B 0A)\n", png_get_libpng_ver(r), out[0], out[1], out[2]);
   png_destroy_read_struct(&r, &ri, NULL);
   return 0;
}
