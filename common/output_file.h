#ifndef CRCANARY_OUTPUT_FILE_H
#define CRCANARY_OUTPUT_FILE_H

#include <cstdio>

// How every program writes a named output file.
//
// The program writes to `stream`.  What the name holds decides how the bytes
// reach it:
//
//  - nothing, or a plain file (a regular file with no other hard link, not a
//    symbolic link): the stream is a fresh temporary file beside the name,
//    created exclusively (a name already there, link or not, is never opened)
//    with the permissions of the file it will replace (and its owner where
//    that is permitted) or those a new file gets.  Committing renames it over
//    the name: readers see the old file or the whole new one.
//  - a symbolic link to a regular file, a file with other hard links, or a
//    name beside which no temporary file can be made (an unwritable
//    directory holding a writable file, a name too long for a temporary name
//    beside it): the stream is an unnamed scratch file, and committing copies
//    the finished bytes into the named file, so every link still leads to the
//    same file.
//  - a device or a pipe: written directly (refused with OUTPUT_REGULAR_ONLY,
//    without opening it).
//  - a directory: refused (EISDIR); so is a file that may not be written
//    (EACCES), although a rename could replace it.
//
// A failed or discarded output leaves nothing behind: the temporary file is
// removed and a file already at the name is as it was (a device or pipe has
// had whatever was written to it).
struct output_file
{
   const char *name;  // the output name as given
   char *temp_name;   // the temporary file beside it, or null
   std::FILE *stream; // where the program writes; null when not open
   int how;           // OUTPUT_BY_RENAME, OUTPUT_BY_COPY or OUTPUT_DIRECT
};

enum
{
   OUTPUT_BY_RENAME = 1,
   OUTPUT_BY_COPY = 2,
   OUTPUT_DIRECT = 3
};

// output_open() flag: refuse a name that is (or leads to) anything but a
// regular file; such a name is never opened, so a pipe cannot block the run.
const unsigned OUTPUT_REGULAR_ONLY = 1;

// output_open() result for a name that OUTPUT_REGULAR_ONLY refuses.
const int OUTPUT_NOT_REGULAR = -1;

// Opens `out` for `name`.  Returns 0, or an errno value (or
// OUTPUT_NOT_REGULAR) when it cannot be written; nothing is made then and
// out->stream is null.
int output_open(output_file *out, const char *name, unsigned flags);

// Flushes and closes the stream and puts the bytes in place.  Returns 0, or
// an errno value after a failure (of a write, a flush or the rename), when
// nothing is left behind.
int output_commit(output_file *out);

// Closes the stream and removes the temporary file; the name is untouched.
// Does nothing when `out` is not open.
void output_discard(output_file *out);

// The text for a result of output_open() or output_commit(): the system's
// text, or "not a regular file".
const char *output_error_text(int error);

// True when `name` names the file open on descriptor `fd` (the same device
// and inode): writing it would destroy that input.
bool output_is_open_file(const char *name, int fd);

#endif
