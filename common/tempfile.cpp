/*
 * Creates unnamed scratch files: each attempt forms a name from the process id and a random number
 * in CRCANARY_TEMP_DIR, opens it exclusively with owner-only access, and unlinks it at once so
 * only the stream keeps it.
 */
#include "tempfile.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#ifndef CRCANARY_TEMP_DIR
#define CRCANARY_TEMP_DIR "/tmp/"
#endif

#ifndef O_LARGEFILE
#define O_LARGEFILE 0
#endif

const char *temporary_directory() { return CRCANARY_TEMP_DIR; }

std::FILE *open_temporary_file()
{
   const int pid = static_cast<int>(getpid());

   // A name that exists fails O_EXCL, and another random name is tried.
   for (int attempt = 0; attempt < 100; ++attempt)
   {
      const unsigned int r = arc4random();
      char *path = nullptr;
      if (asprintf(&path, CRCANARY_TEMP_DIR "tmpfile.%d-%u", pid, r) < 0)
         return nullptr;

      const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_LARGEFILE, 0600);
      if (fd >= 0)
      {
         std::FILE *stream = fdopen(fd, "w+");
         unlink(path);
         std::free(path);
         if (stream == nullptr)
            close(fd);
         return stream;
      }
      std::free(path);
   }
   return nullptr;
}
