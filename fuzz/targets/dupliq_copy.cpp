// dupliq copying a file to an output (through its ".tmp" name).
#include "dupliq.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   fuzz_input input;
   if (!fuzz_input_open(&input, data, size))
      return 0;
   const char *argv[] = {"dupliq", "--quiet", input.path, fuzz_scratch("out.png")};
   (void)fuzz_call_main(dupliq_main, 4, argv);
   fuzz_input_close(&input);
   return 0;
}
