#ifndef COMMON_MESSAGE_LEVEL_H
#define COMMON_MESSAGE_LEVEL_H

// The message levels shared by the programs that log per-file messages with a
// threshold (xformex, dupliq).  A message is printed when its level is above
// the threshold held in the low four bits of the program's options; VERBOSE,
// WARNINGS, ERRORS and QUIET are thresholds only ("--verbose", "--warnings",
// "--errors", "--quiet") and no message has them.  Each program names the
// levels itself (level_name()), since the names carry the program's name.

enum
{
   VERBOSE = 0,
   INFORMATION = 1,
   WARNINGS = 2,
   LIBPNG_WARNING = 3,
   APP_WARNING = 4,
   ERRORS = 5,
   APP_FAIL = 6, // continuable error
   LIBPNG_ERROR = 7,
   LIBPNG_BUG = 8,
   APP_ERROR = 9,
   QUIET = 10,
   USER_ERROR = 11,
   INTERNAL_ERROR = 12
};

// A file's results hold bit (1 << level) for each level it logged a message
// at (levels of 31 and above share bit 31).
inline unsigned message_level_bit(int level) { return 1U << (level < 31 ? level : 31); }

// A file passes when it logged nothing at ERRORS or above; with "--strict"
// anything at WARNINGS or above (a warning) fails it too.
inline bool file_passed(unsigned results, bool strict)
{
   return results < (1U << (strict ? WARNINGS : ERRORS));
}

#endif
