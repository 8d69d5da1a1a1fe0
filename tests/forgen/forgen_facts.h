#ifndef FORGEN_FACTS_H
#define FORGEN_FACTS_H

// What the forgen tests read back from a written image: the chunks that
// decode_png() does not report, taken through libpng, and the filter type of
// every row, taken from the inflated image data.

#include <cstdint>
#include <string>
#include <vector>

#include <png.h>

#include "png_maker.h"

struct png_facts
{
   bool ok = false;
   std::string error;
   bool has_gAMA = false;
   png_fixed_point gamma = 0;
   bool has_cHRM = false;
   png_fixed_point chrm[8] = {}; // white x, y, red x, y, green x, y, blue x, y
   bool has_sRGB = false;
   int intent = -1;
   bool has_iCCP = false;
   std::string iccp_name;
   bytes iccp;
   bool has_sBIT = false;
   png_color_8 sbit = {};
   bool has_hIST = false;
   std::vector<std::uint16_t> hist; // one per palette entry
   bool has_trns_colour = false;
   png_color_16 trns_colour = {};
};

png_facts read_facts(const bytes &png);

// The profile in the iCCP chunk, inflated with zlib.  (libpng 1.6.39 cannot
// read back an iCCP chunk shorter than 92 bytes, such as a compressed minimal
// profile.)
bytes iccp_chunk_profile(const bytes &png);

// The rows of a non-interlaced image as stored: the IDAT data inflated with
// zlib, each row starting with its filter type byte.
std::vector<bytes> filtered_rows(const bytes &png);

// The filter type byte of each row.
std::vector<int> row_filters(const bytes &png);

#endif
