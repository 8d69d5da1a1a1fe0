/* How libpng composes an 8-bit image with png_set_expand_16: build with
 * "cc expand16_compose.c -lpng" and run.  A one-pixel gray+alpha image
 * (gray 44, alpha 16, gAMA 1/2.2) is composed for a screen gamma of 2.2 on a
 * background with PNG_BACKGROUND_GAMMA_FILE: once at 8 bits on background
 * 214, once expanded to 16 bits on background 55025 (214.1 x 257).  libpng
 * cuts the 16-bit background to 8 bits, composes at 8 bits and only then
 * expands, so the 16-bit result is the 8-bit one times 257; the ideal value
 * is 208.08 (8 bits) or 53477.9 (16 bits). */
#include <png.h>
#include <stdio.h>
#include <string.h>

static unsigned char file[4096];
static size_t file_size, read_pos;

static void write_data(png_structp pp, png_bytep data, size_t n)
{
   (void)pp;
   memcpy(file + file_size, data, n);
   file_size += n;
}

static void flush_data(png_structp pp) { (void)pp; }

static void read_data(png_structp pp, png_bytep data, size_t n)
{
   (void)pp;
   memcpy(data, file + read_pos, n);
   read_pos += n;
}

static unsigned compose(unsigned background, int expand16)
{
   png_structp pp = png_create_read_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop ip = png_create_info_struct(pp);
   png_color_16 bg;
   png_byte out[8];
   unsigned value;
   read_pos = 0;
   png_set_read_fn(pp, 0, read_data);
   png_read_info(pp, ip);
   png_set_gamma_fixed(pp, 220000, 45455);
   memset(&bg, 0, sizeof bg);
   bg.gray = (png_uint_16)background;
   png_set_background_fixed(pp, &bg, PNG_BACKGROUND_GAMMA_FILE, 0, 0);
   if (expand16)
      png_set_expand_16(pp);
   png_read_update_info(pp, ip);
   png_read_row(pp, out, 0);
   value = expand16 ? (unsigned)(out[0] << 8 | out[1]) : out[0];
   png_destroy_read_struct(&pp, &ip, 0);
   return value;
}

int main(void)
{
   png_structp wp = png_create_write_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop wi = png_create_info_struct(wp);
   png_byte row[2] = {44, 16};
   unsigned v8, v16;
   png_set_write_fn(wp, 0, write_data, flush_data);
   png_set_IHDR(wp, wi, 1, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, 0, 0, 0);
   png_set_gAMA_fixed(wp, wi, 45455);
   png_write_info(wp, wi);
   png_write_row(wp, row);
   png_write_end(wp, wi);
   png_destroy_write_struct(&wp, &wi);

   v8 = compose(214, 0);
   v16 = compose(55025, 1);
   printf("8 bits: %u (ideal 208.08)\n16 bits: %u = %u x 257 (ideal 53477.9)\n", v8, v16,
          v16 / 257);
   return 0;
}
