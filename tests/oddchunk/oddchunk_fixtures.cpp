/*
 * Builds the PNG byte images the oddchunk tests read. make_png writes each image from a
 * png_options record. The builders then patch the finished bytes with insert_chunk and split_idat
 * to get chunk orders the writer does not produce itself: a second eXIf, tEXt and tIME after the
 * image data, and a critical chunk. critical_fixture starts from palette_fixture, so changing the
 * palette image changes both.
 */
#include "oddchunk_fixtures.h"

#include "png_damage.h"

#include <algorithm>

namespace {

// A known chunk after the image data: a second copy of eXIf, placed where
// libpng 1.6 writers that repeat eXIf in png_write_end put it.
void repeat_exif_before(bytes &png, const char *next)
{
   // Copies the data of the first eXIf and inserts it as a new chunk in front of the first chunk
   // of type `next`, so `next` must exist after the image data.
   insert_chunk(png, next, "eXIf", chunk_data(png, "eXIf"));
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
   // The case of the fourth letter is the PNG safe-to-copy bit: "prVt" and "afTr" are safe to
   // copy, "prVT" and "afTR" are not.
   o.unknowns = {{"sTER", {0}, PNG_HAVE_IHDR},
                 {"prVt", {1, 2, 3}, PNG_HAVE_IHDR},
                 {"vpAg", {0, 0, 0, 9, 0, 0, 0, 7, 0}, PNG_HAVE_PLTE},
                 {"prVT", {4, 5}, PNG_HAVE_PLTE},
                 {"afTr", {6}, PNG_AFTER_IDAT},
                 {"afTR", {}, PNG_AFTER_IDAT}};
   bytes png = make_png(o);
   repeat_exif_before(png, "afTr");
   // A tEXt body is keyword, zero byte, text; sizeof counts the string's own terminator, and the
   // minus one drops it.
   static const char note[] = "Note\0after the image";
   insert_chunk(png, "IEND", "tEXt", bytes(note, note + sizeof note - 1));
   // Inserted after the tEXt, also in front of IEND, so the order ends tEXt, tIME, IEND.
   insert_chunk(png, "IEND", "tIME", {0x07, 0xea, 12, 12, 22, 40, 17});
   return png;
}

bytes critical_fixture()
{
   bytes png = palette_fixture();
   // An uppercase first letter marks the chunk critical; it lands after "prVT" and right before
   // the image data.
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
   o.ancillary.sRGB = o.ancillary.gAMA = o.ancillary.cHRM = o.ancillary.sBIT = o.ancillary.bKGD =
      o.ancillary.pHYs = o.ancillary.eXIf = true;
   o.unknowns = {{"sTER", {1}, PNG_AFTER_IDAT},
                 {"vpAg", {0, 0, 0, 11, 0, 0, 0, 10, 0}, PNG_AFTER_IDAT}};
   bytes png = make_png(o);
   repeat_exif_before(png, "sTER");
   // Split last, after the eXIf copy, so that the eXIf copy, sTER and vpAg follow every IDAT
   // piece.
   return split_idat(png, idat_count);
}

bytes plain_fixture()
{
   png_options o;
   o.color_type = PNG_COLOR_TYPE_GRAY;
   o.bit_depth = 8;
   return make_png(o);
}
