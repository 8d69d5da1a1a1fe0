// simplux: the test images and libpng's ordinary writer that makes them.
#include "simplux.h"
#include "version.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace {

struct colour_format
{
   int color_type;
   int bit_depth;
};

// The fifteen pairs of colour type and bit depth that PNG allows: gray at 1, 2, 4, 8 and 16 bits,
// palette at 1 to 8 bits, and gray-alpha, RGB and RGBA at 8 and 16 bits.
const colour_format formats[] = {
   {PNG_COLOR_TYPE_GRAY, 1},        {PNG_COLOR_TYPE_GRAY, 2},       {PNG_COLOR_TYPE_GRAY, 4},
   {PNG_COLOR_TYPE_GRAY, 8},        {PNG_COLOR_TYPE_GRAY, 16},      {PNG_COLOR_TYPE_GRAY_ALPHA, 8},
   {PNG_COLOR_TYPE_GRAY_ALPHA, 16}, {PNG_COLOR_TYPE_RGB, 8},        {PNG_COLOR_TYPE_RGB, 16},
   {PNG_COLOR_TYPE_RGB_ALPHA, 8},   {PNG_COLOR_TYPE_RGB_ALPHA, 16}, {PNG_COLOR_TYPE_PALETTE, 1},
   {PNG_COLOR_TYPE_PALETTE, 2},     {PNG_COLOR_TYPE_PALETTE, 4},    {PNG_COLOR_TYPE_PALETTE, 8},
};

struct size
{
   png_uint_32 width, height;
};

// 1x1, odd widths (a partial last byte at every depth below 8), a row of one
// pixel and a column of one pixel.
const size sizes[] = {{1, 1}, {7, 5}, {13, 2}, {1, 6}, {9, 1}, {4, 4}};

// Palette sizes below the depth's maximum, so that colormap_entries shows the
// real count.
int palette_size(int depth)
{
   // The default case serves depth 8, the only other palette depth in formats, where 200 of 256
   // entries are used.
   switch (depth)
   {
   case 1:
      return 2;
   case 2:
      return 3;
   case 4:
      return 11;
   default:
      return 200;
   }
}

// A deterministic 32-bit hash of the pair: the multiply and xor-shift rounds spread every input
// bit, and unsigned arithmetic wraps modulo 2^32, so the same plan always yields the same image.
png_uint_32 mix(png_uint_32 a, png_uint_32 b)
{
   png_uint_32 h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u + (a << 6) + (a >> 2));
   h ^= h >> 15;
   h *= 0x2C1B3C6Du;
   h ^= h >> 12;
   return h;
}

// The value of channel c of pixel i, always in 0..max. The third key, color_type * 64 + bit_depth,
// differs for every format because depths stay below 64. Callers pass i from 100000 up for palette
// entries and from 200000 up for palette alpha, keeping those apart from pixel indices.
unsigned sample(const image_plan &s, png_uint_32 i, int c, unsigned max)
{
   const png_uint_32 h = mix(mix(i, static_cast<png_uint_32>(c)),
                             static_cast<png_uint_32>(s.color_type * 64 + s.bit_depth));
   // Extremes often, so that exact 0 and full scale are always covered.
   switch (h % 8)
   {
   case 0:
      return 0;
   case 1:
      return max;
   default:
      return (h >> 3) % (max + 1);
   }
}

// The chunk data of a 132-byte ICC profile: a header libpng accepts and no
// tags.
void make_profile(bool color, png_byte profile[132])
{
   // The size field at 0 matches the 132 bytes. The three words from 68 are the D50 white in
   // s15Fixed16 (0xF6D6/65536 ≈ 0.9642, 1.0, 0xD32D/65536 ≈ 0.8249). The zero tag count at 128
   // ends the profile.
   std::memset(profile, 0, 132);
   auto put32 = [&](int at, png_uint_32 v) { png_save_uint_32(profile + at, v); };
   put32(0, 132);
   put32(8, 0x02100000);                                  // version 2.1
   std::memcpy(profile + 12, "mntr", 4);                  // device class
   std::memcpy(profile + 16, color ? "RGB " : "GRAY", 4); // data colour space
   std::memcpy(profile + 20, "XYZ ", 4);                  // connection space
   std::memcpy(profile + 36, "acsp", 4);
   put32(68, 0x0000F6D6); // D50 illuminant
   put32(72, 0x00010000);
   put32(76, 0x0000D32D);
   put32(128, 0); // no tags
}

