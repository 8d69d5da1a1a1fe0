// knobcheck: the checks, one family per setting.
#include "knobcheck.h"
#include "version.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

namespace {

std::string num(long v) { return std::to_string(v); }

int channels_of(int colour_type)
{
   return colour_type == PNG_COLOR_TYPE_RGB          ? 3
          : colour_type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
          : colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                     : 1;
}

// Bytes of one packed row.
size_t row_bytes(png_uint_32 width, int depth, int colour_type)
{
   return (static_cast<size_t>(width) * channels_of(colour_type) * depth + 7) / 8;
}

// An image of pseudo-random samples (palette indices below `colours`).
knob_image make_image(png_uint_32 width, png_uint_32 height, int depth, int colour_type,
                      int interlace = PNG_INTERLACE_NONE, unsigned seed = 1, int colours = 256)
{
   knob_image im;
   im.width = width;
   im.height = height;
   im.depth = depth;
   im.colour_type = colour_type;
   im.interlace = interlace;
   unsigned state = seed * 2654435761u + 12345u;
   for (png_uint_32 y = 0; y < height; ++y)
   {
      png_bytes row(row_bytes(width, depth, colour_type));
      for (unsigned char &b : row)
      {
         state = state * 1103515245u + 12345u;
         b = static_cast<unsigned char>(state >> 16);
         if (colour_type == PNG_COLOR_TYPE_PALETTE && depth == 8)
            b = static_cast<unsigned char>(b % colours);
      }
      // The bits after the last pixel are not part of the image.
      const size_t used = static_cast<size_t>(width) * depth * channels_of(colour_type);
      if (used % 8)
         row.back() = static_cast<unsigned char>(row.back() & (0xff00 >> (used % 8)));
      im.rows.push_back(row);
   }
   return im;
}

std::vector<png_color> grey_palette(int n)
{
   std::vector<png_color> p(static_cast<size_t>(n));
   for (int i = 0; i < n; ++i)
      p[i].red = p[i].green = p[i].blue = static_cast<png_byte>(i * 255 / (n > 1 ? n - 1 : 1));
   return p;
}

bool write_plain(const knob_image &im, png_bytes *out, knob_messages *m, knob_hook before = nullptr,
                 void *context = nullptr)
{
   knob_write w;
   w.before_info = before;
   w.context = context;
   std::vector<png_color> palette;
   if (im.colour_type == PNG_COLOR_TYPE_PALETTE)
   {
      palette = grey_palette(1 << im.depth);
      w.palette = palette.data();
      w.palette_size = static_cast<int>(palette.size());
   }
   return knob_write_png(im, w, out, m);
}

// "error: TEXT", "warning: TEXT" or "no message", for failure reports.
std::string said(const knob_messages &m)
{
   if (m.failed)
      return std::string("error \"") + m.error + "\"";
   if (m.warnings)
      return num(m.warnings) + " warnings, first \"" + m.first_warning + "\"";
   return "no message";
}

// ---- png_set_filter: every row of every pass carries the filter asked for.

struct filter_request
{
   int mask;
};

void set_filter(png_structp png, png_infop, void *c)
{
   png_set_filter(png, PNG_FILTER_TYPE_BASE, static_cast<filter_request *>(c)->mask);
}

// The filter bytes of the rows in the inflated data of `im` as written.
std::vector<int> filter_bytes(const knob_image &im, const png_bytes &data)
{
   std::vector<int> bytes;
   size_t pos = 0;
   const int passes = im.interlace == PNG_INTERLACE_ADAM7 ? 7 : 1;
   for (int pass = 0; pass < passes; ++pass)
   {
      png_uint_32 w = im.width, h = im.height;
      if (passes == 7)
         w = PNG_PASS_COLS(im.width, pass), h = PNG_PASS_ROWS(im.height, pass);
      if (w == 0 || h == 0)
         continue;
      const size_t length = 1 + row_bytes(w, im.depth, im.colour_type);
      for (png_uint_32 y = 0; y < h && pos < data.size(); ++y, pos += length)
         bytes.push_back(data[pos]);
   }
   if (pos != data.size())
      bytes.push_back(-1); // the data has another length than the rows
   return bytes;
}

void check_filters(knob_run *run)
{
   const struct
   {
      int mask, value;
      const char *name;
   } filters[] = {
      {PNG_FILTER_NONE, PNG_FILTER_VALUE_NONE, "none"},
      {PNG_FILTER_SUB, PNG_FILTER_VALUE_SUB, "sub"},
      {PNG_FILTER_UP, PNG_FILTER_VALUE_UP, "up"},
      {PNG_FILTER_AVG, PNG_FILTER_VALUE_AVG, "avg"},
      {PNG_FILTER_PAETH, PNG_FILTER_VALUE_PAETH, "paeth"},
   };
   const knob_image images[] = {
      make_image(33, 9, 8, PNG_COLOR_TYPE_RGB),
      make_image(33, 9, 16, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_INTERLACE_ADAM7, 2),
      make_image(21, 5, 2, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, 3),
   };
   for (const knob_image &im : images)
      for (const auto &f : filters)
      {
         const std::string what = std::string("filter ") + f.name + " depth " + num(im.depth) +
                                  " colour type " + num(im.colour_type) +
                                  (im.interlace ? " interlaced" : "");
         filter_request req{f.mask};
         png_bytes png, data;
         knob_messages m;
         if (!knob_expect(run, "filter", write_plain(im, &png, &m, set_filter, &req),
                          what + ": write: " + said(m)))
            continue;
         if (!knob_expect(run, "filter", knob_inflate(knob_idat_stream(png), &data),
                          what + ": the IDAT stream does not inflate"))
            continue;
         const std::vector<int> bytes = filter_bytes(im, data);
         size_t bad = 0;
         while (bad < bytes.size() && bytes[bad] == f.value)
            ++bad;
         knob_expect(run, "filter", bad == bytes.size(),
                     what + ": row " + num(static_cast<long>(bad)) + " has filter byte " +
                        num(bad < bytes.size() ? bytes[bad] : 0) + ", not " + num(f.value));
         knob_image back;
         knob_messages rm;
         knob_expect(run, "filter",
                     knob_read_png(png, knob_read(), &back, &rm) && back.rows == im.rows,
                     what + ": rows read back differ (" + said(rm) + ")");
      }
}

// ---- zlib settings: the header of the IDAT stream shows the window and the
// level asked for.

struct zlib_request
{
   int window, level, strategy;
};

void set_zlib(png_structp png, png_infop, void *c)
{
   const zlib_request *z = static_cast<zlib_request *>(c);
   if (z->window)
      png_set_compression_window_bits(png, z->window);
   if (z->level >= 0)
      png_set_compression_level(png, z->level);
   if (z->strategy >= 0)
      png_set_compression_strategy(png, z->strategy);
}

// zlib's compression level flag: 0 for the fastest levels and for the
// strategies Z_HUFFMAN_ONLY, Z_RLE and Z_FIXED, 1 below the default, 2 at the default
// (6), 3 above.
int expected_flevel(int level, int strategy)
{
   if (level < 0)
      level = Z_DEFAULT_COMPRESSION;
   if (level == Z_DEFAULT_COMPRESSION)
      level = 6;
   if (strategy >= Z_HUFFMAN_ONLY || level < 2)
      return 0;
   return level < 6 ? 1 : level == 6 ? 2 : 3;
}

void check_zlib(knob_run *run)
{
   // 96 KiB of noise: more than the largest window, so libpng has no reason
   // to choose a smaller one.
   const knob_image big = make_image(256, 128, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, 7);
   const knob_image small = make_image(8, 8, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, 8);
   std::vector<zlib_request> requests;
   for (int w = 8; w <= 15; ++w)
      requests.push_back({w, -1, -1});
   for (int level = 0; level <= 9; ++level)
      requests.push_back({0, level, -1});
   for (int s : {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED})
      requests.push_back({0, 9, s});
   for (const zlib_request &z : requests)
      for (const knob_image *im : {&big, &small})
      {
         const std::string what = "window " + num(z.window) + " level " + num(z.level) +
                                  " strategy " + num(z.strategy) +
                                  (im == &big ? " (96 KiB)" : " (64 bytes)");
         zlib_request req = z;
         png_bytes png, data;
         knob_messages m;
         if (!knob_expect(run, "zlib", write_plain(*im, &png, &m, set_zlib, &req),
                          what + ": write: " + said(m)))
            continue;
         const png_bytes stream = knob_idat_stream(png);
         if (!knob_expect(run, "zlib", stream.size() >= 2, what + ": no IDAT data"))
            continue;
         const int cmf = stream[0], flg = stream[1];
         const int window = (cmf >> 4) + 8;
         const int flevel = flg >> 6;
         // zlib writes a 256-byte window as 512 bytes (9 bits).
         const int asked = z.window ? (z.window == 8 ? 9 : z.window) : 15;
         if (im == &big)
            knob_expect(run, "zlib", window == asked,
                        what + ": the zlib header says window bits " + num(window));
         else
            knob_expect(run, "zlib", window <= asked,
                        what + ": the zlib header says window bits " + num(window) +
                           ", more than asked");
         if (im == &big)
            knob_expect(run, "zlib", flevel == expected_flevel(z.level, z.strategy),
                        what + ": the zlib header says level flag " + num(flevel) + ", not " +
                           num(expected_flevel(z.level, z.strategy)));
         knob_image back;
         knob_messages rm;
         knob_expect(run, "zlib",
                     knob_read_png(png, knob_read(), &back, &rm) && back.rows == im->rows,
                     what + ": rows read back differ (" + said(rm) + ")");
      }
}

// ---- write transforms: rows in the application's layout come out in the
// file's.

struct write_transform
{
   const char *name;
   int depth, colour_type;
   void (*set)(png_structp png, png_infop info, void *context);
   // The application's row for a file row.
   png_bytes (*app_row)(const png_bytes &file_row);
};

png_bytes insert_every(const png_bytes &row, size_t group, size_t at, size_t count,
                       unsigned char value)
{
   png_bytes out;
   for (size_t i = 0; i < row.size(); i += group)
   {
      out.insert(out.end(), row.begin() + static_cast<std::ptrdiff_t>(i),
                 row.begin() + static_cast<std::ptrdiff_t>(i + at));
      out.insert(out.end(), count, value);
      out.insert(out.end(), row.begin() + static_cast<std::ptrdiff_t>(i + at),
                 row.begin() + static_cast<std::ptrdiff_t>(i + group));
   }
   return out;
}

// Moves the last `size` bytes of each group of `group` bytes to its front.
png_bytes rotate_every(const png_bytes &row, size_t group, size_t size)
{
   png_bytes out(row.size());
   for (size_t i = 0; i < row.size(); i += group)
      for (size_t k = 0; k < group; ++k)
         out[i + (k + size) % group] = row[i + k];
   return out;
}

const write_transform write_transforms[] = {
   {"filler after rgb8", 8, PNG_COLOR_TYPE_RGB,
    [](png_structp p, png_infop, void *) { png_set_filler(p, 0xee, PNG_FILLER_AFTER); },
    [](const png_bytes &r) { return insert_every(r, 3, 3, 1, 0xee); }},
   {"filler before rgb8", 8, PNG_COLOR_TYPE_RGB,
    [](png_structp p, png_infop, void *) { png_set_filler(p, 0x11, PNG_FILLER_BEFORE); },
    [](const png_bytes &r) { return insert_every(r, 3, 0, 1, 0x11); }},
   {"filler after gray8", 8, PNG_COLOR_TYPE_GRAY,
    [](png_structp p, png_infop, void *) { png_set_filler(p, 0x77, PNG_FILLER_AFTER); },
    [](const png_bytes &r) { return insert_every(r, 1, 1, 1, 0x77); }},
   {"filler before rgb16", 16, PNG_COLOR_TYPE_RGB,
    [](png_structp p, png_infop, void *) { png_set_filler(p, 0x3333, PNG_FILLER_BEFORE); },
    [](const png_bytes &r) { return insert_every(r, 6, 0, 2, 0x33); }},
   {"bgr rgb8", 8, PNG_COLOR_TYPE_RGB, [](png_structp p, png_infop, void *) { png_set_bgr(p); },
    [](const png_bytes &r) {
       png_bytes o = r;
       for (size_t i = 0; i + 2 < o.size(); i += 3)
          std::swap(o[i], o[i + 2]);
       return o;
    }},
   {"swap alpha rgba8", 8, PNG_COLOR_TYPE_RGB_ALPHA,
    [](png_structp p, png_infop, void *) { png_set_swap_alpha(p); },
    [](const png_bytes &r) { return rotate_every(r, 4, 1); }},
   {"swap alpha gray-alpha16", 16, PNG_COLOR_TYPE_GRAY_ALPHA,
    [](png_structp p, png_infop, void *) { png_set_swap_alpha(p); },
    [](const png_bytes &r) { return rotate_every(r, 4, 2); }},
   {"invert alpha rgba8", 8, PNG_COLOR_TYPE_RGB_ALPHA,
    [](png_structp p, png_infop, void *) { png_set_invert_alpha(p); },
    [](const png_bytes &r) {
       png_bytes o = r;
       for (size_t i = 3; i < o.size(); i += 4)
          o[i] = static_cast<unsigned char>(255 - o[i]);
       return o;
    }},
   {"swap rgb16", 16, PNG_COLOR_TYPE_RGB, [](png_structp p, png_infop, void *) { png_set_swap(p); },
    [](const png_bytes &r) {
       png_bytes o = r;
       for (size_t i = 0; i + 1 < o.size(); i += 2)
          std::swap(o[i], o[i + 1]);
       return o;
    }},
   {"invert mono gray1", 1, PNG_COLOR_TYPE_GRAY,
    [](png_structp p, png_infop, void *) { png_set_invert_mono(p); },
    [](const png_bytes &r) {
       png_bytes o = r;
       for (unsigned char &b : o)
          b = static_cast<unsigned char>(~b);
       return o;
    }},
   {"packswap gray4", 4, PNG_COLOR_TYPE_GRAY,
    [](png_structp p, png_infop, void *) { png_set_packswap(p); },
    [](const png_bytes &r) {
       png_bytes o = r;
       for (unsigned char &b : o)
          b = static_cast<unsigned char>((b >> 4) | (b << 4));
       return o;
    }},
};

void check_write_transforms(knob_run *run)
{
   for (const write_transform &t : write_transforms)
      for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7})
      {
         // libpng's writer takes the pixels of an interlace pass out of the
         // row before it undoes png_set_packswap, so it would take the
         // wrong pixels: not run.
         if (interlace && std::strcmp(t.name, "packswap gray4") == 0)
            continue;
         // Odd widths leave a partial last byte in the packed depths; the
         // bits past the last pixel are not compared.
         const png_uint_32 width = t.depth < 8 ? 16 : 13;
         const knob_image im = make_image(width, 7, t.depth, t.colour_type, interlace, 11);
         std::vector<png_bytes> app;
         for (const png_bytes &r : im.rows)
            app.push_back(t.app_row(r));
         knob_write w;
         w.after_info = t.set;
         w.rows = &app;
         png_bytes png;
         knob_messages m;
         const std::string what = std::string(t.name) + (interlace ? " interlaced" : "");
         if (!knob_expect(run, "write-transform", knob_write_png(im, w, &png, &m),
                          what + ": write: " + said(m)))
            continue;
         knob_image back;
         knob_messages rm;
         knob_expect(run, "write-transform",
                     knob_read_png(png, knob_read(), &back, &rm) && back.rows == im.rows,
                     what + ": the file's rows are not the application's rows transformed (" +
                        said(rm) + ")");
      }
}

