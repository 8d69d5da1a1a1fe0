// scarread: the chunk walk, the damaged copies and the intact prefix of the
// image data.
#include "scarread.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

namespace {

const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

png_uint_32 get32(const byte_vector &b, std::size_t at)
{
   return (png_uint_32(b[at]) << 24) | (png_uint_32(b[at + 1]) << 16) |
          (png_uint_32(b[at + 2]) << 8) | png_uint_32(b[at + 3]);
}

void put32(byte_vector &b, std::size_t at, png_uint_32 v)
{
   b[at] = static_cast<unsigned char>(v >> 24);
   b[at + 1] = static_cast<unsigned char>(v >> 16);
   b[at + 2] = static_cast<unsigned char>(v >> 8);
   b[at + 3] = static_cast<unsigned char>(v);
}

// A chunk as an editable record; `crc` is what the file stores.
struct chunk
{
   png_uint_32 type;
   byte_vector data;
   png_uint_32 crc;
};

png_uint_32 crc_of(png_uint_32 type, const byte_vector &data)
{
   unsigned char t[4];
   t[0] = static_cast<unsigned char>(type >> 24), t[1] = static_cast<unsigned char>(type >> 16);
   t[2] = static_cast<unsigned char>(type >> 8), t[3] = static_cast<unsigned char>(type);
   uLong c = crc32(0, t, 4);
   if (!data.empty())
      c = crc32(c, data.data(), static_cast<uInt>(data.size()));
   return static_cast<png_uint_32>(c);
}

chunk make_chunk(png_uint_32 type, const byte_vector &data)
{
   return {type, data, crc_of(type, data)};
}

void fix_crc(chunk &c) { c.crc = crc_of(c.type, c.data); }

byte_vector serialize(const std::vector<chunk> &chunks)
{
   byte_vector out(signature, signature + 8);
   for (const chunk &c : chunks)
   {
      const std::size_t at = out.size();
      out.resize(at + 12 + c.data.size());
      put32(out, at, static_cast<png_uint_32>(c.data.size()));
      put32(out, at + 4, c.type);
      std::copy(c.data.begin(), c.data.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 8));
      put32(out, at + 8 + c.data.size(), c.crc);
   }
   return out;
}

// A small seeded generator (xorshift32) for the random flips.
struct random_bits
{
   std::uint32_t state;
   std::uint32_t next()
   {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return state;
   }
   std::size_t below(std::size_t n) { return n ? next() % n : 0; }
};

const png_uint_32 IHDR = 0x49484452, PLTE = 0x504c5445, IDAT = 0x49444154, IEND = 0x49454e44,
                  zTXt = 0x7a545874, iTXt = 0x69545874, iCCP = 0x69434350, tEXt = 0x74455874,
                  gAMA = 0x67414d41, tRNS = 0x74524e53;

// Where the zlib stream starts in a chunk's data (data.size() when the chunk
// holds none: uncompressed iTXt, or the data ends first).
std::size_t stream_start(png_uint_32 type, const byte_vector &d)
{
   const unsigned char *p = d.data();
   const std::size_t n = d.size();
   const unsigned char *key_end = static_cast<const unsigned char *>(std::memchr(p, 0, n));
   if (key_end == nullptr)
      return n;
   std::size_t at = static_cast<std::size_t>(key_end - p) + 1;
   if (type == zTXt || type == iCCP)
      return at + 1 <= n ? at + 1 : n; // compression method byte
   // iTXt: compression flag, method, language tag, translated keyword.
   if (at + 2 > n || p[at] != 1)
      return n;
   at += 2;
   for (int field = 0; field < 2; ++field)
   {
      const void *z = std::memchr(p + at, 0, n - at);
      if (z == nullptr)
         return n;
      at = static_cast<std::size_t>(static_cast<const unsigned char *>(z) - p) + 1;
   }
   return at;
}

