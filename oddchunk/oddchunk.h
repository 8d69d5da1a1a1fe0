#ifndef ODDCHUNK_ODDCHUNK_H
#define ODDCHUNK_ODDCHUNK_H

// oddchunk: reads one PNG file several times under different settings of
// png_set_keep_unknown_chunks (with and without a user chunk callback) and
// checks that libpng kept, dropped or processed every chunk as each setting
// demands.
//
// A libpng error leaves the current read through leave_test(): inside a
// built-in test it returns to the jump point of run_named_test(), otherwise the
// program exits.  Every frame between that jump point and libpng therefore
// holds only trivially destructible locals, and the libpng handles live in
// run_state so that leave_test() can destroy them.

#include <csetjmp>
#include <cstdio>

#include <png.h>

#include "read_limits.h"

struct run_state
{
   std::jmp_buf jump; // return point of run_named_test()
   png_structp reader;
   png_infop info;                 // chunks before the image data
   png_infop end_info;             // chunks after the image data
   struct read_limits read_bounds; // what the reader may allocate
   int errors;
   int warnings;
   int default_keep; // keep value of a "default=" or "all=" argument
   const char *prog_name;
   const char *png_path;
   const char *test_label;
   // Test seam: when set, changes the unknown chunks libpng saved in an info
   // structure before they are checked against the file.
   void (*saved_chunk_fault)(png_unknown_chunkp chunks, int count);
};

struct chunk_entry
{
   char chunk_name[5];
   png_uint_32 flag_bit;
   int unknown_to_lib; // libpng has no handler for it
   int in_all;         // "all=" applies to it
   int keep_setting;   // set by the current arguments, 0 otherwise
};

constexpr int CHUNK_COUNT = 22;
extern chunk_entry chunk_table[CHUNK_COUNT];

// Flag bits of the chunks without a PNG_INFO_ bit.
constexpr png_uint_32 FLAG_tEXt = 0x10000000;
constexpr png_uint_32 FLAG_zTXt = 0x40000000;
constexpr png_uint_32 FLAG_iTXt = 0x20000000;
constexpr png_uint_32 FLAG_sTER = 0x01000000;
constexpr png_uint_32 FLAG_vpAg = 0x02000000;

// Indices into a flag set of one read.
enum
{
   KNOWN_BEFORE = 0,   // chunks libpng processed, in the info before the image data
   UNKNOWN_BEFORE = 1, // unknown chunks stored before the image data
   KNOWN_AFTER = 2,    // chunks processed, in the end info
   UNKNOWN_AFTER = 3,  // unknown chunks stored after the image data
   FLAG_SET_SIZE = 4
};

struct builtin_test
{
   const char *name;
   int count;
   const char *args[8];
};

constexpr int BUILTIN_TEST_COUNT = 7;
extern const builtin_test builtin_tests[BUILTIN_TEST_COUNT];

// Keep words, indexed by keep value (PNG_HANDLE_CHUNK_*).
extern const char *const keep_names[4];

void run_state_init(run_state *state, const char *prog_name);

// errors, plus warnings when `strict`.
int error_total(const run_state *state, int strict);

// The keep value of a keep word, or -1.
int parse_keep(const char *word);

// The table entry with that four-letter name or flag bit; null when none.
chunk_entry *find_chunk_by_name(const char *name);
chunk_entry *find_chunk_by_flag(png_uint_32 flag);

// Reads the whole file (from its current position) with the keep options
// `args` ("NAME=keep", "default=keep", "all=keep"), fills `flags` and returns
// the default keep value the arguments set.
int read_with_options(std::FILE *file, int argc, const char *const *args,
                      png_uint_32 flags[FLAG_SET_SIZE], run_state *state, int callback);

// Rewinds the file, reads it with `args` and checks the result against the
// reference flag set `default_flags` (read with "default=save").
void compare_with_defaults(std::FILE *file, int argc, const char *const *args,
                           const png_uint_32 default_flags[FLAG_SET_SIZE], run_state *state,
                           int callback);

// The checks of compare_with_defaults() on flag sets already read: `option_flags`
// was read with the keep settings now in chunk_table and default keep `keep`.
void compare_flags(run_state *state, const png_uint_32 default_flags[FLAG_SET_SIZE],
                   const png_uint_32 option_flags[FLAG_SET_SIZE], int keep, int callback);

// Runs one built-in test, both without and with the user chunk callback; a
// libpng error in it ends only this test.
void run_named_test(std::FILE *file, const builtin_test *test,
                    const png_uint_32 default_flags[FLAG_SET_SIZE], run_state *state);

// Every chunk libpng saved as unknown (before and after the image data, in
// that order) must hold exactly the bytes of the chunk of its name, in file
// order, of the file read from `start`.  Each difference is printed and
// counted as an error.
void check_saved_chunk_data(run_state *state, std::FILE *file, long start, int callback);

png_uint_32 known_flags(run_state *state, png_inforp info);
png_uint_32 unknown_flags(run_state *state, png_inforp info);

// libpng user chunk callback: 1 drops the chunk, 0 leaves it to libpng's own
// keep setting.
int user_chunk_handler(png_structp reader, png_unknown_chunkp chunk);

// One error per set bit of `flags`; exits with status 4 for a bit that no table
// entry has.
void report_flags(run_state *state, png_uint_32 flags, const char *message);

// Checks every chunk of `chunks` (the reference read's chunks at `position`)
// against the flags `known` and `unknown` of the option read.
void verify_handling(run_state *state, int callback, int keep, png_uint_32 chunks,
                     png_uint_32 known, png_uint_32 unknown, const char *position);

// Counts an error, destroys the libpng handles and abandons the current test.
[[noreturn]] void leave_test(run_state *state);

// The whole program: returns the exit status (some failures exit directly).
int oddchunk_main(int argc, char **argv);

#endif
