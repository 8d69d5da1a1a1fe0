/*
 * Walks PNG chunks without libpng and edits raw datastreams to build damaged or rearranged test
 * inputs. list_chunks is the one parser: find_chunk, and through it every edit, re-walks the bytes
 * on each call, so no offset is carried across edits. make_chunk and assemble_png build data with
 * correct lengths and CRCs, while flip_crc, set_chunk_length and truncated break it on purpose.
 * The IDAT helpers join all IDAT data into one zlib stream and cut it again into chunks of chosen
 * sizes.
 */
#include "png_damage.h"

#include <algorithm>
#include <stdexcept>

#include <zlib.h>

const std::uint8_t png_signature_bytes[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// Big-endian, as PNG stores integers; at() throws std::out_of_range when fewer than four bytes
// remain from o.
std::uint32_t read_be32(const bytes &b, std::size_t o)
{
   return static_cast<std::uint32_t>(b.at(o)) << 24 |
          static_cast<std::uint32_t>(b.at(o + 1)) << 16 |
          static_cast<std::uint32_t>(b.at(o + 2)) << 8 | b.at(o + 3);
}

void write_be32(bytes &b, std::size_t o, std::uint32_t v)
{
   b.at(o) = static_cast<std::uint8_t>(v >> 24);
   b.at(o + 1) = static_cast<std::uint8_t>(v >> 16);
   b.at(o + 2) = static_cast<std::uint8_t>(v >> 8);
   b.at(o + 3) = static_cast<std::uint8_t>(v);
}

// Starts after the 8-byte signature without checking it. E.g. a 20-byte input: pos 8 passes 8 + 12
// <= 20 only with length 0, then pos becomes 20 and complete is true.
std::vector<chunk_ref> list_chunks(const bytes &png, bool *complete)
{
   std::vector<chunk_ref> chunks;
   std::size_t pos = 8;
   while (pos + 12 <= png.size())
   {
      const std::uint32_t length = read_be32(png, pos);
      // Written as a subtraction from the remaining size, so a huge declared length cannot
      // overflow pos; a chunk that runs past the end stops the walk.
      if (length > png.size() - pos - 12)
         break;
      chunk_ref c{pos, length, std::string(png.begin() + pos + 4, png.begin() + pos + 8)};
      chunks.push_back(c);
      pos = c.end();
   }
   if (complete != nullptr)
      *complete = png.size() >= 8 && pos == png.size();
   return chunks;
}

chunk_ref find_chunk(const bytes &png, const std::string &type, int nth)
{
   // nth counts down only on chunks of the wanted type, so nth 0 is the first of that type.
   for (const chunk_ref &c : list_chunks(png))
      if (c.type == type && nth-- == 0)
         return c;
   throw std::out_of_range("no chunk " + type);
}

std::uint32_t chunk_crc(const std::string &type, const std::uint8_t *data, std::size_t length)
{
   // The CRC covers the four type bytes, then the data; zlib's crc32 is the CRC-32 PNG uses. The
   // data call is skipped when there is no data.
   uLong crc = crc32(0, reinterpret_cast<const Bytef *>(type.data()), 4);
   if (length > 0)
      crc = crc32(crc, data, static_cast<uInt>(length));
   return static_cast<std::uint32_t>(crc);
}

bool crc_ok(const bytes &png, const chunk_ref &c)
{
   return chunk_crc(c.type, png.data() + c.data(), c.length) == read_be32(png, c.crc());
}

bytes truncated(const bytes &png, std::size_t size)
{
   // Clamped, so a size past the end returns a full copy.
   return bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(std::min(size, png.size())));
}

void flip_crc(bytes &png, const std::string &type, int nth)
{
   const chunk_ref c = find_chunk(png, type, nth);
   // Data and length stay as they were, so only the CRC check fails.
   png[c.crc()] ^= 0xff;
}

