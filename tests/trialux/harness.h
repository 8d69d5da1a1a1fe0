// Helpers for the trialux tests: a fresh run-wide state, guarded calls, the
// raw bytes of a stored file, and running trialux_main in a child process
// with a fault injected after the standard images are made.
#ifndef TRIALUX_TEST_HARNESS_H
#define TRIALUX_TEST_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "driver.h"
#include "images.h"
#include "pixel.h"
#include "store.h"

using bytes = std::vector<std::uint8_t>;

// A zeroed, initialised state with the generators at their start values and
// the image buffer reserved as main does.  Destroyed (store_destroy) at scope
// end.
struct fresh_state
{
   fresh_state();
   ~fresh_state();
   fresh_state(const fresh_state &) = delete;
   fresh_state &operator=(const fresh_state &) = delete;
   store_modifier *pm;
   png_store *ps() { return &pm->store; }
};

// Runs f inside a guarded section; returns false when it ended by an error.
template <class F> bool guarded(png_store *ps, F &&f)
{
   volatile bool ok = true;
   TRY(ps)
   {
      f();
   }
   CATCH(thrown)
   {
      ok = false;
   }
   ENDTRY;
   return ok;
}

// The bytes of a stored file, oldest block first.
bytes stored_bytes(const store_entry *pe);
const store_entry *find_entry(const png_store *ps, png_uint_32 id);

// Reads a stored file back through store_read_callback (the re-cutting
// reader), as libpng would see it, without libpng.
bytes read_recut(png_store *ps, png_uint_32 id, bool progressive_sizes);

// Files an image under the id of the 8-bit gray standard image, so that it
// replaces the real one, with byte `byte` of row `y` XORed with `mask`.
void file_changed_gray8(png_store *ps, png_uint_32 y, unsigned byte, png_byte mask);

struct child_result
{
   int status = -1;
   std::string out, err;
};

// Forks; the child installs `hook` (may be null) and runs trialux_main with
// the arguments (argv[0] = "trialux").
child_result run_main_in_child(void (*hook)(store_modifier *),
                               const std::vector<std::string> &args);

#endif
