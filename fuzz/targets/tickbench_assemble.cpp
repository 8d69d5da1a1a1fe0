// tickbench --assemble: one file checked and copied into an assembly, or
// rolled back.
#include <cstdio>

#include "fuzz_support.h"
#include "tickbench.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   fuzz_input input;
   if (!fuzz_input_open(&input, data, size))
      return 0;
   std::FILE *assembly = std::tmpfile();
   if (assembly != nullptr)
   {
      (void)append_png(assembly, input.path);
      std::fclose(assembly);
   }
   fuzz_input_close(&input);
   return 0;
}