void set_chunk_length(bytes &png, const std::string &type, int nth, std::uint32_t length)
{
   const chunk_ref c = find_chunk(png, type, nth);
   // Later walks read this chunk's CRC and the next chunk's header at offsets taken from the new
   // length.
   write_be32(png, c.offset, length);
}

void fix_crc(bytes &png, const std::string &type, int nth)
{
   const chunk_ref c = find_chunk(png, type, nth);
   write_be32(png, c.crc(), chunk_crc(c.type, png.data() + c.data(), c.length));
}

void insert_chunk(bytes &png, const std::string &before, const std::string &type, const bytes &data,
                  int nth)
{
   const chunk_ref c = find_chunk(png, before, nth);
   const bytes chunk = make_chunk(type, data);
   // Inserting at the found chunk's offset puts the new chunk directly before it.
   png.insert(png.begin() + static_cast<std::ptrdiff_t>(c.offset), chunk.begin(), chunk.end());
}

void remove_chunk(bytes &png, const std::string &type, int nth)
{
   const chunk_ref c = find_chunk(png, type, nth);
   png.erase(png.begin() + static_cast<std::ptrdiff_t>(c.offset),
             png.begin() + static_cast<std::ptrdiff_t>(c.end()));
}

void replace_chunk_data(bytes &png, const std::string &type, const bytes &data, int nth)
{
   const chunk_ref c = find_chunk(png, type, nth);
   const bytes chunk = make_chunk(type, data);
   // Erasing, then inserting at the same offset keeps the chunk in its place whether the new data
   // is shorter or longer.
   png.erase(png.begin() + static_cast<std::ptrdiff_t>(c.offset),
             png.begin() + static_cast<std::ptrdiff_t>(c.end()));
   png.insert(png.begin() + static_cast<std::ptrdiff_t>(c.offset), chunk.begin(), chunk.end());
}

bytes ihdr_data(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type,
                int interlace)
{
   // Bytes 10 and 11, compression and filter method, stay 0.
   bytes d(13, 0);
   write_be32(d, 0, width);
   write_be32(d, 4, height);
   d[8] = static_cast<std::uint8_t>(bit_depth);
   d[9] = static_cast<std::uint8_t>(color_type);
   d[12] = static_cast<std::uint8_t>(interlace);
   return d;
}

bytes make_chunk(const std::string &type, const bytes &data)
{
   bytes c(8);
   write_be32(c, 0, static_cast<std::uint32_t>(data.size()));
   // Only the first four characters of type are used, so it must have at least four.
   for (int i = 0; i < 4; ++i)
      c[4 + i] = static_cast<std::uint8_t>(type[i]);
   c.insert(c.end(), data.begin(), data.end());
   // Room for the CRC, which covers type and data but not the length field.
   c.resize(c.size() + 4);
   write_be32(c, c.size() - 4, chunk_crc(type, data.data(), data.size()));
   return c;
}

bytes assemble_png(const std::vector<bytes> &chunks)
{
   bytes png(png_signature_bytes, png_signature_bytes + 8);
   for (const bytes &c : chunks)
      png.insert(png.end(), c.begin(), c.end());
   return png;
}

bytes chunk_data(const bytes &png, const chunk_ref &chunk)
{
   return bytes(png.begin() + static_cast<std::ptrdiff_t>(chunk.data()),
                png.begin() + static_cast<std::ptrdiff_t>(chunk.crc()));
}

bytes chunk_data(const bytes &png, const std::string &type, int nth)
{
   return chunk_data(png, find_chunk(png, type, nth));
}

