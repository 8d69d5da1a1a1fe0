// Writes the input images of bench/zmender_speed.sh into the directory given
// as the only argument: large PNGs that look like real ones to a compressor:
// a photograph (smooth shading with sensor noise), a screenshot (large flat
// areas, window frames and rows of small repeated glyphs), palette art
// (dithered bands and sprites), a 16-bit scan, and interlaced versions.
// Together they are well over 20 MB compressed.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <png.h>

namespace {

enum kind
{
   PHOTO,
   SCREENSHOT,
   PALETTE_ART
};

struct image_spec
{
   const char *name;
   kind content;
   std::uint32_t width, height;
   int color_type, bit_depth, interlace;
};

const image_spec images[] = {
   {"photo-rgb8", PHOTO, 3000, 2000, PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE},
   {"photo-rgba8-adam7", PHOTO, 1600, 1200, PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_ADAM7},
   {"scan-gray16", PHOTO, 2400, 1800, PNG_COLOR_TYPE_GRAY, 16, PNG_INTERLACE_NONE},
   {"photo-rgb16-adam7", PHOTO, 1200, 900, PNG_COLOR_TYPE_RGB, 16, PNG_INTERLACE_ADAM7},
   {"screenshot-rgb8", SCREENSHOT, 2560, 1600, PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE},
   {"screenshot-rgba8-adam7", SCREENSHOT, 1920, 1200, PNG_COLOR_TYPE_RGB_ALPHA, 8,
    PNG_INTERLACE_ADAM7},
   {"art-palette8", PALETTE_ART, 2048, 2048, PNG_COLOR_TYPE_PALETTE, 8, PNG_INTERLACE_NONE},
   {"art-palette4-adam7", PALETTE_ART, 2048, 1536, PNG_COLOR_TYPE_PALETTE, 4, PNG_INTERLACE_ADAM7},
};

int channels(int color_type)
{
   switch (color_type)
   {
   case PNG_COLOR_TYPE_RGB:
      return 3;
   case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
   case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
   default:
      return 1;
   }
}

std::uint32_t hash(std::uint32_t x)
{
   x ^= x >> 16;
   x *= 0x7feb352dU;
   x ^= x >> 15;
   x *= 0x846ca68bU;
   x ^= x >> 16;
   return x;
}

// A sample of channel c at (x, y) as a 16-bit value.
std::uint32_t sample(const image_spec &s, std::uint32_t x, std::uint32_t y, int c)
{
   switch (s.content)
   {
   case PHOTO:
   {
      // Smooth shading (a sky gradient and a few soft blobs) with noise in
      // the low bits, as a camera gives.
      double fx = double(x) / s.width, fy = double(y) / s.height;
      double v = 0.35 + 0.4 * fy + 0.15 * fx * (c + 1) / 3.0;
      double dx = fx - 0.6, dy = fy - 0.4;
      v += 0.3 / (1.0 + 40.0 * (dx * dx + dy * dy));
      if (v > 1.0)
         v = 1.0;
      std::uint32_t base = static_cast<std::uint32_t>(v * 60000.0);
      std::uint32_t noise = hash(x * 7919U + y * 104729U + static_cast<std::uint32_t>(c) * 31U) &
                            0x7ff;
      return (base + noise) & 0xffff;
   }

   case SCREENSHOT:
   {
      // A desktop: background, title bars, window bodies, and text lines made
      // of a few glyph shapes repeated along the row.
      std::uint32_t wx = x % 1280, wy = y % 800;
      if (wy < 28)
         return c == 2 ? 0xc000 : 0x3000; // title bar
      if (wx < 4 || wx > 1275 || wy > 795)
         return 0x8080; // frame
      if (wx > 40 && wx < 1200 && (wy % 22) > 6 && (wy % 22) < 18)
      {
         std::uint32_t glyph = hash((wx / 9) + (wy / 22) * 1000U) % 23;
         std::uint32_t gx = wx % 9, gy = (wy % 22) - 7;
         bool ink = glyph < 20 && ((hash(glyph * 97U + gy * 13U + gx) & 3) == 0);
         return ink ? 0x1000 : 0xf8f8; // text on white
      }
      return c == 3 ? 0xffff : 0xf0f0; // window body
   }

   case PALETTE_ART:
   default:
   {
      // Dithered diagonal bands with sprites stamped on a grid.
      std::uint32_t band = ((x + y) / 48) % 12;
      std::uint32_t dither = ((x & 1) ^ (y & 1)) * 3;
      std::uint32_t sx = x % 64, sy = y % 64;
      if (sx < 24 && sy < 24 && (hash((x / 64) * 31U + (y / 64)) & 1))
         return ((hash(sx * 24 + sy) % 16) + 200) << 8;
      return ((band * 16 + dither) & 0xff) << 8;
   }
   }
}

bool write_image(const image_spec &s, const std::string &path)
{
   std::FILE *f = std::fopen(path.c_str(), "wb");
   if (!f)
      return false;
   const int ch = channels(s.color_type);
   const int bytes_per_sample = s.bit_depth == 16 ? 2 : 1;
   const std::size_t rowbytes = s.bit_depth < 8
                                   ? (static_cast<std::size_t>(s.width) * s.bit_depth + 7) / 8
                                   : static_cast<std::size_t>(s.width) * ch * bytes_per_sample;
   std::vector<png_byte> rows(rowbytes * s.height);
   for (std::uint32_t y = 0; y < s.height; ++y)
   {
      png_bytep row = rows.data() + y * rowbytes;
      for (std::uint32_t x = 0; x < s.width; ++x)
         for (int c = 0; c < ch; ++c)
         {
            std::uint32_t v = sample(s, x, y, c);
            if (s.bit_depth == 16)
            {
               std::size_t at = (static_cast<std::size_t>(x) * ch + c) * 2;
               row[at] = static_cast<png_byte>(v >> 8);
               row[at + 1] = static_cast<png_byte>(v);
            }
            else if (s.bit_depth == 8)
               row[static_cast<std::size_t>(x) * ch + c] = static_cast<png_byte>(v >> 8);
            else
            {
               // 4-bit palette indices, two to a byte.
               png_byte index = static_cast<png_byte>((v >> 8) & 0x0f);
               std::size_t at = x / 2;
               if (x % 2 == 0)
                  row[at] = static_cast<png_byte>(index << 4);
               else
                  row[at] = static_cast<png_byte>(row[at] | index);
            }
         }
   }
   std::vector<png_bytep> pointers(s.height);
   for (std::uint32_t y = 0; y < s.height; ++y)
      pointers[y] = rows.data() + y * rowbytes;

   png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
   png_infop info = png ? png_create_info_struct(png) : nullptr;
   if (!info)
   {
      png_destroy_write_struct(&png, &info);
      std::fclose(f);
      return false;
   }
   if (setjmp(png_jmpbuf(png)))
   {
      png_destroy_write_struct(&png, &info);
      std::fclose(f);
      return false;
   }
   png_init_io(png, f);
   png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.color_type, s.interlace,
                PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
   if (s.color_type == PNG_COLOR_TYPE_PALETTE)
   {
      png_color palette[256];
      for (int i = 0; i < 256; ++i)
         palette[i] = {static_cast<png_byte>(i), static_cast<png_byte>(255 - i),
                       static_cast<png_byte>(i * 7)};
      png_set_PLTE(png, info, palette, 1 << s.bit_depth);
   }
   png_text text[1];
   text[0].compression = PNG_TEXT_COMPRESSION_zTXt;
   text[0].key = const_cast<char *>("Comment");
   std::string comment(4000, 'b');
   text[0].text = const_cast<char *>(comment.c_str());
   text[0].text_length = comment.size();
   png_set_text(png, info, text, 1);
   png_write_info(png, info);
   png_write_image(png, pointers.data());
   png_write_end(png, info);
   png_destroy_write_struct(&png, &info);
   return std::fclose(f) == 0;
}

} // namespace

int main(int argc, char **argv)
{
   if (argc != 2)
   {
      std::fprintf(stderr, "usage: %s directory\n", argv[0]);
      return 2;
   }
   for (const image_spec &s : images)
   {
      std::string path = std::string(argv[1]) + "/" + s.name + ".png";
      if (!write_image(s, path))
      {
         std::fprintf(stderr, "%s: cannot write\n", path.c_str());
         return 1;
      }
      std::printf("%s %ux%u\n", path.c_str(), s.width, s.height);
   }
   return 0;
}
