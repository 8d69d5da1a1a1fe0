/* Does png_read_png with PNG_TRANSFORM_SHIFT read a valid palette image that
 * carries sBIT?  For colour type 3 the PNG standard bounds each sBIT
 * value by 8 (the depth of the palette's samples), whatever the depth of
 * the indices; the manual calls png_set_shift with what png_get_sBIT
 * returned, and png_read_png does the same for PNG_TRANSFORM_SHIFT.  Build
 * with "cc shift_palette_sbit.c -lpng -lz" and run; a correct library reads
 * every image.  Gray images with sBIT within their depth are the control. */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>

static void on_error(png_structp png, png_const_charp message)
{
   printf("error \"%s\"", message);
   png_longjmp(png, 1);
}

static FILE *make_image(int color_type, int depth, int sbit)
{
   FILE *f = tmpfile();
   png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop wi = png_create_info_struct(w);
   png_init_io(w, f);
   png_set_IHDR(w, wi, 8, 1, depth, color_type, 0, 0, 0);
   if (color_type == PNG_COLOR_TYPE_PALETTE)
   {
      png_color palette[2] = {{0, 0, 0}, {248, 248, 248}};
      png_set_PLTE(w, wi, palette, 2); /* the row holds indices 0 and 1 */
   }
   png_color_8 sig = {0};
   sig.red = sig.green = sig.blue = sig.gray = (png_byte)sbit;
   png_set_sBIT(w, wi, &sig);
   png_write_info(w, wi);
   png_byte row[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};
   png_write_row(w, row);
   png_write_end(w, wi);
   png_destroy_write_struct(&w, &wi);
   rewind(f);
   return f;
}

int main(void)
{
   static const struct
   {
      int color_type, depth, sbit;
      const char *name;
   } images[] = {
      {PNG_COLOR_TYPE_PALETTE, 1, 5, "palette 1-bit, sBIT 5,5,5"},
      {PNG_COLOR_TYPE_PALETTE, 2, 5, "palette 2-bit, sBIT 5,5,5"},
      {PNG_COLOR_TYPE_PALETTE, 4, 5, "palette 4-bit, sBIT 5,5,5"},
      {PNG_COLOR_TYPE_PALETTE, 4, 4, "palette 4-bit, sBIT 4,4,4"},
      {PNG_COLOR_TYPE_PALETTE, 8, 5, "palette 8-bit, sBIT 5,5,5"},
      {PNG_COLOR_TYPE_GRAY, 4, 3, "gray 4-bit, sBIT 3"},
      {PNG_COLOR_TYPE_GRAY, 8, 5, "gray 8-bit, sBIT 5"},
   };
   for (size_t i = 0; i < sizeof images / sizeof images[0]; ++i)
   {
      FILE *f = make_image(images[i].color_type, images[i].depth, images[i].sbit);
      png_structp r = png_create_read_struct(PNG_LIBPNG_VER_STRING, 0, on_error, 0);
      png_infop ri = png_create_info_struct(r);
      printf("libpng %s, %s, png_read_png(PNG_TRANSFORM_SHIFT): ", png_get_libpng_ver(r),
             images[i].name);
      if (setjmp(png_jmpbuf(r)) == 0)
      {
         png_init_io(r, f);
         png_read_png(r, ri, PNG_TRANSFORM_SHIFT, NULL);
         printf("read, first byte %02X", png_get_rows(r, ri)[0][0]);
      }
      printf("\n");
      png_destroy_read_struct(&r, &ri, NULL);
      fclose(f);
   }
   return 0;
}
