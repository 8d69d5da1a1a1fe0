// Image forms, lossless reductions and the fast search.
//
// A form is the image's pixels in one PNG format with the chunks that depend
// on the format (PLTE, tRNS, sBIT, bKGD, hIST).  forms[0] is the image as it
// was read; forms[1], with "reduce", the same pixels in the smallest colour
// type and bit depth that keeps every one of them exactly.
//
// The fast search never writes through libpng while it searches: it filters
// each form's image data once per filter setting exactly as libpng's writer
// does (every pass of an interlaced image, libpng's per-row choice for
// adaptive filtering), compresses the filtered data with zlib to measure it,
// and stops a trial as soon as its output is larger than the best so far.
// Independent trials run on every core; they touch nothing but their own
// buffers and zlib.  Only the winner is written through libpng, and its image
// data then has exactly the measured length.
#include "dupliq.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <libdeflate.h>
#include <pthread.h>
#include <unistd.h>
#include <zlib.h>

namespace {

std::size_t rowbytes_of(png_uint_32 w, int bits)
{
   return (static_cast<std::size_t>(w) * static_cast<unsigned>(bits) + 7) / 8;
}

inline unsigned get_sample(png_const_bytep row, std::size_t i, int depth)
{
   switch (depth)
   {
   case 16:
      return (static_cast<unsigned>(row[2 * i]) << 8) | row[2 * i + 1];
   case 8:
      return row[i];
   default:
   {
      const std::size_t bit = i * static_cast<unsigned>(depth);
      const unsigned shift = 8U - static_cast<unsigned>(depth) - static_cast<unsigned>(bit & 7U);
      return (row[bit >> 3] >> shift) & ((1U << depth) - 1U);
   }
   }
}

inline void put_sample(png_bytep row, std::size_t i, int depth, unsigned v)
{
   switch (depth)
   {
   case 16:
      row[2 * i] = static_cast<png_byte>(v >> 8);
      row[2 * i + 1] = static_cast<png_byte>(v);
      break;
   case 8:
      row[i] = static_cast<png_byte>(v);
      break;
   default:
   {
      const std::size_t bit = i * static_cast<unsigned>(depth);
      const unsigned shift = 8U - static_cast<unsigned>(depth) - static_cast<unsigned>(bit & 7U);
      row[bit >> 3] = static_cast<png_byte>(row[bit >> 3] | (v << shift));
      break;
   }
   }
}

// A sample of `depth` bits as a 16-bit sample, and back (exact values only).
inline unsigned to16(unsigned v, int depth)
{
   return depth == 16 ? v : v * 65535U / ((1U << depth) - 1U);
}

inline unsigned from16(unsigned v, int depth)
{
   return depth == 16 ? v : v / (65535U / ((1U << depth) - 1U));
}

void form_clear(image_form *f)
{
   if (f->own)
   {
      std::free(f->data);
      std::free(f->rows);
   }
   std::memset(f, 0, sizeof *f);
}

std::size_t chunk_overhead(const image_form *f)
{
   std::size_t n = 0;
   const int P = f->ct == PNG_COLOR_TYPE_PALETTE;
   const int gray = (f->ct & PNG_COLOR_MASK_COLOR) == 0;

   if (f->has_plte)
      n += 12 + 3 * static_cast<std::size_t>(f->num_palette);
   if (f->has_trns)
      n += 12 + (P ? static_cast<std::size_t>(f->num_trans) : gray ? 2U : 6U);
   if (f->has_bkgd)
      n += 12 + (P ? 1U : gray ? 2U : 6U);
   if (f->has_hist)
      n += 12 + 2 * static_cast<std::size_t>(f->num_palette);
   if (f->has_sbit)
      n += 12 + (P ? 3U : static_cast<std::size_t>(f->channels));
   return n;
}

// Pixel x of a row as 16-bit RGBA: what a reader gets with every expansion.
inline void pixel_rgba(const image_form *f, png_const_bytep row, png_uint_32 x, unsigned c[4])
{
   const int d = f->depth;
   switch (f->ct)
   {
   case PNG_COLOR_TYPE_GRAY:
   {
      const unsigned v = get_sample(row, x, d);
      c[0] = c[1] = c[2] = to16(v, d);
      c[3] = f->has_trns && v == f->trans_color.gray ? 0 : 65535;
      break;
   }
   case PNG_COLOR_TYPE_GRAY_ALPHA:
      c[0] = c[1] = c[2] = to16(get_sample(row, 2 * std::size_t{x}, d), d);
      c[3] = to16(get_sample(row, 2 * std::size_t{x} + 1, d), d);
      break;
   case PNG_COLOR_TYPE_RGB:
   {
      const unsigned r = get_sample(row, 3 * std::size_t{x}, d);
      const unsigned g = get_sample(row, 3 * std::size_t{x} + 1, d);
      const unsigned b = get_sample(row, 3 * std::size_t{x} + 2, d);
      c[0] = to16(r, d);
      c[1] = to16(g, d);
      c[2] = to16(b, d);
      c[3] = f->has_trns && r == f->trans_color.red && g == f->trans_color.green &&
                   b == f->trans_color.blue
                ? 0
                : 65535;
      break;
   }
   case PNG_COLOR_TYPE_RGB_ALPHA:
      for (int i = 0; i < 4; ++i)
         c[i] = to16(get_sample(row, 4 * std::size_t{x} + static_cast<unsigned>(i), d), d);
      break;
   default: // palette; an index beyond the palette reads as black
   {
      const unsigned i = get_sample(row, x, d);
      if (i < static_cast<unsigned>(f->num_palette))
      {
         c[0] = f->palette[i].red * 257U;
         c[1] = f->palette[i].green * 257U;
         c[2] = f->palette[i].blue * 257U;
      }
      else
         c[0] = c[1] = c[2] = 0;
      c[3] = f->has_trns && i < static_cast<unsigned>(f->num_trans) ? f->trans[i] * 257U : 65535U;
      break;
   }
   }
}

// A set of up to 256 colours (16-bit RGBA) in the order first added.
struct colour_set
{
   std::uint64_t key[1024];
   std::int16_t order[1024]; // -1: empty slot
   std::uint64_t colour[257];
   int count;
   int overflow;
};

inline std::uint64_t colour_key(const unsigned c[4])
{
   return (std::uint64_t{c[0]} << 48) | (std::uint64_t{c[1]} << 32) | (std::uint64_t{c[2]} << 16) |
          c[3];
}

inline unsigned slot_of(std::uint64_t k)
{
   return static_cast<unsigned>((k * 0x9E3779B97F4A7C15ULL) >> 54);
}

void set_init(colour_set *s)
{
   std::memset(s->order, 0xff, sizeof s->order);
   s->count = 0;
   s->overflow = 0;
}

// The order of the colour, adding it if new; -1 once more than 256.
inline int set_add(colour_set *s, std::uint64_t k)
{
   unsigned i = slot_of(k);
   while (s->order[i] >= 0)
   {
      if (s->key[i] == k)
         return s->order[i];
      i = (i + 1) & 1023U;
   }
   if (s->count >= 256)
   {
      s->overflow = 1;
      return -1;
   }
   s->key[i] = k;
   s->order[i] = static_cast<std::int16_t>(s->count);
   s->colour[s->count] = k;
   return s->count++;
}

inline int set_find(const colour_set *s, std::uint64_t k)
{
   unsigned i = slot_of(k);
   while (s->order[i] >= 0)
   {
      if (s->key[i] == k)
         return s->order[i];
      i = (i + 1) & 1023U;
   }
   return -1;
}

// What the pixels of an image allow.
struct image_facts
{
   int opaque;     // every alpha 65535
   int binary;     // every alpha 0 or 65535
   int gray;       // red = green = blue everywhere
   int eight;      // every sample a multiple of 257
   int gray_ok[5]; // [1], [2], [4]: every gray value exact at that depth
   int key_ok;     // the transparent pixels share one colour no opaque pixel has
   unsigned key[3];
   int bad_index; // a palette index beyond the palette
};

void find_facts(const image_form *f, colour_set *set, image_facts *t)
{
   unsigned c[4];
   int have_key = 0;

   t->opaque = t->binary = t->gray = t->eight = 1;
   t->gray_ok[1] = t->gray_ok[2] = t->gray_ok[4] = 1;
   t->key_ok = 1;
   t->bad_index = 0;
   set_init(set);

   for (png_uint_32 y = 0; y < f->h; ++y)
   {
      png_const_bytep row = f->rows[y];
      for (png_uint_32 x = 0; x < f->w; ++x)
      {
         pixel_rgba(f, row, x, c);
         if (f->ct == PNG_COLOR_TYPE_PALETTE &&
             get_sample(row, x, f->depth) >= static_cast<unsigned>(f->num_palette))
            t->bad_index = 1;
         if (c[3] != 65535)
         {
            t->opaque = 0;
            if (c[3] != 0)
               t->binary = 0;
            else if (!have_key)
            {
               have_key = 1;
               t->key[0] = c[0], t->key[1] = c[1], t->key[2] = c[2];
            }
            else if (c[0] != t->key[0] || c[1] != t->key[1] || c[2] != t->key[2])
               t->key_ok = 0;
         }
         if (c[0] != c[1] || c[1] != c[2])
            t->gray = 0;
         for (int i = 0; i < 4; ++i)
            if ((c[i] >> 8) != (c[i] & 0xff))
               t->eight = 0;
         if (t->gray)
         {
            const unsigned g = c[0] & 0xff;
            t->gray_ok[1] &= g % 255 == 0;
            t->gray_ok[2] &= g % 85 == 0;
            t->gray_ok[4] &= g % 17 == 0;
         }
         if (!set->overflow)
            set_add(set, colour_key(c));
      }
   }

   if (t->opaque || !t->binary || !have_key)
      t->key_ok = 0;
   if (t->key_ok) // no opaque pixel may have the key's colour
      for (png_uint_32 y = 0; y < f->h && t->key_ok; ++y)
         for (png_uint_32 x = 0; x < f->w; ++x)
         {
            pixel_rgba(f, f->rows[y], x, c);
            if (c[3] != 0 && c[0] == t->key[0] && c[1] == t->key[1] && c[2] == t->key[2])
            {
               t->key_ok = 0;
               break;
            }
         }
}

// bKGD of a form as 16-bit RGB; 0 when it has none or it is invalid.
int bkgd_rgb(const image_form *f, unsigned c[3])
{
   if (!f->has_bkgd)
      return 0;
   if (f->ct == PNG_COLOR_TYPE_PALETTE)
   {
      if (f->bkgd.index >= f->num_palette)
         return 0;
      c[0] = f->palette[f->bkgd.index].red * 257U;
      c[1] = f->palette[f->bkgd.index].green * 257U;
      c[2] = f->palette[f->bkgd.index].blue * 257U;
   }
   else if ((f->ct & PNG_COLOR_MASK_COLOR) == 0)
      c[0] = c[1] = c[2] = to16(f->bkgd.gray & ((1U << f->depth) - 1U), f->depth);
   else
   {
      c[0] = to16(f->bkgd.red, f->depth);
      c[1] = to16(f->bkgd.green, f->depth);
      c[2] = to16(f->bkgd.blue, f->depth);
   }
   return 1;
}

// A palette order in which neighbouring pixels have near indices, so that
// the row filters leave small differences: the palette's order, or its
// colours by luminance, or a chain that puts each colour after the one it
// borders most.  Non-opaque entries (the first num_trans) stay first.  The
// order chosen is the one with the smallest sum, over all pairs of pixels
// side by side or one above the other, of the distance of their indices.
// perm[old index] = new index; identity when nothing is better (or on no
// memory).
void palette_order(const image_form *s, const colour_set *set, const int *map, const image_form *t,
                   int *perm)
{
   const int n = t->num_palette;
   const int groups[3] = {0, t->num_trans, n};
   std::uint32_t *adj = static_cast<std::uint32_t *>(std::calloc(256 * 256, sizeof *adj));
   int *line = static_cast<int *>(std::malloc(2 * (std::size_t{s->w} + 1) * sizeof(int)));
   std::uint64_t freq[256] = {0};

   for (int i = 0; i < n; ++i)
      perm[i] = i;
   if (adj == nullptr || line == nullptr || n < 3)
   {
      std::free(adj);
      std::free(line);
      return;
   }
   int *cur = line, *above = line + s->w + 1;
   unsigned c[4];
   for (png_uint_32 y = 0; y < s->h; ++y)
   {
      for (png_uint_32 x = 0; x < s->w; ++x)
      {
         pixel_rgba(s, s->rows[y], x, c);
         const int i = map[set_find(set, colour_key(c))];
         cur[x] = i;
         ++freq[i];
         if (x > 0 && cur[x - 1] != i)
            ++adj[cur[x - 1] * 256 + i], ++adj[i * 256 + cur[x - 1]];
         if (y > 0 && above[x] != i)
            ++adj[above[x] * 256 + i], ++adj[i * 256 + above[x]];
      }
      int *tmp = cur;
      cur = above;
      above = tmp;
   }

   auto cost = [&](const int *pos) {
      double sum = 0;
      for (int a = 0; a < n; ++a)
         for (int b = a + 1; b < n; ++b)
            if (adj[a * 256 + b] != 0)
               sum += adj[a * 256 + b] * static_cast<double>(std::abs(pos[a] - pos[b]));
      return sum;
   };
   double best = cost(perm);
   int order[256], pos[256];

   for (int kind = 0; kind < 2; ++kind)
   {
      for (int g = 0; g < 2; ++g)
      {
         const int lo = groups[g], hi = groups[g + 1];
         if (kind == 0) // by luminance
         {
            auto lum = [&](int i) {
               return 299 * t->palette[i].red + 587 * t->palette[i].green +
                      114 * t->palette[i].blue;
            };
            for (int i = lo; i < hi; ++i)
               order[i] = i;
            for (int i = lo + 1; i < hi; ++i)
               for (int j = i; j > lo && lum(order[j - 1]) > lum(order[j]); --j)
                  std::swap(order[j], order[j - 1]);
         }
         else // a chain from the most frequent colour
         {
            int used[256] = {0};
            for (int k = lo; k < hi; ++k)
            {
               int pick = -1;
               for (int i = lo; i < hi; ++i)
               {
                  if (used[i])
                     continue;
                  if (pick < 0)
                  {
                     pick = i;
                     continue;
                  }
                  const std::uint32_t wi = k > lo ? adj[order[k - 1] * 256 + i] : 0;
                  const std::uint32_t wp = k > lo ? adj[order[k - 1] * 256 + pick] : 0;
                  if (wi > wp || (wi == wp && freq[i] > freq[pick]))
                     pick = i;
               }
               used[pick] = 1;
               order[k] = pick;
            }
         }
      }
      for (int i = 0; i < n; ++i)
         pos[order[i]] = i;
      const double v = cost(pos);
      if (v < best)
      {
         best = v;
         std::memcpy(perm, pos, static_cast<std::size_t>(n) * sizeof *perm);
      }
   }
   std::free(adj);
   std::free(line);
}

int alloc_rows(image_form *f)
{
   f->rowbytes = rowbytes_of(f->w, f->depth * f->channels);
   if (f->h > 0 && f->rowbytes > SIZE_MAX / f->h)
      return 0;
   f->data = static_cast<png_bytep>(std::calloc(f->rowbytes * f->h + 1, 1));
   f->rows = static_cast<png_bytepp>(std::malloc((f->h + 1) * sizeof(png_bytep)));
   f->own = 1;
   if (f->data == nullptr || f->rows == nullptr)
      return 0;
   for (png_uint_32 y = 0; y < f->h; ++y)
      f->rows[y] = f->data + f->rowbytes * y;
   return 1;
}

} // namespace

