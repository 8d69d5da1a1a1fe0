// The digest table of the standard images (see standard_digests.h).
#include "standard_digests.h"

#include <cstdio>
#include <vector>
#include <zlib.h>

#include "harness.h"
#include "png_maker.h"

// Decodes each stored file as it was filed, so each line records the bytes the writer produced.
std::string standard_row_digests()
{
   fresh_state st;
   make_standard_images(st.pm);
   std::string table = "# image id, CRC-32 of the decoded rows, image name\n";
   if (st.ps()->error_count != 0)
      table += std::string("error making the images: ") + st.ps()->first_message + "\n";

   // saved_files is linked newest first; inserting each entry at the front reverses it, so the
   // lines follow the order the images were made.
   std::vector<const store_entry *> oldest_first;
   for (const store_entry *pe = st.ps()->saved_files; pe != nullptr; pe = pe->next)
      oldest_first.insert(oldest_first.begin(), pe);
   for (const store_entry *pe : oldest_first)
   {
      const decoded_png d = decode_png(stored_bytes(pe));
      char line[128];
      if (!d.ok)
         std::snprintf(line, sizeof line, "0x%04x error %s: %s\n", unsigned(pe->id), pe->name,
                       d.error.c_str());
      else
      {
         // crc32 with Z_NULL gives zlib's starting value; chaining it through the rows yields one
         // CRC over all decoded rows in order.
         uLong crc = crc32(0, Z_NULL, 0);
         for (const bytes &row : d.rows)
            crc = crc32(crc, row.data(), uInt(row.size()));
         std::snprintf(line, sizeof line, "0x%04x %08lx %s\n", unsigned(pe->id), crc, pe->name);
      }
      table += line;
   }
   return table;
}