// A growing output buffer from realloc. Its owner frees data with std::free, whether or not the
// write succeeded.
struct memory_out
{
   png_byte *data;
   std::size_t size, capacity;
   bool failed;
};

void write_memory(png_structp pp, png_bytep data, std::size_t n)
{
   memory_out *m = static_cast<memory_out *>(png_get_io_ptr(pp));
   if (m->size + n > m->capacity)
   {
      // Capacity doubles from 1024 until the write fits: with size 1000, n 100 and capacity 1024,
      // it becomes 2048. A failed realloc leaves the old block in m->data, so the caller can still
      // free it.
      std::size_t cap = m->capacity ? 2 * m->capacity : 1024;
      while (cap < m->size + n)
         cap *= 2;
      png_byte *bigger = static_cast<png_byte *>(std::realloc(m->data, cap));
      if (bigger == nullptr)
      {
         m->failed = true;
         // png_error does not return: it reaches on_write_error, which jumps back to write_png.
         png_error(pp, "out of memory");
      }
      m->data = bigger;
      m->capacity = cap;
   }
   std::memcpy(m->data + m->size, data, n);
   m->size += n;
}

void flush_memory(png_structp) {}

struct write_error
{
   std::jmp_buf jump;
   char message[128];
};

// libpng's error callback must not return. The message is cut to 127 characters, and longjmp lands
// on write_png's setjmp.
void on_write_error(png_structp pp, png_const_charp message)
{
   write_error *e = static_cast<write_error *>(png_get_error_ptr(pp));
   std::snprintf(e->message, sizeof e->message, "%s", message);
   std::longjmp(e->jump, 1);
}

void on_write_warning(png_structp, png_const_charp) {}

// Writes the image from `rows` (plain storage only from here to the libpng
// calls: the error callback jumps back to this frame).
bool write_png(const image_plan &s, png_bytepp rows, const png_color *palette, int num_palette,
               const png_byte *trans, int num_trans, const png_color_16 *trns_colour,
               memory_out *out, write_error *err)
{
   // err is the error pointer, which is how on_write_error finds the jump buffer and the message
   // buffer.
   png_structp pp = png_create_write_struct(LIBPNG_CALLER_VERSION, err, on_write_error,
                                            on_write_warning);
   if (pp == nullptr)
      return false;
   png_infop ip = png_create_info_struct(pp);
   if (ip == nullptr)
   {
      png_destroy_write_struct(&pp, nullptr);
      return false;
   }
   // Set only after both structs exist, so the jump path can destroy them both.
   if (setjmp(err->jump) != 0)
   {
      png_destroy_write_struct(&pp, &ip);
      return false;
   }
   png_set_write_fn(pp, out, write_memory, flush_memory);
   png_set_IHDR(pp, ip, s.width, s.height, s.bit_depth, s.color_type, s.interlace,
                PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
   if (s.color_type == PNG_COLOR_TYPE_PALETTE)
      png_set_PLTE(pp, ip, palette, num_palette);
   if (s.trns)
      png_set_tRNS(pp, ip, trans, num_trans, trns_colour);
   switch (s.enc)
   {
   case ENC_GAMA_SRGB:
      // 45455 is 0.45455, about 1/2.2. 100000 is linear 1.0, and 80000 is 0.8.
      png_set_gAMA_fixed(pp, ip, 45455);
      break;
   case ENC_GAMA_LINEAR:
      png_set_gAMA_fixed(pp, ip, 100000);
      break;
   case ENC_GAMA_OTHER:
      png_set_gAMA_fixed(pp, ip, 80000);
      break;
   case ENC_SRGB:
      png_set_sRGB(pp, ip, PNG_sRGB_INTENT_PERCEPTUAL);
      break;
   case ENC_CHRM:
      png_set_gAMA_fixed(pp, ip, 45455);
      // The sRGB white point (0.3127, 0.3290) and its red, green and blue primaries, in units of
      // 1/100000.
      png_set_cHRM_fixed(pp, ip, 31270, 32900, 64000, 33000, 21000, 71000, 15000, 6000);
      break;
   case ENC_ICCP:
   {
      png_byte profile[132];
      // The profile's colour space follows the colour type: "RGB " for RGB, RGBA and palette
      // images, and "GRAY" for gray ones.
      make_profile((s.color_type & PNG_COLOR_MASK_COLOR) != 0, profile);
      png_set_iCCP(pp, ip, "made here", PNG_COMPRESSION_TYPE_BASE, profile, 132);
      break;
   }
   default:
      break;
   }
   png_write_info(pp, ip);
   // Seven passes for Adam7 and one otherwise. Every pass gets the full rows, and libpng takes
   // from each row the pixels of that pass.
   const int passes = png_set_interlace_handling(pp);
   for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < s.height; ++y)
         png_write_row(pp, rows[y]);
   png_write_end(pp, ip);
   png_destroy_write_struct(&pp, &ip);
   return true;
}

} // namespace

