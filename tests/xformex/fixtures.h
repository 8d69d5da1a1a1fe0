#ifndef XFORMEX_TEST_FIXTURES_H
#define XFORMEX_TEST_FIXTURES_H

// Small PNG fixtures for the xformex tests.

#include <ostream>
#include <string>
#include <vector>

#include "png_maker.h"
#include "text.h" // lines_of

// A 7 x 5 image (rows of 1-, 2- and 4-bit images end inside a byte).  With
// `extras` it also has tRNS (colour types without alpha), sBIT and a tEXt
// chunk; sBIT is one below the bit depth for every channel, alpha included
// (palette images: 7).
bytes format_image(const png_format &f, int interlace, bool extras);

// Replaces the sBIT chunk's values (one byte per channel, in file order).
bytes with_sbit(bytes png, const std::vector<int> &values);

// "g2-i1-x.png" and the like: colour type letters, depth, interlace, extras.
std::string format_file_name(const png_format &f, int interlace, bool extras);

#endif
