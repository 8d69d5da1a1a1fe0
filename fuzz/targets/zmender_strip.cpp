// zmender stripping every ancillary chunk it may and re-cutting IDAT.
#include "zmender_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   return fuzz_zmender(
      data, size,
      [](struct global *g, const std::uint8_t *d, std::size_t n) {
         g->strip = STRIP_ALL;
         g->max_idat_size = n > 0 ? 1U + d[n - 1] % 64U : 7U;
      },
      fuzz_scratch("out.png"));
}
