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
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include <png.h>

namespace {

// One image ready for write_png: data already holds the pixels packed the way PNG stores rows, so
// write_png only slices it into rows of rowbytes() bytes. color_type, depth and interlace go into
// the IHDR chunk, and palette and trans, when not empty, become PLTE and tRNS.
struct image
{
   std::string name;
   std::uint32_t w, h;
   int color_type, depth;
   std::vector<png_color> palette;
   std::vector<png_byte> trans;    // palette alpha (tRNS)
   std::vector<std::uint8_t> data; // packed rows, 16-bit big-endian
   int interlace = PNG_INTERLACE_NONE;
   bool metadata = false; // pHYs, tIME and text chunks, which optimizers may drop
   // Bits per pixel are channels times depth, rounded up to whole bytes per row; palette and gray
   // count as one channel. For example a 64-pixel 4-bit palette row is (64 * 4 + 7) / 8 = 32
   // bytes, and an 800-pixel 1-bit row is (800 + 7) / 8 = 100.
   std::size_t rowbytes() const
   {
      const int ch = color_type == PNG_COLOR_TYPE_RGB          ? 3
                     : color_type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                     : color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                               : 1;
      return (static_cast<std::size_t>(w) * static_cast<std::size_t>(ch * depth) + 7) / 8;
   }
};

// Every image draws from this one generator in the order main builds them, so adding, removing or
// reordering an image in main changes the pixels of all images built after it.
std::uint32_t rng_state = 0x12345678;
double noise() // uniform in [-1, 1)
{
   // A 32-bit xorshift step; from a non-zero state it never reaches zero.
   rng_state ^= rng_state << 13;
   rng_state ^= rng_state >> 17;
   rng_state ^= rng_state << 5;
   // The low 24 bits divided by 0x800000 fall in [0, 2), and subtracting 1 gives [-1, 1); a low
   // part of exactly 0x800000 gives 0.
   return (rng_state & 0xffffff) / double(0x800000) - 1.0;
}

// Smooth value noise: bilinear interpolation of a random lattice.
struct lattice
{
   // Cells per side; the grid holds (n + 1) x (n + 1) values so the last cell still has its right
   // and bottom corners.
   int n;
   std::vector<double> v;
   // Filling the grid draws (n + 1)^2 values from noise(), for example 16 for n = 3, so each
   // lattice built advances the shared generator.
   explicit lattice(int n_) : n(n_), v(static_cast<std::size_t>((n_ + 1) * (n_ + 1)))
   {
      for (double &x : v)
         x = noise();
   }
   double at(double x, double y) const // x, y in [0, 1]
   {
      // ix and iy are clamped to n - 1, so x = 1 falls in the last cell with tx = 1 and never
      // reads past the grid. Example: n = 3 and x = 0.5 give fx = 1.5, ix = 1, tx = 0.5.
      const double fx = x * n, fy = y * n;
      const int ix = std::min(static_cast<int>(fx), n - 1),
                iy = std::min(static_cast<int>(fy), n - 1);
      const double tx = fx - ix, ty = fy - iy;
      auto g = [&](int a, int b) { return v[static_cast<std::size_t>(b * (n + 1) + a)]; };
      // The smoothstep 3t^2 - 2t^3 flattens the blend at cell borders; tx = 0.5 still gives sx =
      // 0.5, an even mix of the two corners.
      const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
      return (g(ix, iy) * (1 - sx) + g(ix + 1, iy) * sx) * (1 - sy) +
             (g(ix, iy + 1) * (1 - sx) + g(ix + 1, iy + 1) * sx) * sy;
   }
};

// A "photograph": several octaves of smooth noise per channel plus grain.
double photo_value(const std::vector<lattice> &octaves, double x, double y, double grain)
{
   // Amplitudes start at 0.35 and halve, so five octaves add at most 0.35 + 0.175 + 0.0875 +
   // 0.04375 + 0.021875, about 0.68, around the mean 0.5. Grain adds at most its own size, and the
   // result is clamped into [0, 1].
   double v = 0.5, a = 0.35;
   for (const lattice &l : octaves)
   {
      v += a * l.at(x, y);
      a *= 0.5;
   }
   v += grain * noise();
   return v < 0 ? 0 : v > 1 ? 1 : v;
}

// Builds gray (channels 1) or RGB (channels 3) from five lattices per channel. All lattices are
// drawn channel by channel before any pixel is computed. 16-bit images get a third of the 8-bit
// grain.
image photo(const std::string &name, std::uint32_t w, std::uint32_t h, int channels, int depth)
{
   // Where a ninth initializer is given it sets interlace to 0, the value of PNG_INTERLACE_NONE;
   // metadata keeps its default false.
   image im{name, w,  h, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, depth, {},
            {},   {}, {}};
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
            // 16-bit samples go out high byte first, as PNG stores them; v = 0.5 gives s = 32768,
            // the bytes 0x80 0x00.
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
   // A title bar (y < 40) or a sidebar (x < 180) forms the base. Text runs, two grey rules and a
   // translucent corner block are then painted over it in turn, and later tests win where they
   // overlap.
   image im{"synthetic-rgba-800x600", w, h, PNG_COLOR_TYPE_RGB_ALPHA, 8, {}, {}, {}};
   for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
      {
         std::uint8_t r = 240, g = 240, b = 245, a = 255;
         if (y < 40)
         {
            // Over the 40 bar rows red runs from 40 to 79 and blue from 120 to 198, making a
            // vertical gradient.
            r = static_cast<std::uint8_t>(40 + y), g = 60,
            b = static_cast<std::uint8_t>(120 + 2 * y);
         }
         else if (x < 180)
            r = g = b = 225;
         // Dark runs appear in every other 14-row band. The sloped test keeps 5 of every 9 steps,
         // and every fifth 60-pixel column is left blank, splitting the runs into word-like
         // groups.
         if (x > 200 && x < 760 && y > 80 && y < 560 && (y / 14) % 2 == 0 &&
             ((x * 7 + y * 3) / 5) % 9 < 5 && (x / 60) % 5 != 4)
            r = g = b = 30; // text-like runs
         if ((x == 190 || y == 70) && y > 40)
            r = 120, g = 120, b = 130;
         // The block's colour follows its position and its alpha cycles over 128..255, so it is
         // the only part of the image that is not opaque; x - 600 stays below 180 and fits a byte.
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
   // The source photograph draws from the shared generator, so this image also shifts when earlier
   // images change.
   image src = photo(name, w, h, 3, 8);
   image im{name, w, h, PNG_COLOR_TYPE_PALETTE, 8, {}, {}, {}};
   // Entry i = r * 36 + g * 6 + b holds each level times 51, so levels 0..5 span 0..255.
   for (int i = 0; i < 216; ++i)
      im.palette.push_back(png_color{static_cast<png_byte>(i / 36 * 51),
                                     static_cast<png_byte>(i / 6 % 6 * 51),
                                     static_cast<png_byte>(i % 6 * 51)});
   for (std::size_t p = 0; p < src.data.size(); p += 3)
   {
      // Rounds a byte to the nearest of six levels: 0..25 give 0, 26..76 give 1, and 230..255 give
      // 5. For example (200, 100, 26) gives levels (4, 2, 1), which is index 157, the colour (204,
      // 102, 51).
      auto q = [&](std::size_t c) { return (src.data[p + c] + 25) / 51; };
      im.data.push_back(static_cast<std::uint8_t>(q(0) * 36 + q(1) * 6 + q(2)));
   }
   return im;
}

// A 4-bit palette icon with few colours.
image icon(std::uint32_t size)
{
   image im{"icon-p4-" + std::to_string(size), size, size, PNG_COLOR_TYPE_PALETTE, 4, {}, {}, {}};
   for (int i = 0; i < 16; ++i)
      im.palette.push_back(png_color{static_cast<png_byte>(i * 17),
                                     static_cast<png_byte>(255 - i * 13),
                                     static_cast<png_byte>(i * 5)});
   // Two 4-bit pixels share a byte, the left one in the high nibble as PNG packs them. With an odd
   // size the last low nibble of each row is padding.
   for (std::uint32_t y = 0; y < size; ++y)
      for (std::uint32_t x = 0; x < size; x += 2)
      {
         auto px = [&](std::uint32_t xx) {
            const double dx = xx - size / 2.0, dy = y - size / 2.0;
            // The index is the whole distance from the centre modulo 16, giving concentric rings
            // of the 16 colours; the centre pixel of the 64-pixel icon is at distance 0, index 0.
            return static_cast<unsigned>(std::sqrt(dx * dx + dy * dy)) % 16;
         };
         im.data.push_back(static_cast<std::uint8_t>(px(x) << 4 | px(x + 1)));
      }
   return im;
}

// A small RGBA icon with soft edges.
image small_rgba(std::uint32_t size)
{
   image im{
      "icon-rgba-" + std::to_string(size), size, size, PNG_COLOR_TYPE_RGB_ALPHA, 8, {}, {}, {}};
   for (std::uint32_t y = 0; y < size; ++y)
      for (std::uint32_t x = 0; x < size; ++x)
      {
         // The + 0.5 measures from pixel centres so the disc is symmetric, and d is 1 on its rim.
         const double dx = x - size / 2.0 + 0.5, dy = y - size / 2.0 + 0.5;
         const double d = std::sqrt(dx * dx + dy * dy) / (size / 2.0);
         // Alpha is full inside d = 0.8, falls linearly to 0 at d = 1 and is 0 outside; d = 0.9
         // gives 0.5, stored as 127.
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
   image im{"lineart-g1-800x600", w, h, PNG_COLOR_TYPE_GRAY, 1, {}, {}, {}};
   // Each row starts on a byte boundary, so 800 pixels take 100 bytes.
   const std::size_t rb = (w + 7) / 8;
   im.data.assign(rb * h, 0);
   for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
      {
         // Pixels on a diagonal, on the quadratic rings or on the grid lines stay 0, which is
         // black in 1-bit gray. Every other bit is set to 1 (white), with the most significant bit
         // as the leftmost pixel.
         const bool on = (x + y) % 37 == 0 || (x * x + y * y) % 1013 < 9 || y % 100 == 50 ||
                         x % 150 == 75;
         if (!on)
            im.data[y * rb + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
   return im;
}

// A screenshot: flat window areas, a title bar gradient and "text": glyph-like
// patterns of strokes with grey anti-aliasing, in RGB.
image screenshot(std::uint32_t w, std::uint32_t h)
{
   image im{"screenshot-text-rgb-1024x640", w, h, PNG_COLOR_TYPE_RGB, 8, {}, {}, {}};
   // Marks the image for the text, pHYs and tIME chunks, which write_png adds only when metadata
   // is set.
   im.metadata = true;
   for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
      {
         unsigned r = 250, g = 250, b = 250;
         if (y < 28)
            r = 60 + y * 3, g = 90 + y * 2, b = 160 + y * 3;
         else if (x < 220)
            r = g = 236, b = 240;
         // For y < 40 the unsigned subtraction wraps, but line and ly are used only after the y >=
         // 40 test below.
         const std::uint32_t line = (y - 40) / 18, ly = (y - 40) % 18;
         // Text rows are 18 pixels high, with glyphs on their rows 3..13. Every seventh row is
         // left empty like a paragraph gap, and text stops 20 pixels short of the right edge.
         if (y >= 40 && x >= 240 && x < w - 20 && ly >= 3 && ly < 14 && line % 7 != 6)
         {
            // a glyph every 9 pixels, its strokes chosen by a hash of its place
            const std::uint32_t gx = (x - 240) / 9, cx = (x - 240) % 9, cy = ly - 3;
            const std::uint32_t code = (gx * 2654435761U) ^ (line * 40503U);
            // Every eighth glyph cell stays blank as a word gap, and columns 7 and 8 of each cell
            // as letter spacing.
            if (gx % 8 != 7 && cx < 7)
            {
               // If bit cy % 5 of the glyph's code is set, the glyph gets two vertical strokes at
               // columns 1 and 5. Otherwise bit 7 picks three horizontal bars at rows 0, 5 and 10,
               // and failing both the glyph gets a single middle column.
               const bool stroke = ((code >> (cy % 5)) & 1) != 0 ? cx == 1 || cx == 5
                                   : ((code >> 7) & 1) != 0      ? cy == 0 || cy == 5 || cy == 10
                                                                 : cx == 3;
               // Beside vertical strokes the outer columns get one of four light greys (170..200)
               // as anti-aliasing.
               const bool edge = ((code >> (cy % 5)) & 1) != 0 && (cx == 0 || cx == 6);
               if (stroke)
                  r = g = b = 40;
               else if (edge)
                  r = g = b = 170 + (code % 4) * 10;
            }
         }
         // Drawn last, so the buttons cover the sidebar: 20 of every 30 rows below y = 40, between
         // x = 17 and 199.
         if (x < 220 && y > 40 && (y - 40) % 30 < 20 && x > 16 && x < 200)
            r = 210, g = 220, b = 240; // side panel buttons
         im.data.insert(im.data.end(), {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                        static_cast<std::uint8_t>(b)});
      }
   return im;
}

// Palette art: stripes and bands of a smooth colour ramp, with the palette
// in a scrambled order (as an editor may leave it).
image palette_stripes(std::uint32_t w, std::uint32_t h)
{
   image im{"palette-stripes-p8-800x600", w, h, PNG_COLOR_TYPE_PALETTE, 8, {}, {}, {}};
   // A Fisher–Yates shuffle driven by noise(). (noise() + 1) * 0.5 lies in [0, 1), so j falls in
   // 0..i, and the modulo only guards rounding.
   int perm[200];
   for (int i = 0; i < 200; ++i)
      perm[i] = i;
   for (int i = 199; i > 0; --i)
   {
      const int j = static_cast<int>((noise() + 1) * 0.5 * (i + 1)) % (i + 1);
      std::swap(perm[i], perm[j]);
   }
   // The inverse of perm: palette entry i shows ramp shade perm[i], and where[s] is the entry that
   // shows shade s.
   int where[200];
   for (int i = 0; i < 200; ++i)
   {
      where[perm[i]] = i;
      // Shades 0..199 map to t in [0, 1] along one smooth ramp of colours.
      const double t = perm[i] / 199.0;
      im.palette.push_back(png_color{static_cast<png_byte>(40 + 200 * t),
                                     static_cast<png_byte>(200 - 150 * t * t),
                                     static_cast<png_byte>(90 + 120 * std::sin(3 * t))});
   }
   for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
      {
         // diagonal stripes whose shade drifts slowly, and a dither of grain
         int v = static_cast<int>(((x + 2 * y) / 12) % 20) * 5 + static_cast<int>(x * 60 / w) +
                 static_cast<int>(y * 30 / h);
         // A sparse dither raises one pixel in 23 by two shades.
         if (((x * 13 + y * 7) % 23) == 0)
            v += 2;
         // v is at most 95 + 59 + 29 + 2 = 185 here, so it always names a shade. Pixels store the
         // palette entry holding that shade, not the shade itself.
         im.data.push_back(static_cast<std::uint8_t>(where[v % 200]));
      }
   return im;
}

// Grey with 16 levels (multiples of 17): smooth shapes quantised.
image gray_levels(std::uint32_t w, std::uint32_t h)
{
   image im{"gray-16levels-640x480", w, h, PNG_COLOR_TYPE_GRAY, 8, {}, {}, {}};
   // A 5-cell lattice draws 36 values from the shared generator.
   lattice l(5);
   for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
      {
         // 0.5 + 0.45 * at stays in [0.05, 0.95], so q is 0..15 and the clamp only guards
         // rounding; v = 0.5 gives q = 7, stored as 119.
         double v = 0.5 + 0.45 * l.at(double(x) / w, double(y) / h);
         const int q = static_cast<int>(v * 15.99);
         im.data.push_back(static_cast<std::uint8_t>((q < 0 ? 0 : q > 15 ? 15 : q) * 17));
      }
   return im;
}

// A tiny palette icon with transparent corners and a soft edge (tRNS).
image tiny_palette_icon(std::uint32_t size)
{
   image im{"icon-p8-trns-" + std::to_string(size),
            size,
            size,
            PNG_COLOR_TYPE_PALETTE,
            8,
            {},
            {},
            {},
            {}};
   // Entries 0..7 carry tRNS alpha 0, 32, ..., 224 and the other 32 entries are opaque, so index 0
   // is fully transparent.
   for (int i = 0; i < 40; ++i)
   {
      im.palette.push_back(png_color{static_cast<png_byte>(30 + i * 5),
                                     static_cast<png_byte>(100 + i * 3),
                                     static_cast<png_byte>(220 - i * 4)});
      im.trans.push_back(static_cast<png_byte>(i < 8 ? i * 32 : 255));
   }
   for (std::uint32_t y = 0; y < size; ++y)
      for (std::uint32_t x = 0; x < size; ++x)
      {
         const double dx = x - size / 2.0 + 0.5, dy = y - size / 2.0 + 0.5;
         const double d = std::sqrt(dx * dx + dy * dy) / (size / 2.0);
         // Outside the disc the index is 0. In the rim 0.85 < d < 1 it rises from 0 to 6 going
         // inwards, fading alpha towards the edge (d = 0.9 gives index 4, alpha 128). Inside the
         // rim, opaque entries 8..39 form a diagonal pattern.
         const int i = d >= 1     ? 0
                       : d > 0.85 ? static_cast<int>((1 - d) / 0.15 * 7)
                                  : 8 + (x + y) % 32;
         im.data.push_back(static_cast<std::uint8_t>(i));
      }
   return im;
}

// The same pixels in a wider format than they need: an opaque alpha channel,
// gray samples repeated as RGB, 8-bit samples stored as 16-bit (v * 257).
image with_alpha(image im, const std::string &name)
{
   // Expects 8-bit RGB, three bytes a pixel, and gives each pixel an opaque alpha byte.
   std::vector<std::uint8_t> d;
   for (std::size_t i = 0; i < im.data.size(); i += 3)
      d.insert(d.end(), {im.data[i], im.data[i + 1], im.data[i + 2], 255});
   im.data.swap(d);
   im.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
   im.name = name;
   return im;
}

// Expects 8-bit gray; each sample is repeated as R, G and B.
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

// For any 8-bit direct image: writing each byte twice gives the big-endian 16-bit value v * 257,
// so 0x80 becomes 0x8080.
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

// Only the IHDR interlace method changes. The rows stay in image order, and libpng splits them
// into the seven Adam7 passes when writing.
image interlaced(image im, const std::string &name)
{
   im.interlace = PNG_INTERLACE_ADAM7;
   im.name = name;
   return im;
}

// Writes with libpng's default filters and compression. Returns false when the file cannot be
// opened, libpng reports an error, or closing fails.
bool write_png(const std::string &path, const image &im)
{
   std::FILE *fp = std::fopen(path.c_str(), "wb");
   if (fp == nullptr)
      return false;
   png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
   png_infop info = png_create_info_struct(png);
   // Row pointers into data, rowbytes() apart; the cast is needed because libpng's row type is
   // non-const.
   std::vector<png_bytep> rows(im.h);
   for (std::uint32_t y = 0; y < im.h; ++y)
      rows[y] = const_cast<png_bytep>(im.data.data()) + y * im.rowbytes();
   // libpng's error handling jumps back here, where the structures and the file are released and
   // the image is reported as failed.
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
   if (!im.trans.empty())
      png_set_tRNS(png, info, im.trans.data(), static_cast<int>(im.trans.size()), nullptr);
   png_text text[2];
   if (im.metadata)
   {
      // One uncompressed tEXt entry and one compressed zTXt entry.
      char k0[] = "Software", t0[] = "dupliq_images (a benchmark image of the crcanary suite)";
      char k1[] = "Comment", t1[] = "generated; every optimizer should keep this chunk";
      std::memset(text, 0, sizeof text);
      text[0].compression = PNG_TEXT_COMPRESSION_NONE;
      text[0].key = k0;
      text[0].text = t0;
      text[0].text_length = std::strlen(t0);
      text[1].compression = PNG_TEXT_COMPRESSION_zTXt;
      text[1].key = k1;
      text[1].text = t1;
      text[1].text_length = std::strlen(t1);
      png_set_text(png, info, text, 2);
      // Fixed values rather than the current time, so every run writes the same bytes.
      png_set_pHYs(png, info, 3780, 3780, PNG_RESOLUTION_METER);
      png_time t{2026, 1, 2, 3, 4, 5};
      png_set_tIME(png, info, &t);
   }
   png_set_rows(png, info, rows.data());
   // IDENTITY writes the packed rows exactly as laid out in data.
   png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
   png_destroy_write_struct(&png, &info);
   // The close result counts, because fclose is where buffered bytes are written out.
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
   // This order is the order in which images draw from the shared generator. Photos built only to
   // be widened get an empty name, which the wrapping call replaces.
   std::vector<image> images;
   images.push_back(photo("photo-rgb-640x480", 640, 480, 3, 8));
   images.push_back(photo("photo-rgb-1280x960", 1280, 960, 3, 8));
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
   images.push_back(screenshot(1024, 640));
   images.push_back(palette_stripes(800, 600));
   images.push_back(gray_levels(640, 480));
   images.push_back(tiny_palette_icon(24));
   images.push_back(small_rgba(48));
   images.push_back(interlaced(photo("", 256, 256, 3, 16), "photo-rgb16-adam7-256x256"));
   // The last image (the interlaced 16-bit photo) and the first one also carry the metadata
   // chunks.
   images.back().metadata = true;
   images[0].metadata = true;
   // Files are named DIR/name.png. The first failure ends the run with status 1, leaving the
   // images already written.
   for (const image &im : images)
      if (!write_png(dir + "/" + im.name + ".png", im))
      {
         std::fprintf(stderr, "dupliq_images: %s: write failed\n", im.name.c_str());
         return 1;
      }
   return 0;
}
