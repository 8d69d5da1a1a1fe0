// The transform table, the masks derived from it, and the combinations of
// transforms that libpng is known to get wrong.

#include "xformex.h"

namespace {
// Colour-type bits as libpng defines them, used in the colour_needs and colour_excludes columns of
// transform_list.
enum
{
   CT_PALETTE = PNG_COLOR_MASK_PALETTE, // 1
   CT_COLOUR = PNG_COLOR_MASK_COLOR,    // 2
   CT_ALPHA = PNG_COLOR_MASK_ALPHA      // 4
};

// Each bit depth is a single bit, so a depth d is in one of these sets when (set & d) != 0.
enum
{
   ALL_DEPTHS = 1 | 2 | 4 | 8 | 16,
   LOW_DEPTHS = 1 | 2 | 4
};

// An entry matches a combination that has every bit of must_have and none of must_lack, when the
// depth and interlace conditions also hold.
struct faulty_combo
{
   png_uint_32 must_have;
   png_uint_32 must_lack;
   int below_depth; // only images of a lower bit depth; 0: any depth
   int interlaced;  // only interlaced images
};

// Combinations libpng is known to get wrong, skipped with "--skip-bugs":
// SHIFT with INVERT_ALPHA; PACKSWAP on interlaced images of 1, 2 and 4 bits
// (the writer picks the pixels of each interlace pass before it undoes the
// swapped pixel order).
const faulty_combo faulty_combos[] = {
   {PNG_TRANSFORM_SHIFT | PNG_TRANSFORM_INVERT_ALPHA, 0, 0, 0},
   {PNG_TRANSFORM_PACKSWAP, 0, 8, 1},
};
} // namespace

// The columns, as read_reference uses them: the name, the transform bit, chunk flags of which one
// must be present (0: none needed), colour bits that must be set, colour bits that must be clear,
// the allowed bit depths, and whether the transform is used on read, write or both. A transform
// with several rows applies when any of its rows does. The null row ends the table.
const struct transform_info transform_list[] = {
   {"STRIP_16", PNG_TRANSFORM_STRIP_16, 0, 0, 0, 16, TRANSFORM_R},
   {"STRIP_ALPHA", PNG_TRANSFORM_STRIP_ALPHA, 0, CT_ALPHA, 0, ALL_DEPTHS, TRANSFORM_R},
   {"PACKING", PNG_TRANSFORM_PACKING, 0, 0, 0, LOW_DEPTHS, TRANSFORM_RW},
   {"PACKSWAP", PNG_TRANSFORM_PACKSWAP, 0, 0, 0, LOW_DEPTHS, TRANSFORM_RW},
   {"EXPAND", PNG_TRANSFORM_EXPAND, 0, CT_PALETTE, 0, ALL_DEPTHS, TRANSFORM_R},
   {"EXPAND", PNG_TRANSFORM_EXPAND, 0, 0, CT_COLOUR, ALL_DEPTHS, TRANSFORM_R},
   {"EXPAND", PNG_TRANSFORM_EXPAND, PNG_INFO_tRNS, 0, CT_ALPHA, ALL_DEPTHS, TRANSFORM_R},
   {"INVERT_MONO", PNG_TRANSFORM_INVERT_MONO, 0, 0, CT_COLOUR, ALL_DEPTHS, TRANSFORM_RW},
   {"SHIFT", PNG_TRANSFORM_SHIFT, PNG_INFO_sBIT, 0, 0, ALL_DEPTHS, TRANSFORM_RW},
   {"BGR", PNG_TRANSFORM_BGR, 0, CT_COLOUR, CT_PALETTE, 8 | 16, TRANSFORM_RW},
   {"SWAP_ALPHA", PNG_TRANSFORM_SWAP_ALPHA, 0, CT_ALPHA, 0, 8 | 16, TRANSFORM_RW},
   {"SWAP_ENDIAN", PNG_TRANSFORM_SWAP_ENDIAN, 0, 0, CT_PALETTE, 16, TRANSFORM_RW},
   {"INVERT_ALPHA", PNG_TRANSFORM_INVERT_ALPHA, 0, CT_ALPHA, 0, 8 | 16, TRANSFORM_RW},
   {"STRIP_FILLER_BEFORE", PNG_TRANSFORM_STRIP_FILLER_BEFORE, 0, CT_ALPHA, CT_PALETTE, 8 | 16,
    TRANSFORM_W},
   {"STRIP_FILLER_AFTER", PNG_TRANSFORM_STRIP_FILLER_AFTER, 0, CT_ALPHA, CT_PALETTE, 8 | 16,
    TRANSFORM_W},
   {"GRAY_TO_RGB", PNG_TRANSFORM_GRAY_TO_RGB, 0, 0, CT_COLOUR, ALL_DEPTHS, TRANSFORM_R},
   {"GRAY_TO_RGB", PNG_TRANSFORM_GRAY_TO_RGB, 0, CT_PALETTE, 0, ALL_DEPTHS, TRANSFORM_R},
   {"EXPAND_16", PNG_TRANSFORM_EXPAND_16, 0, 0, 0, LOW_DEPTHS | 8, TRANSFORM_R},
   {"EXPAND_16", PNG_TRANSFORM_EXPAND_16, PNG_INFO_tRNS, 0, CT_ALPHA, 16, TRANSFORM_R},
   {"SCALE_16", PNG_TRANSFORM_SCALE_16, 0, 0, 0, 16, TRANSFORM_R},
   {nullptr, 0, 0, 0, 0, 0, 0},
};

