/* Does the progressive reader check the CRC of a chunk after the image data
 * by that chunk's own class?  A good file with a zTXt chunk after IDAT is
 * read with the critical CRC action PNG_CRC_QUIET_USE and the ancillary one
 * PNG_CRC_ERROR_QUIT (and the other way round), by png_read_row and by
 * png_process_data.  Build with "cc push_crc_after_idat.c -lpng -lz" and run;
 * a correct library reads every one to the end without a message. */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char said[200];
static int ended;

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

static void on_info(png_structp png, png_infop info)
{
   (void)info;
   png_start_read_image(png);
}

static void on_end(png_structp png, png_infop info)
{
   (void)png, (void)info;
   ended = 1;
}

static unsigned char file[4096];
static size_t file_size;

static void to_file(png_structp png, png_bytep data, size_t length)
{
   (void)png;
   memcpy(file + file_size, data, length);
   file_size += length;
}

static void flush(png_structp png) { (void)png; }

int main(void)
{
   /* IHDR IDAT zTXt IEND: an 8x2 gray image with a compressed text after
    * the image data. */
   png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop wi = png_create_info_struct(w);
   png_set_write_fn(w, NULL, to_file, flush);
   png_set_IHDR(w, wi, 8, 2, 8, PNG_COLOR_TYPE_GRAY, 0, 0, 0);
   png_write_info(w, wi);
   png_byte row[8] = {1, 2, 3, 4, 5, 6, 7, 8};
   png_write_row(w, row);
   png_write_row(w, row);
   png_text text = {PNG_TEXT_COMPRESSION_zTXt, "Comment", "after the image data", 0, 0, 0, 0};
   png_set_text(w, wi, &text, 1);
   png_write_end(w, wi);
   png_destroy_write_struct(&w, &wi);

   static const struct
   {
      int crit, ancil;
      const char *name;
   } actions[] = {
      {PNG_CRC_QUIET_USE, PNG_CRC_ERROR_QUIT, "QUIET_USE/ERROR_QUIT"},
      {PNG_CRC_DEFAULT, PNG_CRC_QUIET_USE, "DEFAULT/QUIET_USE"},
   };
   for (int push = 0; push < 2; ++push)
      for (size_t i = 0; i < 2; ++i)
      {
         said[0] = 0, ended = 0;
         png_structp r = png_create_read_struct(PNG_LIBPNG_VER_STRING, 0, on_error, on_warning);
         png_infop ri = png_create_info_struct(r);
         printf("libpng %s, %s reader, crc %s: ", png_get_libpng_ver(r),
                push ? "progressive" : "sequential", actions[i].name);
         if (setjmp(png_jmpbuf(r)) == 0)
         {
            png_set_crc_action(r, actions[i].crit, actions[i].ancil);
            if (push)
            {
               png_set_progressive_read_fn(r, NULL, on_info, NULL, on_end);
               png_process_data(r, ri, file, file_size);
            }
            else
            {
               FILE *f = fmemopen(file, file_size, "rb");
               png_init_io(r, f);
               png_read_info(r, ri);
               png_read_row(r, row, NULL);
               png_read_row(r, row, NULL);
               png_read_end(r, ri);
               fclose(f);
               ended = 1;
            }
         }
         printf("%s%s%s\n", ended ? "read to the end" : "", ended && said[0] ? ", " : "", said);
         png_destroy_read_struct(&r, &ri, NULL);
      }
   return 0;
}
