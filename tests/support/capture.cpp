/*
 * Moves descriptor 1 or 2 onto a temporary file and back, so anything the process writes there is
 * collected as text. Each stream has one static record, whose saved field is -1 when idle and
 * holds a duplicate of the original descriptor while a capture runs. Calls to begin and end must
 * alternate for each stream. Misuse or a failed redirect is reported as a non-fatal gtest failure.
 */
#include "capture.h"

#include <cstdio>
#include <iostream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "files.h"

namespace {

struct stream_capture
{
   int fd;            // 1 or 2
   std::FILE *stream; // stdout or stderr
   int saved = -1;    // duplicate of the original descriptor while capturing
   std::FILE *file = nullptr;
};

stream_capture out_capture{STDOUT_FILENO, stdout};
stream_capture err_capture{STDERR_FILENO, stderr};

// Flushed before each switch so that text buffered for the old destination lands there and not in
// the other.
void flush_all(stream_capture *c)
{
   std::cout.flush();
   std::cerr.flush();
   std::fflush(c->stream);
}

void begin(stream_capture *c)
{
   if (c->saved >= 0)
   {
      ADD_FAILURE() << "descriptor " << c->fd << " is already being captured";
      return;
   }
   flush_all(c);
   c->file = std::tmpfile();
   if (c->file == nullptr)
   {
      ADD_FAILURE() << "no temporary file for capturing descriptor " << c->fd;
      return;
   }
   c->saved = dup(c->fd);
   // dup keeps a copy of the real descriptor, then dup2 points the descriptor at the temporary
   // file; if either fails, all of it is undone and the stream stays uncaptured.
   if (c->saved < 0 || dup2(fileno(c->file), c->fd) < 0)
   {
      ADD_FAILURE() << "cannot redirect descriptor " << c->fd;
      if (c->saved >= 0)
         close(c->saved);
      c->saved = -1;
      std::fclose(c->file);
      c->file = nullptr;
   }
}

std::string end(stream_capture *c)
{
   if (c->saved < 0)
   {
      ADD_FAILURE() << "descriptor " << c->fd << " is not being captured";
      return std::string();
   }
   flush_all(c);
   // The original is restored before reading, so later output goes back where it went before.
   dup2(c->saved, c->fd);
   close(c->saved);
   c->saved = -1;

   const std::string text = as_string(stream_contents(c->file));
   std::fclose(c->file);
   c->file = nullptr;
   return text;
}

} // namespace

void capture_stdout() { begin(&out_capture); }
std::string captured_stdout() { return end(&out_capture); }
void capture_stderr() { begin(&err_capture); }
std::string captured_stderr() { return end(&err_capture); }