void forms_release(display *dp)
{
   form_clear(&dp->forms[0]);
   form_clear(&dp->forms[1]);
   dp->form_count = 0;
   std::free(dp->plan);
   dp->plan = nullptr;
   dp->plan_rows = dp->plan_next = 0;
}

void forms_load(display *dp)
{
   image_form *f = &dp->forms[0];
   png_structp pp = dp->read_pp;
   png_infop ip = dp->ip;
   png_colorp palette = nullptr;
   png_bytep trans = nullptr;
   png_color_16p colour = nullptr;
   png_color_8p sbit = nullptr;
   png_uint_16p hist = nullptr;
   int num = 0;

   forms_release(dp);
   f->w = dp->w;
   f->h = dp->h;
   f->ct = dp->ct;
   f->depth = png_get_bit_depth(pp, ip);
   f->channels = png_get_channels(pp, ip);
   f->interlace = png_get_interlace_type(pp, ip);
   f->rowbytes = png_get_rowbytes(pp, ip);
   f->rows = png_get_rows(pp, ip);
   f->own = 0;

   if (png_get_PLTE(pp, ip, &palette, &num) == PNG_INFO_PLTE && palette != nullptr && num > 0)
   {
      f->has_plte = 1;
      f->num_palette = num > 256 ? 256 : num;
      std::memcpy(f->palette, palette, static_cast<std::size_t>(f->num_palette) * sizeof *palette);
   }
   num = 0;
   if (png_get_tRNS(pp, ip, &trans, &num, &colour) == PNG_INFO_tRNS)
   {
      f->has_trns = 1;
      if (f->ct == PNG_COLOR_TYPE_PALETTE)
      {
         f->num_trans = num < 0 ? 0 : num > 256 ? 256 : num;
         if (trans != nullptr)
            std::memcpy(f->trans, trans, static_cast<std::size_t>(f->num_trans));
      }
      else if (colour != nullptr)
         f->trans_color = *colour;
   }
   if (png_get_sBIT(pp, ip, &sbit) == PNG_INFO_sBIT && sbit != nullptr)
   {
      f->has_sbit = 1;
      f->sbit = *sbit;
   }
   colour = nullptr;
   if (png_get_bKGD(pp, ip, &colour) == PNG_INFO_bKGD && colour != nullptr)
   {
      f->has_bkgd = 1;
      f->bkgd = *colour;
   }
   if (png_get_hIST(pp, ip, &hist) == PNG_INFO_hIST && hist != nullptr && f->has_plte)
   {
      f->has_hist = 1;
      std::memcpy(f->hist, hist, static_cast<std::size_t>(f->num_palette) * sizeof *hist);
   }
   f->overhead = chunk_overhead(f);
   dp->form_count = f->rows != nullptr ? 1 : 0;
}

