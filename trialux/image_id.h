// Test image identifiers and the names they read as.  The store names a file
// it cannot find by its identifier, and the image layer builds on the store,
// so both take these from here.
#ifndef TRIALUX_IMAGE_ID_H
#define TRIALUX_IMAGE_ID_H

#include <png.h>
#include <cstddef>

// image_id fields
#define ID_COLOUR_TYPE(id)        ((id)&0x7U)
#define ID_BIT_DEPTH(id)          (((id) >> 3) & 0x1FU)
#define ID_PALETTE(id)            (((id) >> 8) & 0x1FU)
#define ID_INTERLACE(id)          (((id) >> 13) & 0x3U)
#define ID_PROGRAM_INTERLACED(id) (((id) >> 15) & 0x1U)
#define ID_WIDTH(id)              (((id) >> 16) & 0xFFU)
#define ID_HEIGHT(id)             (((id) >> 24) & 0xFFU)
#define STANDARD_ID(ct, bd, pal, il) \
   (png_uint_32(ct) + 8U * png_uint_32(bd) + 256U * png_uint_32(pal) + 8192U * png_uint_32(il))

const char *colour_type_name(int colour_type);
size_t format_image_name(char *buffer, size_t size, size_t pos, int colour_type, int bit_depth,
                         int palette_number, int interlace_type, unsigned width, unsigned height,
                         int program_deinterlaces);
size_t format_image_name_id(char *buffer, size_t size, size_t pos, png_uint_32 id);

#endif
