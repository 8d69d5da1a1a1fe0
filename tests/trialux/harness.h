// Helpers for the trialux tests: a fresh run-wide state, guarded calls,
// library structures on the store's callbacks and pools, the raw bytes of a
// stored file, transform steps of a test's own, and running code or
// trialux_main in a child process (with a fault injected after the standard
// images are made).
#ifndef TRIALUX_TEST_HARNESS_H
#define TRIALUX_TEST_HARNESS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver.h"
#include "images.h"
#include "pixel.h"
#include "store.h"

using bytes = std::vector<std::uint8_t>;

// A zeroed, initialised state with every program-wide variable at its start
// value (reset_run_state: generators, transform list) and the image buffer
// reserved as main does.  Destroyed (store_destroy) at scope end, when the
// program-wide variables are reset again, so that no test leaves them changed.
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
template <class F>
bool guarded(png_store *ps, F &&f)
{
   volatile bool ok = true;
   TRY(ps) { f(); }
   CATCH(thrown) { ok = false; }
   ENDTRY;
   return ok;
}

// A read structure on the store's callbacks, registered as the store's read
// structure so that messages are composed as "read: ..."; the caller
// destroys it (png_destroy_read_struct(&ps->read_ptr, ...)).
png_structp registered_read_struct(png_store *ps);

// Library structures drawing from the store's read or write pool, not
// registered as the store's structures, so that pool problems are reported,
// not raised.
png_structp pooled_read_struct(png_store *ps);
png_structp pooled_write_struct(png_store *ps);

// The bytes of a stored file, oldest block first.
bytes stored_bytes(const store_entry *pe);
const store_entry *find_entry(const png_store *ps, png_uint_32 id);

// Reads a stored file back through store_read_callback (the re-cutting
// reader), as libpng would see it, without libpng.
bytes read_recut(png_store *ps, png_uint_32 id, bool progressive_sizes);

// Files an image under the id of the 8-bit gray standard image, so that it
// replaces the real one, with byte `byte` of row `y` XORed with `mask` and,
// with `zero_gamma`, an out-of-range gAMA chunk (gamma 0) after the header.
void file_changed_gray8(png_store *ps, png_uint_32 y, unsigned byte, png_byte mask,
                        bool zero_gamma = false);

// The transform of that name in transform_list, or nullptr.
xform_step *find_step(const char *name);

// The parts of a test's own transform step that only pass on to the next
// step of the chain.
void forward_prepare(const xform_step *s, xform_check *xc);
void forward_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip);
void forward_apply(const xform_step *s, pixel_value *px, png_structp pp, const xform_check *xc);

struct child_result
{
   int status = -1;
   std::string out, err;
};

// Forks; the child runs f with its standard output and error captured and
// exits with status 0 when f returns.  The status is -1 when the child was
// killed.
child_result run_in_child(const std::function<void()> &f);

// Forks; the child installs `hook` (may be null) and runs trialux_main with
// the arguments (argv[0] = "trialux").
child_result run_main_in_child(void (*hook)(store_modifier *),
                               const std::vector<std::string> &args);

#endif