// Leaves out the terminating null row.
const unsigned int transform_count = sizeof transform_list / sizeof transform_list[0] - 1;

png_uint_32 read_transforms;
png_uint_32 writeable_transforms;
png_uint_32 reversible_transforms;

// Must run before the three masks are used; display_init calls it. A transform is reversible when
// it is both read and written.
void init_transform_masks()
{
   png_uint_32 r = 0, w = 0;
   for (unsigned int i = 0; i < transform_count; ++i)
   {
      if (transform_list[i].use & TRANSFORM_R)
         r |= transform_list[i].bit;
      if (transform_list[i].use & TRANSFORM_W)
         w |= transform_list[i].bit;
   }
   read_transforms = r;
   writeable_transforms = w;
   reversible_transforms = r & w;
}

const char *transform_name(png_uint_32 transforms)
{
   // x & (0 - x) keeps only the lowest set bit (0x14 gives 0x04), so only the first transform of a
   // combination is named; 0 names none.
   const png_uint_32 lowest = transforms & (0U - transforms);
   for (unsigned int i = 0; i < transform_count; ++i)
      if (lowest != 0 && transform_list[i].bit == lowest)
         return transform_list[i].name;
   return "invalid transform";
}

// Returns 1 when any faulty_combos entry matches. Example: PACKSWAP on an interlaced 2-bit image
// matches the second entry, while the same image at 8 bits does not, because 8 is not below 8.
int is_faulty_combo(png_uint_32 transforms, int bit_depth, int interlace_method)
{
   for (const faulty_combo &c : faulty_combos)
      if ((transforms & c.must_have) == c.must_have && (transforms & c.must_lack) == 0 &&
          (c.below_depth == 0 || bit_depth < c.below_depth) &&
          (!c.interlaced || interlace_method != PNG_INTERLACE_NONE))
         return 1;
   return 0;
}

// Names the message levels in log_message's output; any other value falls to the default text.
const char *level_name(int level)
{
   switch (level)
   {
   case INFORMATION:
      return "information";
   case LIBPNG_WARNING:
      return "warning (libpng)";
   case APP_WARNING:
      return "warning (xformex)";
   case APP_FAIL:
      return "error (continuable)";
   case LIBPNG_ERROR:
      return "error (libpng)";
   case LIBPNG_BUG:
      return "bug (libpng)";
   case APP_ERROR:
      return "error (xformex)";
   case USER_ERROR:
      return "error (user)";
   default:
      return "bug(xformex)";
   }
}
