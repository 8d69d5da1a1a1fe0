// spritelay: the input as the background, no operations.
#include "fuzz_support.h"
#include "spritelay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   fuzz_input input;
   if (!fuzz_input_open(&input, data, size))
      return 0;
   const char *argv[] = {"spritelay", input.path, fuzz_scratch("out.png")};
   (void)fuzz_call_main(spritelay_main, 3, argv);
   fuzz_input_close(&input);
   return 0;
}