// ---- png_set_quantize.
//
// What the documentation promises (png.h, "Turn on quantizing, and reduce the
// palette to the number of colors available"; libpng(3), "a simple match
// quantization that merely finds the closest color available"; a palette
// larger than maximum_colors is reduced to fit) gives these rules, checked by
// quantize_fault():
//  - every index is below maximum_colors, and refers to the palette as
//    reduced: the first maximum_colors entries of the array given, which
//    libpng reduces in place (the only palette the caller has);
//  - every pixel of one colour (of a palette image: one file index) gets one
//    index;
//  - the entry an index gives is as close to the pixel as the closest entry
//    of the reduced palette, within what the lookup's precision allows.
//    Full quantizing looks RGB colours up in a table of PNG_QUANTIZE_RED_BITS,
//    _GREEN_BITS and _BLUE_BITS (pnglibconf.h) per channel: a pixel and its
//    table cell differ by at most 2^(8 - bits) - 1 in a channel, so with the
//    distance the sum of the channels' absolute differences the chosen entry
//    is at most 2 * sum over the channels of (2^(8 - bits) - 1) farther than
//    the closest one (42 with 5 bits each: once for the pixel's cell standing
//    for the pixel, once for the closest entry's distance seen from the
//    cell).  Where the pixel's colour is itself an entry and no other entry
//    shares its table cell, the entry is exact.  A palette image's palette
//    reduced without full quantizing (no table) keeps each entry that
//    remains (exact), but which remaining entry a removed one becomes is left
//    open: libpng(3) warns that without a histogram the reduction "may not do
//    as good a job", and libpng 1.6.39 maps a removed entry to the partner it
//    was paired with, not always the closest (e.g. 248 away where 216 was
//    available), so no distance is checked there;
//  - identity where the image already fits: an RGB image whose colours are
//    all palette entries in cells of their own, or a palette image whose
//    palette has no more than maximum_colors entries, reads back as indices
//    that give each pixel's colour.

