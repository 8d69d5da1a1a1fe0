/*
 * Builds PNG fixtures with libpng's writer and decodes PNGs with libpng's reader so tests can
 * compare results. make_png turns png_options into libpng calls: it fills rows with a
 * deterministic pattern when none are given, converts the text and unknown-chunk specs into libpng
 * structs that point into the options' strings, and hands everything to write_guarded through a
 * write_state. Decoding runs through decode_as, which collects results in a read_state and a
 * decoded_png. In both directions libpng errors longjmp back to the setjmp in the guarded
 * function, and the message saved in its state becomes the thrown exception or the returned error.
 */
#include "png_maker.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

#include "test_random.h"

// Sets every ancillary flag except sRGB, so an sRGB chunk is never written beside iCCP.
png_ancillary png_ancillary::all()
{
   png_ancillary a;
   a.gAMA = a.cHRM = a.iCCP = a.sBIT = a.bKGD = a.hIST = a.pHYs = a.oFFs = a.pCAL = a.sCAL =
      a.sPLT = a.tIME = a.eXIf = true;
   return a;
}

// Samples per pixel; a palette image stores one index per pixel. Unknown types give 0, which makes
// rowbytes_of 0.
int channels_of(int color_type)
{
   switch (color_type)
   {
   case PNG_COLOR_TYPE_GRAY:
      return 1;
   case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
   case PNG_COLOR_TYPE_RGB:
      return 3;
   case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
   case PNG_COLOR_TYPE_PALETTE:
      return 1;
   default:
      return 0;
   }
}

std::size_t rowbytes_of(const png_options &options)
{
   const std::size_t bits = std::size_t{options.width} * channels_of(options.color_type) *
                            options.bit_depth;
   // Rounded up to whole bytes: gray depth 1 at width 3 is 3 bits, one byte; RGB depth 16 at width
   // 3 is 144 bits, 18 bytes.
   return (bits + 7) / 8;
}

std::vector<bytes> noise_rows(const png_options &options, std::uint32_t seed)
{
   // Seeded, so the same seed always yields the same rows.
   test_random random(seed);
   std::vector<bytes> rows;
   for (std::uint32_t y = 0; y < options.height; ++y)
      rows.push_back(random.fill(rowbytes_of(options)));
   return rows;
}

// Every colour type and bit depth pair the PNG standard allows, 15 in all, built once on first
// use.
const std::vector<png_format> &every_png_format()
{
   static const std::vector<png_format> formats = {
      {PNG_COLOR_TYPE_GRAY, 1},        {PNG_COLOR_TYPE_GRAY, 2},
      {PNG_COLOR_TYPE_GRAY, 4},        {PNG_COLOR_TYPE_GRAY, 8},
      {PNG_COLOR_TYPE_GRAY, 16},       {PNG_COLOR_TYPE_RGB, 8},
      {PNG_COLOR_TYPE_RGB, 16},        {PNG_COLOR_TYPE_PALETTE, 1},
      {PNG_COLOR_TYPE_PALETTE, 2},     {PNG_COLOR_TYPE_PALETTE, 4},
      {PNG_COLOR_TYPE_PALETTE, 8},     {PNG_COLOR_TYPE_GRAY_ALPHA, 8},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 16}, {PNG_COLOR_TYPE_RGB_ALPHA, 8},
      {PNG_COLOR_TYPE_RGB_ALPHA, 16},
   };
   return formats;
}

// Lets gtest print a format parameter readably in test names and failures.
void PrintTo(const png_format &f, std::ostream *os)
{
   *os << "colour type " << f.color_type << ", depth " << f.bit_depth;
}

png_options format_options(const png_format &f, std::uint32_t width, std::uint32_t height,
                           int interlace)
{
   png_options o;
   o.width = width;
   o.height = height;
   o.color_type = f.color_type;
   o.bit_depth = f.bit_depth;
   o.interlace = interlace;
   return o;
}

