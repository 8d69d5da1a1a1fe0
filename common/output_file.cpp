#include "output_file.h"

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
   const std::size_t size = dir_length + 1 + std::strlen(base) + sizeof ".XXXXXX";
   char *path = static_cast<char *>(std::malloc(size));
   if (path == nullptr)
      return nullptr;
   std::memcpy(path, name, dir_length);
   std::snprintf(path + dir_length, size - dir_length, ".%s.XXXXXX", base);
   return path;
}

int error_or(int fallback) { return errno != 0 ? errno : fallback; }

// Gives the descriptor the permissions of the file `old` (and its owner when
// that is permitted; set-id bits are dropped when it is not), or without
// `old` those a new file gets under the umask.
int take_mode(int fd, const struct stat *old)
{
   mode_t mode;
   if (old != nullptr)
   {
      mode = old->st_mode & 07777;
      if ((old->st_uid != geteuid() || old->st_gid != getegid()) &&
          fchown(fd, old->st_uid, old->st_gid) != 0)
         mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
   }
   else
   {
      const mode_t mask = umask(0);
      umask(mask);
      mode = 0666 & ~mask;
   }
   return fchmod(fd, mode) == 0 ? 0 : errno;
}

// A temporary file beside `out->name`; 0 or an errno value.
int open_beside(output_file *out, const struct stat *old)
{
   out->temp_name = temp_template(out->name);
   if (out->temp_name == nullptr)
      return ENOMEM;
   // mkstemp creates the file exclusively (O_EXCL: an existing file or
   // symbolic link of that name is never opened) with mode 0600.
   const int fd = mkstemp(out->temp_name);
   int error = fd < 0 ? errno : take_mode(fd, old);
   if (error == 0 && (out->stream = fdopen(fd, "wb")) == nullptr)
      error = error_or(ENOMEM);
   if (error == 0)
      return 0;
   if (fd >= 0)
   {
      close(fd);
      unlink(out->temp_name);
   }
   std::free(out->temp_name);
   out->temp_name = nullptr;
   return error;
}

// Copies everything in `from` (from its start) to the descriptor `to`; 0 or
// an errno value.
int copy_stream(std::FILE *from, int to)
{
   if (std::fseek(from, 0, SEEK_SET) != 0)
      return error_or(EIO);
   char buffer[65536];
   std::size_t n;
   while ((n = std::fread(buffer, 1, sizeof buffer, from)) > 0)
      for (std::size_t done = 0; done < n;)
      {
         const ssize_t w = write(to, buffer + done, n - done);
         if (w < 0 && errno == EINTR)
            continue;
         if (w <= 0)
            return error_or(EIO);
         done += static_cast<std::size_t>(w);
      }
   return std::ferror(from) ? error_or(EIO) : 0;
}

// Copies the finished scratch file into the named file, which must still be
// a regular file (opened without blocking, in case a pipe took its place).
int copy_in(output_file *out)
{
   const int fd = open(out->name, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
   if (fd < 0)
      return errno;
   struct stat st;
   int error = fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : 0;
   if (error == 0 && ftruncate(fd, 0) != 0)
      error = errno;
   if (error == 0)
      error = copy_stream(out->stream, fd);
   if (close(fd) != 0 && error == 0)
      error = errno;
   return error;
}

} // namespace

int output_open(output_file *out, const char *name, unsigned flags)
{
   out->name = name;
   out->temp_name = nullptr;
   out->stream = nullptr;
   out->how = 0;

   struct stat st;
   if (stat(name, &st) == 0 && !S_ISREG(st.st_mode))
   {
      if (S_ISDIR(st.st_mode))
         return EISDIR;
      if (flags & OUTPUT_REGULAR_ONLY)
         return OUTPUT_NOT_REGULAR;
      out->how = OUTPUT_DIRECT;
      out->stream = std::fopen(name, "wb");
      return out->stream != nullptr ? 0 : errno;
   }

   const bool exists = lstat(name, &st) == 0;
   if (!exists && errno != ENOENT)
      return errno;
   // What opening the file itself for writing would refuse (a rename could
   // replace it all the same).
   if (exists && access(name, W_OK) != 0)
      return errno;
   if (!exists || (S_ISREG(st.st_mode) && st.st_nlink == 1))
   {
      const int error = open_beside(out, exists ? &st : nullptr);
      if (error == 0)
      {
         out->how = OUTPUT_BY_RENAME;
         return 0;
      }
      // A new file needs the directory, where the temporary file failed too;
      // only a name too long for the temporary name may still be made.
      if (!exists && error != ENAMETOOLONG)
         return error;
   }

   out->stream = open_temporary_file();
   if (out->stream == nullptr)
      return error_or(EIO);
   out->how = OUTPUT_BY_COPY;
   return 0;
}

int output_commit(output_file *out)
{
   if (out->stream == nullptr)
      return EBADF;
   errno = 0;
   int error = 0;
   if (std::ferror(out->stream) || std::fflush(out->stream) != 0)
      error = error_or(EIO);

   if (out->how == OUTPUT_BY_COPY && error == 0)
      error = copy_in(out);

   errno = 0;
   if (std::fclose(out->stream) != 0 && error == 0)
      error = error_or(EIO);
   out->stream = nullptr;

   if (out->temp_name != nullptr)
   {
      if (error == 0 && std::rename(out->temp_name, out->name) != 0)
         error = errno;
      if (error != 0)
         unlink(out->temp_name);
      std::free(out->temp_name);
      out->temp_name = nullptr;
   }
   return error;
}

void output_discard(output_file *out)
{
   if (out->stream == nullptr)
      return;
   std::fclose(out->stream);
   out->stream = nullptr;
   if (out->temp_name != nullptr)
   {
      unlink(out->temp_name);
      std::free(out->temp_name);
      out->temp_name = nullptr;
   }
}

const char *output_error_text(int error)
{
   return error == OUTPUT_NOT_REGULAR ? "not a regular file" : std::strerror(error);
}

bool output_is_open_file(const char *name, int fd)
{
   struct stat a, b;
   return stat(name, &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
