// simplux: the reads, writes and checks, and the command line.
#include "simplux.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <map>
#include <unistd.h>

#include "cli.h"
#include "tempfile.h"

namespace {

const png_uint_32 ALL_FLAGS = PNG_FORMAT_FLAG_ALPHA | PNG_FORMAT_FLAG_COLOR |
                              PNG_FORMAT_FLAG_LINEAR | PNG_FORMAT_FLAG_COLORMAP |
                              PNG_FORMAT_FLAG_BGR | PNG_FORMAT_FLAG_AFIRST;

// Bytes around every buffer libpng writes to, and their fill; the image area
// itself starts as BUFFER_FILL (the background of a composition "onto the
// buffer") and stride padding as PAD_FILL.
const std::size_t GUARD = 16;
const png_byte GUARD_FILL = 0xA5;
const png_byte PAD_FILL = 0xC3;
const png_byte BUFFER_FILL = 0x6B;

// Components of padding added to a padded row stride.
const int PAD = 3;

// The background given to finish_read (an sRGB colour; gray uses green).
const png_color BACKGROUND = {20, 200, 90};

std::string hex(png_uint_32 v)
{
   char b[16];
   std::snprintf(b, sizeof b, "0x%02x", static_cast<unsigned>(v));
   return b;
}

std::string format_name(png_uint_32 f)
{
   std::string n;
   const bool alpha = (f & PNG_FORMAT_FLAG_ALPHA) != 0;
   if (alpha && (f & PNG_FORMAT_FLAG_AFIRST))
      n += "A";
   if (f & PNG_FORMAT_FLAG_COLOR)
      n += (f & PNG_FORMAT_FLAG_BGR) ? "BGR" : "RGB";
   else
      n += "G";
   if (alpha && !(f & PNG_FORMAT_FLAG_AFIRST))
      n += "A";
   n += (f & PNG_FORMAT_FLAG_LINEAR) ? "16" : "8";
   if (f & PNG_FORMAT_FLAG_COLORMAP)
      n += "-colormap";
   if ((f & PNG_FORMAT_FLAG_BGR) && !(f & PNG_FORMAT_FLAG_COLOR))
      n += "+BGR";
   if ((f & PNG_FORMAT_FLAG_AFIRST) && !alpha)
      n += "+AFIRST";
   return n + " (" + hex(f) + ")";
}

enum read_variant
{
   FROM_MEMORY,
   FROM_STDIO,
   FROM_FILE
};

const char *variant_name(int v)
{
   return v == FROM_MEMORY ? "memory" : v == FROM_STDIO ? "stdio" : "file";
}

enum stride_kind
{
   STRIDE_PLUS,
   STRIDE_MINUS,
   STRIDE_PADDED,
   STRIDE_PADDED_MINUS,
   STRIDE_KINDS
};

const char *stride_name(int k)
{
   static const char *const names[] = {"positive stride", "negative stride", "padded stride",
                                       "padded negative stride"};
   return names[k];
}

// What a begin_read must report for the image.
png_uint_32 expected_format(const source_image &img)
{
   const image_plan &s = img.plan;
   png_uint_32 f = 0;
   if (s.color_type & PNG_COLOR_MASK_COLOR)
      f |= PNG_FORMAT_FLAG_COLOR;
   if ((s.color_type & PNG_COLOR_MASK_ALPHA) || s.trns)
      f |= PNG_FORMAT_FLAG_ALPHA;
   if (s.bit_depth == 16)
      f |= PNG_FORMAT_FLAG_LINEAR;
   if (s.color_type == PNG_COLOR_TYPE_PALETTE)
      f |= PNG_FORMAT_FLAG_COLORMAP;
   return f;
}

png_uint_32 expected_entries(const source_image &img)
{
   switch (img.plan.color_type)
   {
   case PNG_COLOR_TYPE_GRAY:
      return std::min(256u, 1u << img.plan.bit_depth);
   case PNG_COLOR_TYPE_PALETTE:
      return static_cast<png_uint_32>(img.num_palette);
   default:
      return 256;
   }
}

// Starts a read of the image; false with libpng's message on failure.  A
// stdio read leaves its stream in *fp for the caller to close.
bool begin(const source_image &img, int variant, const scratch_files &files, png_image *image,
           std::FILE **fp)
{
   std::memset(image, 0, sizeof *image);
   image->version = PNG_IMAGE_VERSION;
   *fp = nullptr;
   switch (variant)
   {
   case FROM_MEMORY:
      return png_image_begin_read_from_memory(image, img.png.data(), img.png.size()) != 0;
   case FROM_STDIO:
      *fp = std::fopen(files.in.c_str(), "rb");
      if (*fp == nullptr)
      {
         std::snprintf(image->message, sizeof image->message, "cannot open %s", files.in.c_str());
         return false;
      }
      return png_image_begin_read_from_stdio(image, *fp) != 0;
   default:
      return png_image_begin_read_from_file(image, files.in.c_str()) != 0;
   }
}

void end(png_image *image, std::FILE **fp)
{
   png_image_free(image);
   if (*fp != nullptr)
      std::fclose(*fp);
   *fp = nullptr;
}

// A buffer with guard bytes around it.
struct guarded
{
   std::vector<png_byte> bytes;
   std::size_t size = 0; // of the area between the guards

