/*
 * Writes a named output so that it appears only when finished, in one of three modes chosen by
 * safe_output_open: a temporary file beside the name that safe_output_commit renames over it, an
 * unnamed scratch file whose bytes commit copies into the existing name, or the device or pipe
 * itself. The mode is recorded in temp_name and direct, which commit and safe_output_discard read
 * to decide how to finish. An opened stream is ended by one of those two calls.
 */
#include "safe_output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tempfile.h"

namespace {

// "DIR/.BASE.XXXXXX" for the name "DIR/BASE" (or ".BASE.XXXXXX" without a
// directory part), malloc'd; null when out of memory.
char *temp_template(const char *name)
{
   const char *slash = std::strrchr(name, '/');
   const std::size_t dir_length = slash != nullptr ? static_cast<std::size_t>(slash - name) + 1 : 0;
   const char *base = name + dir_length;
   // Example: "out/a.png" gives dir_length 4 and size 4 + 1 + 5 + 8 = 18, room for
   // "out/.a.png.XXXXXX" and its NUL, which the sizeof of the suffix includes.
   const std::size_t size = dir_length + 1 + std::strlen(base) + sizeof ".XXXXXX";
   char *path = static_cast<char *>(std::malloc(size));
   if (path == nullptr)
      return nullptr;
   std::memcpy(path, name, dir_length);
   std::snprintf(path + dir_length, size - dir_length, ".%s.XXXXXX", base);
   return path;
}

unsigned current_umask()
{
   // The umask can be read only by setting it, so it is set to 0 and restored at once.
   const mode_t mask = umask(0);
   umask(mask);
   return static_cast<unsigned>(mask);
}

// Copies everything in `from` (from its start) to `to`; 0 or an errno value.
int copy_stream(std::FILE *from, std::FILE *to)
{
   // Rewinds first, because the scratch file's position is at the end of what was written.
   if (std::fseek(from, 0, SEEK_SET) != 0)
      return errno != 0 ? errno : EIO;
   char buffer[65536];
   std::size_t n;
   while ((n = std::fread(buffer, 1, sizeof buffer, from)) > 0)
      if (std::fwrite(buffer, 1, n, to) != n)
         return errno != 0 ? errno : EIO;
   if (std::ferror(from))
      return errno != 0 ? errno : EIO;
   return 0;
}

} // namespace

std::FILE *safe_output_open(safe_output *out, const char *name)
{
   out->name = name;
   out->temp_name = nullptr;
   out->stream = nullptr;
   // The mode a new file gets, as if fopen had created it.
   out->mode = 0666 & ~current_umask();
   out->direct = false;

   struct stat st;
   // stat follows links, so a link to a device is written directly too; a name that does not exist
   // goes on.
   if (stat(name, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
   {
      out->direct = true;
      out->stream = std::fopen(name, "wb");
      return out->stream;
   }

   bool plain = true;
   if (lstat(name, &st) == 0)
   {
      // lstat does not follow links: a symbolic link, or a file with more than one link, goes to
      // copy mode so it still leads to the same file; a plain file keeps its permission bits.
      plain = S_ISREG(st.st_mode) && st.st_nlink == 1;
      if (plain)
         out->mode = st.st_mode & 07777;
   }
   else if (errno != ENOENT)
      return nullptr;

   if (plain)
   {
      out->temp_name = temp_template(name);
      if (out->temp_name == nullptr)
      {
         errno = ENOMEM;
         return nullptr;
      }
      // mkstemp creates the file exclusively (O_EXCL: an existing file or
      // symbolic link of that name is never opened) with mode 0600.
      const int fd = mkstemp(out->temp_name);
      if (fd >= 0)
      {
         out->stream = fdopen(fd, "wb");
         if (out->stream != nullptr)
            return out->stream;
         const int saved = errno;
         close(fd);
         unlink(out->temp_name);
         errno = saved;
      }
      // Holds the mkstemp or fdopen error, reported when the name does not exist.
      const int saved = errno;
      std::free(out->temp_name);
      out->temp_name = nullptr;
      // A new file needs the directory, where the temporary file failed too.
      if (lstat(name, &st) != 0)
      {
         errno = saved;
         return nullptr;
      }
   }

   // Copy mode: the output must be writable now, so that a bad name fails
   // before any work is done.
   if (access(name, W_OK) != 0)
      return nullptr;
   // temp_name is null here, which commit takes as copy mode.
   out->stream = open_temporary_file();
   if (out->stream == nullptr && errno == 0)
      errno = EIO;
   return out->stream;
}

int safe_output_commit(safe_output *out)
{
   if (out->stream == nullptr)
      return EBADF;
   int error = 0;
   if (std::fflush(out->stream) != 0 || std::ferror(out->stream))
      error = errno != 0 ? errno : EIO;

   if (out->temp_name != nullptr)
   {
      // Done before closing, because mkstemp created the file with mode 0600.
      if (error == 0 && fchmod(fileno(out->stream), static_cast<mode_t>(out->mode)) != 0)
         error = errno;
      if (std::fclose(out->stream) != 0 && error == 0)
         error = errno != 0 ? errno : EIO;
      out->stream = nullptr;
      // After any earlier error the rename is skipped and the temporary file removed, so the name
      // keeps what it held.
      if (error == 0 && std::rename(out->temp_name, out->name) != 0)
         error = errno;
      if (error != 0)
         unlink(out->temp_name);
      std::free(out->temp_name);
      out->temp_name = nullptr;
      return error;
   }

   if (out->direct)
   {
      if (std::fclose(out->stream) != 0 && error == 0)
         error = errno != 0 ? errno : EIO;
      out->stream = nullptr;
      return error;
   }

   if (error == 0)
   {
      // Opening with "wb" truncates the existing file only once the whole output has reached the
      // scratch file without error.
      std::FILE *target = std::fopen(out->name, "wb");
      if (target == nullptr)
         error = errno;
      else
      {
         error = copy_stream(out->stream, target);
         if (std::fflush(target) != 0 && error == 0)
            error = errno != 0 ? errno : EIO;
         if (std::fclose(target) != 0 && error == 0)
            error = errno != 0 ? errno : EIO;
      }
   }
   // Closed whatever the outcome; the scratch file has no name, so closing frees it.
   std::fclose(out->stream);
   out->stream = nullptr;
   return error;
}

void safe_output_discard(safe_output *out)
{
   if (out->stream == nullptr)
      return;
   std::fclose(out->stream);
   out->stream = nullptr;
   // In copy mode the name was never touched, and in direct mode the bytes already went to the
   // device.
   if (out->temp_name != nullptr)
   {
      unlink(out->temp_name);
      std::free(out->temp_name);
      out->temp_name = nullptr;
   }
}