std::uint32_t pattern_sample(std::uint32_t x, std::uint32_t y, int c, int bit_depth,
                             int palette_size)
{
   // A deterministic mix of position and channel. At depth 16 the multiply and shift spread values
   // over all 16 bits. A palette smaller than the index range reduces the value modulo its size so
   // each index is valid; otherwise the value is masked to the depth. E.g. x 1, y 0, c 0 at depth
   // 8: 37 + 13 = 50.
   std::uint32_t v = x * 37u + y * 101u + static_cast<std::uint32_t>(c) * 59u + (x ^ y) * 13u;
   if (bit_depth == 16)
      v = (v * 2654435761u) >> 16;
   if (palette_size > 0 && palette_size < (1 << bit_depth))
      return v % static_cast<std::uint32_t>(palette_size);
   return v & ((1u << bit_depth) - 1u);
}

png_color pattern_palette(int i)
{
   png_color c;
   // The casts to png_byte wrap each component modulo 256, so any index gives some colour.
   c.red = static_cast<png_byte>(i * 7 + 3);
   c.green = static_cast<png_byte>(255 - i);
   c.blue = static_cast<png_byte>(i * 53 + 17);
   return c;
}

// ICC profile bytes for iCCP: a well-formed v2 profile header and one private
// tag of incompressible data.  libpng drops iCCP chunks shorter than its own
// minimum, so the profile must not compress to a few dozen bytes.
bytes fixture_icc_profile(bool gray)
{
   // 144 bytes of 128-byte header, 4-byte tag count and one 12-byte tag entry, then 128 bytes of
   // tag data.
   const std::uint32_t size = 144 + 128;
   bytes p(size, 0);
   auto put32 = [&](std::size_t o, std::uint32_t v) {
      p[o] = static_cast<std::uint8_t>(v >> 24);
      p[o + 1] = static_cast<std::uint8_t>(v >> 16);
      p[o + 2] = static_cast<std::uint8_t>(v >> 8);
      p[o + 3] = static_cast<std::uint8_t>(v);
   };
   put32(0, size);
   put32(8, 0x02100000);                      // version 2.1
   put32(12, 0x6d6e7472);                     // 'mntr'
   put32(16, gray ? 0x47524159 : 0x52474220); // 'GRAY' or 'RGB '
   put32(20, 0x58595a20);                     // 'XYZ '
   put32(36, 0x61637370);                     // 'acsp'
   put32(68, 0x0000f6d6);                     // D50 illuminant
   put32(72, 0x00010000);
   put32(76, 0x0000d32d);
   put32(128, 1);          // tag count
   put32(132, 0x7a7a7a7a); // private tag 'zzzz'
   put32(136, 144);        // offset
   put32(140, 128);        // length
   // A fixed seed makes the profile, and so the iCCP chunk, the same on every run, while the
   // random bytes keep it from compressing small.
   const bytes tag = test_random(1).fill(size - 144);
   std::copy(tag.begin(), tag.end(), p.begin() + 144);
   return p;
}

namespace {

// Everything write_guarded needs, passed as one pointer that also serves as libpng's error
// pointer; all pointees are owned by make_png's frame and outlive the write.
struct write_state
{
   const png_options *options;
   bytes *out;
   const std::vector<const png_byte *> *rows;
   const png_text *texts;
   int text_count;
   const png_unknown_chunk *unknowns;
   int unknown_count;
   const bytes *icc;
   // Filled by maker_error before its longjmp; make_png puts it in the exception when
   // write_guarded returns false.
   char message[256];
};

// libpng's write callback: appends each block to the vector given as io pointer, so the whole PNG
// builds up in memory.
void write_bytes(png_structp png, png_bytep data, size_t length)
{
   bytes *out = static_cast<bytes *>(png_get_io_ptr(png));
   out->insert(out->end(), data, data + length);
}

void flush_nothing(png_structp) {}

// Must not return to libpng; it saves the message and jumps to the setjmp in write_guarded.
void maker_error(png_structp png, png_const_charp message)
{
   write_state *s = static_cast<write_state *>(png_get_error_ptr(png));
   std::snprintf(s->message, sizeof s->message, "%s", message);
   png_longjmp(png, 1);
}

// Warnings are dropped while writing.
void maker_warning(png_structp, png_const_charp) {}

// Only plain locals live in this frame: libpng may longjmp back into it.
bool write_guarded(write_state *s)
{
   const png_options &o = *s->options;
   // s goes in as error pointer so maker_error can find its message buffer.
   png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, s, maker_error, maker_warning);
   if (png == nullptr)
   {
      std::snprintf(s->message, sizeof s->message, "png_create_write_struct failed");
      return false;
   }
   png_infop info = png_create_info_struct(png);
   if (info == nullptr)
   {
      png_destroy_write_struct(&png, &info);
      return false;
   }
   // A nonzero return means maker_error jumped back; everything libpng allocated is released and
   // false returned.
   if (setjmp(png_jmpbuf(png)))
   {
      png_destroy_write_struct(&png, &info);
      return false;
   }

