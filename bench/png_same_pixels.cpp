// Lossless check of the optimizer benchmark: decodes two PNG files through
// libpng, every pixel expanded to 16-bit RGBA (palette, tRNS, grey and low
// bit depths expanded, interlacing removed, no gamma handling), and compares
// them.  It also names the ancillary chunk types of the first file that the
// second lacks.
//   png_same_pixels ORIGINAL COPY
// Prints "same" or "different: REASON", then " dropped: TYPE..." when the
// copy lost chunk types; exit status 0 when the pixels are the same, 1 when
// they differ, 2 when a file cannot be read.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <png.h>

namespace {

struct decoded
{
   png_uint_32 w = 0, h = 0;
   std::vector<png_byte> rgba; // 8 bytes a pixel
   std::vector<png_byte> file;
};

bool read_file(const char *name, std::vector<png_byte> *out)
{
   std::FILE *fp = std::fopen(name, "rb");
   if (fp == nullptr)
      return false;
   png_byte buf[65536];
   std::size_t n;
   while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
      out->insert(out->end(), buf, buf + n);
   const bool ok = std::ferror(fp) == 0;
   std::fclose(fp);
   return ok;
}

struct reader
{
   const std::vector<png_byte> *file;
   std::size_t pos;
};

void read_fn(png_structp pp, png_bytep data, std::size_t len)
{
   reader *r = static_cast<reader *>(png_get_io_ptr(pp));
   if (len > r->file->size() - r->pos)
      png_error(pp, "truncated");
   std::memcpy(data, r->file->data() + r->pos, len);
   r->pos += len;
}

// Plain storage between setjmp and the libpng calls: the rows are given as
// pointers into the vector sized before the jump point.
bool decode(decoded *d)
{
   reader r{&d->file, 0};
   png_structp pp = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
   png_infop ip = pp != nullptr ? png_create_info_struct(pp) : nullptr;
   png_bytepp rows = nullptr;
   if (ip == nullptr)
   {
      png_destroy_read_struct(&pp, nullptr, nullptr);
      return false;
   }
   if (setjmp(png_jmpbuf(pp)))
   {
      png_free(pp, rows);
      png_destroy_read_struct(&pp, &ip, nullptr);
      return false;
   }
   png_set_read_fn(pp, &r, read_fn);
   png_set_user_limits(pp, 0x7fffffff, 0x7fffffff);
   png_read_info(pp, ip);
   d->w = png_get_image_width(pp, ip);
   d->h = png_get_image_height(pp, ip);
   png_set_expand_16(pp);
   png_set_gray_to_rgb(pp);
   png_set_add_alpha(pp, 0xffff, PNG_FILLER_AFTER);
   png_set_interlace_handling(pp);
   png_read_update_info(pp, ip);
   if (png_get_rowbytes(pp, ip) != std::size_t{d->w} * 8)
      png_error(pp, "unexpected row size");
   d->rgba.assign(std::size_t{d->w} * 8 * d->h, 0);
   rows = static_cast<png_bytepp>(png_malloc(pp, (d->h + 1) * sizeof(png_bytep)));
   for (png_uint_32 y = 0; y < d->h; ++y)
      rows[y] = d->rgba.data() + std::size_t{d->w} * 8 * y;
   png_read_image(pp, rows);
   png_read_end(pp, nullptr);
   png_free(pp, rows);
   png_destroy_read_struct(&pp, &ip, nullptr);
   return true;
}

// The ancillary chunk types of a file (lower case first letter).
std::set<std::string> ancillary(const std::vector<png_byte> &f)
{
   std::set<std::string> types;
   for (std::size_t pos = 8; pos + 12 <= f.size();)
   {
      const std::size_t len = (std::size_t{f[pos]} << 24) | (std::size_t{f[pos + 1]} << 16) |
                              (std::size_t{f[pos + 2]} << 8) | f[pos + 3];
      const std::string type(reinterpret_cast<const char *>(f.data() + pos + 4), 4);
      if ((type[0] & 0x20) != 0)
         types.insert(type);
      if (len > f.size() - pos - 12)
         break;
      pos += len + 12;
   }
   return types;
}

} // namespace

int main(int argc, char **argv)
{
   if (argc != 3)
   {
      std::fprintf(stderr, "usage: png_same_pixels ORIGINAL COPY\n");
      return 2;
   }
   decoded a, b;
   for (int i = 0; i < 2; ++i)
   {
      decoded *d = i == 0 ? &a : &b;
      if (!read_file(argv[1 + i], &d->file) || !decode(d))
      {
         std::printf("different: %s cannot be decoded\n", argv[1 + i]);
         return 2;
      }
   }
   int status = 0;
   if (a.w != b.w || a.h != b.h)
   {
      std::printf("different: %lux%lu against %lux%lu", static_cast<unsigned long>(a.w),
                  static_cast<unsigned long>(a.h), static_cast<unsigned long>(b.w),
                  static_cast<unsigned long>(b.h));
      status = 1;
   }
   else if (a.rgba != b.rgba)
   {
      std::size_t i = 0;
      while (a.rgba[i] == b.rgba[i])
         ++i;
      const std::size_t px = i / 8;
      std::printf("different: first at x %lu y %lu", static_cast<unsigned long>(px % a.w),
                  static_cast<unsigned long>(px / a.w));
      status = 1;
   }
   else
      std::printf("same");
   const std::set<std::string> kept = ancillary(b.file);
   std::string dropped;
   for (const std::string &t : ancillary(a.file))
      if (kept.count(t) == 0)
         dropped += " " + t;
   if (!dropped.empty())
      std::printf(" dropped:%s", dropped.c_str());
   std::printf("\n");
   return status;
}