   void make(std::size_t n, png_byte fill)
   {
      size = n;
      bytes.assign(n + 2 * GUARD, fill);
      std::fill(bytes.begin(), bytes.begin() + GUARD, GUARD_FILL);
      std::fill(bytes.end() - GUARD, bytes.end(), GUARD_FILL);
   }
   png_byte *data() { return bytes.data() + GUARD; }
   const png_byte *data() const { return bytes.data() + GUARD; }
   bool guards_intact() const
   {
      for (std::size_t i = 0; i < GUARD; ++i)
         if (bytes[i] != GUARD_FILL || bytes[GUARD + size + i] != GUARD_FILL)
            return false;
      return true;
   }
};

// The layout of an image in a buffer.
struct layout
{
   png_uint_32 format;
   png_uint_32 width, height;
   int kind;             // stride_kind
   int component_size;   // 1 or 2
   int channels;         // per pixel in the buffer
   std::int32_t stride;  // in components, as given to libpng
   std::size_t row_span; // |stride| in components
};

layout make_layout(png_uint_32 format, png_uint_32 width, png_uint_32 height, int kind)
{
   layout l;
   l.format = format;
   l.width = width;
   l.height = height;
   l.kind = kind;
   l.component_size = static_cast<int>(PNG_IMAGE_PIXEL_COMPONENT_SIZE(format));
   l.channels = static_cast<int>(PNG_IMAGE_PIXEL_CHANNELS(format));
   const std::size_t min = static_cast<std::size_t>(l.channels) * width;
   const bool padded = kind == STRIDE_PADDED || kind == STRIDE_PADDED_MINUS;
   l.row_span = min + (padded ? PAD : 0);
   const bool minus = kind == STRIDE_MINUS || kind == STRIDE_PADDED_MINUS;
   l.stride = static_cast<std::int32_t>(minus ? -static_cast<long>(l.row_span) : l.row_span);
   return l;
}

std::size_t buffer_bytes(const layout &l)
{
   return l.row_span * l.height * static_cast<std::size_t>(l.component_size);
}

// Offset in bytes of component `c` of pixel (x, y).
std::size_t offset(const layout &l, png_uint_32 x, png_uint_32 y, int c)
{
   const png_uint_32 row = l.stride < 0 ? l.height - 1 - y : y;
   return ((static_cast<std::size_t>(row) * l.row_span) + static_cast<std::size_t>(x) * l.channels +
           c) *
          l.component_size;
}

unsigned component(const png_byte *buf, const layout &l, png_uint_32 x, png_uint_32 y, int c)
{
   const png_byte *p = buf + offset(l, x, y, c);
   if (l.component_size == 2)
   {
      png_uint_16 v;
      std::memcpy(&v, p, 2);
      return v;
   }
   return *p;
}

// Buffer position of the canonical component `c` (R, G, B, A or G, A) of a
// pixel or colour-map entry of `format`.
int position(png_uint_32 format, int c)
{
   const bool color = (format & PNG_FORMAT_FLAG_COLOR) != 0;
   const bool alpha = (format & PNG_FORMAT_FLAG_ALPHA) != 0;
   const int colours = color ? 3 : 1;
   const bool afirst = alpha && (format & PNG_FORMAT_FLAG_AFIRST);
   if (c == colours) // alpha
      return afirst ? 0 : colours;
   int p = c;
   if (color && (format & PNG_FORMAT_FLAG_BGR))
      p = 2 - c;
   return afirst ? p + 1 : p;
}

// Every byte of the padding at the end of the rows still holds PAD_FILL.
bool padding_intact(const png_byte *buf, const layout &l)
{
   const std::size_t used = static_cast<std::size_t>(l.channels) * l.width * l.component_size;
   const std::size_t span = l.row_span * l.component_size;
   for (png_uint_32 r = 0; r < l.height; ++r)
      for (std::size_t i = used; i < span; ++i)
         if (buf[r * span + i] != PAD_FILL)
            return false;
   return true;
}

void fill_buffer(guarded *g, const layout &l)
{
   g->make(buffer_bytes(l), BUFFER_FILL);
   const std::size_t used = static_cast<std::size_t>(l.channels) * l.width * l.component_size;
   const std::size_t span = l.row_span * l.component_size;
   for (png_uint_32 r = 0; r < l.height; ++r)
      std::fill(g->data() + r * span + used, g->data() + (r + 1) * span, PAD_FILL);
}

// The canonical components (R, G, B, A or G, A) of every pixel of a result.
typedef std::vector<std::vector<unsigned>> pixels;

out_kind kind_of(png_uint_32 f)
{
   return out_kind{(f & PNG_FORMAT_FLAG_COLOR) != 0, (f & PNG_FORMAT_FLAG_LINEAR) != 0,
                   (f & PNG_FORMAT_FLAG_ALPHA) != 0};
}

int canonical_count(png_uint_32 f) { return static_cast<int>(PNG_IMAGE_SAMPLE_CHANNELS(f)); }

// Reads the canonical components of every pixel from a direct (not
// colour-mapped) result.
pixels extract(const png_byte *buf, const layout &l)
{
   pixels px(static_cast<std::size_t>(l.width) * l.height);
   const int n = canonical_count(l.format);
   for (png_uint_32 y = 0; y < l.height; ++y)
      for (png_uint_32 x = 0; x < l.width; ++x)
      {
         std::vector<unsigned> &p = px[static_cast<std::size_t>(y) * l.width + x];
         for (int c = 0; c < n; ++c)
            p.push_back(component(buf, l, x, y, position(l.format, c)));
      }
   return px;
}

// The components of colour-map entry `i` (entries in `entry_format`).
std::vector<unsigned> entry(const png_byte *map, png_uint_32 entry_format, unsigned i)
{
   const int n = canonical_count(entry_format);
   const bool wide = (entry_format & PNG_FORMAT_FLAG_LINEAR) != 0;
   std::vector<unsigned> e;
   for (int c = 0; c < n; ++c)
   {
      const std::size_t at = static_cast<std::size_t>(i) * n + position(entry_format, c);
      if (wide)
      {
         png_uint_16 v;
         std::memcpy(&v, map + 2 * at, 2);
         e.push_back(v);
      }
      else
         e.push_back(map[at]);
   }
   return e;
}

// How far a colour-mapped read may be from the direct read of the same file,
// in 8-bit units, beyond the model's band.  png.h promises only that a
// colour-map's entries are samples "encoded as above" and that a map holds
// at most 256 of them; how an image of more colours is approximated is left
// to libpng.  The limits follow from what any map of at most 256 entries
// that approximates the image by its nearest entry allows:
//  - palettes and gray images without alpha fit entry for entry (1 for
//    rounding, 2 for 16-bit gray reduced to 256 levels);
//  - opaque RGB: 256 entries hold a cube of at least 6 levels per channel
//    (6^3 = 216), so a channel is within half a step of 51, 25.5, plus 1;
//  - partial alpha: the colour entries at each alpha level still reach both
//    ends of every channel, so a colour channel is within half the range,
//    128, of the pixel (and alpha likewise): an entry on the far side of a
//    channel, such as white for pure red, is outside any such map.
double colormap_limit_8(const image_plan &s, bool alpha_channel, bool partial_alpha)
{
   const bool palette = s.color_type == PNG_COLOR_TYPE_PALETTE;
   const bool color = (s.color_type & PNG_COLOR_MASK_COLOR) != 0;
   const bool alpha = (s.color_type & PNG_COLOR_MASK_ALPHA) != 0;
   if (palette)
      return 1;
   if (alpha_channel)
      return partial_alpha ? 128 : 0;
   if (partial_alpha)
      return 128;
   if (!color && !alpha)
      return s.bit_depth == 16 ? 2 : 1;
   return 27;
}

// Colour to gray in a colour-map is computed by another route than the
// direct read's (libpng's colour-map builder works in 16-bit linear light
// with the sRGB curve): up to 3 8-bit steps apart where the direct read
// truncates to 8 bits.
const double COLORMAP_GRAY_LIMIT_8 = 3;

struct checker
{
   const source_image &img;
   const scratch_files &files;
   tally *t;
   std::string what; // the image
   // Model bands per output kind and composition, cached.
   std::map<int, std::vector<std::vector<band>>> bands;
   // Direct results per format without COLORMAP and background use.
   std::map<int, pixels> direct;
   std::map<int, std::vector<std::vector<band>>> direct_bands;
};

const std::vector<std::vector<band>> &model(checker *ck, png_uint_32 f, bool given)
{
   const int key = static_cast<int>(f & (PNG_FORMAT_FLAG_COLOR | PNG_FORMAT_FLAG_LINEAR |
                                         PNG_FORMAT_FLAG_ALPHA)) |
                   (given ? 0x100 : 0);
   auto it = ck->bands.find(key);
   if (it != ck->bands.end())
      return it->second;
   std::vector<std::vector<band>> &b = ck->bands[key];
   const out_kind k = kind_of(f);
   const compose_on on{given, BACKGROUND, BUFFER_FILL};
   for (const file_pixel &p : ck->img.pixels)
   {
      band out[4];
      int n = 0;
      expected_pixel(ck->img.plan, p, k, on, out, &n);
      b.emplace_back(out, out + n);
   }
   return b;
}

bool alpha_removed(const source_image &img, png_uint_32 f)
{
   return (expected_format(img) & PNG_FORMAT_FLAG_ALPHA) && !(f & PNG_FORMAT_FLAG_ALPHA);
}

// Whether a background makes a difference to this format.
bool background_matters(const source_image &img, png_uint_32 f)
{
   return alpha_removed(img, f) && !(f & PNG_FORMAT_FLAG_LINEAR);
}

std::string where(const checker &ck, const char *operation, png_uint_32 f, int kind, bool given)
{
   std::string w = ck.what + ": " + operation + " " + format_name(f);
   if (kind >= 0)
      w += std::string(", ") + stride_name(kind);
   if (given)
      w += ", background";
   return w;
}

void check_pixels(checker *ck, const std::string &w, const pixels &got,
                  const std::vector<std::vector<band>> &want, png_uint_32 width)
{
   for (std::size_t i = 0; i < got.size(); ++i)
      for (std::size_t c = 0; c < got[i].size(); ++c)
      {
         ++ck->t->checks;
         const band &b = want[i][c];
         const double v = got[i][c];
         if (v < std::floor(b.lo + 1e-9) || v > std::ceil(b.hi - 1e-9))
         {
            char m[256];
            std::snprintf(m, sizeof m,
                          "pixel (%u,%u) component %zu: libpng %u, expected %s%.1f%s%.1f",
                          static_cast<unsigned>(i % width), static_cast<unsigned>(i / width), c,
                          got[i][c], b.lo == b.hi ? "" : "[", b.lo, b.lo == b.hi ? "" : ", ", b.hi);
            if (b.lo == b.hi)
               std::snprintf(m, sizeof m, "pixel (%u,%u) component %zu: libpng %u, expected %.0f",
                             static_cast<unsigned>(i % width), static_cast<unsigned>(i / width), c,
                             got[i][c], b.lo);
            fail(ck->t, w, m);
            return; // one message per read
         }
      }
}

// Checks the header a begin_read reported.
bool check_header(checker *ck, const png_image &image, const char *operation)
{
   const source_image &img = ck->img;
   const std::string w = ck->what + ": " + operation;
   bool ok = true;
   ++ck->t->checks;
   if (image.width != img.plan.width || image.height != img.plan.height)
      fail(ck->t, w, "size " + std::to_string(image.width) + "x" + std::to_string(image.height)),
         ok = false;
   if (image.format != expected_format(img))
      fail(ck->t, w,
           "format " + format_name(image.format) + ", expected " +
              format_name(expected_format(img))),
         ok = false;
   if (image.colormap_entries != expected_entries(img))
      fail(ck->t, w,
           "colormap_entries " + std::to_string(image.colormap_entries) + ", expected " +
              std::to_string(expected_entries(img))),
         ok = false;
   const bool not_srgb = (img.plan.color_type & PNG_COLOR_MASK_COLOR) && img.plan.enc == ENC_CHRM;
   if (((image.flags & PNG_IMAGE_FLAG_COLORSPACE_NOT_sRGB) != 0) != not_srgb)
      fail(ck->t, w,
           std::string("PNG_IMAGE_FLAG_COLORSPACE_NOT_sRGB ") + (not_srgb ? "not set" : "set")),
         ok = false;
   return ok;
}

// One finished read: the buffer and colour-map libpng filled.
struct read_result
{
   bool ok = false;
   layout l{};
   guarded buffer;
   guarded colormap;
   png_uint_32 entries = 0;
};

// Reads the image into format `f` with stride kind `kind` and the background
// or not; checks the guards, padding and status.  False when the read failed
// (reported unless a failure was expected).
bool finish(checker *ck, png_uint_32 f, int kind, bool given, int variant, read_result *r,
            bool expect_failure)
{
   png_image image;
   std::FILE *fp = nullptr;
   const std::string w = where(*ck, variant_name(variant), f, kind, given);
   ++ck->t->reads;
   if (!begin(ck->img, variant, ck->files, &image, &fp))
   {
      fail(ck->t, w, std::string("begin_read failed: ") + image.message);
      end(&image, &fp);
      return false;
   }
   image.format = f;
   r->l = make_layout(f, image.width, image.height, kind);
   fill_buffer(&r->buffer, r->l);
   const bool mapped = (f & PNG_FORMAT_FLAG_COLORMAP) != 0;
   if (mapped)
      r->colormap.make(PNG_IMAGE_COLORMAP_SIZE(image), BUFFER_FILL);
   const png_uint_32 entries_before = image.colormap_entries;
   const int ok = png_image_finish_read(&image, given ? &BACKGROUND : nullptr, r->buffer.data(),
                                        r->l.stride, mapped ? r->colormap.data() : nullptr);
   r->entries = image.colormap_entries;
   const std::string message = image.message;
   end(&image, &fp);
   ++ck->t->checks;
   if (!r->buffer.guards_intact())
      fail(ck->t, w, "bytes outside the buffer changed");
   else if (!padding_intact(r->buffer.data(), r->l))
      fail(ck->t, w, "row padding changed");
   else if (mapped && !r->colormap.guards_intact())
      fail(ck->t, w, "bytes outside the colour-map changed");
   if (expect_failure)
   {
      if (ok)
         fail(ck->t, w, "finish_read succeeded, libpng documents a failure");
      return false;
   }
   if (!ok)
   {
      fail(ck->t, w, "finish_read failed: " + message);
      return false;
   }
   if (mapped && (r->entries == 0 || r->entries > entries_before))
   {
      fail(ck->t, w,
           "colormap_entries " + std::to_string(r->entries) + " after the read, " +
              std::to_string(entries_before) + " before");
      return false;
   }
   r->ok = true;
   return true;
}

// Canonical components of a colour-mapped result, through its colour-map;
// false (reported) for an index past the entries.
bool expand_colormap(checker *ck, const std::string &w, const read_result &r, pixels *out)
{
   const png_uint_32 entry_format = r.l.format & ~PNG_FORMAT_FLAG_COLORMAP;
   out->assign(static_cast<std::size_t>(r.l.width) * r.l.height, {});
   for (png_uint_32 y = 0; y < r.l.height; ++y)
      for (png_uint_32 x = 0; x < r.l.width; ++x)
      {
         const unsigned i = component(r.buffer.data(), r.l, x, y, 0);
         if (i >= r.entries)
         {
            fail(ck->t, w,
                 "pixel (" + std::to_string(x) + "," + std::to_string(y) + ") index " +
                    std::to_string(i) + " past the " + std::to_string(r.entries) + " entries");
            return false;
         }
         (*out)[static_cast<std::size_t>(y) * r.l.width + x] = entry(r.colormap.data(),
                                                                     entry_format, i);
      }
   return true;
}

// A colour-mapped read against the direct read of the same format and the
// model.  With `spare_partial`, the colour components of partly transparent
// pixels are not checked (the alpha component still is): the cases known
// defect "colormap-alpha-by-red" spoils.
void check_colormap(checker *ck, const std::string &w, const read_result &r, bool given,
                    bool spare_partial)
{
   pixels got;
   if (!expand_colormap(ck, w, r, &got))
      return;
   const png_uint_32 direct_format = r.l.format & ~PNG_FORMAT_FLAG_COLORMAP;
   const int key = static_cast<int>(direct_format) | (given ? 0x100 : 0);
   const auto d = ck->direct.find(key);
   const std::vector<std::vector<band>> &want = model(ck, direct_format, given);
   const bool wide = (direct_format & PNG_FORMAT_FLAG_LINEAR) != 0;
   // An 8-bit step is at most 2.4/1.055/255 in linear light.
   const double scale = wide ? 2.4 / 1.055 * 257 : 1;
   for (std::size_t i = 0; i < got.size(); ++i)
      for (std::size_t c = 0; c < got[i].size(); ++c)
      {
         const bool is_alpha = static_cast<int>(c) == canonical_count(direct_format) - 1 &&
                               (direct_format & PNG_FORMAT_FLAG_ALPHA);
         const unsigned file_alpha = ck->img.pixels[i].a;
         const bool partial = file_alpha != 0 && file_alpha != ck->img.pixels[i].max;
         if (spare_partial && partial && !is_alpha)
            continue;
         ++ck->t->checks;
         const bool to_gray = (ck->img.plan.color_type & PNG_COLOR_MASK_COLOR) &&
                              !(direct_format & PNG_FORMAT_FLAG_COLOR) && !is_alpha;
         const double q = (colormap_limit_8(ck->img.plan, is_alpha, partial) +
                           (to_gray ? COLORMAP_GRAY_LIMIT_8 : 0)) *
                          (is_alpha && wide ? 257 : scale);
         // The colour of a transparent pixel is not defined in 8-bit
         // (unpremultiplied) entries.
         if (!is_alpha && !wide && (direct_format & PNG_FORMAT_FLAG_ALPHA) && got[i].back() == 0)
            continue;
         const band &b = want[i][c];
         const double v = got[i][c];
         bool bad = v < std::floor(b.lo - q) || v > std::ceil(b.hi + q);
         if (!bad && d != ck->direct.end())
            bad = std::fabs(v - d->second[i][c]) > std::ceil(b.hi - b.lo + q);
         if (bad)
         {
            char m[200];
            std::snprintf(m, sizeof m,
                          "pixel (%u,%u) component %zu: colour-map entry %u, direct read %u, "
                          "model [%.1f, %.1f], limit %.0f",
                          static_cast<unsigned>(i % r.l.width),
                          static_cast<unsigned>(i / r.l.width), c, got[i][c],
                          d != ck->direct.end() ? d->second[i][c] : 0u, b.lo, b.hi, q);
            fail(ck->t, w, m);
            return;
         }
      }
}

// ---- writing back ----

// What begin_read must report for a file written from format `f`.
png_uint_32 written_format(png_uint_32 f, bool convert, const read_result &r)
{
   if (f & PNG_FORMAT_FLAG_COLORMAP)
   {
      png_uint_32 w = PNG_FORMAT_FLAG_COLOR | PNG_FORMAT_FLAG_COLORMAP;
      if (f & PNG_FORMAT_FLAG_ALPHA)
      {
         const png_uint_32 ef = f & ~PNG_FORMAT_FLAG_COLORMAP;
         const int a = canonical_count(ef) - 1;
         for (unsigned i = 0; i < r.entries; ++i)
         {
            const unsigned v = entry(r.colormap.data(), ef, i)[a];
            const unsigned v8 = (ef & PNG_FORMAT_FLAG_LINEAR) ? (v * 255 + 32767) / 65535 : v;
            if (v8 < 255)
               w |= PNG_FORMAT_FLAG_ALPHA;
         }
      }
      return w;
   }
   png_uint_32 w = f & (PNG_FORMAT_FLAG_COLOR | PNG_FORMAT_FLAG_ALPHA);
   if ((f & PNG_FORMAT_FLAG_LINEAR) && !convert)
      w |= PNG_FORMAT_FLAG_LINEAR;
   return w;
}

// Bands for reading back, in 8-bit sRGB, what was written from 16-bit linear
// premultiplied components `p` with convert_to_8_bit (or from a linear
// colour-map, which is always converted).  Unpremultiplied unless the 8-bit
// alpha is 255 (libpng writes those as they are); components of alpha 0 are
// not defined.
std::vector<band> converted_bands(const std::vector<unsigned> &p, bool alpha)
{
   std::vector<band> b(p.size());
   const std::size_t colours = alpha ? p.size() - 1 : p.size();
   const double a = alpha ? p.back() : 65535.0;
   const unsigned a8 = static_cast<unsigned>((a * 255 + 32767) / 65535);
   for (std::size_t c = 0; c < colours; ++c)
   {
      if (a8 == 0)
      {
         b[c] = band{0, 255};
         continue;
      }
      const double lo = std::max(0.0, p[c] - 0.5), hi = p[c] + 0.5;
      const double l1 = lo / 65535, h1 = hi / 65535, l2 = lo / a, h2 = std::min(1.0, hi / a);
      b[c].lo = 255 * linear_to_srgb(std::min(l1, l2)) - 1;
      b[c].hi = 255 * linear_to_srgb(std::max(h1, h2)) + 1;
   }
   if (alpha)
      b.back().lo = b.back().hi = a8;
   return b;
}

// Writes the result of a read back with every writer, reads the written
// datastream and compares.
void check_write(checker *ck, const read_result &r, bool convert, int variant)
{
   const png_uint_32 f = r.l.format;
   const bool mapped = (f & PNG_FORMAT_FLAG_COLORMAP) != 0;
   std::string w = where(*ck, "write", f, r.l.kind, false);
   w += convert ? ", convert_to_8_bit" : "";
   png_image image;
   std::memset(&image, 0, sizeof image);
   image.version = PNG_IMAGE_VERSION;
   image.width = r.l.width;
   image.height = r.l.height;
   image.format = f;
   image.colormap_entries = mapped ? r.entries : 0;
   const std::vector<png_byte> before = r.buffer.bytes;
   // A contiguous top-down buffer is given as stride 0, which the writers
   // must compute themselves.
   const png_int_32 stride = r.l.kind == STRIDE_PLUS ? 0 : r.l.stride;
   const void *map = mapped ? r.colormap.data() : nullptr;
   ++ck->t->writes;

   png_alloc_size_t size = 0;
   if (!png_image_write_to_memory(&image, nullptr, &size, convert, r.buffer.data(), stride, map))
   {
      fail(ck->t, w, std::string("write_to_memory (size) failed: ") + image.message);
      png_image_free(&image);
      return;
   }
   std::vector<png_byte> png(size + 8, 0x5A);
   png_alloc_size_t got = size + 8;
   image.opaque = nullptr;
   if (!png_image_write_to_memory(&image, png.data(), &got, convert, r.buffer.data(), stride,
                                  map) ||
       got != size)
   {
      fail(ck->t, w,
           "write_to_memory wrote " + std::to_string(got) + " bytes, it said " +
              std::to_string(size) + ": " + image.message);
      png_image_free(&image);
      return;
   }
   ++ck->t->checks;
   if (r.buffer.bytes != before)
      fail(ck->t, w, "the writer changed the image buffer");
   png.resize(size);

   if (variant != FROM_MEMORY)
   {
      // The file writers must write the same datastream.
      image.opaque = nullptr;
      int ok;
      if (variant == FROM_FILE)
         ok = png_image_write_to_file(&image, ck->files.out.c_str(), convert, r.buffer.data(),
                                      stride, map);
      else
      {
         std::FILE *fp = std::fopen(ck->files.out.c_str(), "wb");
         ok = fp != nullptr &&
              png_image_write_to_stdio(&image, fp, convert, r.buffer.data(), stride, map);
         if (fp != nullptr && std::fclose(fp) != 0)
            ok = 0;
      }
      std::vector<png_byte> file;
      if (std::FILE *in = std::fopen(ck->files.out.c_str(), "rb"))
      {
         png_byte b[4096];
         std::size_t n;
         while ((n = std::fread(b, 1, sizeof b, in)) > 0)
            file.insert(file.end(), b, b + n);
         std::fclose(in);
      }
      ++ck->t->checks;
      if (!ok)
         fail(ck->t, w,
              std::string("write_to_") + variant_name(variant) + " failed: " + image.message);
      else if (file != png)
         fail(ck->t, w,
              std::string("write_to_") + variant_name(variant) +
                 " wrote other bytes than write_to_memory");
   }

   // Read back what was written.
   png_image back;
   std::memset(&back, 0, sizeof back);
   back.version = PNG_IMAGE_VERSION;
   ++ck->t->reads;
   if (!png_image_begin_read_from_memory(&back, png.data(), png.size()))
   {
      fail(ck->t, w, std::string("reading the written file failed: ") + back.message);
      png_image_free(&back);
      return;
   }
   ++ck->t->checks;
   const png_uint_32 want_format = written_format(f, convert, r);
   if (back.format != want_format)
      fail(ck->t, w,
           "the written file reads as " + format_name(back.format) + ", expected " +
              format_name(want_format));
   if (mapped && back.colormap_entries != r.entries)
      fail(ck->t, w,
           "the written file has " + std::to_string(back.colormap_entries) +
              " colour-map entries, expected " + std::to_string(r.entries));
   const bool wide_entries = (f & PNG_FORMAT_FLAG_LINEAR) != 0;
   const bool to_8 = wide_entries && (convert || mapped);
   png_uint_32 back_format = f & ~PNG_FORMAT_FLAG_COLORMAP;
   if (to_8)
      back_format &= ~PNG_FORMAT_FLAG_LINEAR;
   back.format = back_format;
   read_result br;
   br.l = make_layout(back_format, back.width, back.height, STRIDE_PLUS);
   fill_buffer(&br.buffer, br.l);
   if (!png_image_finish_read(&back, nullptr, br.buffer.data(), br.l.stride, nullptr))
   {
      fail(ck->t, w, std::string("reading the written file failed: ") + back.message);
      png_image_free(&back);
      return;
   }
   png_image_free(&back);

   pixels original;
   if (mapped)
   {
      if (!expand_colormap(ck, w, r, &original))
         return;
   }
   else
      original = extract(r.buffer.data(), r.l);
   const pixels again = extract(br.buffer.data(), br.l);
   const bool alpha = (f & PNG_FORMAT_FLAG_ALPHA) != 0;
   std::vector<std::vector<band>> want(original.size());
   for (std::size_t i = 0; i < original.size(); ++i)
   {
      if (to_8)
         want[i] = converted_bands(original[i], alpha);
      else
      {
         // 8-bit data is written and read as it is; 16-bit linear
         // premultiplied data is unpremultiplied and premultiplied again,
         // 1 unit each way.
         const double limit = wide_entries && alpha ? 2 : 0;
         for (unsigned v : original[i])
            want[i].push_back(band{v - limit, v + limit});
         if (alpha)
            want[i].back() = band{static_cast<double>(original[i].back()),
                                  static_cast<double>(original[i].back())};
      }
   }
   check_pixels(ck, w + ": read back", again, want, r.l.width);
}

// The file and stdio writers each on one write in eight (FROM_MEMORY for the
// others).
int writer(unsigned turn) { return turn == 3 ? FROM_STDIO : turn == 7 ? FROM_FILE : FROM_MEMORY; }

} // namespace