   png_set_write_fn(png, s->out, write_bytes, flush_nothing);
   // Negative option values leave libpng's defaults in place.
   if (o.compression_level >= 0)
      png_set_compression_level(png, o.compression_level);
   if (o.filter >= 0)
      png_set_filter(png, 0, o.filter);
   png_set_IHDR(png, info, o.width, o.height, o.bit_depth, o.color_type, o.interlace,
                PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);

   const png_ancillary &a = o.ancillary;
   // Without an explicit size a palette gets one entry per possible index, at most 256: depth 2
   // gives 4, depth 8 gives 256.
   const int palette_entries = o.palette_size > 0 ? o.palette_size
                                                  : (1 << (o.bit_depth < 8 ? o.bit_depth : 8));
   if (o.color_type == PNG_COLOR_TYPE_PALETTE)
   {
      png_color palette[256];
      for (int i = 0; i < palette_entries; ++i)
         palette[i] = pattern_palette(i);
      png_set_PLTE(png, info, palette, palette_entries);
      if (a.hIST)
      {
         png_uint_16 hist[256];
         for (int i = 0; i < palette_entries; ++i)
            hist[i] = static_cast<png_uint_16>(i + 1);
         png_set_hIST(png, info, hist);
      }
   }
   // Largest sample at the image depth, 65535 for depth 16 and 15 for depth 4; used for the bKGD
   // colour.
   const png_uint_16 maxv = static_cast<png_uint_16>((1u << (o.bit_depth > 8 ? 16 : o.bit_depth)) -
                                                     1u);
   if (o.trns)
   {
      if (o.color_type == PNG_COLOR_TYPE_PALETTE)
      {
         png_byte alpha[256];
         // Alpha for the first half of the palette, ramping up from 0: with 16 entries n is 8 and
         // the values run 0 to 7 * 255 / 8 / 2 = 111. A one-entry palette still gets one alpha
         // value.
         const int n = palette_entries > 1 ? palette_entries / 2 : 1;
         for (int i = 0; i < n; ++i)
            alpha[i] = static_cast<png_byte>(i * 255 / (n > 1 ? n : 1) / 2);
         png_set_tRNS(png, info, alpha, n, nullptr);
      }
      else
      {
         png_color_16 t{};
         // The transparent colour equals pixel (0, 0) of the generated pattern, so images with
         // generated rows contain it.
         t.gray = static_cast<png_uint_16>(pattern_sample(0, 0, 0, o.bit_depth));
         t.red = static_cast<png_uint_16>(pattern_sample(0, 0, 0, o.bit_depth));
         t.green = static_cast<png_uint_16>(pattern_sample(0, 0, 1, o.bit_depth));
         t.blue = static_cast<png_uint_16>(pattern_sample(0, 0, 2, o.bit_depth));
         png_set_tRNS(png, info, nullptr, 0, &t);
      }
   }
   if (a.gAMA)
      png_set_gAMA_fixed(png, info, 45455);
   if (a.cHRM)
      png_set_cHRM_fixed(png, info, 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000);
   if (a.sRGB)
      png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
   if (a.iCCP)
      png_set_iCCP(png, info, "test profile", 0, s->icc->data(),
                   static_cast<png_uint_32>(s->icc->size()));
   if (a.sBIT)
   {
      png_color_8 sb{};
      // A palette image gets 8-bit sBIT values; each colour or gray channel claims one bit fewer
      // than its depth, never below 1, and alpha the full depth.
      const png_byte d = static_cast<png_byte>(
         o.color_type == PNG_COLOR_TYPE_PALETTE ? 8 : o.bit_depth);
      const png_byte d1 = static_cast<png_byte>(d > 1 ? d - 1 : 1);
      sb.red = sb.green = sb.blue = sb.gray = d1;
      sb.alpha = d;
      png_set_sBIT(png, info, &sb);
   }
   if (a.bKGD)
   {
      png_color_16 bk{};
      // The index is used for palette images, the gray or RGB fields for the rest.
      bk.index = 1;
      bk.gray = maxv;
      bk.red = static_cast<png_uint_16>(maxv / 2);
      bk.green = maxv;
      bk.blue = 0;
      png_set_bKGD(png, info, &bk);
   }
   if (a.pHYs)
      png_set_pHYs(png, info, 2835, 3780, PNG_RESOLUTION_METER);
   if (a.oFFs)
      png_set_oFFs(png, info, 12, -34, PNG_OFFSET_PIXEL);
   if (a.pCAL)
   {
      char p0[] = "0.5";
      char p1[] = "2.25";
      char *params[2] = {p0, p1};
      png_set_pCAL(png, info, "temperature", -100, 300, PNG_EQUATION_LINEAR, 2, "K", params);
   }
   if (a.sCAL)
      png_set_sCAL_s(png, info, PNG_SCALE_METER, "0.25", "0.5");
   if (a.sPLT)
   {
      png_sPLT_entry entries[3] = {{1, 2, 3, 255, 10}, {40, 50, 60, 128, 20}, {255, 0, 9, 0, 30}};
      png_sPLT_t splt{};
      char name[] = "suggested";
      splt.name = name;
      splt.depth = 8;
      splt.entries = entries;
      splt.nentries = 3;
      png_set_sPLT(png, info, &splt, 1);
   }
   if (a.tIME)
   {
      png_time t{};
      t.year = 2024;
      t.month = 2;
      t.day = 29;
      t.hour = 13;
      t.minute = 14;
      t.second = 15;
      png_set_tIME(png, info, &t);
   }
   if (a.eXIf)
   {
      png_byte exif[14] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
      png_set_eXIf_1(png, info, sizeof exif, exif);
   }
   if (s->text_count > 0)
      png_set_text(png, info, s->texts, s->text_count);
   if (s->unknown_count > 0)
   {
      // Unknown chunks are written only when libpng is told to keep them.
      png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
      png_set_unknown_chunks(png, info, s->unknowns, s->unknown_count);
   }

