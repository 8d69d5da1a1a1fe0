// Writes the test images of bench/dupliq_compression.sh into a directory:
// photographic-like, synthetic, palette, 16-bit, small and large PNGs,
// interlaced ones, and ones stored in a wider format than their pixels need
// (opaque RGBA, gray as RGB, 8-bit values as 16-bit), each written once by
// libpng with its default settings.
//   dupliq_images DIR
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <png.h>

namespace {

struct image
{
   std::string name;
   std::uint32_t w, h;
   int color_type, depth;
   std::vector<png_color> palette;
   std::vector<std::uint8_t> data; // packed rows, 16-bit big-endian
   int interlace = PNG_INTERLACE_NONE;
   std::size_t rowbytes() const
   {
      const int ch = color_type == PNG_COLOR_TYPE_RGB          ? 3
                     : color_type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                     : color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                               : 1;
      return (static_cast<std::size_t>(w) * static_cast<std::size_t>(ch * depth) + 7) / 8;
   }
};

std::uint32_t rng_state = 0x12345678;
double noise() // uniform in [-1, 1)
{
   rng_state ^= rng_state << 13;
   rng_state ^= rng_state >> 17;
   rng_state ^= rng_state << 5;
   return (rng_state & 0xffffff) / double(0x800000) - 1.0;
}

// Smooth value noise: bilinear interpolation of a random lattice.
struct lattice
{
   int n;
   std::vector<double> v;
   explicit lattice(int n_) : n(n_), v(static_cast<std::size_t>((n_ + 1) * (n_ + 1)))
   {
      for (double &x : v)
         x = noise();
   }
   double at(double x, double y) const // x, y in [0, 1]
   {
      const double fx = x * n, fy = y * n;
      const int ix = std::min(static_cast<int>(fx), n - 1),
                iy = std::min(static_cast<int>(fy), n - 1);
      const double tx = fx - ix, ty = fy - iy;
      auto g = [&](int a, int b) { return v[static_cast<std::size_t>(b * (n + 1) + a)]; };
      const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
      return (g(ix, iy) * (1 - sx) + g(ix + 1, iy) * sx) * (1 - sy) +
             (g(ix, iy + 1) * (1 - sx) + g(ix + 1, iy + 1) * sx) * sy;
   }
};

// A "photograph": several octaves of smooth noise per channel plus grain.
double photo_value(const std::vector<lattice> &octaves, double x, double y, double grain)
{
   double v = 0.5, a = 0.35;
   for (const lattice &l : octaves)
   {
      v += a * l.at(x, y);
      a *= 0.5;
   }
   v += grain * noise();
   return v < 0 ? 0 : v > 1 ? 1 : v;
}

image photo(const std::string &name, std::uint32_t w, std::uint32_t h, int channels, int depth)
{
   image im{name, w, h, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, depth, {}, {}};
   std::vector<std::vector<lattice>> oct(static_cast<std::size_t>(channels));
   for (auto &o : oct)
      for (int n : {3, 7, 17, 41, 97})
         o.emplace_back(n);
   const double grain = depth == 16 ? 0.004 : 0.012;
   for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
         for (int c = 0; c < channels; ++c)
         {
            const double v = photo_value(oct[static_cast<std::size_t>(c)], double(x) / w,
                                         double(y) / h, grain);
            if (depth == 16)
            {
               const unsigned s = static_cast<unsigned>(v * 65535 + 0.5);
               im.data.push_back(static_cast<std::uint8_t>(s >> 8));
               im.data.push_back(static_cast<std::uint8_t>(s));
            }
            else
               im.data.push_back(static_cast<std::uint8_t>(v * 255 + 0.5));
         }
   return im;
}

// A screenshot-like RGBA image: flat panels, gradients, thin lines, "text".
image synthetic(std::uint32_t w, std::uint32_t h)
{
   image im{"synthetic-rgba-800x600", w, h, PNG_COLOR_TYPE_RGB_ALPHA, 8, {}, {}};
   for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
      {
         std::uint8_t r = 240, g = 240, b = 245, a = 255;
         if (y < 40)
         {
            r = static_cast<std::uint8_t>(40 + y), g = 60,
            b = static_cast<std::uint8_t>(120 + 2 * y);
         }
         else if (x < 180)
            r = g = b = 225;
         if (x > 200 && x < 760 && y > 80 && y < 560 && (y / 14) % 2 == 0 &&
             ((x * 7 + y * 3) / 5) % 9 < 5 && (x / 60) % 5 != 4)
            r = g = b = 30; // text-like runs
         if ((x == 190 || y == 70) && y > 40)
            r = 120, g = 120, b = 130;
         if (x > 600 && y > 400 && x < 780 && y < 580)
         {
            r = static_cast<std::uint8_t>(x - 600), g = static_cast<std::uint8_t>(y - 400), b = 200;
            a = static_cast<std::uint8_t>(128 + (x + y) % 128);
         }
         im.data.insert(im.data.end(), {r, g, b, a});
      }
   return im;
}

// A palette image: a photograph quantised to 6 x 6 x 6 levels (216 colours).
image palette_photo(const std::string &name, std::uint32_t w, std::uint32_t h)
{
   image src = photo(name, w, h, 3, 8);
   image im{name, w, h, PNG_COLOR_TYPE_PALETTE, 8, {}, {}};
   for (int i = 0; i < 216; ++i)
      im.palette.push_back(png_color{static_cast<png_byte>(i / 36 * 51),
                                     static_cast<png_byte>(i / 6 % 6 * 51),
                                     static_cast<png_byte>(i % 6 * 51)});
   for (std::size_t p = 0; p < src.data.size(); p += 3)
   {
      auto q = [&](std::size_t c) { return (src.data[p + c] + 25) / 51; };
      im.data.push_back(static_cast<std::uint8_t>(q(0) * 36 + q(1) * 6 + q(2)));
   }
   return im;
}

// A 4-bit palette icon with few colours.
image icon(std::uint32_t size)
{
   image im{"icon-p4-" + std::to_string(size), size, size, PNG_COLOR_TYPE_PALETTE, 4, {}, {}};
   for (int i = 0; i < 16; ++i)
      im.palette.push_back(png_color{static_cast<png_byte>(i * 17),
                                     static_cast<png_byte>(255 - i * 13),
                                     static_cast<png_byte>(i * 5)});
   for (std::uint32_t y = 0; y < size; ++y)
      for (std::uint32_t x = 0; x < size; x += 2)
      {
         auto px = [&](std::uint32_t xx) {
            const double dx = xx - size / 2.0, dy = y - size / 2.0;
            return static_cast<unsigned>(std::sqrt(dx * dx + dy * dy)) % 16;
         };
         im.data.push_back(static_cast<std::uint8_t>(px(x) << 4 | px(x + 1)));
      }
   return im;
}

// A small RGBA icon with soft edges.
image small_rgba(std::uint32_t size)
{
   image im{"icon-rgba-" + std::to_string(size), size, size, PNG_COLOR_TYPE_RGB_ALPHA, 8, {}, {}};
   for (std::uint32_t y = 0; y < size; ++y)
      for (std::uint32_t x = 0; x < size; ++x)
      {
         const double dx = x - size / 2.0 + 0.5, dy = y - size / 2.0 + 0.5;
         const double d = std::sqrt(dx * dx + dy * dy) / (size / 2.0);
         const double a = d > 1 ? 0 : d > 0.8 ? (1 - d) * 5 : 1;
         im.data.insert(im.data.end(), {static_cast<std::uint8_t>(200 * (1 - d / 2)),
                                        static_cast<std::uint8_t>(80 + 100 * d), 40,
                                        static_cast<std::uint8_t>(a * 255)});
      }
   return im;
}

// 1-bit line art.
image line_art(std::uint32_t w, std::uint32_t h)
{
   image im{"lineart-g1-800x600", w, h, PNG_COLOR_TYPE_GRAY, 1, {}, {}};
   const std::size_t rb = (w + 7) / 8;
   im.data.assign(rb * h, 0);
   for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
      {
         const bool on = (x + y) % 37 == 0 || (x * x + y * y) % 1013 < 9 || y % 100 == 50 ||
                         x % 150 == 75;
         if (!on)
            im.data[y * rb + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
   return im;
}

// The same pixels in a wider format than they need: an opaque alpha channel,
// gray samples repeated as RGB, 8-bit samples stored as 16-bit (v * 257).
image with_alpha(image im, const std::string &name)
{
   std::vector<std::uint8_t> d;
   for (std::size_t i = 0; i < im.data.size(); i += 3)
      d.insert(d.end(), {im.data[i], im.data[i + 1], im.data[i + 2], 255});
   im.data.swap(d);
   im.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
   im.name = name;
   return im;
}

image gray_as_rgb(image im, const std::string &name)
{
   std::vector<std::uint8_t> d;
   for (std::uint8_t v : im.data)
      d.insert(d.end(), {v, v, v});
   im.data.swap(d);
   im.color_type = PNG_COLOR_TYPE_RGB;
   im.name = name;
   return im;
}

image as_16(image im, const std::string &name)
{
   std::vector<std::uint8_t> d;
   for (std::uint8_t v : im.data)
      d.insert(d.end(), {v, v});
   im.data.swap(d);
   im.depth = 16;
   im.name = name;
   return im;
}

image interlaced(image im, const std::string &name)
{
   im.interlace = PNG_INTERLACE_ADAM7;
   im.name = name;
   return im;
}

bool write_png(const std::string &path, const image &im)
{
   std::FILE *fp = std::fopen(path.c_str(), "wb");
   if (fp == nullptr)
      return false;
   png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
   png_infop info = png_create_info_struct(png);
   std::vector<png_bytep> rows(im.h);
   for (std::uint32_t y = 0; y < im.h; ++y)
      rows[y] = const_cast<png_bytep>(im.data.data()) + y * im.rowbytes();
   if (setjmp(png_jmpbuf(png)))
   {
      png_destroy_write_struct(&png, &info);
      std::fclose(fp);
      return false;
   }
   png_init_io(png, fp);
   png_set_IHDR(png, info, im.w, im.h, im.depth, im.color_type, im.interlace,
                PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
   if (!im.palette.empty())
      png_set_PLTE(png, info, im.palette.data(), static_cast<int>(im.palette.size()));
   png_set_rows(png, info, rows.data());
   png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
   png_destroy_write_struct(&png, &info);
   return std::fclose(fp) == 0;
}

} // namespace

int main(int argc, char **argv)
{
   if (argc != 2)
   {
      std::fprintf(stderr, "usage: dupliq_images DIR\n");
      return 2;
   }
   const std::string dir = argv[1];
   std::vector<image> images;
   images.push_back(photo("photo-rgb-640x480", 640, 480, 3, 8));
   images.push_back(photo("photo-rgb-1600x1200", 1600, 1200, 3, 8));
   images.push_back(photo("photo-gray-1024x768", 1024, 768, 1, 8));
   images.push_back(photo("photo-gray16-512x512", 512, 512, 1, 16));
   images.push_back(photo("photo-rgb16-256x256", 256, 256, 3, 16));
   images.push_back(synthetic(800, 600));
   images.push_back(palette_photo("palette-p8-640x480", 640, 480));
   images.push_back(line_art(800, 600));
   images.push_back(icon(64));
   images.push_back(small_rgba(32));
   images.push_back(with_alpha(photo("", 1280, 720, 3, 8), "photo-opaque-rgba-1280x720"));
   images.push_back(gray_as_rgb(photo("", 800, 600, 1, 8), "gray-as-rgb-800x600"));
   images.push_back(as_16(photo("", 400, 300, 3, 8), "rgb16-from-8bit-400x300"));
   images.push_back(interlaced(photo("", 640, 480, 3, 8), "photo-rgb-adam7-640x480"));
   images.push_back(interlaced(synthetic(800, 600), "synthetic-rgba-adam7-800x600"));
   for (const image &im : images)
      if (!write_png(dir + "/" + im.name + ".png", im))
      {
         std::fprintf(stderr, "dupliq_images: %s: write failed\n", im.name.c_str());
         return 1;
      }
   return 0;
}
