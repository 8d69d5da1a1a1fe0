#include "forgen_facts.h"

#include <csetjmp>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

#include "png_damage.h"

namespace {

struct facts_reader
{
   const bytes *in;
   std::size_t pos;
   char message[256];
   png_bytep row;
};

void read_memory(png_structp png, png_bytep data, size_t length)
{
   facts_reader *r = static_cast<facts_reader *>(png_get_io_ptr(png));
   if (length > r->in->size() - r->pos)
      png_error(png, "read past end of data");
   std::memcpy(data, r->in->data() + r->pos, length);
   r->pos += length;
}

void facts_error(png_structp png, png_const_charp message)
{
   facts_reader *r = static_cast<facts_reader *>(png_get_error_ptr(png));
   std::snprintf(r->message, sizeof r->message, "%s", message);
   png_longjmp(png, 1);
}

void facts_warning(png_structp, png_const_charp) {}

// Only plain locals in this frame: libpng may jump back into it.  The rows are
// read (and dropped) so that chunks after the image data are seen too.
bool read_guarded(facts_reader *r, png_facts *f)
{
   png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, r, facts_error, facts_warning);
   if (png == nullptr)
      return false;
   png_infop info = png_create_info_struct(png);
   if (info == nullptr)
   {
      png_destroy_read_struct(&png, &info, nullptr);
      return false;
   }
   if (setjmp(png_jmpbuf(png)))
   {
      png_destroy_read_struct(&png, &info, nullptr);
      std::free(r->row);
      r->row = nullptr;
      return false;
   }
   png_set_read_fn(png, r, read_memory);
   png_read_info(png, info);
   const int passes = png_set_interlace_handling(png);
   png_read_update_info(png, info);
   r->row = static_cast<png_bytep>(std::malloc(png_get_rowbytes(png, info)));
   if (r->row == nullptr)
      png_error(png, "out of memory");
   for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y)
         png_read_row(png, r->row, nullptr);
   png_read_end(png, info);

   f->has_gAMA = png_get_gAMA_fixed(png, info, &f->gamma) != 0;
   f->has_cHRM = png_get_cHRM_fixed(png, info, &f->chrm[0], &f->chrm[1], &f->chrm[2],
                                    &f->chrm[3], &f->chrm[4], &f->chrm[5], &f->chrm[6],
                                    &f->chrm[7]) != 0;
   f->has_sRGB = png_get_sRGB(png, info, &f->intent) != 0;

   png_charp name = nullptr;
   int compression = 0;
   png_bytep profile = nullptr;
   png_uint_32 length = 0;
   if (png_get_iCCP(png, info, &name, &compression, &profile, &length) != 0)
   {
      f->has_iCCP = true;
      f->iccp_name = name;
      f->iccp.assign(profile, profile + length);
   }

   png_color_8p sbit = nullptr;
   if (png_get_sBIT(png, info, &sbit) != 0)
   {
      f->has_sBIT = true;
      f->sbit = *sbit;
   }

   png_uint_16p hist = nullptr;
   png_colorp palette = nullptr;
   int entries = 0;
   if (png_get_hIST(png, info, &hist) != 0 && png_get_PLTE(png, info, &palette, &entries) != 0)
   {
      f->has_hIST = true;
      f->hist.assign(hist, hist + entries);
   }

   png_bytep alpha = nullptr;
   int num_trans = 0;
   png_color_16p colour = nullptr;
   if (png_get_tRNS(png, info, &alpha, &num_trans, &colour) != 0 &&
       png_get_color_type(png, info) != PNG_COLOR_TYPE_PALETTE && colour != nullptr)
   {
      f->has_trns_colour = true;
      f->trns_colour = *colour;
   }

   png_destroy_read_struct(&png, &info, nullptr);
   std::free(r->row);
   r->row = nullptr;
   return true;
}

} // namespace

png_facts read_facts(const bytes &png)
{
   png_facts f;
   facts_reader r{};
   r.in = &png;
   f.ok = read_guarded(&r, &f);
   if (!f.ok)
      f.error = r.message;
   return f;
}

bytes iccp_chunk_profile(const bytes &png)
{
   const chunk_ref c = find_chunk(png, "iCCP");
   const bytes data(png.begin() + static_cast<long>(c.data()),
                    png.begin() + static_cast<long>(c.crc()));
   std::size_t start = 0;
   while (start < data.size() && data[start] != 0)
      ++start;
   start += 2; // the name's terminator and the compression method
   if (start > data.size())
      throw std::runtime_error("iccp_chunk_profile: no profile data");
   bytes profile(1u << 20);
   uLongf size = static_cast<uLongf>(profile.size());
   if (uncompress(profile.data(), &size, data.data() + start,
                  static_cast<uLong>(data.size() - start)) != Z_OK)
      throw std::runtime_error("iccp_chunk_profile: the profile does not inflate");
   profile.resize(size);
   return profile;
}

std::vector<bytes> filtered_rows(const bytes &png)
{
   const chunk_ref ihdr = find_chunk(png, "IHDR");
   const std::uint32_t width = read_be32(png, ihdr.data());
   const std::uint32_t height = read_be32(png, ihdr.data() + 4);
   const int depth = png[ihdr.data() + 8];
   const int colour_type = png[ihdr.data() + 9];
   const std::size_t rowbytes =
      (static_cast<std::size_t>(width) * channels_of(colour_type) * depth + 7) / 8;

   bytes compressed;
   for (const chunk_ref &c : list_chunks(png))
      if (c.type == "IDAT")
         compressed.insert(compressed.end(), png.begin() + static_cast<long>(c.data()),
                           png.begin() + static_cast<long>(c.crc()));

   bytes raw((rowbytes + 1) * height);
   uLongf size = static_cast<uLongf>(raw.size());
   if (uncompress(raw.data(), &size, compressed.data(), static_cast<uLong>(compressed.size())) !=
          Z_OK ||
       size != raw.size())
      throw std::runtime_error("row_filters: the image data does not inflate to its rows");

   std::vector<bytes> rows;
   for (std::uint32_t y = 0; y < height; ++y)
      rows.emplace_back(raw.begin() + static_cast<long>(y * (rowbytes + 1)),
                        raw.begin() + static_cast<long>((y + 1) * (rowbytes + 1)));
   return rows;
}

std::vector<int> row_filters(const bytes &png)
{
   std::vector<int> filters;
   for (const bytes &row : filtered_rows(png))
      filters.push_back(row[0]);
   return filters;
}