   png_write_info(png, info);
   // The cast only matches libpng's non-const parameter type; the rows belong to make_png.
   png_write_image(png, const_cast<png_bytepp>(s->rows->data()));
   // libpng 1.6 writes eXIf again after the image data when it is still in the
   // info structure; one copy, before IDAT, is what a fixture wants.
   png_free_data(png, info, PNG_FREE_EXIF, -1);
   png_write_end(png, info);
   png_destroy_write_struct(&png, &info);
   return true;
}

} // namespace

// Builds the rows and libpng structs in this frame, which holds all non-trivial objects, so
// write_guarded's longjmp never skips their destructors.
bytes make_png(const png_options &o)
{
   const int channels = channels_of(o.color_type);
   const int palette_entries = o.palette_size > 0 ? o.palette_size
                                                  : (1 << (o.bit_depth < 8 ? o.bit_depth : 8));
   std::vector<bytes> generated;
   const std::vector<bytes> *rows = &o.rows;
   if (o.rows.empty())
   {
      // Rows start zeroed because sub-byte samples are ORed in below.
      generated.assign(o.height, bytes(rowbytes_of(o), 0));
      for (std::uint32_t y = 0; y < o.height; ++y)
         for (std::uint32_t x = 0; x < o.width; ++x)
            for (int c = 0; c < channels; ++c)
            {
               const std::uint32_t v = pattern_sample(
                  x, y, c, o.bit_depth,
                  o.color_type == PNG_COLOR_TYPE_PALETTE ? palette_entries : 0);
               const std::size_t bit = (static_cast<std::size_t>(x) * channels + c) * o.bit_depth;
               bytes &row = generated[y];
               if (o.bit_depth == 16)
               {
                  row[bit / 8] = static_cast<std::uint8_t>(v >> 8);
                  row[bit / 8 + 1] = static_cast<std::uint8_t>(v);
               }
               else if (o.bit_depth == 8)
                  row[bit / 8] = static_cast<std::uint8_t>(v);
               else
                  row[bit / 8] |= static_cast<std::uint8_t>(v << (8 - o.bit_depth - bit % 8));
            }
      rows = &generated;
   }
   std::vector<const png_byte *> row_pointers;
   for (const bytes &r : *rows)
      row_pointers.push_back(r.data());
   // Supplied rows must number exactly height; their widths are not checked here.
   if (row_pointers.size() != o.height)
      throw std::runtime_error("make_png: row count does not match the height");

   std::vector<png_text> texts(o.texts.size());
   for (std::size_t i = 0; i < o.texts.size(); ++i)
   {
      png_text &t = texts[i];
      t = png_text{};
      t.compression = o.texts[i].compression;
      // These point into o's strings, which stay alive and unchanged until write_guarded returns
      // within this call.
      t.key = const_cast<char *>(o.texts[i].key.c_str());
      t.text = const_cast<char *>(o.texts[i].text.c_str());
      t.text_length = o.texts[i].text.size();
      t.lang = const_cast<char *>(o.texts[i].lang.c_str());
      t.lang_key = const_cast<char *>(o.texts[i].lang_key.c_str());
   }
   std::vector<png_unknown_chunk> unknowns(o.unknowns.size());
   for (std::size_t i = 0; i < o.unknowns.size(); ++i)
   {
      png_unknown_chunk &u = unknowns[i];
      u = png_unknown_chunk{};
      // Only the first four characters of the name are copied, so it must have at least four.
      std::memcpy(u.name, o.unknowns[i].name.c_str(), 4);
      u.name[4] = 0;
      u.data = const_cast<png_byte *>(o.unknowns[i].data.data());
      u.size = o.unknowns[i].data.size();
      u.location = static_cast<png_byte>(o.unknowns[i].location);
   }
   // Colour types without the colour bit get a gray profile, the others an RGB one.
   const bytes icc = fixture_icc_profile((o.color_type & PNG_COLOR_MASK_COLOR) == 0);

   bytes out;
   write_state s{};
   s.options = &o;
   s.out = &out;
   s.rows = &row_pointers;
   s.texts = texts.data();
   s.text_count = static_cast<int>(texts.size());
   s.unknowns = unknowns.data();
   s.unknown_count = static_cast<int>(unknowns.size());
   s.icc = &icc;
   if (!write_guarded(&s))
      throw std::runtime_error(std::string("make_png: ") + s.message);
   return out;
}