void forms_reduce(display *dp)
{
   const image_form *s = &dp->forms[0];
   image_form *t = &dp->forms[1];
   colour_set *set;
   image_facts k = image_facts();
   unsigned bg[3] = {0, 0, 0};
   int has_bg;

   if (dp->form_count < 1 || s->w == 0 || s->h == 0)
      return;
   set = static_cast<colour_set *>(std::malloc(sizeof *set));
   if (set == nullptr)
      return; // no reduction: the image as read is still right

   find_facts(s, set, &k);
   has_bg = bkgd_rgb(s, bg);
   if (k.bad_index)
   {
      std::free(set);
      return;
   }

   // The background must be exact in the target too.
   const int bg_gray = !has_bg || (bg[0] == bg[1] && bg[1] == bg[2]);
   const int bg_eight = !has_bg ||
                        ((bg[0] >> 8) == (bg[0] & 0xff) && (bg[1] >> 8) == (bg[1] & 0xff) &&
                         (bg[2] >> 8) == (bg[2] & 0xff));
   const int eight = k.eight && bg_eight;
   const int alpha = !k.opaque && !k.key_ok; // an alpha channel is needed

   // Gray: the lowest depth every value (the background's too) fits.
   int gray_depth = 0;
   if (k.gray && bg_gray)
   {
      if (!eight)
         gray_depth = 16;
      else if (alpha)
         gray_depth = 8;
      else
      {
         const unsigned g = has_bg ? bg[0] & 0xff : 0;
         gray_depth = 8;
         for (int d = 4; d >= 1; d >>= 1)
            if (k.gray_ok[d] && g % (255U / ((1U << d) - 1U)) == 0)
               gray_depth = d;
      }
   }

   // Palette: every colour, and the background, in at most 256 entries.
   int pal_count = 0, bg_extra = 0;
   if (eight && !set->overflow)
   {
      pal_count = set->count;
      if (has_bg)
      {
         const unsigned c[4] = {bg[0], bg[1], bg[2], 65535};
         if (set_find(set, colour_key(c)) < 0)
            bg_extra = 1;
      }
      if (pal_count + bg_extra > 256)
         pal_count = 0;
      else
         pal_count += bg_extra;
   }
   int pal_depth = pal_count == 0    ? 0
                   : pal_count <= 2  ? 1
                   : pal_count <= 4  ? 2
                   : pal_count <= 16 ? 4
                                     : 8;

   // An ICC profile is for gray images or for colour ones: the target stays
   // on the profile's side.
   if (png_get_valid(dp->read_pp, dp->ip, PNG_INFO_iCCP) != 0)
   {
      if ((s->ct & PNG_COLOR_MASK_COLOR) == 0)
         pal_depth = 0;
      else
         gray_depth = 0;
   }

   const int true_depth = eight ? 8 : 16;
   const int true_bits = true_depth * (alpha ? 4 : 3);
   const int gray_bits = gray_depth * (alpha ? 2 : 1);

   // The format with the fewest bits per pixel; gray before palette before
   // truecolour when equal.
   t->w = s->w;
   t->h = s->h;
   t->interlace = s->interlace;
   if (gray_depth > 0 && (pal_depth == 0 || gray_bits <= pal_depth))
   {
      t->ct = alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
      t->depth = gray_depth;
   }
   else if (pal_depth > 0 && (pal_depth < true_bits || !k.gray))
   {
      t->ct = PNG_COLOR_TYPE_PALETTE;
      t->depth = pal_depth;
   }
   else
   {
      t->ct = alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
      t->depth = true_depth;
   }
   t->channels = t->ct == PNG_COLOR_TYPE_GRAY_ALPHA  ? 2
                 : t->ct == PNG_COLOR_TYPE_RGB       ? 3
                 : t->ct == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                                                     : 1;

   // The palette: entries that are not opaque first (so tRNS is short), each
   // group in the order of the source palette, or of first appearance.
   int map[257];
   if (t->ct == PNG_COLOR_TYPE_PALETTE)
   {
      int order_src[257], n = 0;
      if (bg_extra)
      {
         const unsigned c[4] = {bg[0], bg[1], bg[2], 65535};
         set_add(set, colour_key(c));
      }
      if (s->ct == PNG_COLOR_TYPE_PALETTE)
      {
         // source palette order: the set's order follows first appearance in
         // the rows; sort each colour by the lowest source index that has it
         int lowest[257];
         for (int i = 0; i < set->count; ++i)
            lowest[i] = 1 << 20;
         for (int i = 0; i < s->num_palette; ++i)
         {
            unsigned c[4] = {s->palette[i].red * 257U, s->palette[i].green * 257U,
                             s->palette[i].blue * 257U,
                             s->has_trns && i < s->num_trans ? s->trans[i] * 257U : 65535U};
            const int o = set_find(set, colour_key(c));
            if (o >= 0 && lowest[o] > i)
               lowest[o] = i;
         }
         for (int i = 0; i < set->count; ++i)
            order_src[i] = i;
         for (int i = 1; i < set->count; ++i) // insertion sort by lowest index
            for (int j = i; j > 0 && lowest[order_src[j - 1]] > lowest[order_src[j]]; --j)
            {
               const int x = order_src[j];
               order_src[j] = order_src[j - 1];
               order_src[j - 1] = x;
            }
      }
      else
         for (int i = 0; i < set->count; ++i)
            order_src[i] = i;

      for (int pass = 0; pass < 2; ++pass)
         for (int i = 0; i < set->count; ++i)
         {
            const int o = order_src[i];
            const unsigned a = static_cast<unsigned>(set->colour[o] & 0xffff);
            if ((pass == 0) != (a != 65535))
               continue;
            map[o] = n;
            t->palette[n].red = static_cast<png_byte>(set->colour[o] >> 56);
            t->palette[n].green = static_cast<png_byte>(set->colour[o] >> 40);
            t->palette[n].blue = static_cast<png_byte>(set->colour[o] >> 24);
            t->trans[n] = static_cast<png_byte>(a >> 8);
            if (a != 65535)
               t->num_trans = n + 1;
            ++n;
         }
      t->has_plte = 1;
      t->num_palette = n;
      t->has_trns = t->num_trans > 0;
      {
         int perm[256];
         palette_order(s, set, map, t, perm);
         png_color p[256];
         png_byte a[256];
         for (int i = 0; i < n; ++i)
         {
            p[perm[i]] = t->palette[i];
            a[perm[i]] = t->trans[i];
         }
         std::memcpy(t->palette, p, static_cast<std::size_t>(n) * sizeof p[0]);
         std::memcpy(t->trans, a, static_cast<std::size_t>(n));
         for (int i = 0; i < set->count; ++i)
            map[i] = perm[map[i]];
      }
      if (has_bg)
      {
         const unsigned c[4] = {bg[0], bg[1], bg[2], 65535};
         t->has_bkgd = 1;
         t->bkgd.index = static_cast<png_byte>(map[set_find(set, colour_key(c))]);
      }
      if (s->has_hist && s->ct == PNG_COLOR_TYPE_PALETTE)
      {
         // frequencies follow their colours; merged entries add up
         t->has_hist = 1;
         for (int i = 0; i < s->num_palette; ++i)
         {
            unsigned c[4] = {s->palette[i].red * 257U, s->palette[i].green * 257U,
                             s->palette[i].blue * 257U,
                             s->has_trns && i < s->num_trans ? s->trans[i] * 257U : 65535U};
            const int o = set_find(set, colour_key(c));
            if (o >= 0)
            {
               const unsigned h = t->hist[map[o]] + static_cast<unsigned>(s->hist[i]);
               t->hist[map[o]] = static_cast<png_uint_16>(h > 65535 ? 65535 : h);
            }
         }
      }
   }
   else
   {
      const int gray = (t->ct & PNG_COLOR_MASK_COLOR) == 0;
      if (!alpha && !k.opaque) // the key stands for the alpha channel
      {
         t->has_trns = 1;
         t->trans_color.gray = static_cast<png_uint_16>(from16(k.key[0], t->depth));
         t->trans_color.red = static_cast<png_uint_16>(from16(k.key[0], t->depth));
         t->trans_color.green = static_cast<png_uint_16>(from16(k.key[1], t->depth));
         t->trans_color.blue = static_cast<png_uint_16>(from16(k.key[2], t->depth));
      }
      if (has_bg)
      {
         t->has_bkgd = 1;
         t->bkgd.gray = static_cast<png_uint_16>(from16(bg[0], t->depth));
         t->bkgd.red = static_cast<png_uint_16>(from16(bg[0], t->depth));
         t->bkgd.green = static_cast<png_uint_16>(from16(bg[1], t->depth));
         t->bkgd.blue = static_cast<png_uint_16>(from16(bg[2], t->depth));
      }
      // A suggested palette still applies to a colour image.
      if (!gray && s->has_plte && s->ct != PNG_COLOR_TYPE_PALETTE)
      {
         t->has_plte = 1;
         t->num_palette = s->num_palette;
         std::memcpy(t->palette, s->palette, sizeof t->palette);
         t->has_hist = s->has_hist;
         std::memcpy(t->hist, s->hist, sizeof t->hist);
      }
   }

   // sBIT: the significant bits of each channel the target keeps.
   if (s->has_sbit)
   {
      const int sgray = (s->ct & PNG_COLOR_MASK_COLOR) == 0;
      const int sdepth = s->ct == PNG_COLOR_TYPE_PALETTE ? 8 : s->depth;
      int r = sgray ? s->sbit.gray : s->sbit.red;
      int g = sgray ? s->sbit.gray : s->sbit.green;
      int b = sgray ? s->sbit.gray : s->sbit.blue;
      int a = (s->ct & PNG_COLOR_MASK_ALPHA) != 0 ? s->sbit.alpha : sdepth;
      const int tdepth = t->ct == PNG_COLOR_TYPE_PALETTE ? 8 : t->depth;
      auto clamp = [tdepth](int v) {
         return static_cast<png_byte>(v < 1 ? 1 : v > tdepth ? tdepth : v);
      };
      t->has_sbit = 1;
      t->sbit.gray = clamp(r > g ? (r > b ? r : b) : (g > b ? g : b));
      t->sbit.red = clamp(r);
      t->sbit.green = clamp(g);
      t->sbit.blue = clamp(b);
      t->sbit.alpha = clamp(a);
   }

   // Nothing gained: the same format with the same palette.
   if (t->ct == s->ct && t->depth == s->depth &&
       (t->ct != PNG_COLOR_TYPE_PALETTE ||
        (t->num_palette == s->num_palette && t->num_trans == (s->has_trns ? s->num_trans : 0) &&
         std::memcmp(t->palette, s->palette,
                     static_cast<std::size_t>(t->num_palette) * sizeof t->palette[0]) == 0 &&
         std::memcmp(t->trans, s->trans, static_cast<std::size_t>(t->num_trans)) == 0)) &&
       (t->ct == PNG_COLOR_TYPE_PALETTE || t->has_trns == s->has_trns))
   {
      std::free(set);
      form_clear(t);
      return;
   }

   if (!alloc_rows(t))
   {
      std::free(set);
      form_clear(t);
      return;
   }

   {
      unsigned c[4];
      for (png_uint_32 y = 0; y < s->h; ++y)
      {
         png_const_bytep in = s->rows[y];
         png_bytep out = t->rows[y];
         for (png_uint_32 x = 0; x < s->w; ++x)
         {
            pixel_rgba(s, in, x, c);
            const std::size_t i = x;
            switch (t->ct)
            {
            case PNG_COLOR_TYPE_PALETTE:
               put_sample(out, i, t->depth,
                          static_cast<unsigned>(map[set_find(set, colour_key(c))]));
               break;
            case PNG_COLOR_TYPE_GRAY:
               put_sample(out, i, t->depth,
                          c[3] == 0 ? t->trans_color.gray : from16(c[0], t->depth));
               break;
            case PNG_COLOR_TYPE_GRAY_ALPHA:
               put_sample(out, 2 * i, t->depth, from16(c[0], t->depth));
               put_sample(out, 2 * i + 1, t->depth, from16(c[3], t->depth));
               break;
            case PNG_COLOR_TYPE_RGB:
               for (int j = 0; j < 3; ++j)
                  put_sample(out, 3 * i + static_cast<unsigned>(j), t->depth,
                             from16(c[j], t->depth));
               break;
            default:
               for (int j = 0; j < 4; ++j)
                  put_sample(out, 4 * i + static_cast<unsigned>(j), t->depth,
                             from16(c[j], t->depth));
               break;
            }
         }
      }
   }

   std::free(set);
   t->overhead = chunk_overhead(t);
   dp->form_count = 2;
}