struct quantize_request
{
   std::vector<png_color> palette; // libpng keeps a pointer to it
   int maximum;
   int full;
};

void set_quantize(png_structp png, png_infop, void *c)
{
   quantize_request *q = static_cast<quantize_request *>(c);
   png_set_quantize(png, q->palette.data(), static_cast<int>(q->palette.size()), q->maximum,
                    nullptr, q->full);
}

// An RGB image whose pixels all come from `colours`.
knob_image image_of_colours(const std::vector<png_color> &colours, png_uint_32 size)
{
   knob_image im = make_image(size, size, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, 5);
   unsigned k = 3;
   for (png_bytes &row : im.rows)
      for (size_t x = 0; x + 2 < row.size(); x += 3)
      {
         k = k * 1103515245u + 12345u;
         const png_color &c = colours[(k >> 16) % colours.size()];
         row[x] = c.red, row[x + 1] = c.green, row[x + 2] = c.blue;
      }
   return im;
}

// Each case of check_quantize.
struct quantize_case
{
   bool full;           // an RGB image, full quantizing; else a palette image
   int colours;         // colours of the image (the first ones of the list)
   int palette_entries; // entries handed to png_set_quantize
   int maximum;
};

std::vector<png_color> quantize_colours()
{
   // Forty colours (thirty-two of them distinct) that differ in the 5 high
   // bits of some channel, so that the lookup table tells each from the
   // others.
   std::vector<png_color> colours;
   for (int i = 0; i < 40; ++i)
      colours.push_back({static_cast<png_byte>((i * 37 % 32) << 3 | 5),
                         static_cast<png_byte>((i * 11 % 32) << 3 | 2),
                         static_cast<png_byte>((i % 32) << 3 | 1)});
   return colours;
}

void check_quantize(knob_run *run)
{
   const std::vector<png_color> colours = quantize_colours();
   const quantize_case cases[] = {
      // The image fits the palette: each index gives the pixel's colour.
      {true, 2, 2, 2},
      {true, 16, 16, 16},
      {true, 40, 40, 40},
      {true, 16, 40, 40},  // more entries than the image's colours
      {false, 40, 40, 64}, // entries repeated in the palette keep their index
      // More colours than the maximum: the palette is reduced.
      {true, 40, 40, 4},
      {true, 40, 40, 15},
      {false, 40, 40, 4},
      {false, 40, 40, 15},
   };
   for (const quantize_case &c : cases)
   {
      const std::vector<png_color> image_colours(colours.begin(), colours.begin() + c.colours);
      const knob_image im = c.full ? image_of_colours(image_colours, 24)
                                   : make_image(24, 24, 8, PNG_COLOR_TYPE_PALETTE,
                                                PNG_INTERLACE_NONE, 9, c.colours);
      std::vector<png_color> file_palette = image_colours;
      png_bytes png;
      knob_messages m;
      knob_write w;
      if (!c.full)
         w.palette = file_palette.data(), w.palette_size = c.colours;
      const std::string what = std::string(c.full ? "rgb" : "palette") + " image of " +
                               num(c.colours) + " colours, " + num(c.palette_entries) +
                               " entries, " + num(c.maximum) + " at most";
      if (!knob_expect(run, "quantize", knob_write_png(im, w, &png, &m),
                       what + ": write: " + said(m)))
         continue;
      quantize_request q{
         std::vector<png_color>(colours.begin(), colours.begin() + c.palette_entries), c.maximum,
         c.full ? 1 : 0};
      knob_read r;
      r.after_info = set_quantize;
      r.context = &q;
      knob_image back;
      knob_messages rm;
      if (!knob_expect(run, "quantize", knob_read_png(png, r, &back, &rm), what + ": " + said(rm)))
         continue;
      const int kept = c.palette_entries > c.maximum ? c.maximum : c.palette_entries;
      const std::vector<png_color> reduced(q.palette.begin(), q.palette.begin() + kept);
      const std::string fault = quantize_fault(im, c.full ? std::vector<png_color>() : file_palette,
                                               back, reduced, c.full ? quantize_slack() : -1);
      knob_expect(run, "quantize", fault.empty(), what + ": " + fault);
   }
}

} // namespace

