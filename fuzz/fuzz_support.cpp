/*
 * Helpers for fuzz targets: they turn input bytes into a memory-backed file with a path, hand out
 * stable paths in a per-process scratch directory, silence standard output, and call a program's
 * main with a built argv.
 */
#include "fuzz_support.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

bool fuzz_input_open(fuzz_input *input, const std::uint8_t *data, std::size_t size)
{
   input->fp = nullptr;
   // memfd_create failing makes the caller skip the input.
   input->fd = memfd_create("fuzz-input", 0);
   if (input->fd < 0)
      return false;
   std::size_t done = 0;
   // write may store fewer bytes than asked, so it loops until every byte is written.
   while (done < size)
   {
      const ssize_t n = write(input->fd, data + done, size - done);
      if (n <= 0)
      {
         close(input->fd);
         return false;
      }
      done += static_cast<std::size_t>(n);
   }
   std::snprintf(input->path, sizeof input->path, "/proc/self/fd/%d", input->fd);
   // Opening the file again through /proc gives a new stream at offset 0, separate from the fd's
   // offset left at the end by the writes.
   input->fp = std::fopen(input->path, "rb");
   if (input->fp == nullptr)
   {
      close(input->fd);
      return false;
   }
   return true;
}

void fuzz_input_close(fuzz_input *input)
{
   if (input->fp != nullptr)
      std::fclose(input->fp);
   close(input->fd);
}

namespace {
std::string scratch_dir;

void remove_scratch()
{
   std::error_code ignored; // a scratch directory left behind is harmless
   if (!scratch_dir.empty())
      std::filesystem::remove_all(scratch_dir, ignored);
}
} // namespace

const char *fuzz_scratch(const char *name)
{
   // Each name keeps its own string: callers hold several paths at once.
   static std::map<std::string, std::string> paths;
   // The directory is made on the first call only, and its removal is registered once with atexit.
   if (scratch_dir.empty())
   {
      char templ[] = "/tmp/crcanary-fuzz-XXXXXX";
      if (mkdtemp(templ) == nullptr)
         std::abort();
      scratch_dir = templ;
      std::atexit(remove_scratch);
   }
   // std::map nodes never move, so the returned c_str stays valid for later calls.
   std::string &path = paths[name];
   if (path.empty())
      path = scratch_dir + "/" + name;
   return path.c_str();
}

void fuzz_quiet_stdout()
{
   // Flushing first sends any output already buffered to the old standard output before it is
   // redirected.
   std::fflush(stdout);
   const int null = open("/dev/null", O_WRONLY);
   if (null >= 0)
   {
      dup2(null, 1);
      close(null);
   }
}

int fuzz_call_main(int (*main_fn)(int, char **), int argc, const char *const *argv)
{
   char *args[16];
   for (int i = 0; i < argc && i < 15; ++i)
      args[i] = const_cast<char *>(argv[i]);
   // argv must end with a null pointer, as a real main receives it.
   args[argc] = nullptr;
   return main_fn(argc, args);
}
