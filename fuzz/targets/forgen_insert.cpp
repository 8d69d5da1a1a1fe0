// forgen --insert: the input's first byte picks the chunk and the colour
// type, the rest is the parameter text. forgen ends a bad request with exit(1);
// the build wraps exit so that the call returns here instead (see
// fuzz/CMakeLists.txt).
#include <csetjmp>
#include <cstdlib>
#include <string>

#include "forgen.h"
#include "fuzz_support.h"

namespace {
std::jmp_buf exit_return;
bool exit_armed = false;
} // namespace

extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status)
{
   if (exit_armed)
   {
      exit_armed = false;
      std::longjmp(exit_return, 1);
   }
   __real_exit(status);
}

namespace {
// Files named with "<" are not read, and a "count*pattern" count stays
// below 100000: both are the user's own choice of cost, not the data's.
std::string parameters(const std::uint8_t *data, std::size_t size)
{
   std::string text;
   int digits = 0;
   for (std::size_t i = 0; i < size; ++i)
   {
      const char c = data[i] == 0 || data[i] == '<' ? '_' : static_cast<char>(data[i]);
      digits = c >= '0' && c <= '9' ? digits + 1 : 0;
      if (digits <= 5)
         text += c;
   }
   return text;
}

void run(const char *name, const char *type, std::string *text)
{
   const char *argv[] = {"forgen",    "--small", "--insert", name,
                         &(*text)[0], type,      "8",        fuzz_scratch("out.png")};
   if (setjmp(exit_return) == 0)
   {
      exit_armed = true;
      (void)fuzz_call_main(forgen_main, 8, argv);
      exit_armed = false;
   }
   // forgen closes (and discards) a named output itself, also before it
   // ends by exit, so nothing is left open here.
   output_name = nullptr;
   output_file = nullptr;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   static const char *const names[] = {"tEXt", "zTXt", "iTXt", "iCCP", "hIST", "sBIT"};
   static const char *const types[] = {"gray", "rgb", "palette", "rgb alpha"};
   if (size < 1)
      return 0;
   std::string text = parameters(data + 1, size - 1);
   run(names[data[0] % 6], types[(data[0] / 6) % 4], &text);
   return 0;
}