void fail(tally *t, const std::string &where, const std::string &what)
{
   ++t->failures;
   if (t->messages < t->max_messages)
   {
      ++t->messages;
      std::fprintf(stderr, "simplux: %s: %s\n", where.c_str(), what.c_str());
   }
}

const char *known_defect(const image_plan &s, png_uint_32 f, bool background)
{
   const bool palette = s.color_type == PNG_COLOR_TYPE_PALETTE;
   const bool alpha = (s.color_type & PNG_COLOR_MASK_ALPHA) != 0 || s.trns;
   const bool linear = (f & PNG_FORMAT_FLAG_LINEAR) != 0;
   const bool mapped = (f & PNG_FORMAT_FLAG_COLORMAP) != 0;
   // Rows of interlaced images land in the wrong places wherever libpng
   // converts the samples (bench/libpng_defects/simplified_interlace.c).
   if (s.interlace != PNG_INTERLACE_NONE &&
       ((s.bit_depth == 16 && !linear) || (alpha && linear) || (palette && s.trns)))
      return "interlaced-rows";
   // A palette with tRNS read into a linear colour-map without alpha gets
   // entries multiplied by alpha twice (simplified_palette.c).
   if (palette && s.trns && mapped && linear && !(f & PNG_FORMAT_FLAG_ALPHA))
      return "palette-linear-colormap";
   // Colour to gray in a colour-map ignores cHRM, the direct read uses it
   // (simplified_palette.c).
   if (s.enc == ENC_CHRM && (s.color_type & PNG_COLOR_MASK_COLOR) && mapped &&
       !(f & PNG_FORMAT_FLAG_COLOR))
      return "colormap-gray-cHRM";
   // Partly transparent palette entries composed on the buffer come out
   // too bright (bench/libpng_defects/simplified_palette.c).
   if (palette && s.trns && !linear && !(f & PNG_FORMAT_FLAG_ALPHA) && !background && !mapped)
      return "palette-compose-on-buffer";
   return nullptr;
}

