#ifndef CRCANARY_PROFILEX_H
#define CRCANARY_PROFILEX_H

#include <cstdio>
#include <sys/stat.h>

#include <png.h>

// Returned by read_profile() for a file without an iCCP chunk before its image
// data; never freed.
extern png_byte *const no_profile;

// Reads the chunks of the PNG datastream on `stream` up to the first IDAT.
// Returns a malloc'd copy of the decompressed iCCP profile (its size in
// *length) that the caller frees, `no_profile`, or null after a libpng error
// (reported by libpng's default handler).
png_byte *read_profile(std::FILE *stream, png_uint_32 *length);

// The output file name: `name` up to its last "." (wherever it is), or the
// whole name when there is none, followed by ".icc".  Malloc'd; null when out
// of memory.
char *profile_file_name(const char *name);

// Opens the profile file `output_name` for writing, creating it when missing.
// When it is the file `input` describes (same device and inode) it is left
// untouched, *same_file is set and null returned; otherwise it is emptied.
// Null with *same_file clear when it cannot be opened.
std::FILE *open_profile_output(const char *output_name, const struct stat *input, bool *same_file);

// Writes the profile of the PNG file `name` to its ".icc" file; progress lines
// on stdout when `verbose`.  Returns 1 when a profile was written.
int extract_profile(const char *name, int verbose);

// profilex {-q | png-file}: exit status 0 when any profile was written.
int profilex_main(int argc, char **argv);

#endif
