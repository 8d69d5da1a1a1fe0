// rowdrain: one datastream decoded row by row.
#include "fuzz_support.h"
#include "rowdrain.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   fuzz_input input;
   if (!fuzz_input_open(&input, data, size))
      return 0;
   (void)drain_png(input.fp);
   fuzz_input_close(&input);
   return 0;
}
