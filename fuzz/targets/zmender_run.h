// What the zmender fuzz targets share: the input as a file, one run of
// check_one_file() with the target's settings, and the clean-up.
#ifndef FUZZ_ZMENDER_RUN_H
#define FUZZ_ZMENDER_RUN_H

#include "fuzz_support.h"
#include "zmender.h"

// `configure` sets the target's options on a quiet run; `output` is null for
// a check without a copy.
inline int fuzz_zmender(const std::uint8_t *data, std::size_t size,
                        void (*configure)(struct global *, const std::uint8_t *, std::size_t),
                        const char *output)
{
   fuzz_input input;
   if (!fuzz_input_open(&input, data, size))
      return 0;
   struct global global;
   global_setup(&global);
   global.quiet = 2;
   configure(&global, data, size);
   check_one_file(&global, input.path, output);
   global_teardown(&global);
   fuzz_input_close(&input);
   return 0;
}

#endif
