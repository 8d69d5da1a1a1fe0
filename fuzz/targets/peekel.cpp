// peekel: two pixels of one file (the first, and one chosen by the input).
#include "fuzz_support.h"
#include "peekel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   fuzz_input input;
   if (!fuzz_input_open(&input, data, size))
      return 0;
   std::FILE *out = std::fopen("/dev/null", "w");
   (void)peek_pixel(input.fp, 0, 0, out);
   std::rewind(input.fp);
   const png_uint_32 x = size > 1 ? data[size - 1] % 17U : 1U,
                     y = size > 2 ? data[size - 2] % 17U : 1U;
   (void)peek_pixel(input.fp, x, y, out);
   std::fclose(out);
   fuzz_input_close(&input);
   return 0;
}
