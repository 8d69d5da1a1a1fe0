/*
 * Runs zmender on bytes written to a scratch directory and collects its output file, builds a wide
 * image with repeating rows, and compares PNG files by decoded pixels.
 */
#include "zmender_fixtures.h"

png_options far_reference_image()
{
   png_options o;
   o.width = 1000;
   o.height = 8;
   o.color_type = PNG_COLOR_TYPE_GRAY;
   o.bit_depth = 8;
   o.filter = PNG_FILTER_NONE;
   // With no filter, each stored row is a zero filter byte plus these 1000 bytes, so identical
   // rows repeat every 1001 bytes.
   bytes row = noise(1000, 7);
   o.rows.assign(8, row);
   return o;
}

zmender_run run_zmender(const bytes &input, const std::vector<std::string> &args, bool with_output)
{
   scratch_dir dir;
   zmender_run r;
   r.file = dir / "in.png";
   write_file(r.file, input);
   std::vector<std::string> a = args;
   std::string out = dir / "out.png";
   if (with_output)
      a.push_back("--out=" + out);
   a.push_back(r.file);
   r.result = run_program("zmender", a);
   // Checked even without --out, so has_output tells whether any out.png appeared.
   if (file_exists(out))
   {
      r.has_output = true;
      r.output = read_file(out);
   }
   return r;
}

bool same_pixels(const bytes &a, const bytes &b)
{
   decoded_png da = decode_png(a), db = decode_png(b);
   // Files that fail to decode never count as the same.
   return da.ok && db.ok && da.width == db.width && da.height == db.height &&
          da.color_type == db.color_type && da.bit_depth == db.bit_depth && da.rows == db.rows;
}