std::size_t compressed_start(const std::string &type, const bytes &data)
{
   // The keyword and its terminator, then the compression method; iTXt has a
   // compression flag before it and the language and translated keyword,
   // each with its terminator, after it.
   int fields = 1;
   std::size_t skip = 1;
   if (type == "iTXt")
   {
      fields = 3;
      skip = 2;
   }
   std::size_t at = 0;
   // Worked for iTXt data "k\0", flag, method, "en\0", "\0", stream: field 0 stops at index 1,
   // then at = 1 + 1 + 2 = 4; field 1 stops at 6, at = 7; field 2 stops at 7, at = 8, where the
   // stream starts. For zTXt or iCCP "key\0", method: at = 3 + 1 + 1 = 5.
   for (int f = 0; f < fields && at <= data.size(); ++f)
   {
      while (at < data.size() && data[at] != 0)
         ++at;
      at += 1 + (f == 0 ? skip : 0);
   }
   // Clamped, so data that ends inside the header fields yields data.size().
   return std::min(at, data.size());
}

bytes compressed_stream(const bytes &png, const std::string &type, int nth)
{
   const bytes data = chunk_data(png, type, nth);
   return bytes(data.begin() + static_cast<std::ptrdiff_t>(compressed_start(type, data)),
                data.end());
}

std::vector<std::string> chunk_types(const bytes &png)
{
   std::vector<std::string> t;
   for (const chunk_ref &c : list_chunks(png))
      t.push_back(c.type);
   return t;
}

bytes idat_stream(const bytes &png)
{
   bytes s;
   // Concatenates IDAT data in file order, leaving out lengths and CRCs.
   for (const chunk_ref &c : list_chunks(png))
      if (c.type == "IDAT")
         s.insert(s.end(), png.begin() + static_cast<std::ptrdiff_t>(c.data()),
                  png.begin() + static_cast<std::ptrdiff_t>(c.crc()));
   return s;
}

std::vector<std::uint32_t> idat_lengths(const bytes &png)
{
   std::vector<std::uint32_t> l;
   for (const chunk_ref &c : list_chunks(png))
      if (c.type == "IDAT")
         l.push_back(c.length);
   return l;
}

bytes with_idat(const bytes &png, const bytes &stream, const std::vector<std::uint32_t> &lengths)
{
   std::vector<bytes> chunks;
   // A datastream without IDAT gets none back, whatever stream holds.
   bool placed = false;
   for (const chunk_ref &c : list_chunks(png))
   {
      if (c.type != "IDAT")
      {
         chunks.emplace_back(png.begin() + static_cast<std::ptrdiff_t>(c.offset),
                             png.begin() + static_cast<std::ptrdiff_t>(c.end()));
         continue;
      }
      // Only the first IDAT position receives the new chunks; the other IDATs are dropped, so the
      // new run sits where the old one began.
      if (placed)
         continue;
      placed = true;
      std::size_t at = 0;
      for (std::size_t i = 0; i < lengths.size(); ++i)
      {
         // The last given length is ignored and replaced by whatever remains: a 10-byte stream
         // with lengths {4, 4} gives chunks of 4 and 6.
         const std::size_t n = i + 1 == lengths.size() ? stream.size() - at : lengths[i];
         chunks.push_back(
            make_chunk("IDAT", bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                     stream.begin() + static_cast<std::ptrdiff_t>(at + n))));
         at += n;
      }
      if (lengths.empty())
         chunks.push_back(make_chunk("IDAT", stream));
   }
   return assemble_png(chunks);
}

bytes split_idat(const bytes &png, int count)
{
   const bytes stream = idat_stream(png);
   // Ceiling division: 10 bytes in 3 gives step 4 and lengths 4, 4, 2. count must be positive.
   // Fewer chunks can come out: 4 bytes in 3 gives step 2 and two chunks. An empty stream gives no
   // lengths, so with_idat writes one empty IDAT.
   const std::size_t step = (stream.size() + static_cast<std::size_t>(count) - 1) /
                            static_cast<std::size_t>(count);
   std::vector<std::uint32_t> lengths;
   for (std::size_t at = 0; at < stream.size(); at += step)
      lengths.push_back(static_cast<std::uint32_t>(std::min(step, stream.size() - at)));
   return with_idat(png, stream, lengths);
}