const char *encoding_name(int e)
{
   static const char *const names[ENC_COUNT] = {"no-gamma", "gAMA-sRGB", "gAMA-1.0", "gAMA-0.8",
                                                "sRGB",     "cHRM",      "iCCP"};
   return e >= 0 && e < ENC_COUNT ? names[e] : "?";
}

std::string describe(const image_plan &s)
{
   // Indexed by the PNG colour type value; 1 and 5 are not colour types. An example result is
   // "palette4 tRNS iCCP adam7 7x5".
   static const char *const types[] = {"gray", "?", "rgb", "palette", "ga", "?", "rgba"};
   std::string d = types[s.color_type] + std::to_string(s.bit_depth);
   if (s.trns)
      d += " tRNS";
   d += std::string(" ") + encoding_name(s.enc);
   if (s.interlace != PNG_INTERLACE_NONE)
      d += " adam7";
   d += " " + std::to_string(s.width) + "x" + std::to_string(s.height);
   return d;
}

// One plan for each format, tRNS choice and encoding. tRNS is skipped for types with an alpha
// channel. The exhaustive list repeats each plan at all six sizes, both interlaced and not.
std::vector<image_plan> test_images(bool exhaustive)
{
   std::vector<image_plan> list;
   unsigned turn = 0;
   for (const colour_format &f : formats)
      for (int trns = 0; trns < 2; ++trns)
      {
         if (trns && (f.color_type & PNG_COLOR_MASK_ALPHA) != 0)
            continue;
         for (int enc = 0; enc < ENC_COUNT; ++enc)
         {
            image_plan s{f.color_type, f.bit_depth, trns != 0, enc, PNG_INTERLACE_NONE, 1, 1};
            if (exhaustive)
            {
               for (const size &z : sizes)
                  for (int il = 0; il < 2; ++il)
                  {
                     s.width = z.width, s.height = z.height;
                     s.interlace = il ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
                     list.push_back(s);
                  }
               continue;
            }
            // The size cycles with period 6 and interlacing with period 4, through turns 0, 1
            // plain, 2, 3 Adam7 and so on. Over any 12 consecutive turns every size therefore
            // appears both plain and interlaced.
            const size &z = sizes[turn % (sizeof sizes / sizeof sizes[0])];
            s.width = z.width, s.height = z.height;
            s.interlace = (turn / 2) % 2 ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
            ++turn;
            list.push_back(s);
         }
      }
   return list;
}