// Reverses make_png's packing: big-endian pairs at depth 16, whole bytes at 8, bit fields from the
// top of each byte below 8. It indexes by the stored colour type and depth, so it fits rows
// decoded as stored. rows.at checks y; x and c must lie inside the row.
std::uint32_t decoded_png::sample(std::uint32_t x, std::uint32_t y, int c) const
{
   const int channels = channels_of(color_type);
   const std::size_t bit = (static_cast<std::size_t>(x) * channels + c) * bit_depth;
   const bytes &row = rows.at(y);
   if (bit_depth == 16)
      return static_cast<std::uint32_t>(row[bit / 8] << 8 | row[bit / 8 + 1]);
   if (bit_depth == 8)
      return row[bit / 8];
   return (row[bit / 8] >> (8 - bit_depth - bit % 8)) & ((1u << bit_depth) - 1u);
}

namespace {

// Reader counterpart of write_state: input and read position, last error and warning, and the
// malloc'd image buffers that read_guarded's setjmp branch must free.
struct read_state
{
   const bytes *in;
   std::size_t pos;
   char message[256];
   int warnings;
   char warning[256];
   png_bytep image; // malloc'd, rowbytes * height
   png_bytepp row_pointers;
   png_inspect inspect; // optional, called after png_read_end
   void *context;
};

void read_bytes(png_structp png, png_bytep data, size_t length)
{
   read_state *s = static_cast<read_state *>(png_get_io_ptr(png));
   // Written as a subtraction from the remaining size so it cannot overflow; png_error goes
   // through reader_error, so truncated input fails the decode.
   if (length > s->in->size() - s->pos)
      png_error(png, "read past end of data");
   std::memcpy(data, s->in->data() + s->pos, length);
   s->pos += length;
}

void reader_error(png_structp png, png_const_charp message)
{
   read_state *s = static_cast<read_state *>(png_get_error_ptr(png));
   std::snprintf(s->message, sizeof s->message, "%s", message);
   png_longjmp(png, 1);
}

// Counts every warning but keeps only the text of the last.
void reader_warning(png_structp png, png_const_charp message)
{
   read_state *s = static_cast<read_state *>(png_get_error_ptr(png));
   ++s->warnings;
   std::snprintf(s->warning, sizeof s->warning, "%s", message);
}

// How read_guarded asks libpng to transform rows before handing them back.
enum class row_form
{
   as_stored,
   rgba8,
   rgba16
};

// Decodes into s->image; fills the plain fields of `d` (no allocation in this
// frame apart from malloc'd buffers that the handler frees).
bool read_guarded(read_state *s, decoded_png *d, row_form form)
{
   png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s, reader_error, reader_warning);
   if (png == nullptr)
      return false;
   png_infop info = png_create_info_struct(png);
   if (info == nullptr)
   {
      png_destroy_read_struct(&png, &info, nullptr);
      return false;
   }
   // On a jump, whichever buffers were allocated are freed and nulled; decode_as zero-initialises
   // s, so buffers not yet allocated are null.
   if (setjmp(png_jmpbuf(png)))
   {
      png_destroy_read_struct(&png, &info, nullptr);
      std::free(s->image);
      std::free(s->row_pointers);
      s->image = nullptr;
      s->row_pointers = nullptr;
      return false;
   }
   png_set_read_fn(png, s, read_bytes);
   // Unknown chunks are kept so their names can be collected below.
   png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
   png_read_info(png, info);
   d->width = png_get_image_width(png, info);
   d->height = png_get_image_height(png, info);
   d->color_type = png_get_color_type(png, info);
   d->bit_depth = png_get_bit_depth(png, info);
   d->interlace = png_get_interlace_type(png, info);
   // Expands palette, low-depth gray and tRNS, cuts 16-bit samples to 8, copies gray into RGB and
   // adds opaque alpha where there is none, so every row has 4 bytes per pixel.
   if (form == row_form::rgba8)
   {
      png_set_expand(png);
      png_set_strip_16(png);
      png_set_gray_to_rgb(png);
      png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
   }
   else if (form == row_form::rgba16)
   {
      png_set_expand(png);
      png_set_expand_16(png);
      png_set_gray_to_rgb(png);
      png_set_add_alpha(png, 0xffff, PNG_FILLER_AFTER);
   }
   // Lets png_read_image deinterlace, so each row comes out whole.
   png_set_interlace_handling(png);
   // Must precede png_get_rowbytes so it reports the transformed row size.
   png_read_update_info(png, info);
   const std::size_t rowbytes = png_get_rowbytes(png, info);
   // One spare byte and one spare pointer keep each allocation nonzero when height is 0.
   s->image = static_cast<png_bytep>(std::calloc(rowbytes * d->height + 1, 1));
   s->row_pointers = static_cast<png_bytepp>(std::malloc(sizeof(png_bytep) * (d->height + 1)));
   if (s->image == nullptr || s->row_pointers == nullptr)
      png_error(png, "out of memory");
   for (std::uint32_t y = 0; y < d->height; ++y)
      s->row_pointers[y] = s->image + y * rowbytes;
   png_read_image(png, s->row_pointers);
   png_read_end(png, info);

