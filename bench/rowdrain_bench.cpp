// Helper of rowdrain_memory.sh, compiled by that script.
//   rowdrain_bench make WIDTH HEIGHT INTERLACE OUT.png
//       writes an 8-bit RGB image row by row (never held whole), interlaced
//       when INTERLACE is 1, with fast compression.
//   rowdrain_bench peak INPUT PROGRAM [ARGS...]
//       runs PROGRAM with INPUT on standard input and prints
//       "<exit status> <peak resident set in KiB> <seconds>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <png.h>

namespace {

int make_image(png_uint_32 width, png_uint_32 height, int interlace, const char *name)
{
   std::FILE *out = std::fopen(name, "wb");
   if (out == nullptr)
   {
      std::perror(name);
      return 1;
   }
   png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
   png_infop info = png_create_info_struct(png);
   // Only plain storage below the jump point.
   png_bytep row = static_cast<png_bytep>(std::malloc(static_cast<std::size_t>(width) * 3));
   if (setjmp(png_jmpbuf(png)))
   {
      png_destroy_write_struct(&png, &info);
      std::free(row);
      std::fclose(out);
      return 1;
   }
   png_init_io(png, out);
   png_set_compression_level(png, 1);
   png_set_filter(png, 0, PNG_FILTER_SUB);
   png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB,
                interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                PNG_FILTER_TYPE_DEFAULT);
   png_write_info(png, info);
   const int passes = png_set_interlace_handling(png);
   for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y)
      {
         // Gradients with some texture: compressible, but not trivially.
         for (png_uint_32 x = 0; x < width; ++x)
         {
            row[3 * x] = static_cast<png_byte>(x + y);
            row[3 * x + 1] = static_cast<png_byte>((x >> 4) ^ (y >> 4));
            row[3 * x + 2] = static_cast<png_byte>((x * y) >> 9);
         }
         png_write_row(png, row);
      }
   png_write_end(png, info);
   png_destroy_write_struct(&png, &info);
   std::free(row);
   return std::fclose(out) == 0 ? 0 : 1;
}

int measure(const char *input, char **command)
{
   const auto start = std::chrono::steady_clock::now();
   const pid_t pid = fork();
   if (pid < 0)
   {
      std::perror("fork");
      return 1;
   }
   if (pid == 0)
   {
      const int fd = open(input, O_RDONLY);
      if (fd < 0 || dup2(fd, 0) < 0)
         _exit(126);
      execv(command[0], command);
      _exit(127);
   }
   int status = 0;
   struct rusage usage;
   if (wait4(pid, &status, 0, &usage) != pid)
   {
      std::perror("wait4");
      return 1;
   }
   const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   std::printf("%d %ld %.2f\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss,
               seconds);
   return 0;
}

} // namespace

int main(int argc, char **argv)
{
   if (argc == 6 && std::strcmp(argv[1], "make") == 0)
      return make_image(static_cast<png_uint_32>(std::strtoul(argv[2], nullptr, 10)),
                        static_cast<png_uint_32>(std::strtoul(argv[3], nullptr, 10)),
                        std::atoi(argv[4]), argv[5]);
   if (argc >= 4 && std::strcmp(argv[1], "peak") == 0)
      return measure(argv[2], argv + 3);
   std::fprintf(stderr, "usage: rowdrain_bench make WIDTH HEIGHT INTERLACE OUT.png\n"
                        "       rowdrain_bench peak INPUT PROGRAM [ARGS...]\n");
   return 2;
}
