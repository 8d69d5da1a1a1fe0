// Writes the input images of bench/zmender_speed.sh into the directory given
// as the only argument: large PNGs of several colour types, interlaced and
// not, whose pixels mix smooth gradients with noise so that they compress
// about as well as photographs do.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <png.h>

namespace {

struct image_spec
{
   const char *name;
   std::uint32_t width, height;
   int color_type, bit_depth, interlace;
};

const image_spec images[] = {
   {"rgb8", 2048, 1536, PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE},
   {"rgba8-adam7", 1536, 1536, PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_ADAM7},
   {"gray16", 2048, 1024, PNG_COLOR_TYPE_GRAY, 16, PNG_INTERLACE_NONE},
   {"palette8-adam7", 2048, 2048, PNG_COLOR_TYPE_PALETTE, 8, PNG_INTERLACE_ADAM7},
   {"graya8", 1024, 1024, PNG_COLOR_TYPE_GRAY_ALPHA, 8, PNG_INTERLACE_NONE},
   {"rgb16-adam7", 1024, 768, PNG_COLOR_TYPE_RGB, 16, PNG_INTERLACE_ADAM7},
};

int channels(int color_type)
{
   switch (color_type)
   {
   case PNG_COLOR_TYPE_RGB: return 3;
   case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
   case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
   default: return 1;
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

bool write_image(const image_spec &s, const std::string &path)
{
   std::FILE *f = std::fopen(path.c_str(), "wb");
   if (!f)
      return false;
   const int ch = channels(s.color_type);
   const std::size_t rowbytes = static_cast<std::size_t>(s.width) * ch * (s.bit_depth / 8);
   std::vector<png_byte> rows(rowbytes * s.height);
   for (std::uint32_t y = 0; y < s.height; ++y)
      for (std::uint32_t x = 0; x < s.width; ++x)
         for (int c = 0; c < ch; ++c)
         {
            std::uint32_t v = (x * (3 + c) + y * (5 - c) + ((x / 64) ^ (y / 64)) * 29) & 0xffff;
            v = (v << 6) ^ (hash(x * 7919 + y * 104729 + static_cast<std::uint32_t>(c)) & 0x3ff);
            std::size_t at = y * rowbytes + (static_cast<std::size_t>(x) * ch + c) * (s.bit_depth / 8);
            if (s.bit_depth == 16)
            {
               rows[at] = static_cast<png_byte>(v >> 8);
               rows[at + 1] = static_cast<png_byte>(v);
            }
            else
               rows[at] = static_cast<png_byte>(v >> 8);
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
      png_set_PLTE(png, info, palette, 256);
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