   png_colorp palette;
   int num_palette = 0;
   // Each getter's returned flag says whether the chunk was present; absent chunks leave d's
   // fields as they were.
   if (png_get_PLTE(png, info, &palette, &num_palette) & PNG_INFO_PLTE)
      d->palette.assign(palette, palette + num_palette);
   png_bytep trans;
   int num_trans = 0;
   png_color_16p trans_color;
   if (png_get_tRNS(png, info, &trans, &num_trans, &trans_color) & PNG_INFO_tRNS)
   {
      d->has_trns = true;
      // Only palette images keep per-entry alpha; other types record just the presence flag.
      if (d->color_type == PNG_COLOR_TYPE_PALETTE)
         d->trns_alpha.assign(trans, trans + num_trans);
   }
   png_color_16p background;
   if (png_get_bKGD(png, info, &background) & PNG_INFO_bKGD)
   {
      d->has_bkgd = true;
      d->bkgd = *background;
   }
   png_textp text;
   int num_text = 0;
   png_get_text(png, info, &text, &num_text);
   for (int i = 0; i < num_text; ++i)
   {
      png_text_spec t;
      t.compression = text[i].compression;
      t.key = text[i].key;
      // Null text fields become empty strings, since std::string cannot take a null pointer.
      t.text = text[i].text != nullptr ? text[i].text : "";
      t.lang = text[i].lang != nullptr ? text[i].lang : "";
      t.lang_key = text[i].lang_key != nullptr ? text[i].lang_key : "";
      d->texts.push_back(t);
   }
   png_unknown_chunkp unknowns;
   const int num_unknowns = png_get_unknown_chunks(png, info, &unknowns);
   for (int i = 0; i < num_unknowns; ++i)
      d->unknown_chunks.emplace_back(reinterpret_cast<const char *>(unknowns[i].name), 4);
   // A bitmask of every chunk libpng recorded as present.
   d->valid = png_get_valid(png, info, 0xffffffffu);
   // The callback runs after png_read_end, while png and info are still alive.
   if (s->inspect != nullptr)
      s->inspect(png, info, s->context);
   // Rows are copied into d before the malloc'd buffers are freed below.
   d->rows.assign(d->height, bytes(rowbytes));
   for (std::uint32_t y = 0; y < d->height; ++y)
      std::memcpy(d->rows[y].data(), s->row_pointers[y], rowbytes);
   png_destroy_read_struct(&png, &info, nullptr);
   std::free(s->image);
   std::free(s->row_pointers);
   return true;
}

