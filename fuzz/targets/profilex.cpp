// profilex: the embedded ICC profile of one file.
#include <cstdlib>

#include "fuzz_support.h"
#include "profilex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   fuzz_input input;
   if (!fuzz_input_open(&input, data, size))
      return 0;
   png_uint_32 length = 0;
   png_byte *profile = read_profile(input.fp, &length);
   // read_profile can return either null or the no_profile value when there is no buffer to
   // release, so std::free gets only a pointer that is neither; length goes unused.
   if (profile != nullptr && profile != no_profile)
      std::free(profile);
   fuzz_input_close(&input);
   return 0;
}
