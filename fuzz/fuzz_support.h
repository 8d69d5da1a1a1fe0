#ifndef CRCANARY_FUZZ_SUPPORT_H
#define CRCANARY_FUZZ_SUPPORT_H

// Shared by the fuzz targets: each target is one LLVMFuzzerTestOneInput that
// hands the input bytes to a program's library functions.

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

// The input as a regular file in memory (memfd): `path` opens it by name
// ("/proc/self/fd/N"), `fp` is open for reading at its start. Programs see a
// regular file of the input's size, as they would on disk.
struct fuzz_input
{
   int fd;
   std::FILE *fp;
   char path[64];
};

bool fuzz_input_open(fuzz_input *input, const std::uint8_t *data, std::size_t size);
void fuzz_input_close(fuzz_input *input);

// A path in this process's private scratch directory (made on first use,
// removed at exit), for the outputs that programs write; the same name gives
// the same pointer for the life of the process.
const char *fuzz_scratch(const char *name);

// Standard output and standard error go to /dev/null while `quiet` is set,
// so that fuzzing is not slowed down by the programs' messages. The replay
// program keeps standard error.
void fuzz_quiet_stdout();

// Calls a program's main with the given arguments (argv[0] first).
int fuzz_call_main(int (*main_fn)(int, char **), int argc, const char *const *argv);

#endif
