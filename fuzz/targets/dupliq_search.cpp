// dupliq's search, cut to one step (two levels of one fixed setting).
#include "dupliq.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   fuzz_input input;
   if (!fuzz_input_open(&input, data, size))
      return 0;
   const char *argv[] = {
      "dupliq",          "--quiet",      "--nowrite",   "--search", "--strategy=default",
      "--windowBits=15", "--memLevel=8", "--level=all", input.path};
   (void)fuzz_call_main(dupliq_main, 9, argv);
   fuzz_input_close(&input);
   return 0;
}