struct maker
{
   const std::vector<chunk> &good;
   std::vector<damaged_file> *out;
   void add(const std::string &what, const std::vector<chunk> &chunks, png_uint_32 bad_crc = 0)
   {
      damaged_file d;
      d.what = what;
      d.png = serialize(chunks);
      d.bad_crc = bad_crc;
      out->push_back(std::move(d));
   }
   void add_bytes(const std::string &what, byte_vector png)
   {
      damaged_file d;
      d.what = what;
      d.png = std::move(png);
      out->push_back(std::move(d));
   }
};

std::string nth_name(const std::vector<chunk> &chunks, std::size_t i)
{
   int n = 0;
   for (std::size_t k = 0; k < i; ++k)
      n += chunks[k].type == chunks[i].type;
   return chunk_name(chunks[i].type) + (n ? "#" + std::to_string(n + 1) : std::string());
}

// The changes a zlib stream gets: its header's window and check bits, its
// Adler-32, cuts and random bit flips.  `apply` puts an edited stream back in
// the file and adds the copy.
template <typename Apply>
void damage_stream(const byte_vector &stream, const std::string &where, random_bits &random,
                   int flips, Apply put_back)
{
   if (stream.size() < 2)
      return;
   // Only edits that change the stream (libpng writes small streams with
   // a small window already).
   auto apply = [&](const std::string &what, const byte_vector &edited) {
      if (edited != stream)
         put_back(what, edited);
   };
   auto with_header = [&](int cinfo, bool fdict, bool bad_check) {
      byte_vector s = stream;
      s[0] = static_cast<unsigned char>((cinfo << 4) | (s[0] & 0x0f));
      unsigned flg = (s[1] & 0xc0u) | (fdict ? 0x20u : 0u);
      flg |= (31 - ((s[0] * 256u + flg) % 31)) % 31;
      if (bad_check)
         flg ^= 1;
      s[1] = static_cast<unsigned char>(flg);
      return s;
   };
   const int cinfo = stream[0] >> 4;
   apply(where + ": window 256 bytes in the zlib header", with_header(0, false, false));
   apply(where + ": window 1 KiB in the zlib header", with_header(2, false, false));
   apply(where + ": invalid window (CINFO 8) in the zlib header", with_header(8, false, false));
   apply(where + ": wrong zlib header check bits", with_header(cinfo, false, true));
   apply(where + ": preset dictionary flag in the zlib header", with_header(cinfo, true, false));
   if (stream.size() > 6)
   {
      byte_vector s = stream;
      s.back() ^= 0x01;
      apply(where + ": wrong Adler-32", s);
      s = stream;
      s[s.size() - 4] ^= 0x80;
      apply(where + ": wrong Adler-32 (first byte)", s);
      s = stream;
      s.resize(s.size() - 4);
      apply(where + ": stream without its Adler-32", s);
   }
   for (std::size_t cut : {std::size_t(1), stream.size() / 2, stream.size() - 1})
      if (cut > 0 && cut < stream.size())
      {
         byte_vector s(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
         apply(where + ": stream cut after " + std::to_string(cut) + " bytes", s);
      }
   for (int f = 0; f < flips; ++f)
   {
      byte_vector s = stream;
      const std::size_t at = 2 + random.below(s.size() - 2);
      const int bit = static_cast<int>(random.below(8));
      s[at] ^= static_cast<unsigned char>(1 << bit);
      apply(where + ": bit " + std::to_string(bit) + " of stream byte " + std::to_string(at) +
               " flipped",
            s);
   }
}

// A zTXt chunk whose text (1 KiB more than the chunk limit of every read)
// a reader stops inflating at the limit, with part of the chunk's stream not
// yet taken by zlib.
chunk ztxt_past_chunk_limit()
{
   static byte_vector data;
   if (data.empty())
   {
      const byte_vector text(read_chunk_limit + 1024, 'a');
      uLongf size = compressBound(static_cast<uLong>(text.size()));
      byte_vector z(size);
      if (compress2(z.data(), &size, text.data(), static_cast<uLong>(text.size()), 9) != Z_OK)
         size = 0;
      const char key[] = "Comment";
      data.assign(key, key + sizeof key); // with its 0
      data.push_back(0);                  // compression method
      data.insert(data.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(size));
   }
   return make_chunk(zTXt, data);
}

} // namespace

