// xformex in single mode: every single read transform on one file.
#include "fuzz_support.h"
#include "xformex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   fuzz_input input;
   if (!fuzz_input_open(&input, data, size))
      return 0;
   const char *argv[] = {"xformex", "--quiet", input.path};
   (void)fuzz_call_main(xformex_main, 3, argv);
   fuzz_input_close(&input);
   return 0;
}
