// roundtrex: one read, write and compare round trip.
#include "fuzz_support.h"
#include "roundtrex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   fuzz_input input;
   if (!fuzz_input_open(&input, data, size))
      return 0;
   reset_run_state();
   (void)round_trip_file(input.path, fuzz_scratch("out.png"));
   fuzz_input_close(&input);
   return 0;
}