png_uint_32 chunk_type(const char *letters)
{
   return (png_uint_32(static_cast<unsigned char>(letters[0])) << 24) |
          (png_uint_32(static_cast<unsigned char>(letters[1])) << 16) |
          (png_uint_32(static_cast<unsigned char>(letters[2])) << 8) |
          png_uint_32(static_cast<unsigned char>(letters[3]));
}

std::string chunk_name(png_uint_32 type)
{
   std::string s;
   for (int shift = 24; shift >= 0; shift -= 8)
   {
      const char c = static_cast<char>((type >> shift) & 0xff);
      s += (c >= 33 && c <= 126) ? c : '?';
   }
   return s;
}

std::vector<chunk_pos> walk_chunks(const byte_vector &png, bool *complete)
{
   std::vector<chunk_pos> chunks;
   if (complete)
      *complete = false;
   if (png.size() < 8 || std::memcmp(png.data(), signature, 8) != 0)
      return chunks;
   std::size_t at = 8;
   while (png.size() - at >= 12)
   {
      const png_uint_32 length = get32(png, at);
      if (length > PNG_UINT_31_MAX || length > png.size() - at - 12)
         return chunks;
      chunks.push_back({at, length, get32(png, at + 4)});
      at += 12 + length;
   }
   if (complete)
      *complete = at == png.size();
   return chunks;
}