int quantize_slack()
{
   return 2 * ((1 << (8 - PNG_QUANTIZE_RED_BITS)) - 1 + (1 << (8 - PNG_QUANTIZE_GREEN_BITS)) - 1 +
               (1 << (8 - PNG_QUANTIZE_BLUE_BITS)) - 1);
}

std::string quantize_fault(const knob_image &image, const std::vector<png_color> &file_palette,
                           const knob_image &out, const std::vector<png_color> &reduced, int slack)
{
   if (out.colour_type != PNG_COLOR_TYPE_PALETTE || out.depth != 8 ||
       out.rows.size() != image.rows.size())
      return "the output is not one 8-bit index per pixel";
   auto distance = [](const png_color &a, const png_color &b) {
      return std::abs(a.red - b.red) + std::abs(a.green - b.green) + std::abs(a.blue - b.blue);
   };
   auto cell = [](const png_color &a) {
      return (a.red >> (8 - PNG_QUANTIZE_RED_BITS)) << 16 |
             (a.green >> (8 - PNG_QUANTIZE_GREEN_BITS)) << 8 |
             (a.blue >> (8 - PNG_QUANTIZE_BLUE_BITS));
   };
   const bool lookup = file_palette.empty();
   std::vector<std::pair<png_uint_32, unsigned>> given; // colour -> index seen
   for (size_t y = 0; y < image.rows.size(); ++y)
      for (png_uint_32 x = 0; x < image.width; ++x)
      {
         png_color p;
         if (lookup)
            p = {image.rows[y][3 * x], image.rows[y][3 * x + 1], image.rows[y][3 * x + 2]};
         else
            p = file_palette.at(image.rows[y][x]);
         const std::string at = "pixel (" + num(x) + "," + num(static_cast<long>(y)) + ") colour " +
                                num(p.red) + "," + num(p.green) + "," + num(p.blue);
         if (out.rows[y].size() <= x)
            return at + ": row too short";
         const unsigned index = out.rows[y][x];
         if (index >= reduced.size())
            return at + ": index " + num(index) + " is outside the palette of " +
                   num(static_cast<long>(reduced.size()));
         const png_uint_32 key = lookup
                                    ? png_uint_32(p.red) << 16 | png_uint_32(p.green) << 8 | p.blue
                                    : image.rows[y][x];
         bool seen = false;
         for (const auto &g : given)
            if (g.first == key)
            {
               if (g.second != index)
                  return at + ": index " + num(index) + ", another pixel of this " +
                         (lookup ? "colour " : "file index ") + num(g.second);
               seen = true;
            }
         if (!seen)
            given.push_back({key, index});
         if (!lookup && file_palette.size() <= reduced.size() && index != image.rows[y][x])
            return at + ": index " + num(index) + " for file index " + num(image.rows[y][x]) +
                   ", although the palette fits";
         int closest = 1 << 30, exact = -1, sharing = 0;
         for (size_t e = 0; e < reduced.size(); ++e)
         {
            closest = std::min(closest, distance(reduced[e], p));
            if (distance(reduced[e], p) == 0)
               exact = static_cast<int>(e);
            sharing += !lookup || cell(reduced[e]) == cell(p);
         }
         const int chosen = distance(reduced[index], p);
         if (exact >= 0 && (!lookup || sharing == 1) && chosen != 0)
            return at + ": index " + num(index) + " gives " + num(reduced[index].red) + "," +
                   num(reduced[index].green) + "," + num(reduced[index].blue) + ", entry " +
                   num(exact) + " is the colour itself";
         if (slack >= 0 && chosen > closest + slack)
            return at + ": index " + num(index) + " is " + num(chosen) +
                   " away, the closest entry " + num(closest) + " (slack " + num(slack) + ")";
      }
   return "";
}

