/* Does a colour-mapped read of partly transparent RGBA pixels pick entries
 * near the pixels' colours?  Build with "cc simplified_colormap_alpha.c
 * -lpng -lz" and run.
 *
 * png.h: colour-map entries are samples "encoded as above", and each image
 * byte "select[s] the relevant sample from the color-map"; libpng(3) and
 * png.h leave the choice of entries to libpng, but any map of at most 256
 * entries that approximates the image by near entries keeps each channel of
 * a pixel within half the range (128) of its entry: a map that reaches both
 * ends of every channel at each alpha level does.  The map libpng builds
 * does hold such entries (printed below).
 *
 * The image: one row of pure red, green and blue, and yellow, each at alpha
 * 128/255, then opaque white.  Each line prints, for one pixel, the entry
 * the colour-mapped read (PNG_FORMAT_RGBA_COLORMAP) gives, the direct read
 * (PNG_FORMAT_RGBA) of the same pixel and "ok" or "FAR" (a channel more than
 * 128 from the direct read).  The same is then done without alpha on a
 * background (PNG_FORMAT_RGB_COLORMAP against PNG_FORMAT_RGB, background
 * (0,0,255)).  A correct libpng prints "ok" on every line; libpng 1.6.39
 * maps partly transparent pixels by the red channel alone (red comes out
 * white, green black).
 */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define W 5

static const png_byte pixels[W][4] = {
   {255, 0, 0, 128}, {0, 255, 0, 128}, {0, 0, 255, 128}, {255, 255, 0, 128}, {255, 255, 255, 255}};

static int read_as(const void *png, size_t size, png_uint_32 format, const png_color *bg,
                   png_byte *out, png_byte *map, png_uint_32 *entries)
{
   png_image im;
   memset(&im, 0, sizeof im);
   im.version = PNG_IMAGE_VERSION;
   if (!png_image_begin_read_from_memory(&im, png, size))
      return 0;
   im.format = format;
   if (!png_image_finish_read(&im, bg, out, 0, map))
   {
      printf("finish_read failed: %s\n", im.message);
      return 0;
   }
   if (entries != NULL)
      *entries = im.colormap_entries;
   return 1;
}

static int compare(const png_byte *png, size_t size, png_uint_32 format, const png_color *bg)
{
   const int channels = (format & PNG_FORMAT_FLAG_ALPHA) ? 4 : 3;
   png_byte direct[W * 4], index[W], map[256 * 4];
   png_uint_32 entries = 0;
   int bad = 0;
   if (!read_as(png, size, format, bg, direct, NULL, NULL) ||
       !read_as(png, size, format | PNG_FORMAT_FLAG_COLORMAP, bg, index, map, &entries))
      return 1;
   printf("%s%s, %u entries\n", channels == 4 ? "RGBA" : "RGB",
          bg != NULL ? " on background (0,0,255)" : "", (unsigned)entries);
   for (int x = 0; x < W; ++x)
   {
      const png_byte *e = map + channels * index[x];
      const png_byte *d = direct + channels * x;
      int far = 0;
      for (int c = 0; c < channels; ++c)
         far |= abs(e[c] - d[c]) > 128;
      printf("  pixel (%3u,%3u,%3u,%3u): entry %3u = (%3u,%3u,%3u", pixels[x][0], pixels[x][1],
             pixels[x][2], pixels[x][3], index[x], e[0], e[1], e[2]);
      if (channels == 4)
         printf(",%3u", e[3]);
      printf("), direct (%3u,%3u,%3u", d[0], d[1], d[2]);
      if (channels == 4)
         printf(",%3u", d[3]);
      printf(") %s\n", far ? "FAR" : "ok");
      bad |= far;
   }
   /* Entries near each pixel exist in the map all the same. */
   for (int x = 0; x < W && channels == 4; ++x)
   {
      int best = -1, best_d = 1 << 30;
      for (png_uint_32 i = 0; i < entries; ++i)
      {
         int d = 0;
         for (int c = 0; c < 4; ++c)
            d += abs(map[4 * i + c] - direct[4 * x + c]);
         if (d < best_d)
            best_d = d, best = (int)i;
      }
      printf("    the map's nearest entry to pixel %d: %d = (%u,%u,%u,%u)\n", x, best,
             map[4 * best], map[4 * best + 1], map[4 * best + 2], map[4 * best + 3]);
   }
   return bad;
}

int main(void)
{
   png_image im;
   memset(&im, 0, sizeof im);
   im.version = PNG_IMAGE_VERSION;
   im.width = W;
   im.height = 1;
   im.format = PNG_FORMAT_RGBA;
   size_t size = 0;
   if (!png_image_write_to_memory(&im, NULL, &size, 0, pixels, 0, NULL))
      return printf("write failed: %s\n", im.message), 2;
   png_byte *png = malloc(size);
   if (!png_image_write_to_memory(&im, png, &size, 0, pixels, 0, NULL))
      return printf("write failed: %s\n", im.message), 2;
   printf("libpng %s\n", png_get_libpng_ver(NULL));
   const png_color blue = {0, 0, 255};
   int bad = compare(png, size, PNG_FORMAT_RGBA, NULL);
   bad |= compare(png, size, PNG_FORMAT_RGB, &blue);
   printf("%s\n", bad ? "colour-mapped entries far from the pixels" : "all near");
   free(png);
   return bad;
}
