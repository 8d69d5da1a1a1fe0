// zmender checking one file: chunk walk, CRCs and zlib streams, no output.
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
   check_one_file(&global, input.path, nullptr);
   global_teardown(&global);
   fuzz_input_close(&input);
   return 0;
}