namespace {

// ---- png_set_crc_action and png_set_benign_errors.

struct crc_request
{
   int critical, ancillary;
   int benign; // -1: not set
};

void set_crc(png_structp png, png_infop, void *c)
{
   const crc_request *r = static_cast<crc_request *>(c);
   png_set_crc_action(png, r->critical, r->ancillary);
   if (r->benign >= 0)
      png_set_benign_errors(png, r->benign);
}

void set_gama(png_structp png, png_infop info, void *) { png_set_gAMA_fixed(png, info, 45455); }

struct crc_result
{
   crc_request request;
   bool gama = false;
};

void crc_at_end(png_structp png, png_infop info, void *c)
{
   crc_result *r = static_cast<crc_result *>(c);
   png_fixed_point g = 0;
   r->gama = png_get_gAMA_fixed(png, info, &g) != 0 && g == 45455;
}

void crc_before(png_structp png, png_infop info, void *c)
{
   set_crc(png, info, &static_cast<crc_result *>(c)->request);
}

void check_crc_actions(knob_run *run)
{
   const knob_image im = make_image(9, 6, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, 13);
   png_bytes png;
   knob_messages m;
   write_plain(im, &png, &m, set_gama);
   const png_bytes bad_gama = with_bad_crc(png, "gAMA");
   const png_bytes bad_idat = with_bad_crc(png, "IDAT");
   enum outcome
   {
      ERROR,
      WARN,
      QUIET
   };
   // png.h: the default is error/quit for critical chunks and warn/discard
   // for ancillary ones.
   const struct
   {
      const char *name;
      const png_bytes *file;
      int critical, ancillary;
      outcome said;
      bool gama; // the gAMA value is there after the read
   } cases[] = {
      {"gAMA, default", &bad_gama, PNG_CRC_DEFAULT, PNG_CRC_DEFAULT, WARN, false},
      {"gAMA, error quit", &bad_gama, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT, ERROR, false},
      {"gAMA, warn discard", &bad_gama, PNG_CRC_DEFAULT, PNG_CRC_WARN_DISCARD, WARN, false},
      {"gAMA, warn use", &bad_gama, PNG_CRC_DEFAULT, PNG_CRC_WARN_USE, WARN, true},
      {"gAMA, quiet use", &bad_gama, PNG_CRC_DEFAULT, PNG_CRC_QUIET_USE, QUIET, true},
      {"IDAT, default", &bad_idat, PNG_CRC_DEFAULT, PNG_CRC_DEFAULT, ERROR, true},
      {"IDAT, error quit", &bad_idat, PNG_CRC_ERROR_QUIT, PNG_CRC_DEFAULT, ERROR, true},
      {"IDAT, warn use", &bad_idat, PNG_CRC_WARN_USE, PNG_CRC_DEFAULT, WARN, true},
      {"IDAT, quiet use", &bad_idat, PNG_CRC_QUIET_USE, PNG_CRC_DEFAULT, QUIET, true},
      {"intact, error quit", &png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT, QUIET, true},
   };
   for (const auto &c : cases)
   {
      crc_result result{{c.critical, c.ancillary, -1}, false};
      knob_read r;
      r.before_info = crc_before;
      r.at_end = crc_at_end;
      r.context = &result;
      knob_image back;
      knob_messages rm;
      const bool ok = knob_read_png(*c.file, r, &back, &rm);
      const outcome got = !ok ? ERROR : rm.warnings ? WARN : QUIET;
      const char *names[] = {"an error", "a warning", "no message"};
      knob_expect(run, "crc-action", got == c.said,
                  std::string("bad CRC in ") + c.name + ": " + said(rm) + ", expected " +
                     names[c.said]);
      if (!ok)
         continue;
      knob_expect(run, "crc-action", result.gama == c.gama,
                  std::string("bad CRC in ") + c.name + ": gAMA " +
                     (result.gama ? "used" : "discarded"));
      knob_expect(run, "crc-action", back.rows == im.rows,
                  std::string("bad CRC in ") + c.name + ": rows differ");
   }

   // A pHYs chunk of a wrong length is a benign error: a warning and no
   // pHYs when benign errors are allowed, an error when not.
   const png_bytes bad_phys = with_chunk_before_idat(png, "pHYs",
                                                     png_bytes{0, 0, 11, 19, 0, 0, 11, 19});
   for (int benign = 0; benign < 2; ++benign)
   {
      crc_result result{{PNG_CRC_DEFAULT, PNG_CRC_DEFAULT, benign}, false};
      knob_read r;
      r.before_info = crc_before;
      r.context = &result;
      knob_image back;
      knob_messages rm;
      const bool ok = knob_read_png(bad_phys, r, &back, &rm);
      const std::string what = std::string("pHYs of 8 bytes, benign errors ") +
                               (benign ? "allowed" : "not allowed") + ": " + said(rm);
      if (benign)
         knob_expect(run, "benign-errors", ok && rm.warnings > 0 && back.rows == im.rows, what);
      else
         knob_expect(run, "benign-errors", !ok, what);
   }
}

// ---- png_set_user_limits, png_set_chunk_cache_max, png_set_chunk_malloc_max.

struct limit_request
{
   png_uint_32 width, height;
   png_uint_32 cache;
   png_alloc_size_t malloc_max;
   int texts = 0; // text chunks read
};

void set_limits(png_structp png, png_infop, void *c)
{
   const limit_request *l = static_cast<limit_request *>(c);
   if (l->width)
      png_set_user_limits(png, l->width, l->height);
   if (l->cache)
      png_set_chunk_cache_max(png, l->cache);
   if (l->malloc_max)
      png_set_chunk_malloc_max(png, l->malloc_max);
}

void count_texts(png_structp png, png_infop info, void *c)
{
   static_cast<limit_request *>(c)->texts = png_get_text(png, info, nullptr, nullptr);
}

struct text_request
{
   int count;
   size_t length;
};

void set_texts(png_structp png, png_infop info, void *c)
{
   const text_request *t = static_cast<text_request *>(c);
   static char text[4096];
   std::memset(text, 'x', sizeof text);
   text[t->length < sizeof text ? t->length : sizeof text - 1] = 0;
   png_text texts[8];
   std::memset(texts, 0, sizeof texts);
   char key[] = "Comment";
   for (int i = 0; i < t->count && i < 8; ++i)
   {
      texts[i].compression = PNG_TEXT_COMPRESSION_NONE;
      texts[i].key = key;
      texts[i].text = text;
   }
   png_set_text(png, info, texts, t->count < 8 ? t->count : 8);
}

void check_limits(knob_run *run)
{
   const knob_image im = make_image(20, 10, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, 17);
   png_bytes png;
   knob_messages m;
   text_request texts{4, 100};
   write_plain(im, &png, &m, set_texts, &texts);
   const struct
   {
      png_uint_32 width, height;
      bool ok;
   } sizes[] = {{20, 10, true}, {21, 11, true}, {19, 10, false}, {20, 9, false}, {1, 1, false}};
   for (const auto &s : sizes)
   {
      limit_request l{s.width, s.height, 0, 0};
      knob_read r;
      r.before_info = set_limits;
      r.context = &l;
      knob_image back;
      knob_messages rm;
      const bool ok = knob_read_png(png, r, &back, &rm);
      knob_expect(run, "user-limits", ok == s.ok && (!ok || back.rows == im.rows),
                  "20x10 image, limits " + num(s.width) + "x" + num(s.height) + ": " + said(rm));
   }
   // Four tEXt chunks: a cache of 4 or more keeps every one, fewer keeps
   // as many as the cache allows.
   for (png_uint_32 cache : {5u, 4u, 3u, 2u})
   {
      limit_request l{0, 0, cache, 0};
      knob_read r;
      r.before_info = set_limits;
      r.at_end = count_texts;
      r.context = &l;
      knob_image back;
      knob_messages rm;
      const bool ok = knob_read_png(png, r, &back, &rm);
      const int expected = cache >= 4 ? 4 : static_cast<int>(cache);
      knob_expect(run, "chunk-cache-max", ok && l.texts == expected,
                  "4 tEXt chunks, cache " + num(cache) + ": " + num(l.texts) + " read, " +
                     said(rm));
   }
   // tEXt of 100 text bytes and an 8-byte keyword with its separator: 108
   // bytes of chunk data.
   for (png_alloc_size_t most : {4096u, 109u, 108u, 107u, 50u})
   {
      limit_request l{0, 0, 0, most};
      knob_read r;
      r.before_info = set_limits;
      r.at_end = count_texts;
      r.context = &l;
      knob_image back;
      knob_messages rm;
      const bool ok = knob_read_png(png, r, &back, &rm);
      const int expected = most >= 108 ? 4 : 0;
      knob_expect(run, "chunk-malloc-max", ok && l.texts == expected,
                  "4 tEXt chunks of 108 bytes, malloc max " + num(static_cast<long>(most)) + ": " +
                     num(l.texts) + " read, " + said(rm));
   }
}

// ---- png_set_sig_bytes.

struct sig_request
{
   int consumed;
};

void set_sig(png_structp png, png_infop, void *c)
{
   png_set_sig_bytes(png, static_cast<sig_request *>(c)->consumed);
}

void check_sig_bytes(knob_run *run)
{
   const knob_image im = make_image(7, 5, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, 19);
   png_bytes png;
   knob_messages m;
   write_plain(im, &png, &m);
   for (int consumed = 0; consumed <= 8; ++consumed)
   {
      sig_request s{consumed};
      knob_read r;
      r.skip = static_cast<size_t>(consumed);
      r.before_info = set_sig;
      r.context = &s;
      knob_image back;
      knob_messages rm;
      knob_expect(run, "sig-bytes", knob_read_png(png, r, &back, &rm) && back.rows == im.rows,
                  num(consumed) + " signature bytes consumed: " + said(rm));
      // A wrong byte in the part libpng still reads is refused.
      if (consumed < 8)
      {
         png_bytes bad = png;
         bad[7] ^= 0x40;
         knob_image none;
         knob_messages bm;
         knob_expect(run, "sig-bytes", !knob_read_png(bad, r, &none, &bm),
                     num(consumed) + " signature bytes consumed, last byte wrong: read anyway");
      }
   }
}

// ---- png_process_data_pause.

// The state of one progressive read; plain storage, reached from the
// callbacks.
struct progressive
{
   png_bytes *rows; // height x rowbytes, combined rows
   size_t rowbytes;
   png_uint_32 height;
   int pause_at_row;   // pause in the row callback of this row (-1: never)
   bool pause_in_info; // pause in the info callback
   int save;           // png_process_data_pause's argument
   size_t unprocessed; // what png_process_data_pause returned
   bool paused;
   int rows_after_pause; // row callbacks before png_process_data returned
   int row_calls;
   bool ended;
};

void p_info(png_structp png, png_infop info)
{
   progressive *p = static_cast<progressive *>(png_get_progressive_ptr(png));
   png_set_interlace_handling(png);
   png_read_update_info(png, info);
   p->rowbytes = png_get_rowbytes(png, info);
   p->height = png_get_image_height(png, info);
   p->rows->assign(p->rowbytes * p->height, 0);
   if (p->pause_in_info)
   {
      p->unprocessed = png_process_data_pause(png, p->save);
      p->paused = true;
   }
}

void p_row(png_structp png, png_bytep row, png_uint_32 y, int)
{
   progressive *p = static_cast<progressive *>(png_get_progressive_ptr(png));
   if (row == nullptr || y >= p->height)
      return;
   if (p->paused)
      ++p->rows_after_pause;
   ++p->row_calls;
   png_progressive_combine_row(png, p->rows->data() + y * p->rowbytes, row);
   if (p->row_calls == p->pause_at_row + 1)
   {
      p->unprocessed = png_process_data_pause(png, p->save);
      p->paused = true;
   }
}

void p_end(png_structp png, png_infop)
{
   static_cast<progressive *>(png_get_progressive_ptr(png))->ended = true;
}

// Feeds `data` in pieces of `piece` bytes; after a pause, goes on with the
// bytes png_process_data_pause said were not processed.  Returns false on a
// libpng error or a wrong count.
bool feed_guarded(png_structp png, png_infop info, const png_bytes &data, size_t piece,
                  progressive *p, char *problem, size_t problem_size)
{
   if (setjmp(png_jmpbuf(png)))
      return false;
   png_set_progressive_read_fn(png, p, p_info, p_row, p_end);
   size_t at = 0;
   // After the last byte, empty calls give libpng the data it saved.
   int empty_calls = 0;
   while ((at < data.size() || empty_calls++ < 2) && !p->ended)
   {
      const size_t n = data.size() - at < piece ? data.size() - at : piece;
      p->paused = false;
      p->unprocessed = 0;
      p->rows_after_pause = 0;
      png_process_data(png, info, n ? const_cast<png_bytep>(data.data() + at) : nullptr, n);
      if (p->paused)
      {
         if (p->unprocessed > n || p->rows_after_pause > 0)
         {
            std::snprintf(problem, problem_size,
                          "paused with %zu of %zu bytes unprocessed, %d rows after the pause",
                          p->unprocessed, n, p->rows_after_pause);
            return false;
         }
         at += n - p->unprocessed;
         p->pause_at_row = -1; // once
         p->pause_in_info = false;
      }
      else
         at += n;
   }
   return true;
}

bool read_progressive(const png_bytes &data, size_t piece, progressive *p, knob_messages *m,
                      char *problem, size_t problem_size)
{
   png_structp png = png_create_read_struct(LIBPNG_CALLER_VERSION, m, nullptr, nullptr);
   png_infop info = png ? png_create_info_struct(png) : nullptr;
   if (info == nullptr)
   {
      png_destroy_read_struct(&png, &info, nullptr);
      return false;
   }
   const bool ok = feed_guarded(png, info, data, piece, p, problem, problem_size);
   if (!ok && problem[0] == 0)
      std::snprintf(problem, problem_size, "libpng error");
   png_destroy_read_struct(&png, &info, nullptr);
   return ok;
}

void check_pause(knob_run *run)
{
   for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7})
   {
      const knob_image im = make_image(17, 11, 8, PNG_COLOR_TYPE_RGB, interlace, 23);
      png_bytes png;
      knob_messages m;
      write_plain(im, &png, &m);
      png_bytes expected;
      for (const png_bytes &r : im.rows)
         expected.insert(expected.end(), r.begin(), r.end());
      for (int save = 0; save < 2; ++save)
         for (int where : {-2, 0, 3})
            for (size_t piece : {png.size(), size_t{97}})
            {
               // libpng 1.6.39 never returns from png_process_data after a
               // pause without saving in the row callback, and fails on the
               // rest of the data after one with saving
               // (bench/libpng_defects/pause_in_row.c): not run, since a
               // hang cannot be told from a new fault.
               if (where >= 0)
                  continue;
               png_bytes rows;
               progressive p{};
               p.rows = &rows;
               p.pause_at_row = where < 0 ? -1 : where;
               p.pause_in_info = where == -2;
               p.save = save;
               knob_messages pm;
               char problem[200] = "";
               const bool ok = read_progressive(png, piece, &p, &pm, problem, sizeof problem);
               const std::string what = std::string(interlace ? "interlaced, " : "") + "pause " +
                                        (where == -2 ? "in the info callback"
                                                     : "at row call " + num(where)) +
                                        (save ? " saving" : "") + ", pieces of " +
                                        num(static_cast<long>(piece)) + ": ";
               knob_expect(run, "process-data-pause", ok && p.ended && rows == expected,
                           what + (ok ? (p.ended ? "rows differ" : "never ended") : problem));
               if (ok && save)
                  knob_expect(run, "process-data-pause", p.unprocessed == 0,
                              what + "saving returned " + num(static_cast<long>(p.unprocessed)));
            }
   }
}