bool make_image(const image_plan &s, source_image *out, std::string *error)
{
   out->plan = s;
   out->pixels.assign(static_cast<std::size_t>(s.width) * s.height, file_pixel{});
   const bool palette = s.color_type == PNG_COLOR_TYPE_PALETTE;
   const bool color = (s.color_type & PNG_COLOR_MASK_COLOR) != 0;
   const bool alpha = (s.color_type & PNG_COLOR_MASK_ALPHA) != 0;
   // Palette pixels are expected as their 8-bit palette colours, so their max is 255. index_max is
   // the largest index the depth can store.
   const unsigned max = palette ? 255u : (1u << s.bit_depth) - 1u;
   const unsigned index_max = (1u << s.bit_depth) - 1u;

   png_color pal[256];
   png_byte trans[256];
   int num_palette = palette ? palette_size(s.bit_depth) : 0;
   int num_trans = 0;
   for (int i = 0; i < num_palette; ++i)
   {
      pal[i].red = static_cast<png_byte>(sample(s, 100000u + i, 0, 255));
      pal[i].green = static_cast<png_byte>(sample(s, 100000u + i, 1, 255));
      pal[i].blue = static_cast<png_byte>(sample(s, 100000u + i, 2, 255));
      // Entries 0 and 1 are fully transparent and fully opaque, so both extremes occur once tRNS
      // is written.
      trans[i] = i == 0 ? 0 : i == 1 ? 255 : static_cast<png_byte>(sample(s, 200000u + i, 3, 255));
   }
   if (palette && s.trns)
      num_trans = num_palette / 2 + 1;
   out->num_palette = num_palette;

   const png_uint_32 n = s.width * s.height;
   // Samples as the file stores them: index or gray/RGB, then alpha.
   const int channels = palette ? 1 : (color ? 3 : 1) + (alpha ? 1 : 0);
   std::vector<unsigned> raw(static_cast<std::size_t>(n) * channels);
   for (png_uint_32 i = 0; i < n; ++i)
      for (int c = 0; c < channels; ++c)
      {
         unsigned v = sample(s, i, c, palette ? index_max : max);
         // Indices are drawn up to the depth's maximum and folded into the palette: at depth 2,
         // index 3 becomes 0 with three entries.
         if (palette && v >= static_cast<unsigned>(num_palette))
            v %= static_cast<unsigned>(num_palette);
         raw[static_cast<std::size_t>(i) * channels + c] = v;
      }

   // tRNS of gray and RGB images: the colour of the second pixel (or the only
   // one), so at least one pixel is transparent.
   png_color_16 trns_colour{};
   // Offset of the second pixel's samples, or 0 for a one-pixel image. tRNS images never have
   // alpha, so channels here is 1 or 3.
   const std::size_t keyed = (n > 1 ? 1 : 0) * static_cast<std::size_t>(channels);
   if (s.trns && !palette)
   {
      trns_colour.gray = static_cast<png_uint_16>(raw[keyed]);
      trns_colour.red = static_cast<png_uint_16>(raw[keyed]);
      if (color)
      {
         trns_colour.green = static_cast<png_uint_16>(raw[keyed + 1]);
         trns_colour.blue = static_cast<png_uint_16>(raw[keyed + 2]);
      }
   }

   for (png_uint_32 i = 0; i < n; ++i)
   {
      const unsigned *r = &raw[static_cast<std::size_t>(i) * channels];
      file_pixel &p = out->pixels[i];
      p.max = max;
      if (palette)
      {
         p.v[0] = pal[r[0]].red, p.v[1] = pal[r[0]].green, p.v[2] = pal[r[0]].blue;
         p.a = static_cast<int>(r[0]) < num_trans ? trans[r[0]] : 255u;
         continue;
      }
      const int cc = color ? 3 : 1;
      for (int c = 0; c < 3; ++c)
         p.v[c] = r[color ? c : 0];
      // Gray images copy their one sample to all three of v. Every pixel equal to the tRNS key,
      // not just the keyed one, gets alpha 0.
      p.a = alpha ? r[cc] : max;
      if (s.trns)
      {
         bool same = r[0] == (color ? trns_colour.red : trns_colour.gray);
         if (color)
            same = same && r[1] == trns_colour.green && r[2] == trns_colour.blue;
         if (same)
            p.a = 0;
      }
   }

   // Rows in the file's packing.
   const std::size_t bits = static_cast<std::size_t>(s.bit_depth) * channels;
   // Rounds bits up to whole bytes. A 2-bit gray row 7 pixels wide needs (14 + 7) / 8 = 2 bytes,
   // and a 16-bit RGB row 13 wide needs 78.
   const std::size_t rowbytes = (bits * s.width + 7) / 8;
   std::vector<png_byte> data(rowbytes * s.height, 0);
   std::vector<png_bytep> rows(s.height);
   for (png_uint_32 y = 0; y < s.height; ++y)
   {
      png_bytep row = &data[y * rowbytes];
      rows[y] = row;
      for (png_uint_32 x = 0; x < s.width; ++x)
         for (int c = 0; c < channels; ++c)
         {
            const unsigned v = raw[(static_cast<std::size_t>(y) * s.width + x) * channels + c];
            const std::size_t bit = (static_cast<std::size_t>(x) * channels + c) * s.bit_depth;
            if (s.bit_depth == 16)
            {
               row[bit / 8] = static_cast<png_byte>(v >> 8);
               row[bit / 8 + 1] = static_cast<png_byte>(v);
            }
            else if (s.bit_depth == 8)
               row[bit / 8] = static_cast<png_byte>(v);
            else
               row[bit / 8] |= static_cast<png_byte>(v << (8 - s.bit_depth - bit % 8));
         }
   }

   memory_out m{nullptr, 0, 0, false};
   write_error err{};
   const bool ok = write_png(s, rows.data(), pal, num_palette, trans, num_trans, &trns_colour, &m,
                             &err);
   if (ok)
      out->png.assign(m.data, m.data + m.size);
   else
      *error = std::string("libpng cannot write it: ") + err.message;
   // Freed on both paths. The data is null if nothing was written, and free of null does nothing.
   std::free(m.data);
   return ok;
}
