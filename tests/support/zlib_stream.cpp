#include "zlib_stream.h"

#include <stdexcept>

#include <zlib.h>

#include "test_random.h"

bytes deflate_bytes(const bytes &raw, int window_bits, int level, const bytes &dictionary)
{
   z_stream z{};
   if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2");
   if (!dictionary.empty() &&
       deflateSetDictionary(&z, dictionary.data(), static_cast<uInt>(dictionary.size())) != Z_OK)
   {
      deflateEnd(&z);
      throw std::runtime_error("deflateSetDictionary");
   }
   bytes out(deflateBound(&z, raw.size()) + 16);
   z.next_in = const_cast<Bytef *>(raw.data());
   z.avail_in = static_cast<uInt>(raw.size());
   z.next_out = out.data();
   z.avail_out = static_cast<uInt>(out.size());
   int rc = deflate(&z, Z_FINISH);
   out.resize(z.total_out);
   deflateEnd(&z);
   if (rc != Z_STREAM_END)
      throw std::runtime_error("deflate");
   return out;
}

// With `step` 1 inflate has one byte of output space at a time, so every
// back reference is taken from its window: a distance beyond the window then
// fails, where a large output buffer would hide it.
static int inflate_all(const bytes &stream, bytes *out, std::size_t step = 4096)
{
   z_stream z{};
   if (inflateInit2(&z, 0) != Z_OK) // the window the header states, as libpng does
      return Z_MEM_ERROR;
   z.next_in = const_cast<Bytef *>(stream.data());
   z.avail_in = static_cast<uInt>(stream.size());
   std::uint8_t buffer[4096];
   int rc;
   do
   {
      z.next_out = buffer;
      z.avail_out = static_cast<uInt>(step);
      rc = inflate(&z, Z_NO_FLUSH);
      if (out)
         out->insert(out->end(), buffer, buffer + (step - z.avail_out));
   } while (rc == Z_OK);
   inflateEnd(&z);
   return rc;
}

bytes inflate_bytes(const bytes &stream)
{
   bytes out;
   if (inflate_all(stream, &out) != Z_STREAM_END)
      throw std::runtime_error("inflate");
   return out;
}

bytes with_window(bytes stream, int window_bits)
{
   stream[0] = static_cast<std::uint8_t>((stream[0] & 0x0f) | ((window_bits - 8) << 4));
   unsigned f = stream[1] & 0xe0u;
   f += 31 - ((stream[0] * 256u + f) % 31);
   stream[1] = static_cast<std::uint8_t>(f);
   return stream;
}

int smallest_window(const bytes &stream)
{
   for (int w = 8; w <= 15; ++w)
      if (inflate_all(with_window(stream, w), nullptr, 1) == Z_STREAM_END)
         return w;
   return 16;
}

bytes noise(std::size_t n, std::uint32_t seed) { return test_random(seed).fill(n); }
