/* Which CRC action does libpng apply to a wrong CRC on IEND, a critical chunk
 * that holds no data?  The manual gives png_set_crc_action's first argument
 * for critical chunks; the PNG standard lets a decoder ignore an error
 * that has no effect on the image.  Build with "cc iend_crc.c -lpng -lz" and
 * run: each line gives the actions and what the read of a 1x1 image ended
 * with. */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char said[200];

static void on_warning(png_structp png, png_const_charp message)
{
   (void)png;
   snprintf(said, sizeof said, "warning \"%s\"", message);
}

static void on_error(png_structp png, png_const_charp message)
{
   snprintf(said, sizeof said, "error \"%s\"", message);
   png_longjmp(png, 1);
}

int main(void)
{
   FILE *f = tmpfile();
   png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop wi = png_create_info_struct(w);
   png_init_io(w, f);
   png_set_IHDR(w, wi, 1, 1, 8, PNG_COLOR_TYPE_GRAY, 0, 0, 0);
   png_write_info(w, wi);
   png_byte row[1] = {7};
   png_write_row(w, row);
   png_write_end(w, wi);
   png_destroy_write_struct(&w, &wi);
   /* The last byte of the file is the last byte of IEND's CRC. */
   fseek(f, -1, SEEK_END);
   int last = fgetc(f);
   fseek(f, -1, SEEK_END);
   fputc(last ^ 0xff, f);

   static const struct
   {
      int crit, ancil;
      const char *name;
   } actions[] = {
      {PNG_CRC_DEFAULT, PNG_CRC_DEFAULT, "DEFAULT/DEFAULT"},
      {PNG_CRC_ERROR_QUIT, PNG_CRC_WARN_DISCARD, "ERROR_QUIT/WARN_DISCARD"},
      {PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT, "ERROR_QUIT/ERROR_QUIT"},
      {PNG_CRC_WARN_USE, PNG_CRC_WARN_USE, "WARN_USE/WARN_USE"},
      {PNG_CRC_WARN_USE, PNG_CRC_ERROR_QUIT, "WARN_USE/ERROR_QUIT"},
      {PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE, "QUIET_USE/QUIET_USE"},
   };
   for (size_t i = 0; i < sizeof actions / sizeof actions[0]; ++i)
   {
      rewind(f);
      said[0] = 0;
      png_structp r = png_create_read_struct(PNG_LIBPNG_VER_STRING, 0, on_error, on_warning);
      png_infop ri = png_create_info_struct(r);
      printf("libpng %s, wrong CRC on IEND, crc %s: ", png_get_libpng_ver(r), actions[i].name);
      if (setjmp(png_jmpbuf(r)) == 0)
      {
         png_init_io(r, f);
         png_set_crc_action(r, actions[i].crit, actions[i].ancil);
         png_read_info(r, ri);
         png_read_row(r, row, NULL);
         png_read_end(r, NULL);
         printf("read to the end%s%s\n", said[0] ? ", " : " silently", said);
      }
      else
         printf("%s\n", said);
      png_destroy_read_struct(&r, &ri, NULL);
   }
   fclose(f);
   return 0;
}
