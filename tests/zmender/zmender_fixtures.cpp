#include "zmender_fixtures.h"

#include <stdexcept>

#include <zlib.h>

bytes ihdr_data(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type,
                int interlace)
{
   bytes d(13, 0);
   write_be32(d, 0, width);
   write_be32(d, 4, height);
   d[8] = static_cast<std::uint8_t>(bit_depth);
   d[9] = static_cast<std::uint8_t>(color_type);
   d[12] = static_cast<std::uint8_t>(interlace);
   return d;
}

bytes deflate_bytes(const bytes &raw, int window_bits, int level)
{
   z_stream z{};
   if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2");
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

bytes noise(std::size_t n, std::uint32_t seed)
{
   bytes b(n);
   std::uint32_t x = seed * 2654435761u + 12345u;
   for (auto &v : b)
   {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      v = static_cast<std::uint8_t>(x >> 24);
   }
   return b;
}

png_options far_reference_image()
{
   png_options o;
   o.width = 1000;
   o.height = 8;
   o.color_type = PNG_COLOR_TYPE_GRAY;
   o.bit_depth = 8;
   o.filter = PNG_FILTER_NONE;
   bytes row = noise(1000, 7);
   o.rows.assign(8, row);
   return o;
}

zmender_run run_zmender(const bytes &input, const std::vector<std::string> &args,
                        bool with_output)
{
   scratch_dir dir;
   zmender_run r;
   r.file = dir / "in.png";
   write_file(r.file, input);
   std::vector<std::string> a = args;
   std::string out = dir / "out.png";
   if (with_output)
      a.push_back("--out=" + out);
   a.push_back(r.file);
   r.result = run_program("zmender", a);
   if (file_exists(out))
   {
      r.has_output = true;
      r.output = read_file(out);
   }
   return r;
}

bool same_pixels(const bytes &a, const bytes &b)
{
   decoded_png da = decode_png(a), db = decode_png(b);
   return da.ok && db.ok && da.width == db.width && da.height == db.height &&
          da.color_type == db.color_type && da.bit_depth == db.bit_depth && da.rows == db.rows;
}
