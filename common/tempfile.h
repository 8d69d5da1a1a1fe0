#ifndef CRCANARY_TEMPFILE_H
#define CRCANARY_TEMPFILE_H

#include <cstdio>

// Returns a read/write stream on a new, empty file in the build's temporary
// directory that is readable and writable by the owner alone and has already
// been unlinked, so it vanishes when the stream is closed or the process ends.
// Returns null when no file could be made after 100 attempts.  Prints nothing.
std::FILE *open_temporary_file();

// The directory used by open_temporary_file(), ending in "/".
const char *temporary_directory();

#endif