bool colormap_alpha_defect(const image_plan &s, png_uint_32 f)
{
   // Colour-mapped reads that keep alpha give partly transparent RGBA pixels
   // the entry chosen by their red channel alone: (255,0,0,128) becomes
   // white, (0,255,0,128) black, while the map holds the right entries
   // (bench/libpng_defects/simplified_colormap_alpha.c; fixed by 1.6.59).
   return s.color_type == PNG_COLOR_TYPE_RGB_ALPHA && (f & PNG_FORMAT_FLAG_COLORMAP) &&
          (f & PNG_FORMAT_FLAG_ALPHA);
}

void validate_image(const source_image &img, const scratch_files &files, const settings &s,
                    tally *t)
{
   checker ck{img, files, t, describe(img.plan), {}, {}, {}};
   ++t->images;

   // The header, from each begin_read.
   for (int variant = FROM_MEMORY; variant <= FROM_FILE; ++variant)
   {
      png_image image;
      std::FILE *fp = nullptr;
      ++t->reads;
      const std::string op = std::string("begin_read_from_") + variant_name(variant);
      if (!begin(img, variant, files, &image, &fp))
         fail(t, ck.what + ": " + op, std::string("failed: ") + image.message);
      else
         check_header(&ck, image, op.c_str());
      end(&image, &fp);
   }

   // Every format, direct ones before the colour-mapped ones that are
   // compared with them.
   unsigned turn = 0;
   for (png_uint_32 mapped = 0; mapped <= PNG_FORMAT_FLAG_COLORMAP;
        mapped += PNG_FORMAT_FLAG_COLORMAP)
      for (png_uint_32 f = 0; f <= ALL_FLAGS; ++f)
      {
         if ((f & ~ALL_FLAGS) != 0 || (f & PNG_FORMAT_FLAG_COLORMAP) != mapped)
            continue;
         // Flags that change nothing (BGR without COLOR, AFIRST without
         // ALPHA) on every fourth image.
         const bool idle = ((f & PNG_FORMAT_FLAG_BGR) && !(f & PNG_FORMAT_FLAG_COLOR)) ||
                           ((f & PNG_FORMAT_FLAG_AFIRST) && !(f & PNG_FORMAT_FLAG_ALPHA));
         if (idle && !s.exhaustive && (t->images % 4) != 0)
            continue;
         ++turn;
         const bool matters = background_matters(img, f);
         const bool must_give = matters && mapped;
         for (int given = 0; given < 2; ++given)
         {
            // A background that changes nothing is tried on every other
            // format.
            if (!matters && given != static_cast<int>(turn % 2))
               continue;
            const int kind = static_cast<int>((turn + given) % STRIDE_KINDS);
            read_result r;
            if (!finish(&ck, f, kind, given != 0, FROM_MEMORY, &r, must_give && !given))
               continue;
            const std::string w = where(ck, "finish_read", f, kind, given != 0);
            if (known_defect(img.plan, f, given != 0) != nullptr && !s.test_all)
               ++t->known;
            else if (mapped)
            {
               // Checked but for the components the defect spoils.
               const bool spare = !s.test_all && colormap_alpha_defect(img.plan, f);
               check_colormap(&ck, w, r, given != 0, spare);
            }
            else
            {
               pixels got = extract(r.buffer.data(), r.l);
               check_pixels(&ck, w, got, model(&ck, f, given != 0), r.l.width);
               ck.direct[static_cast<int>(f) | (given ? 0x100 : 0)] = got;
            }

            // The stdio and file readers must give the same bytes.
            const int variant = static_cast<int>(turn % 8);
            if (variant == FROM_STDIO || variant == FROM_FILE)
            {
               read_result again;
               if (finish(&ck, f, kind, given != 0, variant, &again, false))
               {
                  ++t->checks;
                  if (again.buffer.bytes != r.buffer.bytes ||
                      again.colormap.bytes != r.colormap.bytes)
                     fail(t, where(ck, variant_name(variant), f, kind, given != 0),
                          "result differs from the read from memory");
               }
            }

            // Write it back once per format, with and without
            // convert_to_8_bit (which changes only linear formats; 8-bit ones
            // take turns), with a writer that rotates.
            if (given != static_cast<int>(matters && mapped))
               continue;
            for (int convert = 0; convert < 2; ++convert)
               if ((f & PNG_FORMAT_FLAG_LINEAR) || s.exhaustive ||
                   convert == static_cast<int>(turn % 2))
                  check_write(&ck, r, convert != 0, writer((turn + convert) % 8));
         }
      }

   // A row stride below the width is refused, the buffer untouched.
   if (img.plan.width > 1)
   {
      png_image image;
      std::FILE *fp = nullptr;
      ++t->reads;
      if (begin(img, FROM_MEMORY, files, &image, &fp))
      {
         image.format = PNG_FORMAT_RGBA;
         guarded g;
         const std::size_t n = PNG_IMAGE_SIZE(image);
         g.make(n, BUFFER_FILL);
         const png_int_32 stride = static_cast<png_int_32>(PNG_IMAGE_ROW_STRIDE(image)) - 1;
         const int ok = png_image_finish_read(&image, nullptr, g.data(), stride, nullptr);
         ++t->checks;
         bool untouched = g.guards_intact();
         for (std::size_t i = 0; i < n && untouched; ++i)
            untouched = g.data()[i] == BUFFER_FILL;
         if (ok || !untouched)
            fail(t, ck.what + ": finish_read RGBA8 with a stride below the row",
                 ok ? "succeeded" : "failed but changed the buffer");
      }
      end(&image, &fp);
   }
}

