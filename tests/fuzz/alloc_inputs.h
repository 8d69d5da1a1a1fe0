#ifndef CRCANARY_ALLOC_INPUTS_H
#define CRCANARY_ALLOC_INPUTS_H

// Inputs of the allocation-failure tests: text, iCCP and zTXt chunks, a
// plain image and an interlaced palette image with tRNS.

#include <string>
#include <vector>

#include "files.h"
#include "png_maker.h"

inline std::vector<bytes> alloc_test_inputs()
{
   png_options gray;
   gray.width = 9;
   gray.height = 5;
   gray.bit_depth = 8;
   gray.color_type = PNG_COLOR_TYPE_GRAY;
   png_options palette = gray;
   palette.color_type = PNG_COLOR_TYPE_PALETTE;
   palette.bit_depth = 4;
   palette.trns = true;
   palette.interlace = PNG_INTERLACE_ADAM7;
   return {read_file(source_path("fuzz/seeds/png/ga8.png")), make_png(gray), make_png(palette)};
}

#endif