std::vector<damaged_file> make_damage(const byte_vector &png, const damage_settings &s)
{
   std::vector<damaged_file> out;
   bool complete = false;
   const std::vector<chunk_pos> pos = walk_chunks(png, &complete);
   if (!complete || pos.size() < 3 || pos.front().type != IHDR || pos.back().type != IEND)
      return out;
   std::vector<chunk> good;
   std::size_t first_idat = 0, idat_count = 0;
   for (const chunk_pos &p : pos)
   {
      chunk c;
      c.type = p.type;
      c.data.assign(png.begin() + static_cast<std::ptrdiff_t>(p.data()),
                    png.begin() + static_cast<std::ptrdiff_t>(p.data() + p.length));
      c.crc = get32(png, p.data() + p.length);
      if (c.type == IDAT)
      {
         if (idat_count++ == 0)
            first_idat = good.size();
      }
      good.push_back(c);
   }
   if (idat_count == 0)
      return out;
   // The first run of IDAT chunks.
   std::size_t idat_end = first_idat;
   while (idat_end < good.size() && good[idat_end].type == IDAT)
      ++idat_end;

   damaged_file intact;
   intact.what = "intact";
   intact.png = png;
   intact.intact = true;
   out.push_back(intact);

   maker m{good, &out};
   random_bits random{s.seed * 2654435761u + 1};

   // Truncations: at every chunk boundary and inside the length, type, data
   // and CRC of every chunk (every byte with every_cut).
   std::vector<std::size_t> cuts;
   if (s.every_cut)
      for (std::size_t at = 0; at < png.size(); ++at)
         cuts.push_back(at);
   else
   {
      cuts = {0, 5, 8};
      for (const chunk_pos &p : pos)
      {
         for (std::size_t at : {p.offset + 2, p.offset + 6, p.data() + p.length / 2,
                                p.data() + p.length + 2, p.end()})
            cuts.push_back(at);
         if (p.type == IDAT && p.length >= 8)
            for (std::size_t at : {p.data() + 1, p.data() + p.length / 4, p.data() + p.length - 1})
               cuts.push_back(at);
      }
      std::sort(cuts.begin(), cuts.end());
      cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
   }
   for (std::size_t at : cuts)
      if (at < png.size())
         m.add_bytes("cut after " + std::to_string(at) + " bytes",
                     byte_vector(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(at)));

   // A wrong CRC on each chunk, the only damage in the file.
   for (std::size_t i = 0; i < good.size(); ++i)
   {
      std::vector<chunk> c = good;
      c[i].crc ^= 0x00800100u;
      m.add("wrong CRC on " + nth_name(good, i), c, good[i].type);
   }

   // Wrong lengths (the stored CRC kept).
   for (std::size_t i = 0; i < good.size(); ++i)
   {
      const std::size_t at = pos[i].offset;
      for (long delta : {1L, -1L})
      {
         if (delta < 0 && pos[i].length == 0)
            continue;
         byte_vector b = png;
         put32(b, at, static_cast<png_uint_32>(pos[i].length + delta));
         m.add_bytes("length of " + nth_name(good, i) + (delta > 0 ? " one more" : " one less"), b);
      }
   }
   for (png_uint_32 length :
        {png_uint_32(0x80000000u), png_uint_32(0xffffffffu), png_uint_32(0x7fffffffu)})
   {
      byte_vector b = png;
      put32(b, pos[first_idat].offset, length);
      m.add_bytes("length of the first IDAT " + std::to_string(length), b);
   }

   // A text chunk stating 64 MiB more than it holds: past the chunk limit
   // of every read (4 MiB).
   for (std::size_t i = 0; i < good.size(); ++i)
      if (good[i].type == tEXt || good[i].type == zTXt || good[i].type == iTXt)
      {
         byte_vector b = png;
         put32(b, pos[i].offset, pos[i].length + (png_uint_32(1) << 26));
         m.add_bytes("length of " + nth_name(good, i) + " 64 MiB more", b);
         break;
      }

   // A zTXt before the image data that a read stops inflating at the chunk
   // limit, then a tEXt chunk twice as long, for which libpng needs a
   // larger read buffer than the zTXt's: png_read_end straight after
   // png_read_info must not go on inflating the zTXt's data from the old one.
   // Only that sequence reads it: the others claim the zlib stream for the
   // image data first, and 4 MiB of text through each would double the
   // time of a run.
   {
      std::vector<chunk> c = good;
      const chunk ztxt = ztxt_past_chunk_limit();
      byte_vector text = {'B', 'i', 'g', 0};
      text.resize(4 + 2 * ztxt.data.size(), 'b');
      c.insert(c.begin() + static_cast<std::ptrdiff_t>(first_idat), make_chunk(tEXt, text));
      c.insert(c.begin() + static_cast<std::ptrdiff_t>(first_idat), ztxt);
      m.add("zTXt inflating past the chunk limit, then a longer tEXt", c);
      out.back().only_path = PATH_INFO_END;
   }

   // The zlib streams: IDAT (all IDAT chunks of the first run joined) and
   // each zTXt, compressed iTXt and iCCP.
   byte_vector idat;
   for (std::size_t i = first_idat; i < idat_end; ++i)
      idat.insert(idat.end(), good[i].data.begin(), good[i].data.end());
   std::vector<std::size_t> idat_lengths;
   for (std::size_t i = first_idat; i < idat_end; ++i)
      idat_lengths.push_back(good[i].data.size());
   damage_stream(idat, "IDAT", random, s.flips, [&](const std::string &what, const byte_vector &z) {
      // The edited stream cut into chunks of the old lengths (the last one
      // takes the rest).
      std::vector<chunk> c(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(first_idat));
      std::size_t at = 0;
      for (std::size_t k = 0; k < idat_lengths.size() && at < z.size(); ++k)
      {
         std::size_t n = k + 1 == idat_lengths.size() ? z.size() - at
                                                      : std::min(idat_lengths[k], z.size() - at);
         c.push_back(
            make_chunk(IDAT, byte_vector(z.begin() + static_cast<std::ptrdiff_t>(at),
                                         z.begin() + static_cast<std::ptrdiff_t>(at + n))));
         at += n;
      }
      c.insert(c.end(), good.begin() + static_cast<std::ptrdiff_t>(idat_end), good.end());
      m.add(what, c);
   });
   for (std::size_t i = 0; i < good.size(); ++i)
   {
      const png_uint_32 t = good[i].type;
      if (t != zTXt && t != iTXt && t != iCCP)
         continue;
      const std::size_t start = stream_start(t, good[i].data);
      if (start >= good[i].data.size())
         continue;
      const byte_vector z(good[i].data.begin() + static_cast<std::ptrdiff_t>(start),
                          good[i].data.end());
      damage_stream(z, nth_name(good, i), random, std::max(1, s.flips / 4),
                    [&](const std::string &what, const byte_vector &edited) {
                       std::vector<chunk> c = good;
                       c[i].data.resize(start);
                       c[i].data.insert(c[i].data.end(), edited.begin(), edited.end());
                       fix_crc(c[i]);
                       m.add(what, c);
                    });
   }

   // Misplaced chunks.
   {
      std::vector<chunk> c = good;
      c.insert(c.begin() + 1, good[0]);
      m.add("IHDR twice", c);
      c = good;
      std::swap(c[0], c[1]);
      m.add("IHDR second", c);
      c = good;
      c.insert(c.begin(), make_chunk(tEXt, {'K', 0, 'v'}));
      m.add("tEXt before IHDR", c);

      std::size_t plte = good.size();
      for (std::size_t i = 0; i < good.size(); ++i)
         if (good[i].type == PLTE)
            plte = i;
      c = good;
      const chunk palette = plte < good.size() ? good[plte] : make_chunk(PLTE, {1, 2, 3, 4, 5, 6});
      c.insert(c.begin() + static_cast<std::ptrdiff_t>(idat_end), palette);
      if (plte < good.size())
         c.erase(c.begin() + static_cast<std::ptrdiff_t>(plte));
      m.add("PLTE after IDAT", c);
      if (plte < good.size())
      {
         c = good;
         c.insert(c.begin() + static_cast<std::ptrdiff_t>(plte) + 1, good[plte]);
         m.add("PLTE twice", c);
         c = good;
         c.insert(c.begin() + static_cast<std::ptrdiff_t>(plte) + 1,
                  make_chunk(gAMA, {0, 0, 0xb1, 0x8f}));
         m.add("gAMA after PLTE", c);
         c = good;
         c.insert(c.begin() + static_cast<std::ptrdiff_t>(plte), make_chunk(tRNS, {0, 128}));
         m.add("tRNS before PLTE", c);
      }
      c = good;
      c.insert(c.begin() + static_cast<std::ptrdiff_t>(idat_end),
               make_chunk(gAMA, {0, 0, 0xb1, 0x8f}));
      m.add("gAMA after IDAT", c);

      // IDAT split by another chunk (halves of the first IDAT when there is
      // only one).
      c = good;
      std::size_t split = first_idat + 1;
      if (idat_end - first_idat < 2)
      {
         chunk &first = c[first_idat];
         const std::size_t half = first.data.size() / 2;
         chunk second = make_chunk(
            IDAT,
            byte_vector(first.data.begin() + static_cast<std::ptrdiff_t>(half), first.data.end()));
         first.data.resize(half);
         fix_crc(first);
         c.insert(c.begin() + static_cast<std::ptrdiff_t>(split), second);
      }
      std::vector<chunk> with_text = c;
      with_text.insert(with_text.begin() + static_cast<std::ptrdiff_t>(split),
                       make_chunk(tEXt, {'K', 0, 'v'}));
      m.add("IDAT split by tEXt", with_text);
      std::vector<chunk> with_empty = c;
      with_empty.insert(with_empty.begin() + static_cast<std::ptrdiff_t>(split),
                        make_chunk(IDAT, {}));
      m.add("empty IDAT inside the image data", with_empty);
      std::vector<chunk> with_critical = c;
      with_critical.insert(with_critical.begin() + static_cast<std::ptrdiff_t>(split),
                           make_chunk(chunk_type("CrIt"), {1, 2, 3}));
      m.add("unknown critical chunk inside the image data", with_critical);

      c = good;
      c.insert(c.begin() + static_cast<std::ptrdiff_t>(first_idat), make_chunk(IEND, {}));
      m.add("IEND before IDAT", c);
      c = good;
      c.pop_back();
      m.add("no IEND", c);
      c = good;
      c.back().data = {0, 0, 0, 0};
      fix_crc(c.back());
      m.add("IEND with data", c);
      c = good;
      c.erase(c.begin() + static_cast<std::ptrdiff_t>(first_idat),
              c.begin() + static_cast<std::ptrdiff_t>(idat_end));
      m.add("no IDAT", c);
   }

   // Sizes beyond the user limits that every read sets (4096 by 4096), the
   // CRC made right.
   for (int field = 0; field < 2; ++field)
   {
      std::vector<chunk> c = good;
      put32(c[0].data, field * 4, field ? 70000 : 5000);
      fix_crc(c[0]);
      m.add(field ? "IHDR height 70000" : "IHDR width 5000", c);
   }

   // Data after IEND.
   {
      byte_vector b = png;
      for (int i = 0; i < 17; ++i)
         b.push_back(static_cast<unsigned char>(random.next()));
      m.add_bytes("17 random bytes after IEND", b);
      std::vector<chunk> c = good;
      c.push_back(good[first_idat]);
      m.add("IDAT after IEND", c);
      b = png;
      b.insert(b.end(), png.begin(), png.end());
      m.add_bytes("the file twice", b);
   }

   // Random bit flips anywhere: with the chunk's CRC left wrong, and with it
   // made right so that the damage reaches the chunk's reader.
   for (int f = 0; f < s.flips; ++f)
   {
      const std::size_t at = 8 + random.below(png.size() - 8);
      const int bit = static_cast<int>(random.below(8));
      byte_vector b = png;
      b[at] ^= static_cast<unsigned char>(1 << bit);
      m.add_bytes("bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped", b);
   }
   for (int f = 0; f < s.flips; ++f)
   {
      const std::size_t i = random.below(good.size());
      if (good[i].data.empty())
         continue;
      const std::size_t at = random.below(good[i].data.size());
      const int bit = static_cast<int>(random.below(8));
      std::vector<chunk> c = good;
      c[i].data[at] ^= static_cast<unsigned char>(1 << bit);
      fix_crc(c[i]);
      m.add("bit " + std::to_string(bit) + " of " + nth_name(good, i) + " data byte " +
               std::to_string(at) + " flipped, CRC made right",
            c);
   }
   return out;
}

