/* Shows three read settings of libpng 1.6.39 that do not do what its manual
 * says: build with "cc read_limits.c -lpng" and run; a correct libpng prints
 *   warn/use gAMA: used
 *   cache 5: 4 tEXt read
 *   malloc max 107: 0 tEXt read
 * The manual: PNG_CRC_WARN_USE means "warn/use data"; png_set_chunk_cache_max
 * sets "the limit on the total number of such chunks that will be stored";
 * with png_set_chunk_malloc_max "any chunks that would cause either of these
 * limits to be exceeded will be ignored".  The image is 1x1 gray with a gAMA
 * chunk whose CRC is wrong and four tEXt chunks of 108 data bytes. */
#include <png.h>
#include <stdio.h>
#include <string.h>

static unsigned char file[4096];
static size_t file_size, file_at;

static void put(png_structp p, png_bytep d, size_t n)
{
   (void)p;
   memcpy(file + file_size, d, n);
   file_size += n;
}
static void get(png_structp p, png_bytep d, size_t n)
{
   if (file_at + n > file_size)
      png_error(p, "end of data");
   memcpy(d, file + file_at, n);
   file_at += n;
}
static void flush(png_structp p) { (void)p; }
static void quiet(png_structp p, png_const_charp m) { (void)p, (void)m; }

/* Reads the file with the settings; prints what it found. */
static void read_with(const char *label, int ancillary, png_uint_32 cache, size_t malloc_max)
{
   png_structp r = png_create_read_struct(PNG_LIBPNG_VER_STRING, 0, 0, quiet);
   png_infop ri = png_create_info_struct(r);
   png_byte row[1];
   png_fixed_point g = 0;
   png_textp t = NULL;
   if (setjmp(png_jmpbuf(r)))
   {
      printf("%s: error\n", label);
      png_destroy_read_struct(&r, &ri, NULL);
      return;
   }
   file_at = 0;
   png_set_read_fn(r, NULL, get);
   png_set_crc_action(r, PNG_CRC_DEFAULT, ancillary);
   if (cache)
      png_set_chunk_cache_max(r, cache);
   if (malloc_max)
      png_set_chunk_malloc_max(r, malloc_max);
   png_read_info(r, ri);
   png_read_row(r, row, NULL);
   png_read_end(r, ri);
   if (ancillary == PNG_CRC_WARN_USE)
      printf("%s: %s\n", label, png_get_gAMA_fixed(r, ri, &g) ? "used" : "discarded");
   else
      printf("%s: %d tEXt read\n", label, png_get_text(r, ri, &t, NULL));
   png_destroy_read_struct(&r, &ri, NULL);
}

int main(void)
{
   png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop wi = png_create_info_struct(w);
   png_text texts[4];
   char key[] = "Comment", text[101];
   png_byte row[1] = {7};
   size_t i;
   memset(text, 'x', 100);
   text[100] = 0;
   memset(texts, 0, sizeof texts);
   for (i = 0; i < 4; ++i)
      texts[i].compression = PNG_TEXT_COMPRESSION_NONE, texts[i].key = key, texts[i].text = text;
   png_set_write_fn(w, NULL, put, flush);
   png_set_IHDR(w, wi, 1, 1, 8, PNG_COLOR_TYPE_GRAY, 0, 0, 0);
   png_set_gAMA_fixed(w, wi, 45455);
   png_set_text(w, wi, texts, 4);
   png_write_info(w, wi);
   png_write_row(w, row);
   png_write_end(w, NULL);
   png_destroy_write_struct(&w, &wi);
   /* The gAMA chunk follows IHDR: its CRC ends at 8 + 25 + 16. */
   file[8 + 25 + 15] ^= 0x5a;
   read_with("warn/use gAMA", PNG_CRC_WARN_USE, 0, 0);
   read_with("cache 5", PNG_CRC_DEFAULT, 5, 0);
   read_with("malloc max 107", PNG_CRC_DEFAULT, 0, 107);
   return 0;
}