namespace {

#define SIMPLUX_USAGE                                                                      \
   "Usage: simplux [--exhaustive] [--test-all] [--scratch DIR] [--messages N] [--quiet]\n" \
   "               [--help] [--version]\n"

const char help_text[] = SIMPLUX_USAGE
   "Validates libpng's simplified interface (png_image_*): makes images of every\n"
   "colour type and depth, with and without tRNS, gAMA, sRGB, cHRM and iCCP,\n"
   "interlaced or not; reads each with the memory, stdio and file readers into\n"
   "every output format, with and without a background, with positive, negative\n"
   "and padded row strides; writes every result back with the memory, stdio and\n"
   "file writers, with and without convert_to_8_bit, and reads it again.  Results\n"
   "are checked against a model of the documented rules (see simplux(1)).\n"
   "\n"
   "Options:\n"
   "  --exhaustive     every image in every size and interlace method (slower)\n"
   "  --scratch DIR    directory for the files the file readers and writers use\n"
   "                   (default: the suite's temporary directory)\n"
   "  --test-all       also check the reads that known libpng defects spoil\n"
   "  --messages N     print at most N failure messages (default 20)\n"
   "  -q, --quiet      print only the verdict line\n"
   "  -h, --help       print this text and exit\n"
   "  --version        print the program, suite, libpng and zlib versions and exit\n"
   "\n"
   "Exit status:\n"
   "  0   every check passed\n"
   "  1   a check failed\n"
   "  99  a bad command line, or no scratch file could be made\n";

bool make_scratch(const std::string &dir, std::string *name)
{
   std::string path = dir;
   if (path.empty() || path.back() != '/')
      path += "/";
   path += "simplux.XXXXXX";
   std::vector<char> buf(path.begin(), path.end());
   buf.push_back(0);
   const int fd = mkstemp(buf.data());
   if (fd < 0)
      return false;
   close(fd);
   *name = buf.data();
   return true;
}

} // namespace

