#ifndef ODDCHUNK_FIXTURES_H
#define ODDCHUNK_FIXTURES_H

// Test files for oddchunk: PNG images holding known ancillary chunks and
// unknown ancillary chunks (safe-to-copy and not) before PLTE, between PLTE
// and IDAT and after IDAT.

#include <string>
#include <vector>

#include "png_damage.h"
#include "png_maker.h"

// A palette image: PLTE, tRNS, every ancillary chunk libpng writes but sRGB,
// tEXt, zTXt and iTXt before the image data; sTER and "prVt" before PLTE,
// vpAg and "prVT" between PLTE and IDAT; "afTr", "afTR", tEXt and tIME after
// the image data.
bytes palette_fixture();

// An interlaced 16-bit RGB image with sRGB (no iCCP), its image data cut into
// `idat_count` IDAT chunks, sTER and vpAg after the image data.
bytes rgb_fixture(int idat_count);

// The palette image with an unknown critical chunk "CRit" just before the
// image data: libpng cannot drop it, so only a read that saves it survives.
bytes critical_fixture();

// A grey image with no chunk but IHDR, IDAT and IEND.
bytes plain_fixture();

#endif
