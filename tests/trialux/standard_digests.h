// The digest table of the standard images: one line per image, in the order
// they are made, with its identifier, the CRC-32 (zlib crc32) of all its rows
// as libpng decodes them (interlaced images de-interlaced by libpng) and its
// name.  tests/trialux/golden/standard_rows.txt holds the table of a good
// build; tests/update_goldens.sh writes it again with the
// trialux_standard_digests tool.
#ifndef TRIALUX_STANDARD_DIGESTS_H
#define TRIALUX_STANDARD_DIGESTS_H

#include <string>

// Makes the standard images in a fresh state and returns the table, with a
// first line "# " describing the columns.  A failure to make or decode an
// image shows as a line with "error" and libpng's message in place of the
// digest.
std::string standard_row_digests();

#endif
