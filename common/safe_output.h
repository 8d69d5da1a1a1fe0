#ifndef CRCANARY_SAFE_OUTPUT_H
#define CRCANARY_SAFE_OUTPUT_H

#include <cstdio>

// A named output that appears only when it is complete.
//
// The program writes to `stream`.  For a name that does not exist yet or is a
// plain file (a regular file with no other hard link, not a symbolic link)
// the stream is a fresh temporary file beside it, created exclusively, and
// finishing renames it over the name: readers see the old file or the whole
// new one, and a failed run leaves an existing file as it was.  A symbolic
// link, a file with other hard links, or a file in a directory where no
// temporary file can be made gets the finished bytes copied in from an
// unnamed scratch file, so a link still leads to the same file afterwards.
// A device (such as /dev/null) or a pipe is written directly.
struct safe_output
{
   const char *name;  // the output name as given
   char *temp_name;   // the temporary file beside it, or null
   std::FILE *stream; // where the program writes; null when not open
   unsigned mode;     // permission bits the finished file gets
   bool direct;       // the stream is the named device or pipe itself
};

// Opens `out` for `name`.  Returns the stream, or null with errno set (no
// file is left then).
std::FILE *safe_output_open(safe_output *out, const char *name);

// Flushes and closes the stream and puts the bytes in place.  Returns 0, or
// an errno value after a failure, which removes the temporary file.
int safe_output_commit(safe_output *out);

// Closes the stream and removes the temporary file; the name is untouched.
// Does nothing when `out` is not open.
void safe_output_discard(safe_output *out);

#endif
