// Message composition, error and warning counting, the library's error and
// warning callbacks and the non-local return to the innermost guarded section.
#include "store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Copies text after pos and always leaves room for the terminating zero. It returns the position
// of that zero, so calls can be chained. A pos at or past the end is clamped to size - 1, so
// appends after truncation add nothing. Example: with size 8, pos 5 and text "abcd", it writes
// "ab" at 5 and 6, puts the zero at 7 and returns 7.
size_t append_text(char *buffer, size_t size, size_t pos, const char *text)
{
   if (pos >= size)
      pos = size - 1;
   if (text != nullptr)
      while (pos < size - 1 && *text != 0)
         buffer[pos++] = *text++;
   buffer[pos] = 0;
   return pos;
}

size_t append_int(char *buffer, size_t size, size_t pos, int n)
{
   char number[32];
   // Formatting into a local buffer first means the number is cut by the same rule as any other
   // text.
   snprintf(number, sizeof number, "%d", n);
   return append_text(buffer, size, pos, number);
}

size_t compose_message(const png_store *ps, png_const_structp pp, char *buffer, size_t size,
                       size_t pos, const char *message)
{
   if (pp != nullptr && pp == ps->read_ptr)
   {
      pos = append_text(buffer, size, pos, "read: ");
      if (ps->read_file != nullptr)
      {
         pos = append_text(buffer, size, pos, ps->read_file->name);
         pos = append_text(buffer, size, pos, ": ");
      }
   }
   else if (pp != nullptr && pp == ps->write_ptr)
   {
      pos = append_text(buffer, size, pos, "write: ");
      pos = append_text(buffer, size, pos, ps->write_name);
      pos = append_text(buffer, size, pos, ": ");
   }
   else
      pos = append_text(buffer, size, pos, "trialux: ");

   if (ps->test_name[0] != 0)
   {
      pos = append_text(buffer, size, pos, ps->test_name);
      pos = append_text(buffer, size, pos, ": ");
   }
   return append_text(buffer, size, pos, message);
}

void print_verbose(const png_store *ps, png_const_structp pp, const char *prefix,
                   const char *message)
{
   char buffer[512];
   if (prefix != nullptr)
      fputs(prefix, stderr);
   compose_message(ps, pp, buffer, sizeof buffer, 0, message);
   fputs(buffer, stderr);
   fputc('\n', stderr);
}

void store_report(png_store *ps, png_const_structp pp, const char *message, int is_error)
{
   if (is_error)
   {
      // An error's text replaces a first warning kept earlier. A warning's text is kept only while
      // no error has been counted.
      if (ps->error_count++ == 0)
         compose_message(ps, pp, ps->first_message, sizeof ps->first_message, 0, message);
   }
   else if (ps->warning_count++ == 0 && ps->error_count == 0)
      compose_message(ps, pp, ps->first_message, sizeof ps->first_message, 0, message);

   if (ps->verbose)
      print_verbose(ps, pp, is_error ? "error: " : "warning: ", message);
   else if (ps->every_failure)
   {
      // The first failure of each test: the rest of a test (every other
      // sample of the image, say) would repeat it.
      char test[sizeof ps->failed_test];
      // An empty message leaves only the prefix and the test name, which identifies the test
      // independently of the failure text.
      compose_message(ps, pp, test, sizeof test, 0, "");
      if (strcmp(test, ps->failed_test) != 0)
      {
         memcpy(ps->failed_test, test, sizeof test);
         ++ps->failed_tests;
         char line[512];
         compose_message(ps, pp, line, sizeof line, 0, message);
         fprintf(stderr, "trialux: %s\n", line);
      }
   }
}

void store_throw(png_store *ps)
{
   ps->recovery.thrown = ps;
   if (ps->recovery.frame == nullptr)
   {
      // Nowhere to return to: only possible outside main's guarded section.
      fprintf(stderr, "trialux: error outside a guarded section: %s\n", ps->first_message);
      exit(1);
   }
   // Passing 1 makes the guarded section's setjmp return nonzero, which selects its recovery
   // branch.
   longjmp(ps->recovery.frame->env, 1);
}

void store_error_callback(png_structp pp, png_const_charp message)
{
   png_store *ps = static_cast<png_store *>(png_get_error_ptr(pp));
   // Expected errors are not counted, but they still unwind, because libpng's error handler must
   // not return.
   if (!ps->error_expected)
      store_report(ps, pp, message, 1);
   store_throw(ps);
}

void store_warning_callback(png_structp pp, png_const_charp message)
{
   png_store *ps = static_cast<png_store *>(png_get_error_ptr(pp));
   // An expected warning is not counted. The flag records that it arrived, so the caller can tell
   // it occurred.
   if (!ps->warning_expected)
      store_report(ps, pp, message, 0);
   else
      ps->warning_seen = 1;
}

bool test_failed(const store_modifier *pm)
{
   const png_store *ps = &pm->store;
   // Each of report_errors, verbose and every_failure keeps a failure from stopping the run.
   // Warnings count only when warnings_fatal is set.
   return !pm->report_errors && !ps->verbose && !ps->every_failure &&
          (ps->error_count > 0 || (ps->warnings_fatal && ps->warning_count > 0));
}
