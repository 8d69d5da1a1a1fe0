/*
 * Gathers facts about a PNG datastream in two ways: through libpng's info getters and by inflating
 * chunk data directly. read_facts() hands take_facts() to decode_png() as a callback, with a
 * png_facts as its context, and then copies decode_png()'s outcome into it. iccp_chunk_profile()
 * inflates the iCCP chunk's compressed bytes without libpng. filtered_rows() inflates the IDAT
 * data and cuts it into rows that each keep their filter byte, and row_filters() keeps just that
 * first byte of each row.
 */
#include "forgen_facts.h"

#include <stdexcept>

#include "png_damage.h"
#include "zlib_stream.h"

namespace {

// Reads the chunks into `context` (a png_facts) once decode_png() has read the
// whole datastream, so that chunks after the image data are seen too.
void take_facts(png_structp png, png_infop info, void *context)
{
   // The pointers libpng returns below belong to its structures, so every value is copied into the
   // png_facts rather than kept as a pointer.
   png_facts *f = static_cast<png_facts *>(context);
   f->has_gAMA = png_get_gAMA_fixed(png, info, &f->gamma) != 0;
   f->has_cHRM = png_get_cHRM_fixed(png, info, &f->chrm[0], &f->chrm[1], &f->chrm[2], &f->chrm[3],
                                    &f->chrm[4], &f->chrm[5], &f->chrm[6], &f->chrm[7]) != 0;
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
   // png_get_hIST() gives no count, so the length is taken from the PLTE entries. hIST is
   // therefore recorded only when a palette is present too.
   if (png_get_hIST(png, info, &hist) != 0 && png_get_PLTE(png, info, &palette, &entries) != 0)
   {
      f->has_hIST = true;
      f->hist.assign(hist, hist + entries);
   }

   png_bytep alpha = nullptr;
   int num_trans = 0;
   png_color_16p colour = nullptr;
   // For palette images tRNS holds an alpha table rather than a colour, so only the colour form of
   // non-palette images is recorded.
   if (png_get_tRNS(png, info, &alpha, &num_trans, &colour) != 0 &&
       png_get_color_type(png, info) != PNG_COLOR_TYPE_PALETTE && colour != nullptr)
   {
      f->has_trns_colour = true;
      f->trns_colour = *colour;
   }
}

} // namespace

png_facts read_facts(const bytes &png)
{
   png_facts f;
   const decoded_png d = decode_png(png, take_facts, &f);
   f.ok = d.ok;
   if (!f.ok)
      f.error = d.error;
   return f;
}

bytes iccp_chunk_profile(const bytes &png) { return inflate_bytes(compressed_stream(png, "iCCP")); }

std::vector<bytes> filtered_rows(const bytes &png)
{
   const chunk_ref ihdr = find_chunk(png, "IHDR");
   const std::uint32_t width = read_be32(png, ihdr.data());
   const std::uint32_t height = read_be32(png, ihdr.data() + 4);
   const int depth = png[ihdr.data() + 8];
   const int colour_type = png[ihdr.data() + 9];
   // Bytes per row without the filter byte, rounded up to whole bytes. For example, width 37, grey
   // (one channel), depth 1: (37 + 7) / 8 = 5.
   const std::size_t rowbytes =
      (static_cast<std::size_t>(width) * channels_of(colour_type) * depth + 7) / 8;

   const bytes raw = inflate_bytes(idat_stream(png)); // throws when it does not inflate
   // Assumes the non-interlaced layout of height rows of 1 + rowbytes bytes each. Any other
   // inflated size throws instead of yielding rows.
   if (raw.size() != (rowbytes + 1) * height)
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
   // row[0] is the filter type byte of each row, listed top to bottom.
   for (const bytes &row : filtered_rows(png))
      filters.push_back(row[0]);
   return filters;
}
