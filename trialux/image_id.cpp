// Test image identifiers and the names they read as (see image_id.h).
#include "image_id.h"

#include "store.h"

// Any value outside the five PNG colour types reads as "invalid". That includes the unused codes
// that the three-bit ID_COLOUR_TYPE field can hold.
const char *colour_type_name(int colour_type)
{
   switch (colour_type)
   {
   case PNG_COLOR_TYPE_GRAY:
      return "grayscale";
   case PNG_COLOR_TYPE_RGB:
      return "truecolour";
   case PNG_COLOR_TYPE_PALETTE:
      return "indexed-colour";
   case PNG_COLOR_TYPE_GRAY_ALPHA:
      return "grayscale with alpha";
   case PNG_COLOR_TYPE_RGB_ALPHA:
      return "truecolour with alpha";
   default:
      return "invalid";
   }
}

// Each piece is appended at pos, and the returned position is where the next caller continues.
// Example: truecolour, depth 8, palette number 1, interlaced by this program, 0x0 gives
// "truecolour+tRNS 8 bit interlaced(trialux)". For a non-palette image, a nonzero palette number
// marks an added tRNS.
size_t format_image_name(char *buffer, size_t size, size_t pos, int colour_type, int bit_depth,
                         int palette_number, int interlace_type, unsigned width, unsigned height,
                         int program_deinterlaces)
{
   pos = append_text(buffer, size, pos, colour_type_name(colour_type));
   if (colour_type == PNG_COLOR_TYPE_PALETTE)
   {
      pos = append_text(buffer, size, pos, "[");
      pos = append_int(buffer, size, pos, palette_number);
      pos = append_text(buffer, size, pos, "]");
   }
   else if (palette_number != 0)
      pos = append_text(buffer, size, pos, "+tRNS");
   pos = append_text(buffer, size, pos, " ");
   pos = append_int(buffer, size, pos, bit_depth);
   pos = append_text(buffer, size, pos, " bit");
   if (interlace_type != 0)
   {
      pos = append_text(buffer, size, pos, " interlaced");
      pos = append_text(buffer, size, pos, program_deinterlaces ? "(trialux)" : "(libpng)");
   }
   // A size is written only when one of the two is nonzero. Identifiers built with STANDARD_ID
   // leave both size fields zero, so their names carry no size.
   if (width != 0 || height != 0)
   {
      pos = append_text(buffer, size, pos, " ");
      pos = append_int(buffer, size, pos, int(width));
      pos = append_text(buffer, size, pos, "x");
      pos = append_int(buffer, size, pos, int(height));
   }
   return pos;
}

// Example: STANDARD_ID(2, 8, 0, 0) is 2 + 8*8 = 66. Then 66 & 7 gives colour type 2, and (66 >> 3)
// & 0x1F gives depth 8, so the name reads "truecolour 8 bit".
size_t format_image_name_id(char *buffer, size_t size, size_t pos, png_uint_32 id)
{
   return format_image_name(buffer, size, pos, int(ID_COLOUR_TYPE(id)), int(ID_BIT_DEPTH(id)),
                            int(ID_PALETTE(id)), int(ID_INTERLACE(id)), ID_WIDTH(id), ID_HEIGHT(id),
                            int(ID_PROGRAM_INTERLACED(id)));
}
