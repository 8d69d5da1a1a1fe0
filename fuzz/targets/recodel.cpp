// recodel: one file copied as 8-bit RGBA through the simplified interface.
#include "fuzz_support.h"
#include "recodel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   fuzz_input input;
   if (!fuzz_input_open(&input, data, size))
      return 0;
   (void)recode_file(input.path, fuzz_scratch("out.png"));
   fuzz_input_close(&input);
   return 0;
}
