#include "oddchunk_fixtures.h"

#include "png_damage.h"

#include <algorithm>

#include <zlib.h>

namespace {

void put32(bytes &b, std::size_t at, std::uint32_t v)
{
   write_be32(b, at, v);
}

// iCCP data: keyword, compression method and a small but complete RGB display
// profile (header, one-entry tag table, a 'wtpt' tag) that libpng accepts.
bytes iccp_data()
{
   bytes profile(164, 0);
   put32(profile, 0, 164);              // profile size
   put32(profile, 8, 0x02100000);       // version 2.1
   put32(profile, 12, 0x6d6e7472);      // 'mntr'
   put32(profile, 16, 0x52474220);      // 'RGB '
   put32(profile, 20, 0x58595a20);      // 'XYZ '
   put32(profile, 36, 0x61637370);      // 'acsp'
   put32(profile, 68, 0x0000f6d6);      // D50 illuminant
   put32(profile, 72, 0x00010000);
   put32(profile, 76, 0x0000d32d);
   put32(profile, 128, 1);              // tag count
   put32(profile, 132, 0x77747074);     // 'wtpt'
   put32(profile, 136, 144);            // offset
   put32(profile, 140, 20);             // size
   put32(profile, 144, 0x58595a20);     // 'XYZ '
   put32(profile, 152, 0x0000f6d6);
   put32(profile, 156, 0x00010000);
   put32(profile, 160, 0x0000d32d);

   uLongf size = compressBound(profile.size());
   bytes packed(size);
   // Stored, not deflated: libpng 1.6 drops an iCCP chunk shorter than 92
   // bytes as "too short" whatever its content.
   compress2(packed.data(), &size, profile.data(), profile.size(), 0);
   packed.resize(size);

   static const char keyword[] = "test profile";
   bytes data(keyword, keyword + sizeof keyword); // with its terminating zero
   data.push_back(0);                             // compression method
   data.insert(data.end(), packed.begin(), packed.end());
   return data;
}

// A known chunk after the image data: a second copy of eXIf, placed where
// libpng 1.6 writers that repeat eXIf in png_write_end put it.
void repeat_exif_before(bytes &png, const char *next)
{
   const chunk_ref exif = find_chunk(png, "eXIf");
   const bytes data(png.begin() + static_cast<std::ptrdiff_t>(exif.data()),
                    png.begin() + static_cast<std::ptrdiff_t>(exif.crc()));
   insert_chunk(png, next, "eXIf", data);
}

} // namespace

bytes palette_fixture()
{
   png_options o;
   o.width = 9;
   o.height = 7;
   o.color_type = PNG_COLOR_TYPE_PALETTE;
   o.bit_depth = 4;
   o.palette_size = 12;
   o.trns = true;
   o.ancillary = png_ancillary::all();
   o.ancillary.tIME = false; // written after the image data below
   o.texts = {{PNG_TEXT_COMPRESSION_NONE, "Title", "plain", "", ""},
              {PNG_TEXT_COMPRESSION_zTXt, "Comment", "compressed compressed compressed", "", ""},
              {PNG_ITXT_COMPRESSION_NONE, "Author", "international", "en", "Author"}};
   o.unknowns = {{"sTER", {0}, PNG_HAVE_IHDR},
                 {"prVt", {1, 2, 3}, PNG_HAVE_IHDR},
                 {"vpAg", {0, 0, 0, 9, 0, 0, 0, 7, 0}, PNG_HAVE_PLTE},
                 {"prVT", {4, 5}, PNG_HAVE_PLTE},
                 {"afTr", {6}, PNG_AFTER_IDAT},
                 {"afTR", {}, PNG_AFTER_IDAT}};
   bytes png = make_png(o);
   repeat_exif_before(png, "afTr");
   replace_chunk_data(png, "iCCP", iccp_data());
   static const char note[] = "Note\0after the image";
   insert_chunk(png, "IEND", "tEXt", bytes(note, note + sizeof note - 1));
   insert_chunk(png, "IEND", "tIME", {0x07, 0xea, 12, 12, 22, 40, 17});
   return png;
}

bytes critical_fixture()
{
   bytes png = palette_fixture();
   insert_chunk(png, "IDAT", "CRit", {1, 2});
   return png;
}

bytes rgb_fixture(int idat_count)
{
   png_options o;
   o.width = 11;
   o.height = 10;
   o.color_type = PNG_COLOR_TYPE_RGB;
   o.bit_depth = 16;
   o.interlace = PNG_INTERLACE_ADAM7;
   o.ancillary.sRGB = o.ancillary.gAMA = o.ancillary.cHRM = o.ancillary.sBIT =
      o.ancillary.bKGD = o.ancillary.pHYs = o.ancillary.eXIf = true;
   o.unknowns = {{"sTER", {1}, PNG_AFTER_IDAT},
                 {"vpAg", {0, 0, 0, 11, 0, 0, 0, 10, 0}, PNG_AFTER_IDAT}};
   bytes png = make_png(o);
   repeat_exif_before(png, "sTER");
   return split_idat(png, idat_count);
}

bytes plain_fixture()
{
   png_options o;
   o.color_type = PNG_COLOR_TYPE_GRAY;
   o.bit_depth = 8;
   return make_png(o);
}

