#ifndef CRCANARY_PROFILEX_H
#define CRCANARY_PROFILEX_H

#include <cstdio>

#include <png.h>

// Returned by read_profile() for a file without an iCCP chunk before its image
// data; never freed.
extern png_byte *const no_profile;

// Reads the chunks of the PNG datastream on `stream` up to the first IDAT
// (skipping text chunks unread).  Returns a malloc'd copy of the decompressed
// iCCP profile (its size in *length) that the caller frees, `no_profile`, or
// null after a libpng error, which is printed on standard error after `name`.
png_byte *read_profile(std::FILE *stream, png_uint_32 *length, const char *name = "profilex");

// The output file name: `name` with the extension of its last path component
// (from that component's last ".", unless the "." is its first character)
// replaced by ".icc", or ".icc" appended when there is none.  Malloc'd; null
// when out of memory.
char *profile_file_name(const char *name);

// Writes the profile of the PNG file `name` to its ".icc" file; progress lines
// on stdout when `verbose`.  Returns 1 when a profile was written.  Never
// writes over the input, or over a file this run has written already.
int extract_profile(const char *name, int verbose);

// profilex {-q | png-file}: exit status 0 when any profile was written.
int profilex_main(int argc, char **argv);

#endif