void form_apply(display *dp, png_structp pp, int which)
{
   image_form *f = &dp->forms[which];
   png_infop ip = dp->ip;

   png_set_IHDR(pp, ip, f->w, f->h, f->depth, f->ct, f->interlace, PNG_COMPRESSION_TYPE_BASE,
                PNG_FILTER_TYPE_BASE);
   if (f->has_plte)
      png_set_PLTE(pp, ip, f->palette, f->num_palette);
   else
      png_set_invalid(pp, ip, PNG_INFO_PLTE);
   if (f->has_trns)
      png_set_tRNS(pp, ip, f->trans, f->ct == PNG_COLOR_TYPE_PALETTE ? f->num_trans : 0,
                   &f->trans_color);
   else
      png_set_invalid(pp, ip, PNG_INFO_tRNS);
   if (f->has_sbit)
      png_set_sBIT(pp, ip, &f->sbit);
   else
      png_set_invalid(pp, ip, PNG_INFO_sBIT);
   if (f->has_bkgd)
      png_set_bKGD(pp, ip, &f->bkgd);
   else
      png_set_invalid(pp, ip, PNG_INFO_bKGD);
   if (f->has_hist)
      png_set_hIST(pp, ip, f->hist);
   else
      png_set_invalid(pp, ip, PNG_INFO_hIST);

   // libpng frees the rows it read: the form that pointed at them goes.
   png_set_rows(pp, ip, f->rows);
   if (which != 0)
      form_clear(&dp->forms[0]);
   dp->form_written = which;
}

// ------------------------------------------------------------------------
// Filtering as libpng's writer does it.

std::size_t image_data_size(const image_form *f)
{
   const int bits = f->depth * f->channels;
   std::size_t n = 0;

   if (f->interlace == PNG_INTERLACE_NONE)
      return (rowbytes_of(f->w, bits) + 1) * f->h;
   for (int pass = 0; pass < 7; ++pass)
   {
      const png_uint_32 pw = PNG_PASS_COLS(f->w, pass);
      const png_uint_32 ph = PNG_PASS_ROWS(f->h, pass);
      if (pw > 0 && ph > 0)
         n += (rowbytes_of(pw, bits) + 1) * ph;
   }
   return n;
}