// ---- Round trip: every chunk libpng writes, and thin interlaced images.

// A minimal valid ICC profile for `colour` ("GRAY" or "RGB "): a header of
// 128 bytes and a tag table of one tag, with a byte pattern in its data.
png_bytes icc_profile(const char *colour)
{
   png_bytes p(132 + 12 + 20, 0);
   png_save_uint_32(&p[0], static_cast<png_uint_32>(p.size()));
   std::memcpy(&p[12], "mntr", 4);
   std::memcpy(&p[16], colour, 4);
   std::memcpy(&p[20], "XYZ ", 4);
   std::memcpy(&p[36], "acsp", 4);
   p[8] = 4; // version 4.3
   p[9] = 0x30;
   png_save_uint_32(&p[68], 63190); // D50 illuminant
   png_save_uint_32(&p[72], 65536);
   png_save_uint_32(&p[76], 54061);
   png_save_uint_32(&p[128], 1); // one tag
   std::memcpy(&p[132], "desc", 4);
   png_save_uint_32(&p[136], 144);
   png_save_uint_32(&p[140], 20);
   for (size_t i = 144; i < p.size(); ++i)
      p[i] = static_cast<unsigned char>(i * 7);
   return p;
}

struct chunk_set
{
   png_bytes profile;
   bool iccp;
   // What the read found, in a comparable form.
   std::string found;
};