// Turns read_guarded's outcome into a decoded_png; warnings are reported either way, and on
// failure the error text is kept and any rows are cleared.
decoded_png decode_as(const bytes &png, row_form form, png_inspect inspect, void *context)
{
   decoded_png d;
   read_state s{};
   s.in = &png;
   s.inspect = inspect;
   s.context = context;
   d.ok = read_guarded(&s, &d, form);
   d.warnings = s.warnings;
   d.last_warning = s.warning;
   if (!d.ok)
   {
      d.error = s.message;
      d.rows.clear();
   }
   return d;
}

} // namespace

decoded_png decode_png(const bytes &png) { return decode_png(png, nullptr, nullptr); }

decoded_png decode_png(const bytes &png, png_inspect inspect, void *context)
{
   return decode_as(png, row_form::as_stored, inspect, context);
}

decoded_png decode_png_rgba16(const bytes &png)
{
   return decode_as(png, row_form::rgba16, nullptr, nullptr);
}

// Flattens the RGBA8 rows into one buffer of width * 4 bytes per row; on failure width, height and
// pixels are left untouched.
bool decode_rgba8(const bytes &png, std::uint32_t &width, std::uint32_t &height, bytes &pixels)
{
   const decoded_png d = decode_as(png, row_form::rgba8, nullptr, nullptr);
   if (!d.ok)
      return false;
   width = d.width;
   height = d.height;
   pixels.clear();
   for (const bytes &r : d.rows)
      pixels.insert(pixels.end(), r.begin(), r.end());
   return true;
}
