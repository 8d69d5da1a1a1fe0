#include "profilex.h"
#include "version.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"

#include "read_limits.h"

namespace {

png_byte no_profile_marker;

// The help text, also printed on standard error when no file is named.
const char help_text[] =
   "Usage: profilex [-q] PNG-FILE...\n"
   "Write the ICC profile embedded in each PNG file (its iCCP chunk) to a file\n"
   "named after it with the extension replaced by \".icc\".  A PNG file is\n"
   "never overwritten by its own profile.\n"
   "\n"
   "Options:\n"
   "  -q          no progress lines for the files after it\n"
   "  -h, --help  print this help and exit\n"
   "  --version   print the version and exit\n"
   "\n"
   "Exit status:\n"
   "  0  at least one profile was written\n"
   "  1  no profile was written (also with no file)\n";

// Library state of the current read, kept outside the frame libpng jumps to.
struct profile_read
{
   png_structp png;
   png_infop info;
};

profile_read reading;
read_limits limits;

// libpng may allocate no more than the input can hold; see read_limits.h.
png_structp create_bounded_reader(std::FILE *stream)
{
   read_limits_init(&limits, stream_size(stream), 0);
   return read_limits_create_read(&limits, nullptr, nullptr, nullptr);
}

} // namespace

png_byte *const no_profile = &no_profile_marker;

png_byte *read_profile(std::FILE *stream, png_uint_32 *length)
{
   *length = 0;
   reading = profile_read{};
   reading.png = create_bounded_reader(stream);
   if (reading.png == nullptr)
   {
      std::fprintf(stderr, "profilex: version library mismatch?\n");
      return nullptr;
   }

   if (setjmp(*png_set_longjmp_fn(reading.png, longjmp, sizeof(jmp_buf))))
   {
      png_destroy_read_struct(&reading.png, &reading.info, nullptr);
      return nullptr;
   }

   png_init_io(reading.png, stream);
   reading.info = png_create_info_struct(reading.png);
   if (reading.info == nullptr)
      png_error(reading.png, "OOM allocating info structure");
   png_read_info(reading.png, reading.info);

   png_byte *result = no_profile;
   png_charp profile_name;
   int compression;
   png_bytep profile;
   if (png_get_iCCP(reading.png, reading.info, &profile_name, &compression, &profile, length))
   {
      result = static_cast<png_byte *>(std::malloc(*length));
      if (result == nullptr)
         png_error(reading.png, "OOM allocating profile buffer");
      std::memcpy(result, profile, *length);
   }

   png_destroy_read_struct(&reading.png, &reading.info, nullptr);
   return result;
}

char *profile_file_name(const char *name)
{
   const char *dot = std::strrchr(name, '.');
   const std::size_t stem = dot != nullptr ? static_cast<std::size_t>(dot - name)
                                           : std::strlen(name);
   char *output = static_cast<char *>(std::malloc(stem + sizeof ".icc"));
   if (output != nullptr)
   {
      std::memcpy(output, name, stem);
      std::memcpy(output + stem, ".icc", sizeof ".icc");
   }
   return output;
}

std::FILE *open_profile_output(const char *output_name, const struct stat *input, bool *same_file)
{
   *same_file = false;
   // Opened without truncation: the file is emptied only once it is known
   // not to be the input (a name such as "x.icc" maps to itself).
   const int fd = open(output_name, O_WRONLY | O_CREAT, 0666);
   if (fd < 0)
      return nullptr;
   struct stat st;
   if (fstat(fd, &st) != 0)
   {
      close(fd);
      return nullptr;
   }
   if (st.st_dev == input->st_dev && st.st_ino == input->st_ino)
   {
      *same_file = true;
      close(fd);
      return nullptr;
   }
   if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)
   {
      close(fd);
      return nullptr;
   }
   std::FILE *stream = fdopen(fd, "wb");
   if (stream == nullptr)
      close(fd);
   return stream;
}

int extract_profile(const char *name, int verbose)
{
   std::FILE *input = std::fopen(name, "rb");
   if (input == nullptr)
   {
      std::fprintf(stderr, "%s: could not open file\n", name);
      return 0;
   }
   struct stat input_stat;
   if (fstat(fileno(input), &input_stat) != 0)
   {
      std::fprintf(stderr, "%s: could not open file\n", name);
      std::fclose(input);
      return 0;
   }

   png_uint_32 length;
   png_byte *profile = read_profile(input, &length);
   std::fclose(input);

   if (profile == nullptr)
      return 0; // libpng has reported the error

   if (profile == no_profile)
   {
      if (verbose)
         std::printf("%s has no profile\n", name);
      return 0;
   }

   int written = 0;
   char *output_name = profile_file_name(name);
   if (output_name == nullptr)
      std::fprintf(stderr, "%s: OOM allocating string!\n", name);
   else
   {
      bool same_file = false;
      std::FILE *output = open_profile_output(output_name, &input_stat, &same_file);
      if (same_file)
         std::fprintf(stderr, "%s: output file %s is the input file, not written\n", name,
                      output_name);
      else if (output == nullptr)
         std::fprintf(stderr, "%s: failed to open output file\n", output_name);
      else
      {
         bool ok = std::fwrite(profile, length, 1, output) == 1;
         ok = std::fflush(output) == 0 && ok;
         ok = std::fclose(output) == 0 && ok;
         if (!ok)
         {
            std::fprintf(stderr, "%s: error writing profile\n", output_name);
            if (std::remove(output_name) != 0)
               std::fprintf(stderr, "%s: could not remove file\n", output_name);
         }
         else
         {
            if (verbose)
               std::printf("%s -> %s\n", name, output_name);
            written = 1;
         }
      }
   }

   std::free(output_name);
   std::free(profile);
   return written;
}

int profilex_main(int argc, char **argv)
{
   int verbose = 1;
   int success = 0;
   int files = 0;
   for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], "-q") != 0)
         ++files;
   if (argc > 1)
      answer_help_or_version(argv[1], "profilex", help_text, true);
   if (files == 0)
   {
      std::fputs(help_text, stderr);
      return 1;
   }
   for (int i = 1; i < argc; ++i)
   {
      if (std::strcmp(argv[i], "-q") == 0)
         verbose = 0;
      else if (extract_profile(argv[i], verbose))
         success = 1;
   }
   return success ? 0 : 1;
}