namespace {

// The data of the first run of IDAT chunks as the chunk walk sees it.
byte_vector first_idat_run(const byte_vector &png)
{
   byte_vector z;
   bool in_run = false;
   for (const chunk_pos &p : walk_chunks(png))
   {
      if (p.type == IDAT)
      {
         in_run = true;
         z.insert(z.end(), png.begin() + static_cast<std::ptrdiff_t>(p.data()),
                  png.begin() + static_cast<std::ptrdiff_t>(p.data() + p.length));
      }
      else if (in_run)
         break;
   }
   return z;
}

// Inflates `z` until an error, the end of the stream or `limit` bytes.
byte_vector inflate_some(const byte_vector &z, std::size_t limit)
{
   byte_vector out;
   z_stream s;
   std::memset(&s, 0, sizeof s);
   if (inflateInit(&s) != Z_OK)
      return out;
   s.next_in = const_cast<Bytef *>(z.data());
   s.avail_in = static_cast<uInt>(z.size());
   unsigned char buffer[4096];
   for (;;)
   {
      s.next_out = buffer;
      s.avail_out = sizeof buffer;
      const int ret = inflate(&s, Z_NO_FLUSH);
      out.insert(out.end(), buffer, buffer + (sizeof buffer - s.avail_out));
      if (ret != Z_OK || out.size() >= limit || (s.avail_in == 0 && s.avail_out != 0))
         break;
   }
   inflateEnd(&s);
   return out;
}

} // namespace

byte_vector inflated_image_data(const byte_vector &png)
{
   return inflate_some(first_idat_run(png), std::size_t(1) << 30);
}

std::size_t intact_prefix(const byte_vector &damaged, const byte_vector &good_data)
{
   const byte_vector got = inflate_some(first_idat_run(damaged), good_data.size());
   const std::size_t n = std::min(got.size(), good_data.size());
   std::size_t i = 0;
   while (i < n && got[i] == good_data[i])
      ++i;
   return i;
}