namespace {

inline unsigned cost(unsigned v) { return v < 128 ? v : 256 - v; }

inline png_byte paeth(unsigned a, unsigned b, unsigned c)
{
   const int p = static_cast<int>(a + b) - static_cast<int>(c);
   const int pa = std::abs(p - static_cast<int>(a));
   const int pb = std::abs(p - static_cast<int>(b));
   const int pc = std::abs(p - static_cast<int>(c));
   return static_cast<png_byte>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Filters one row with filter type t (0..4) into out; returns its cost.
std::size_t filter_row(int t, png_const_bytep cur, png_const_bytep prev, std::size_t n,
                       std::size_t bpp, png_bytep out)
{
   std::size_t sum = 0, i;
   switch (t)
   {
   case 0:
      for (i = 0; i < n; ++i)
         sum += cost(out[i] = cur[i]);
      break;
   case 1:
      for (i = 0; i < bpp && i < n; ++i)
         sum += cost(out[i] = cur[i]);
      for (; i < n; ++i)
         sum += cost(out[i] = static_cast<png_byte>(cur[i] - cur[i - bpp]));
      break;
   case 2:
      for (i = 0; i < n; ++i)
         sum += cost(out[i] = static_cast<png_byte>(cur[i] - prev[i]));
      break;
   case 3:
      for (i = 0; i < bpp && i < n; ++i)
         sum += cost(out[i] = static_cast<png_byte>(cur[i] - (prev[i] >> 1)));
      for (; i < n; ++i)
         sum += cost(out[i] = static_cast<png_byte>(cur[i] - ((cur[i - bpp] + prev[i]) >> 1)));
      break;
   default:
      for (i = 0; i < bpp && i < n; ++i)
         sum += cost(out[i] = static_cast<png_byte>(cur[i] - paeth(0, prev[i], 0)));
      for (; i < n; ++i)
         sum += cost(
            out[i] = static_cast<png_byte>(cur[i] - paeth(cur[i - bpp], prev[i], prev[i - bpp])));
      break;
   }
   return sum;
}

// The bits a row of bytes needs at its own byte frequencies (an order-0
// entropy coder's size), a measure of how well it compresses.
double entropy_of(png_const_bytep b, std::size_t n)
{
   unsigned count[256] = {0};
   double bits = 0;
   for (std::size_t i = 0; i < n; ++i)
      ++count[b[i]];
   for (unsigned c : count)
      if (c != 0)
         bits -= c * std::log2(static_cast<double>(c));
   return bits + static_cast<double>(n) * std::log2(static_cast<double>(n > 0 ? n : 1));
}

} // namespace

std::size_t filter_image(const image_form *f, int filter, png_bytep out)
{
   const int bits = f->depth * f->channels;
   const std::size_t bpp = static_cast<std::size_t>((bits + 7) / 8);
   const std::size_t full = rowbytes_of(f->w, bits);
   png_bytep buf = static_cast<png_bytep>(std::calloc(3 * full + 3, 1));
   png_bytep prev = buf, cur = buf + full + 1, tmp = buf + 2 * full + 2;
   std::size_t pos = 0;
   int single = -1;

   if (buf == nullptr)
      return 0;
   // The per-row choice by entropy is among the filters listed, or all five.
   const int entropy = (filter & FILTER_ENTROPY) != 0;
   filter &= PNG_ALL_FILTERS;
   if (entropy && filter == 0)
      filter = PNG_ALL_FILTERS;
   // libpng's writer drops the filters that need a row above from an image
   // one row high, and those that need a pixel to the left from one a pixel
   // wide.
   if (f->h == 1)
      filter &= ~(PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH);
   if (f->w == 1)
      filter &= ~(PNG_FILTER_SUB | PNG_FILTER_AVG | PNG_FILTER_PAETH);
   if (filter == 0)
      filter = PNG_FILTER_NONE;
   for (int t = 0; t < 5; ++t)
      if (filter == (PNG_FILTER_NONE << t))
         single = t;

   for (int pass = 0; pass < 7; ++pass)
   {
      png_uint_32 pw = f->w, ph = f->h;
      if (f->interlace != PNG_INTERLACE_NONE)
      {
         pw = PNG_PASS_COLS(f->w, pass);
         ph = PNG_PASS_ROWS(f->h, pass);
      }
      if (pw == 0 || ph == 0)
         continue;
      const std::size_t n = rowbytes_of(pw, bits);
      std::memset(prev, 0, n);

      for (png_uint_32 y = 0; y < ph; ++y)
      {
         if (f->interlace == PNG_INTERLACE_NONE)
            std::memcpy(cur, f->rows[y], n);
         else
         {
            png_const_bytep row = f->rows[PNG_ROW_FROM_PASS_ROW(y, pass)];
            if (bits >= 8)
               for (png_uint_32 x = 0; x < pw; ++x)
                  std::memcpy(cur + x * bpp,
                              row + std::size_t{PNG_COL_FROM_PASS_COL(x, pass)} * bpp, bpp);
            else
            {
               std::memset(cur, 0, n);
               for (png_uint_32 x = 0; x < pw; ++x)
                  put_sample(cur, x, bits, get_sample(row, PNG_COL_FROM_PASS_COL(x, pass), bits));
            }
         }

         int t = single;
         if (t < 0 && entropy)
         {
            double best = 0;
            for (int k = 0; k < 5; ++k)
               if ((filter & (PNG_FILTER_NONE << k)) != 0)
               {
                  filter_row(k, cur, prev, n, bpp, tmp);
                  const double e = entropy_of(tmp, n);
                  if (t < 0 || e < best)
                  {
                     best = e;
                     t = k;
                  }
               }
         }
         else if (t < 0)
         {
            // libpng's choice: the smallest sum of the bytes taken as signed
            // magnitudes, the first of equals in the order none, sub, up,
            // avg, paeth.
            std::size_t best = 0;
            for (int k = 0; k < 5; ++k)
               if ((filter & (PNG_FILTER_NONE << k)) != 0)
               {
                  const std::size_t sum = filter_row(k, cur, prev, n, bpp, tmp);
                  if (t < 0 || sum < best)
                  {
                     best = sum;
                     t = k;
                  }
               }
         }
         out[pos] = static_cast<png_byte>(t);
         filter_row(t, cur, prev, n, bpp, out + pos + 1);
         pos += n + 1;

         png_bytep x = prev;
         prev = cur;
         cur = x;
      }
      if (f->interlace == PNG_INTERLACE_NONE)
         break;
   }

   std::free(buf);
   return pos;
}

namespace {

// The filter type of every row in filtered image data, in the order libpng
// writes the rows.
std::size_t row_filters(const image_form *f, png_const_bytep data, png_bytep types)
{
   const int bits = f->depth * f->channels;
   std::size_t pos = 0, rows = 0;
   for (int pass = 0; pass < 7; ++pass)
   {
      png_uint_32 pw = f->w, ph = f->h;
      if (f->interlace != PNG_INTERLACE_NONE)
      {
         pw = PNG_PASS_COLS(f->w, pass);
         ph = PNG_PASS_ROWS(f->h, pass);
      }
      if (pw > 0 && ph > 0)
         for (png_uint_32 y = 0; y < ph; ++y)
         {
            types[rows++] = data[pos];
            pos += rowbytes_of(pw, bits) + 1;
         }
      if (f->interlace == PNG_INTERLACE_NONE)
         break;
   }
   return rows;
}

std::size_t rows_written(const image_form *f)
{
   std::size_t rows = f->h;
   if (f->interlace != PNG_INTERLACE_NONE)
   {
      rows = 0;
      for (int pass = 0; pass < 7; ++pass)
         if (PNG_PASS_COLS(f->w, pass) > 0)
            rows += PNG_PASS_ROWS(f->h, pass);
   }
   return rows;
}

// libpng calls this for every row it writes, just before it filters the row:
// the row gets the filter the plan has for it.
void plan_row(png_structp pp, png_row_infop, png_bytep)
{
   display *dp = static_cast<display *>(png_get_error_ptr(pp));
   if (dp->plan != nullptr && dp->plan_next < dp->plan_rows)
      png_set_filter(pp, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE << dp->plan[dp->plan_next++]);
}

} // namespace

int plan_keep(display *dp, const image_form *f, png_const_bytep filtered)
{
   std::free(dp->plan);
   dp->plan_rows = 0;
   dp->plan = static_cast<png_bytep>(std::malloc(rows_written(f) + 1));
   if (dp->plan == nullptr)
      return 0;
   dp->plan_rows = row_filters(f, filtered, dp->plan);
   return 1;
}

int plan_make(display *dp, const image_form *f, int filter)
{
   const std::size_t len = image_data_size(f);
   png_bytep data = static_cast<png_bytep>(std::malloc(len + 1));
   int ok = data != nullptr && filter_image(f, filter, data) == len && plan_keep(dp, f, data);
   std::free(data);
   return ok;
}

void plan_install(display *dp, png_structp pp)
{
   // Every filter from the start, so that libpng keeps the row above.
   png_set_filter(pp, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
   dp->plan_next = 0;
   png_set_write_user_transform_fn(pp, plan_row);
}

int libpng_window_bits(int windowBits, png_alloc_size_t data_size)
{
   // libpng lowers the window of a small image's stream until the window
   // just holds the data and zlib's 262 bytes of look-ahead.
   if (data_size <= 16384)
   {
      unsigned half = 1U << (windowBits - 1);
      while (data_size + 262 <= half)
      {
         half >>= 1;
         --windowBits;
      }
   }
   return windowBits == 8 ? 9 : windowBits;
}

dq_size idat_bytes(png_const_bytep png, std::size_t len)
{
   dq_size n = 0;
   std::size_t pos = 8;

   while (png != nullptr && pos + 12 <= len)
   {
      const std::size_t l = (std::size_t{png[pos]} << 24) | (std::size_t{png[pos + 1]} << 16) |
                            (std::size_t{png[pos + 2]} << 8) | png[pos + 3];
      if (std::memcmp(png + pos + 4, "IDAT", 4) == 0)
         n += l;
      if (l > len - pos - 12)
         break;
      pos += l + 12;
   }
   return n;
}

// ------------------------------------------------------------------------
// The fast search.

namespace {

const int SEARCH_WINDOW = 15;
const int SEARCH_MEMLEVEL = 9;

struct filtered_data
{
   int form, filter;
   png_bytep data;
   std::size_t len;
   // The least Huffman coding alone can give: the order-0 entropy of each
   // block zlib codes alone (it ends a block every 32767 symbols).
   double huffman_bound;
};

struct trial
{
   int data; // index into the filtered data
   int strategy, level, memLevel;
   int probe;           // compress a quarter of the data, to rank
   int complete;        // a probe that compressed all the data
   dq_size idat, total; // MAX_SIZE: stopped or failed
   double estimate;     // a probe's total, scaled to all the data
};

// The memory of one deflate stream: zlib's allocations of a trial are
// taken from one block that every trial of the worker reuses, so that a
// trial costs no system calls or page faults of its own.
const std::size_t ZPOOL_SIZE = 448 * 1024;

struct zpool
{
   unsigned char *base;
   std::size_t used;
};

struct search_state
{
   display *dp;
   zpool pools[16];
   std::atomic<int> slot; // the next free pool of the round
   int threads;           // 0: the trials run on this thread alone
   filtered_data fd[16];
   int nfd;
   trial trials[64];
   int ntrials;
   int first, last; // the trials of the current round
   std::atomic<int> next;
   std::atomic<dq_size> best; // smallest total so far
   dq_size round_best;        // the smallest when the round began
   dq_size zbuf;              // bytes per IDAT chunk (0: all in one)
};

// A stream of `len` bytes in IDAT chunks, plus the form's own chunks.
dq_size total_size(const search_state *s, int form, dq_size idat)
{
   const dq_size chunks = s->zbuf == 0 ? 1 : (idat + s->zbuf - 1) / s->zbuf;
   return idat + 12 * (chunks > 0 ? chunks : 1) + s->dp->forms[form].overhead;
}

void lower_best(search_state *s, dq_size v)
{
   dq_size b = s->best.load();
   while (v < b && !s->best.compare_exchange_weak(b, v))
   {
   }
}

const std::size_t BLOCK = 65536;

// Compresses one trial's data, giving up once it cannot win: when its output
// is larger than the best so far, or, a quarter of the way through or more,
// when it is on course for 10% more than the best of the earlier rounds.
// A probe compresses every fourth block of a large image's data, only to
// rank filter settings.
voidpf pool_alloc(voidpf opaque, uInt items, uInt size)
{
   zpool *p = static_cast<zpool *>(opaque);
   const std::size_t n = (static_cast<std::size_t>(items) * size + 63) & ~std::size_t{63};
   if (p->base == nullptr || n > ZPOOL_SIZE - p->used)
      return std::calloc(items, size);
   voidpf r = p->base + p->used;
   p->used += n;
   return r;
}

void pool_free(voidpf opaque, voidpf address)
{
   zpool *p = static_cast<zpool *>(opaque);
   unsigned char *a = static_cast<unsigned char *>(address);
   if (p->base == nullptr || a < p->base || a >= p->base + ZPOOL_SIZE)
      std::free(address);
}

void run_trial(search_state *s, trial *t, png_bytep out, std::size_t out_size, zpool *pool)
{
   const filtered_data *fd = &s->fd[t->data];
   const dq_size extra = total_size(s, fd->form, 0) - 12;
   const int sample = t->probe && fd->len > 4 * BLOCK;
   z_stream z;
   dq_size n = 0;
   std::size_t pos = 0, fed = 0;

   t->idat = t->total = MAX_SIZE;
   t->complete = 0;
   std::memset(&z, 0, sizeof z);
   pool->used = 0;
   z.zalloc = pool_alloc;
   z.zfree = pool_free;
   z.opaque = pool;
   if (deflateInit2(&z, t->level, Z_DEFLATED, libpng_window_bits(SEARCH_WINDOW, fd->len),
                    t->memLevel, t->strategy) != Z_OK)
      return;

   for (;;)
   {
      if (z.avail_in == 0 && pos < fd->len)
      {
         const std::size_t chunk = fd->len - pos < BLOCK ? fd->len - pos : BLOCK;
         z.next_in = fd->data + pos;
         z.avail_in = static_cast<uInt>(chunk);
         pos += chunk;
         fed += chunk;
         if (sample)
            pos = pos + 3 * BLOCK < fd->len ? pos + 3 * BLOCK : fd->len;
      }
      z.next_out = out;
      z.avail_out = static_cast<uInt>(out_size);
      const int ret = deflate(&z, pos == fd->len && z.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
      n += out_size - z.avail_out;
      if (ret == Z_STREAM_END)
         break;
      if (ret != Z_OK && ret != Z_BUF_ERROR)
      {
         deflateEnd(&z);
         return;
      }
      if (!t->probe)
      {
         // Stopping a trial that has already lost never changes the
         // winner; the projection is made against the earlier rounds only,
         // so that the result does not depend on which thread ran first.
         const dq_size best = s->best.load();
         const dq_size earlier = s->round_best;
         const std::size_t done = pos - z.avail_in;
         // Thorough matching (level 6 and above) costs the most and
         // projects most reliably: it gets the smaller margin.
         const double margin = t->level >= 6 ? 1.02 : 1.1;
         if (n + extra > best ||
             (done * 4 >= fd->len && earlier != MAX_SIZE &&
              static_cast<double>(n) * static_cast<double>(fd->len) >
                 margin * static_cast<double>(earlier) * static_cast<double>(done)))
         {
            deflateEnd(&z);
            return;
         }
      }
   }
   deflateEnd(&z);
   t->idat = n;
   t->total = total_size(s, fd->form, n);
   t->complete = fed == fd->len;
   t->estimate = static_cast<double>(
      total_size(s, fd->form,
                 static_cast<dq_size>(static_cast<double>(n) * static_cast<double>(fd->len) /
                                      static_cast<double>(fed ? fed : 1))));
   if (!t->probe || t->complete)
      lower_best(s, t->total);
}

void *trial_worker(void *arg)
{
   search_state *s = static_cast<search_state *>(arg);
   static thread_local unsigned char out[65536];
   zpool *pool = &s->pools[s->slot.fetch_add(1) % 16];

   // (each slot has one thread in a round: at most 16 are started)

   if (pool->base == nullptr)
      pool->base = static_cast<unsigned char *>(std::malloc(ZPOOL_SIZE));
   for (int i; (i = s->next.fetch_add(1)) + s->first < s->last;)
      run_trial(s, &s->trials[s->first + i], out, sizeof out, pool);
   return nullptr;
}

void *filter_worker(void *arg)
{
   search_state *s = static_cast<search_state *>(arg);
   for (int i; (i = s->next.fetch_add(1)) < s->nfd;)
   {
      filtered_data *fd = &s->fd[i];
      const image_form *f = &s->dp->forms[fd->form];
      fd->len = image_data_size(f);
      fd->data = static_cast<png_bytep>(std::malloc(fd->len + 1));
      if (fd->data != nullptr && filter_image(f, fd->filter, fd->data) != fd->len)
      {
         std::free(fd->data);
         fd->data = nullptr;
      }
      // (a Huffman code spends at least a bit on every symbol)
      fd->huffman_bound = 0;
      for (std::size_t at = 0; fd->data != nullptr && at < fd->len; at += 32767)
      {
         const std::size_t n = fd->len - at < 32767 ? fd->len - at : 32767;
         const double bits = entropy_of(fd->data + at, n);
         fd->huffman_bound += (bits > static_cast<double>(n) ? bits : static_cast<double>(n)) / 8;
      }
   }
   return nullptr;
}

// Runs `work` on every core, this thread included (on this thread alone for
// small images, whose trials cost less than starting a thread).
void on_all_cores(search_state *s, void *(*work)(void *))
{
   pthread_t threads[16];
   long cores = s->threads ? sysconf(_SC_NPROCESSORS_ONLN) : 1;
   int started = 0;

   if (cores > 16)
      cores = 16;
   s->next = 0;
   s->slot = 0;
   for (long i = 1; i < cores; ++i)
      if (pthread_create(&threads[started], nullptr, work, s) == 0)
         ++started;
   work(s);
   for (int i = 0; i < started; ++i)
      pthread_join(threads[i], nullptr);
}

void add_trial(search_state *s, int data, int strategy, int level, int probe = 0,
               int memLevel = SEARCH_MEMLEVEL)
{
   if (s->ntrials < static_cast<int>(sizeof s->trials / sizeof s->trials[0]))
   {
      trial *t = &s->trials[s->ntrials++];
      t->data = data;
      t->strategy = strategy;
      t->level = level;
      t->memLevel = memLevel;
      t->probe = probe;
      t->complete = 0;
      t->idat = t->total = MAX_SIZE;
   }
}

void run_round(search_state *s)
{
   s->round_best = s->best.load();
   s->last = s->ntrials;
   on_all_cores(s, trial_worker);
   s->first = s->last;
}

const char *filter_name(int filter)
{
   switch (filter)
   {
   case PNG_FILTER_NONE:
      return "none";
   case PNG_FILTER_SUB:
      return "sub";
   case PNG_FILTER_UP:
      return "up";
   case PNG_FILTER_AVG:
      return "avg";
   case PNG_FILTER_PAETH:
      return "paeth";
   case FILTER_ENTROPY:
      return "entropy";
   default:
      return "all";
   }
}

const char *strategy_name(int strategy)
{
   switch (strategy)
   {
   case Z_FILTERED:
      return "filtered";
   case Z_HUFFMAN_ONLY:
      return "huffman";
   case Z_RLE:
      return "RLE";
   case Z_FIXED:
      return "fixed";
   default:
      return "default";
   }
}

} // namespace

int fast_search_applies(const display *dp)
{
   static const int constraining[] = {OPT_STRATEGY, OPT_WINDOWBITS, OPT_LEVEL,
                                      OPT_MEMLEVEL, OPT_FILTER,     OPT_LOG_DEPTH};
   if ((dp->options & SEARCH) == 0)
      return 0;
   for (int opt : constraining)
      if (dp->entry[opt] != 0)
         return 0;
   // A text setting searched over "all" needs a write per value.
   static const int text[] = {OPT_TEXT_STRATEGY, OPT_TEXT_WINDOWBITS, OPT_TEXT_LEVEL,
                              OPT_TEXT_MEMLEVEL};
   for (int opt : text)
      if (entry_is_all(dp, opt))
         return 0;
   return 1;
}

void fast_search(display *dp)
{
   // Plain storage only: this runs between copy_protected()'s jump point and
   // the libpng calls it guards.
   static search_state state;
   search_state *s = &state;
   std::int32_t v;
   int failed = 0;

   s->dp = dp;
   s->nfd = s->ntrials = s->first = s->last = 0;
   s->best = MAX_SIZE;
   s->round_best = MAX_SIZE;
   s->threads = 0;
   // The winner's image data is written in one IDAT chunk unless the chunk
   // size is given.
   s->zbuf = option_given(dp, OPT_IDAT_SIZE, &v) ? static_cast<dq_size>(v) : 0U;

   // Filter settings: libpng's adaptive choice and each filter alone.  (The
   // choice by entropy, --filter=entropy, saved 0.2% on some 16-bit and
   // interlaced photographs for a tenth more time: it is not searched.)  For
   // images of more than 1 MiB of data: palette and low bit depth images
   // (where filters seldom help) get the adaptive choice and none, and a
   // reduced form being almost always the smaller, the image as read beside
   // it gets the adaptive choice only.
   for (int f = 0; f < dp->form_count; ++f)
   {
      const image_form *form = &dp->forms[f];
      static const int all[] = {PNG_ALL_FILTERS, PNG_FILTER_NONE, PNG_FILTER_PAETH,
                                PNG_FILTER_SUB,  PNG_FILTER_UP,   PNG_FILTER_AVG};
      const std::size_t size = image_data_size(form);
      const int n = size <= 1048576U                                        ? 6
                    : f + 1 < dp->form_count                                ? 1
                    : form->ct == PNG_COLOR_TYPE_PALETTE || form->depth < 8 ? 2
                                                                            : 6;
      for (int i = 0; i < n; ++i)
      {
         s->fd[s->nfd].form = f;
         s->fd[s->nfd].filter = all[i];
         s->fd[s->nfd].data = nullptr;
         ++s->nfd;
      }
      // Threads pay for themselves only on larger images.
      if (size > 4 * BLOCK)
         s->threads = 1;
   }
   on_all_cores(s, filter_worker);
   for (int i = 0; i < s->nfd; ++i)
      if (s->fd[i].data == nullptr)
         failed = 1;

   // libdeflate's near-optimal parsing gains where zlib's matching wins
   // (with Huffman coding alone there is little left to find), at 0.1 to
   // 0.6 s a MB of image data at its strongest level, 12, and a third of
   // that at level 10, which keeps most of the gain: unless it is asked
   // for, the search tries it on up to 512 KiB of data, at level 12 up to
   // 64 KiB and on palette and grey images, at level 10 on the others.  Where it is tried, it takes the place
   // of zlib's thorough matching.
   const int ld_forced = (dp->options & LIBDEFLATE) != 0;
   const int ld_refused = dp->entry[OPT_LIBDEFLATE] != 0 && dp->value[OPT_LIBDEFLATE] == 0;
   int ld_cand[2], n_ld = 0;

   if (!failed)
   {
      // Round one: every filter setting compressed in part, to rank them
      // (a small image's data whole: its probe is a full trial).
      for (int i = 0; i < s->nfd; ++i)
         add_trial(s, i, Z_DEFAULT_STRATEGY, 6, 1);
      run_round(s);
      const int probes = s->ntrials;

      int top[2] = {-1, -1};
      for (int i = 0; i < probes; ++i)
      {
         const trial *t = &s->trials[i];
         if (t->total == MAX_SIZE)
            continue;
         if (top[0] < 0 || t->estimate < s->trials[top[0]].estimate)
         {
            top[1] = top[0];
            top[0] = i;
         }
         else if (top[1] < 0 || t->estimate < s->trials[top[1]].estimate)
            top[1] = i;
      }

      // Round two, cheap: Huffman coding alone (the best for noisy images),
      // on the filter settings where it can come near the best probe: its
      // size is never below the entropy of the blocks it codes.
      const int huff_first = s->ntrials;
      for (int i = 0; i < s->nfd; ++i)
         if (top[0] < 0 || s->fd[i].huffman_bound < 1.25 * s->trials[top[0]].estimate)
            add_trial(s, i, Z_HUFFMAN_ONLY, 1);
      run_round(s);
      const int huff_end = s->ntrials;

      // Round three: the zlib settings that matter on the best filter
      // setting, the most thorough one on the runner-up when the probes
      // could not tell them apart.
      if (top[0] >= 0)
      {
         // Run lengths and Huffman coding alone, which are cheap, also
         // with smaller blocks (a lower memLevel), which often suit them;
         // data that fits in one block of the smaller size gives the same
         // stream, which is not tried again.
         const int d = s->trials[top[0]].data;
         int huff = -1;
         for (int i = huff_first; i < huff_end; ++i)
            if (s->trials[i].total != MAX_SIZE &&
                (huff < 0 || s->trials[i].total < s->trials[huff].total))
               huff = i;
         const int rle = s->ntrials;
         for (int i = 0; i < probes; ++i)
         {
            // on the best by the probes, and on no filter and libpng's
            // adaptive choice, which suit run lengths, when they came close
            const trial *t = &s->trials[i];
            const int filter = s->fd[t->data].filter;
            if (i == top[0] ||
                (t->total != MAX_SIZE && t->estimate < 1.1 * s->trials[top[0]].estimate &&
                 (filter == PNG_FILTER_NONE || filter == PNG_ALL_FILTERS)))
               add_trial(s, t->data, Z_RLE, 1, 0, 9);
         }
         run_round(s);
         // smaller blocks where run lengths came within 10% of the best
         const int rle_end = s->ntrials;
         for (int i = rle; i < rle_end; ++i)
            if (s->trials[i].total != MAX_SIZE &&
                static_cast<double>(s->trials[i].total) < 1.1 * static_cast<double>(s->best.load()))
               for (int m = 8; m >= 7; --m)
                  if (s->fd[s->trials[i].data].len >= (std::size_t{1} << (m + 6)) - 1)
                     add_trial(s, s->trials[i].data, Z_RLE, 1, 0, m);
         for (int m = 8; m >= 7 && huff >= 0; --m)
            if (s->fd[s->trials[huff].data].len >= (std::size_t{1} << (m + 6)) - 1)
               add_trial(s, s->trials[huff].data, Z_HUFFMAN_ONLY, 1, 0, m);
         run_round(s);

         // libdeflate on the best filter setting by the probes and the
         // runner-up when it came within 1%, unless Huffman coding alone
         // is the best so far.  Above 64 KiB of data it takes the place of
         // thorough matching; up to that, where both cost little, the
         // result is never larger than zlib's alone.
         const double best = static_cast<double>(s->best.load());
         const int huff_ahead = huff >= 0 && s->trials[huff].total == s->best.load();
         const std::size_t size = image_data_size(&dp->forms[s->fd[d].form]);
         if (ld_forced || (!ld_refused && !huff_ahead && size <= 524288U))
         {
            ld_cand[n_ld++] = d;
            if (top[1] >= 0 && s->trials[top[1]].estimate <= 1.01 * s->trials[top[0]].estimate)
               ld_cand[n_ld++] = s->trials[top[1]].data;
         }
         // Thorough matching is tried on the best filter setting by the
         // probes unless its estimate is far (15%) behind the best so far:
         // the probe's estimate is pessimistic (its quarter of the data is
         // cut in pieces, each starting without a history), by more than 6%
         // on large photographs, and most where the data compresses to a few
         // percent, where it is always tried.  A trial that falls behind the
         // best so far stops early.
         if ((n_ld == 0 || size <= 65536U) && (best * 20 < static_cast<double>(s->fd[d].len) ||
                                               s->trials[top[0]].estimate < 1.15 * best))
         {
            add_trial(s, d, Z_FILTERED, 9);
            add_trial(s, d, Z_DEFAULT_STRATEGY, 9);
            if (top[1] >= 0 && s->trials[top[1]].estimate < 1.02 * s->trials[top[0]].estimate)
               add_trial(s, s->trials[top[1]].data, Z_FILTERED, 9);
            // No filter and libpng's adaptive choice often change places
            // between a probe and thorough matching: each gets a trial
            // when its probe came close.
            for (int i = 0; i < probes; ++i)
            {
               const trial *t = &s->trials[i];
               const int filter = s->fd[t->data].filter;
               if (i != top[0] && i != top[1] && t->total != MAX_SIZE &&
                   (filter == PNG_FILTER_NONE || filter == PNG_ALL_FILTERS) &&
                   t->estimate < 1.1 * s->trials[top[0]].estimate)
                  add_trial(s, t->data, Z_DEFAULT_STRATEGY, 9);
            }
            run_round(s);
         }
      }
   }

   // The winner: the smallest, the first of equals (probes of part of the
   // data are no candidates).
   int win = -1;
   for (int i = 0; i < s->ntrials; ++i)
      if ((!s->trials[i].probe || s->trials[i].complete) && s->trials[i].total != MAX_SIZE &&
          (win < 0 || s->trials[i].total < s->trials[win].total))
         win = i;

   fast_choice *c = &dp->choice;
   c->ld = 0;
   if (win >= 0)
   {
      const trial *t = &s->trials[win];
      c->form = s->fd[t->data].form;
      c->filter = s->fd[t->data].filter;
      c->strategy = t->strategy;
      c->level = t->level;
      c->memLevel = t->memLevel;
      c->idat = t->idat;
      c->total = t->total;
   }

   // libdeflate on the candidates; its smallest stream wins when it is
   // smaller than zlib's best (or always, when asked for).
   if (n_ld > 0)
   {
      // Level 12 gains most over level 10 on palette and grey data (up
      // to 18% on grey with few levels, 1 to 3% on screenshots).
      const image_form *lf = &dp->forms[s->fd[ld_cand[0]].form];
      int level = s->fd[ld_cand[0]].len <= 65536U || lf->ct == PNG_COLOR_TYPE_PALETTE ||
                        lf->ct == PNG_COLOR_TYPE_GRAY
                     ? 12
                     : 10;
      if (option_given(dp, OPT_LIBDEFLATE_LEVEL, &v))
         level = v;
      struct libdeflate_compressor *ldc = libdeflate_alloc_compressor(level);
      int ld_win = -1;
      std::size_t ld_len = 0;
      for (int k = 0; k < n_ld && ldc != nullptr; ++k)
      {
         const filtered_data *fd = &s->fd[ld_cand[k]];
         const std::size_t bound = libdeflate_zlib_compress_bound(ldc, fd->len);
         png_bytep out = static_cast<png_bytep>(std::malloc(bound));
         const std::size_t n = out != nullptr
                                  ? libdeflate_zlib_compress(ldc, fd->data, fd->len, out, bound)
                                  : 0;
         if (n != 0 &&
             (ld_win < 0 || total_size(s, fd->form, n) < total_size(s, s->fd[ld_win].form, ld_len)))
         {
            std::free(dp->ld_out);
            dp->ld_out = out;
            ld_win = ld_cand[k];
            ld_len = n;
         }
         else
            std::free(out);
      }
      libdeflate_free_compressor(ldc);
      if (ld_win >= 0 &&
          (ld_forced || win < 0 || total_size(s, s->fd[ld_win].form, ld_len) < c->total))
      {
         // zlib's settings of the write that the stream replaces: those
         // of the probe
         c->ld = 1;
         c->ld_level = level;
         c->form = s->fd[ld_win].form;
         c->filter = s->fd[ld_win].filter;
         c->strategy = Z_DEFAULT_STRATEGY;
         c->level = 6;
         c->memLevel = SEARCH_MEMLEVEL;
         c->idat = ld_len;
         c->total = total_size(s, c->form, ld_len);
         dp->ld_out_len = ld_len;
         std::free(dp->ld_raw);
         dp->ld_raw = s->fd[ld_win].data;
         dp->ld_raw_len = s->fd[ld_win].len;
         s->fd[ld_win].data = nullptr;
         if (win < 0)
            win = 0;
      }
      else
      {
         std::free(dp->ld_out);
         dp->ld_out = nullptr;
      }
   }

   if (win >= 0 && (c->filter & FILTER_ENTROPY) != 0 &&
       !plan_keep(dp, &dp->forms[c->form], c->ld ? dp->ld_raw : s->fd[s->trials[win].data].data))
      win = -1;
   for (int i = 0; i < s->nfd; ++i)
   {
      std::free(s->fd[i].data);
      s->fd[i].data = nullptr;
   }
   for (zpool &p : s->pools)
   {
      std::free(p.base);
      p.base = nullptr;
   }
   if (win < 0)
      log_message(dp, APP_ERROR, "search: out of memory");
   c->windowBits = SEARCH_WINDOW;
}

void fast_settings(display *dp, png_structp pp)
{
   const fast_choice *c = &dp->choice;
   int n;

   if ((c->filter & FILTER_ENTROPY) != 0)
      plan_install(dp, pp);
   else
      png_set_filter(pp, PNG_FILTER_TYPE_BASE, c->filter);
   png_set_compression_strategy(pp, c->strategy);
   png_set_compression_window_bits(pp, c->windowBits);
   // libdeflate's stream replaces the image data of this write, which need
   // only hold the filtered rows: stored, the cheapest.
   png_set_compression_level(pp, c->ld ? 0 : c->level);
   png_set_compression_mem_level(pp, c->memLevel);
   // One IDAT chunk: a compression buffer that holds the whole stream
   // (a given IDAT-size is set after this).
   if (!c->ld && c->idat >= PNG_ZBUF_SIZE && c->idat < 0x7fffffffU)
      png_set_compression_buffer_size(pp, static_cast<std::size_t>(c->idat) + 1);

   // The settings that reproduce the output, the chunk size too when the
   // one IDAT chunk is larger than libpng's default (libdeflate's stream is
   // always one chunk).
   std::int32_t v;
   char idat_size[32] = "";
   if (!c->ld && !option_given(dp, OPT_IDAT_SIZE, &v) && c->idat >= PNG_ZBUF_SIZE &&
       c->idat < 0x7fffffffU)
      std::snprintf(idat_size, sizeof idat_size, " --IDAT-size=%lu",
                    static_cast<unsigned long>(c->idat + 1));
   char ld[48] = "";
   if (c->ld)
      std::snprintf(ld, sizeof ld,
                    c->ld_level == 12 ? " --libdeflate" : " --libdeflate --libdeflate-level=%d",
                    c->ld_level);
   n = std::snprintf(dp->curr, sizeof dp->curr,
                     " --strategy=%s --windowBits=%d --level=%d --memLevel=%d --filter=%s%s%s%s",
                     strategy_name(c->strategy), c->windowBits, c->level, c->memLevel,
                     filter_name(c->filter), idat_size,
                     dp->form_count < 2 ? ""
                     : c->form != 0     ? " --reduce"
                                        : " --no-reduce",
                     ld);
   if (n < 0 || static_cast<std::size_t>(n) >= sizeof dp->curr)
      log_message(dp, INTERNAL_ERROR, "sprintf failed");
}
