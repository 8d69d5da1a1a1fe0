/*
 * Builds the small PNG fixtures with make_png. format_image optionally adds tRNS, sBIT and a tEXt
 * chunk, then overwrites sBIT through with_sbit. format_file_name names the file from the same
 * arguments.
 */
#include "fixtures.h"

#include "png_damage.h"

bytes format_image(const png_format &f, int interlace, bool extras)
{
   png_options o = format_options(f, 7, 5, interlace);
   if (!extras)
      return make_png(o);

   // tRNS is added only when the colour type lacks the alpha bit.
   o.trns = (f.color_type & PNG_COLOR_MASK_ALPHA) == 0;
   o.ancillary.sBIT = true;
   o.texts.push_back({PNG_TEXT_COMPRESSION_NONE, "Title", "xformex fixture", "", ""});
   bytes png = make_png(o);
   // Palette and 1-bit images keep the sBIT make_png writes. Others get depth minus one per
   // channel, e.g. 8-bit RGBA gets {7,7,7,7}.
   if (f.color_type != PNG_COLOR_TYPE_PALETTE && f.bit_depth > 1)
      png = with_sbit(png, std::vector<int>(static_cast<std::size_t>(channels_of(f.color_type)),
                                            f.bit_depth - 1));
   return png;
}

bytes with_sbit(bytes png, const std::vector<int> &values)
{
   bytes data;
   for (int v : values)
      data.push_back(static_cast<std::uint8_t>(v));
   replace_chunk_data(png, "sBIT", data);
   return png;
}

std::string format_file_name(const png_format &f, int interlace, bool extras)
{
   // Indexed by colour type, with "?" at the unused values 1 and 5.
   static const char *const names[] = {"g", "?", "rgb", "p", "ga", "?", "rgba"};
   return std::string(names[f.color_type]) + std::to_string(f.bit_depth) + "-i" +
          std::to_string(interlace) + (extras ? "-x" : "") + ".png";
}