int simplux_main(int argc, char **argv)
{
   // libpng allocates and frees its buffers on every read and write: keep
   // the freed memory instead of returning it to the system each time.
   mallopt(M_TRIM_THRESHOLD, 64 << 20);
   mallopt(M_TOP_PAD, 16 << 20);
   settings s;
   for (int i = 1; i < argc; ++i)
   {
      const char *a = argv[i];
      if (is_help_or_version(a, true))
         answer_help_or_version(a, "simplux", help_text, true); // exits
      else if (std::strcmp(a, "--exhaustive") == 0)
         s.exhaustive = true;
      else if (std::strcmp(a, "--quiet") == 0 || std::strcmp(a, "-q") == 0)
         s.quiet = true;
      else if (std::strcmp(a, "--test-all") == 0)
         s.test_all = true;
      else if (std::strcmp(a, "--scratch") == 0 && i + 1 < argc)
         s.scratch_dir = argv[++i];
      else if (std::strcmp(a, "--messages") == 0 && i + 1 < argc &&
               std::strspn(argv[i + 1], "0123456789") == std::strlen(argv[i + 1]) &&
               std::strlen(argv[i + 1]) > 0 && std::strlen(argv[i + 1]) < 9)
         s.max_messages = static_cast<unsigned>(std::atoi(argv[++i]));
      else
      {
         std::fprintf(stderr, "simplux: %s: unknown or incomplete argument\n%s", a, SIMPLUX_USAGE);
         return 99;
      }
   }
   const std::string dir = s.scratch_dir.empty() ? temporary_directory() : s.scratch_dir;
   scratch_files files;
   if (!make_scratch(dir, &files.in) || !make_scratch(dir, &files.out))
   {
      std::fprintf(stderr, "simplux: %s: cannot make a scratch file: %s\n", dir.c_str(),
                   std::strerror(errno));
      if (!files.in.empty())
         std::remove(files.in.c_str());
      return 99;
   }

   tally t;
   t.max_messages = s.quiet ? 0 : s.max_messages;
   for (const image_plan &plan : test_images(s.exhaustive))
   {
      source_image img;
      std::string error;
      if (!make_image(plan, &img, &error))
      {
         fail(&t, describe(plan), error);
         continue;
      }
      std::FILE *fp = std::fopen(files.in.c_str(), "wb");
      const bool written = fp != nullptr &&
                           std::fwrite(img.png.data(), 1, img.png.size(), fp) == img.png.size();
      if (fp == nullptr || std::fclose(fp) != 0 || !written)
      {
         fail(&t, describe(plan), "cannot write " + files.in);
         continue;
      }
      validate_image(img, files, s, &t);
   }
   std::remove(files.in.c_str());
   std::remove(files.out.c_str());

   if (t.messages < t.failures && !s.quiet)
      std::fprintf(stderr, "simplux: %lu more failures not shown\n", t.failures - t.messages);
   std::printf("%s: simplux: %lu images, %lu reads, %lu writes, %lu checks, %lu failures, "
               "%lu reads unchecked for known libpng defects\n",
               t.failures ? "FAIL" : "PASS", t.images, t.reads, t.writes, t.checks, t.failures,
               t.known);
   return t.failures ? 1 : 0;
}
