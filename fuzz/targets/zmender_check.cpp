// zmender checking one file: chunk walk, CRCs and zlib streams, no output.
#include "zmender_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   return fuzz_zmender(
      data, size, [](struct global *, const std::uint8_t *, std::size_t) {}, nullptr);
}
