#include "png_damage.h"

#include <stdexcept>

#include <zlib.h>

const std::uint8_t png_signature_bytes[8] = {137, 80, 78, 71, 13, 10, 26, 10};

std::uint32_t read_be32(const bytes &b, std::size_t o)
{
   return static_cast<std::uint32_t>(b.at(o)) << 24 | static_cast<std::uint32_t>(b.at(o + 1)) << 16 |
          static_cast<std::uint32_t>(b.at(o + 2)) << 8 | b.at(o + 3);
}

void write_be32(bytes &b, std::size_t o, std::uint32_t v)
{
   b.at(o) = static_cast<std::uint8_t>(v >> 24);
   b.at(o + 1) = static_cast<std::uint8_t>(v >> 16);
   b.at(o + 2) = static_cast<std::uint8_t>(v >> 8);
   b.at(o + 3) = static_cast<std::uint8_t>(v);
}

std::vector<chunk_ref> list_chunks(const bytes &png, bool *complete)
{
   std::vector<chunk_ref> chunks;
   std::size_t pos = 8;
   while (pos + 12 <= png.size())
   {
      const std::uint32_t length = read_be32(png, pos);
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
   for (const chunk_ref &c : list_chunks(png))
      if (c.type == type && nth-- == 0)
         return c;
   throw std::out_of_range("no chunk " + type);
}

std::uint32_t chunk_crc(const std::string &type, const std::uint8_t *data, std::size_t length)
{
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
   return bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(std::min(size, png.size())));
}

void flip_crc(bytes &png, const std::string &type, int nth)
{
   const chunk_ref c = find_chunk(png, type, nth);
   png[c.crc()] ^= 0xff;
}

void set_chunk_length(bytes &png, const std::string &type, int nth, std::uint32_t length)
{
   const chunk_ref c = find_chunk(png, type, nth);
   write_be32(png, c.offset, length);
}

void fix_crc(bytes &png, const std::string &type, int nth)
{
   const chunk_ref c = find_chunk(png, type, nth);
   write_be32(png, c.crc(), chunk_crc(c.type, png.data() + c.data(), c.length));
}

void insert_chunk(bytes &png, const std::string &before, const std::string &type,
                  const bytes &data, int nth)
{
   const chunk_ref c = find_chunk(png, before, nth);
   bytes chunk(12 + data.size());
   write_be32(chunk, 0, static_cast<std::uint32_t>(data.size()));
   std::copy(type.begin(), type.begin() + 4, chunk.begin() + 4);
   std::copy(data.begin(), data.end(), chunk.begin() + 8);
   write_be32(chunk, 8 + data.size(), chunk_crc(type, data.data(), data.size()));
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
   bytes chunk(12 + data.size());
   write_be32(chunk, 0, static_cast<std::uint32_t>(data.size()));
   std::copy(type.begin(), type.begin() + 4, chunk.begin() + 4);
   std::copy(data.begin(), data.end(), chunk.begin() + 8);
   write_be32(chunk, 8 + data.size(), chunk_crc(type, data.data(), data.size()));
   png.erase(png.begin() + static_cast<std::ptrdiff_t>(c.offset),
             png.begin() + static_cast<std::ptrdiff_t>(c.end()));
   png.insert(png.begin() + static_cast<std::ptrdiff_t>(c.offset), chunk.begin(), chunk.end());
}
