// zmender stripping every ancillary chunk it may and re-cutting IDAT.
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
   global.strip = STRIP_ALL;
   global.max_idat_size = size > 0 ? 1U + data[size - 1] % 64U : 7U;
   check_one_file(&global, input.path, fuzz_scratch("out.png"));
   global_teardown(&global);
   fuzz_input_close(&input);
   return 0;
}
