// zmender with "-o" and an output: window search and the corrected copy.
#include "fuzz_support.h"
#include "zmender.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   fuzz_input input;
   if (!fuzz_input_open(&input, data, size))
      return 0;
   struct global global;
   global_setup(&global);
   global.quiet = 2;
   global.optimize = 1;
   check_one_file(&global, input.path, fuzz_scratch("out.png"));
   global_teardown(&global);
   fuzz_input_close(&input);
   return 0;
}
