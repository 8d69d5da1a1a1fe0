// oddchunk: the reference read, then one built-in keep test chosen by the
// input's last byte (every test reads the file twice).
#include <csetjmp>

#include "fuzz_support.h"
#include "oddchunk.h"

namespace {
// A test label other than the initialization's, so that a libpng error
// returns to the jump point below instead of ending the process.
const char FUZZ_LABEL[] = "fuzz";

run_state state;

bool reference_read(std::FILE *file, png_uint_32 flags[FLAG_SET_SIZE])
{
   static const char *const reference_args[] = {"default=save"};
   state.test_label = FUZZ_LABEL;
   if (setjmp(state.jump) == 0)
   {
      (void)read_with_options(file, 1, reference_args, flags, &state, 0);
      return true;
   }
   return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   fuzz_input input;
   if (size == 0 || !fuzz_input_open(&input, data, size))
      return 0;
   run_state_init(&state, "oddchunk");
   state.png_path = input.path;
   png_uint_32 flags[FLAG_SET_SIZE] = {0, 0, 0, 0};
   if (reference_read(input.fp, flags))
      run_named_test(input.fp, &builtin_tests[data[size - 1] % BUILTIN_TEST_COUNT], flags, &state);
   fuzz_input_close(&input);
   return 0;
}
