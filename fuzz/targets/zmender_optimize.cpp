// zmender with "-o" and an output: window search and the corrected copy.
#include "zmender_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   return fuzz_zmender(
      data, size, [](struct global *g, const std::uint8_t *, std::size_t) { g->optimize = 1; },
      fuzz_scratch("out.png"));
}