void put_chunks(png_structp png, png_infop info, void *c)
{
   chunk_set *s = static_cast<chunk_set *>(c);
   if (s->iccp)
      png_set_iCCP(png, info, "knob profile", PNG_COMPRESSION_TYPE_BASE, s->profile.data(),
                   static_cast<png_uint_32>(s->profile.size()));
   else
      png_set_gAMA_fixed(png, info, 50000);
   png_set_pHYs(png, info, 2835, 2834, PNG_RESOLUTION_METER);
   png_set_oFFs(png, info, 7, static_cast<png_int_32>(-3), PNG_OFFSET_PIXEL);
   png_time t = {2024, 2, 29, 13, 14, 15};
   png_set_tIME(png, info, &t);
   png_set_sCAL_s(png, info, PNG_SCALE_METER, "0.5", "1.25");
   char purpose[] = "depth", unit[] = "m", p0[] = "0", p1[] = "2.5";
   char *params[] = {p0, p1};
   png_set_pCAL(png, info, purpose, 0, 255, 0, 2, unit, params);
   png_byte exif[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
   png_set_eXIf_1(png, info, sizeof exif, exif);
   png_sPLT_entry entries[2] = {{10, 20, 30, 255, 5}, {200, 100, 50, 128, 1}};
   char name[] = "six";
   png_sPLT_t splt = {name, 8, entries, 2};
   png_set_sPLT(png, info, &splt, 1);
   char k1[] = "Title", k2[] = "Comment", k3[] = "Author", v1[] = "flat", v2[] = "squeezed text",
        v3[] = "someone", lang[] = "en", lkey[] = "Autor";
   png_text texts[3];
   std::memset(texts, 0, sizeof texts);
   texts[0].compression = PNG_TEXT_COMPRESSION_NONE, texts[0].key = k1, texts[0].text = v1;
   texts[1].compression = PNG_TEXT_COMPRESSION_zTXt, texts[1].key = k2, texts[1].text = v2;
   texts[2].compression = PNG_ITXT_COMPRESSION_NONE, texts[2].key = k3, texts[2].text = v3;
   texts[2].lang = lang, texts[2].lang_key = lkey;
   png_set_text(png, info, texts, 3);
   png_color_8 sbit = {5, 6, 5, 0, 0};
   png_set_sBIT(png, info, &sbit);
   png_color_16 bkgd = {0, 1, 2, 3, 0};
   png_set_bKGD(png, info, &bkgd);
   png_set_cHRM_fixed(png, info, 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000);
}

std::string hex(const unsigned char *p, size_t n)
{
   std::string s;
   char two[3];
   for (size_t i = 0; i < n; ++i)
      std::snprintf(two, sizeof two, "%02x", p[i]), s += two;
   return s;
}

// Everything the chunks of put_chunks() carry, as text.
void describe_chunks(png_structp png, png_infop info, void *c)
{
   chunk_set *s = static_cast<chunk_set *>(c);
   std::string d;
   png_charp name = nullptr;
   int method = 0;
   png_bytep profile = nullptr;
   png_uint_32 length = 0;
   if (png_get_iCCP(png, info, &name, &method, &profile, &length))
      d += std::string("iCCP ") + name + " " + num(length) + " " + hex(profile, length) + "\n";
   png_fixed_point g = 0;
   if (png_get_gAMA_fixed(png, info, &g))
      d += "gAMA " + num(g) + "\n";
   png_uint_32 rx = 0, ry = 0;
   int unit = 0;
   if (png_get_pHYs(png, info, &rx, &ry, &unit))
      d += "pHYs " + num(rx) + " " + num(ry) + " " + num(unit) + "\n";
   png_int_32 ox = 0, oy = 0;
   if (png_get_oFFs(png, info, &ox, &oy, &unit))
      d += "oFFs " + num(ox) + " " + num(oy) + " " + num(unit) + "\n";
   png_timep t = nullptr;
   if (png_get_tIME(png, info, &t))
      d += "tIME " + num(t->year) + " " + num(t->month) + " " + num(t->day) + " " + num(t->hour) +
           " " + num(t->minute) + " " + num(t->second) + "\n";
   png_charp sw = nullptr, sh = nullptr;
   if (png_get_sCAL_s(png, info, &unit, &sw, &sh))
      d += "sCAL " + num(unit) + " " + sw + " " + sh + "\n";
   png_charp purpose = nullptr, units = nullptr;
   png_charpp params = nullptr;
   png_int_32 x0 = 0, x1 = 0;
   int type = 0, nparams = 0;
   if (png_get_pCAL(png, info, &purpose, &x0, &x1, &type, &nparams, &units, &params))
   {
      d += std::string("pCAL ") + purpose + " " + num(x0) + " " + num(x1) + " " + num(type) + " " +
           units;
      for (int i = 0; i < nparams; ++i)
         d += std::string(" ") + params[i];
      d += "\n";
   }
   png_uint_32 exif_length = 0;
   png_bytep exif = nullptr;
   if (png_get_eXIf_1(png, info, &exif_length, &exif))
      d += "eXIf " + hex(exif, exif_length) + "\n";
   png_sPLT_tp splt = nullptr;
   const int n_splt = png_get_sPLT(png, info, &splt);
   for (int i = 0; i < n_splt; ++i)
   {
      d += std::string("sPLT ") + splt[i].name + " " + num(splt[i].depth);
      for (int k = 0; k < splt[i].nentries; ++k)
         d += " " + num(splt[i].entries[k].red) + "," + num(splt[i].entries[k].green) + "," +
              num(splt[i].entries[k].blue) + "," + num(splt[i].entries[k].alpha) + "," +
              num(splt[i].entries[k].frequency);
      d += "\n";
   }
   png_textp text = nullptr;
   const int n_text = png_get_text(png, info, &text, nullptr);
   for (int i = 0; i < n_text; ++i)
      d += "text " + num(text[i].compression) + " " + text[i].key + " " + text[i].text + " " +
           (text[i].lang ? text[i].lang : "") + " " + (text[i].lang_key ? text[i].lang_key : "") +
           "\n";
   png_color_8p sbit = nullptr;
   if (png_get_sBIT(png, info, &sbit))
      d += "sBIT " + num(sbit->red) + " " + num(sbit->green) + " " + num(sbit->blue) + " " +
           num(sbit->gray) + "\n";
   png_color_16p bkgd = nullptr;
   if (png_get_bKGD(png, info, &bkgd))
      d += "bKGD " + num(bkgd->red) + " " + num(bkgd->green) + " " + num(bkgd->blue) + "\n";
   png_fixed_point xy[8];
   if (png_get_cHRM_fixed(png, info, &xy[0], &xy[1], &xy[2], &xy[3], &xy[4], &xy[5], &xy[6],
                          &xy[7]))
   {
      d += "cHRM";
      for (png_fixed_point v : xy)
         d += " " + num(v);
      d += "\n";
   }
   s->found = d;
}

void check_round_trip(knob_run *run)
{
   // Every chunk, with an iCCP chunk or a gAMA chunk (they exclude each
   // other only through sRGB, but one profile per file is enough).
   for (int iccp = 0; iccp < 2; ++iccp)
   {
      const knob_image im = make_image(6, 5, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, 29);
      chunk_set written{icc_profile("RGB "), iccp != 0, ""};
      chunk_set read = written;
      png_bytes png;
      knob_messages m;
      if (!knob_expect(run, "round-trip", write_plain(im, &png, &m, put_chunks, &written),
                       std::string("chunks") + (iccp ? " with iCCP" : "") + ": write: " + said(m)))
         continue;
      knob_read r;
      r.at_end = describe_chunks;
      r.context = &read;
      knob_image back;
      knob_messages rm;
      const bool ok = knob_read_png(png, r, &back, &rm);
      // What put_chunks() asked for, written out by hand: a fault in a
      // png_set_ function would also be in a description of what it stored.
      written.found = (iccp
                          ? "iCCP knob profile " + num(static_cast<long>(written.profile.size())) +
                               " " + hex(written.profile.data(), written.profile.size()) + "\n"
                          : std::string("gAMA 50000\n")) +
                      "pHYs 2835 2834 1\n"
                      "oFFs 7 -3 0\n"
                      "tIME 2024 2 29 13 14 15\n"
                      "sCAL 1 0.5 1.25\n"
                      "pCAL depth 0 255 0 m 0 2.5\n"
                      "eXIf 4d4d002a000000080000\n"
                      "sPLT six 8 10,20,30,255,5 200,100,50,128,1\n"
                      "text -1 Title flat  \n"
                      "text 0 Comment squeezed text  \n"
                      "text 1 Author someone en Autor\n"
                      "sBIT 5 6 5 0\n"
                      "bKGD 1 2 3\n"
                      "cHRM 31270 32900 64000 33000 30000 60000 15000 6000\n";
      knob_expect(run, "round-trip",
                  ok && rm.warnings == 0 && read.found == written.found && back.rows == im.rows,
                  std::string("chunks") + (iccp ? " with iCCP" : "") + ": " + said(rm) +
                     "; written:\n" + written.found + "read:\n" + read.found);
   }

   // Interlaced images one pixel wide or high: libpng reports the interlace
   // method written and the rows come back.
   const struct
   {
      int depth, colour_type;
   } kinds[] = {{1, PNG_COLOR_TYPE_GRAY},
                {8, PNG_COLOR_TYPE_RGB},
                {16, PNG_COLOR_TYPE_RGB_ALPHA},
                {4, PNG_COLOR_TYPE_PALETTE}};
   for (const auto &k : kinds)
      for (png_uint_32 n : {1u, 2u, 5u, 9u})
         for (int tall = 0; tall < 2; ++tall)
            for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7})
            {
               const png_uint_32 w = tall ? 1 : n, h = tall ? n : 1;
               const knob_image im = make_image(w, h, k.depth, k.colour_type, interlace, n);
               png_bytes png;
               knob_messages m;
               const std::string what = num(w) + "x" + num(h) + " depth " + num(k.depth) +
                                        " colour type " + num(k.colour_type) +
                                        (interlace ? " interlaced" : "");
               if (!knob_expect(run, "thin-interlace", write_plain(im, &png, &m),
                                what + ": write: " + said(m)))
                  continue;
               knob_image back;
               knob_messages rm;
               const bool ok = knob_read_png(png, knob_read(), &back, &rm);
               // The last byte of a packed row may hold unused bits.
               bool same = ok && back.rows.size() == im.rows.size();
               for (size_t y = 0; same && y < im.rows.size(); ++y)
               {
                  const size_t bits = static_cast<size_t>(w) * k.depth *
                                      (k.colour_type == PNG_COLOR_TYPE_RGB         ? 3
                                       : k.colour_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                                                                                   : 1);
                  for (size_t b = 0; same && b < bits; ++b)
                     same = ((back.rows[y][b / 8] ^ im.rows[y][b / 8]) & (0x80 >> (b % 8))) == 0;
               }
               knob_expect(run, "thin-interlace", ok && back.interlace == interlace,
                           what + ": png_get_IHDR reports interlace method " + num(back.interlace) +
                              " (" + said(rm) + ")");
               knob_expect(run, "thin-interlace", same, what + ": rows differ");
            }
}

} // namespace

const std::vector<knob_check> &knob_checks()
{
   static const std::vector<knob_check> checks = {
      {"filter", "png_set_filter: every row carries the filter asked for", check_filters},
      {"zlib", "window bits, level and strategy: the zlib header shows them", check_zlib},
      {"write-transform", "filler, bgr, swap, invert and pack on write", check_write_transforms},
      {"quantize", "png_set_quantize: the closest entry of the reduced palette, exact when it fits",
       check_quantize},
      {"crc-action", "png_set_crc_action and png_set_benign_errors on damaged files",
       check_crc_actions},
      {"limits", "user limits, chunk cache and chunk malloc limits", check_limits},
      {"sig-bytes", "png_set_sig_bytes after 0 to 8 consumed bytes", check_sig_bytes},
      {"process-data-pause", "pausing the progressive reader and resuming", check_pause},
      {"round-trip", "every chunk including iCCP, thin interlaced images", check_round_trip},
      {"setters", "png_set_ functions handed what png_get_ returned, exact in the file",
       check_setters},
      {"palette-gamma", "png_read_update_info corrects the palette png_get_PLTE returns",
       check_palette_gamma},
   };
   return checks;
}
