#include "profilex.h"
#include "version.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace {

png_byte no_profile_marker;

// Library state of the current read, kept outside the frame libpng jumps to.
struct profile_read
{
   png_structp png;
   png_infop info;
};

profile_read reading;

} // namespace

png_byte *const no_profile = &no_profile_marker;

png_byte *read_profile(std::FILE *stream, png_uint_32 *length)
{
   *length = 0;
   reading = profile_read{};
   reading.png = png_create_read_struct(LIBPNG_CALLER_VERSION, nullptr, nullptr, nullptr);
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
   const std::size_t stem = dot != nullptr ? static_cast<std::size_t>(dot - name) : std::strlen(name);
   char *output = static_cast<char *>(std::malloc(stem + sizeof ".icc"));
   if (output != nullptr)
   {
      std::memcpy(output, name, stem);
      std::memcpy(output + stem, ".icc", sizeof ".icc");
   }
   return output;
}

int extract_profile(const char *name, int verbose)
{
   std::FILE *input = std::fopen(name, "rb");
   if (input == nullptr)
   {
      std::fprintf(stderr, "%s: could not open file\n", name);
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
      std::FILE *output = std::fopen(output_name, "wb");
      if (output == nullptr)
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
   for (int i = 1; i < argc; ++i)
   {
      if (std::strcmp(argv[i], "-q") == 0)
         verbose = 0;
      else if (extract_profile(argv[i], verbose))
         success = 1;
   }
   return success ? 0 : 1;
}
