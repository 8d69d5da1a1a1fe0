/*
 * Extracts the ICC profile embedded in each named PNG file into a ".icc" file beside it.
 * profilex_main walks the arguments, turning progress lines off at "-q" and calling
 * extract_profile for each other argument. extract_profile has read_profile parse the chunks
 * before the image data with a size-bounded libpng reader, derives the output name with
 * profile_file_name, and writes through write_profile. The file-scope `run` records the device and
 * inode of every profile written and whether standard output has failed. With it, later files
 * cannot overwrite earlier outputs, and progress output stops after its first failure.
 */
#include "profilex.h"
#include "version.h"

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "cli.h"
#include "output_file.h"

#include "read_limits.h"

namespace {

// Only its address is used, as the no_profile sentinel, so the sentinel can never equal null or a
// malloc'd buffer.
png_byte no_profile_marker;

// The help text, also printed on standard error when no file is named.
const char help_text[] =
   "Usage: profilex [-q] PNG-FILE...\n"
   "Write the ICC profile embedded in each PNG file (its iCCP chunk) to a file\n"
   "named after it: the extension of the file name (from the last \".\" of its\n"
   "last path component, unless that is the component's first character) is\n"
   "replaced by \".icc\", or \".icc\" is appended.  A PNG file is never\n"
   "overwritten by its own profile, nor a profile written earlier in the run.\n"
   "\n"
   "Options:\n"
   "  -q          no progress lines for the files after it\n"
   "  -h, --help  print this help and exit\n"
   "  --version   print the version and exit\n"
   "\n"
   "Exit status:\n"
   "  0  at least one profile was written\n"
   "  1  no profile was written (also with no file), or the progress lines\n"
   "     could not be written\n";

// Library state of the current read, kept outside the frame libpng jumps to.
struct profile_read
{
   // Kept at file scope so that the setjmp branch in read_profile sees values assigned after
   // setjmp; non-volatile locals changed after setjmp are indeterminate after the longjmp.
   png_structp png;
   png_infop info;
};

// Reset at the start of every read_profile call, so no reader from one file carries into the next.
profile_read reading;
// Re-initialised from each input's size before its reader is created, so a small file never
// inherits a larger file's allowance.
read_limits limits;

// What the run has done so far.
struct file_id
{
   // Device and inode together identify the file itself, whatever path named it, so a profile
   // reached through another relative path or a hard link still matches.
   dev_t device;
   ino_t inode;
};
// Reset by profilex_main at the start of each run, so repeated calls in one process start empty.
struct profilex_run
{
   std::vector<file_id> written; // every profile file this run has written
   bool stdout_failed;           // a progress line could not be written
};
profilex_run run;

// libpng's messages, verbatim after the name of the file being read.
void name_error(png_structp png, png_const_charp message)
{
   // The error pointer is the name handed to create_bounded_reader, so every libpng message is
   // prefixed with the file being read.
   std::fprintf(stderr, "%s: libpng error: %s\n", static_cast<const char *>(png_get_error_ptr(png)),
                message);
   // Does not return; it jumps back to the setjmp in read_profile, which destroys the reader and
   // returns null.
   png_longjmp(png, 1);
}

// Warnings are printed only, and reading goes on.
void name_warning(png_structp png, png_const_charp message)
{
   std::fprintf(stderr, "%s: libpng warning: %s\n",
                static_cast<const char *>(png_get_error_ptr(png)), message);
}

// libpng may allocate no more than the input can hold; see read_limits.h.
png_structp create_bounded_reader(std::FILE *stream, const char *name)
{
   // The limit is derived from this stream's size and set up again for every file.
   read_limits_init(&limits, stream_size(stream), 0);
   // const_cast only to fit the error-pointer parameter; the handlers only read the name.
   return read_limits_create_read(&limits, const_cast<char *>(name), name_error, name_warning);
}

// A progress line on standard output, flushed at once so that it keeps its
// place among the messages when both streams go to one pipe.
void progress(const char *format, const char *a, const char *b = nullptr)
{
   // Once a progress line has failed, no further one is attempted, so the failure is reported
   // once.
   if (run.stdout_failed)
      return;
   // Formats with a single %s simply ignore the extra null argument; the flush makes a full pipe
   // or closed stdout show up at this line.
   if (std::printf(format, a, b) < 0 || std::fflush(stdout) != 0)
   {
      run.stdout_failed = true;
      std::fprintf(stderr, "profilex: standard output: %s\n", std::strerror(errno));
   }
}

// False when the name does not exist yet, since nothing can have been written there; otherwise its
// device and inode are compared with each recorded output.
bool written_by_this_run(const char *name)
{
   struct stat st;
   if (stat(name, &st) != 0)
      return false;
   for (const file_id &id : run.written)
      if (id.device == st.st_dev && id.inode == st.st_ino)
         return true;
   return false;
}

// If stat fails, nothing is recorded, and written_by_this_run cannot later recognise this file.
void remember_written(const char *name)
{
   struct stat st;
   if (stat(name, &st) == 0)
      run.written.push_back(file_id{st.st_dev, st.st_ino});
}

// Writes `length` bytes of `profile` to `output_name`; 1 when written.
int write_profile(const char *output_name, const png_byte *profile, png_uint_32 length)
{
   output_file out;
   int error = output_open(&out, output_name, OUTPUT_REGULAR_ONLY);
   if (error != 0)
   {
      std::fprintf(stderr, "%s: failed to open output file: %s\n", output_name,
                   output_error_text(error));
      return 0;
   }
   // The profile is written as one item, so a short write yields 0 and the partial output is
   // discarded, not committed.
   if (std::fwrite(profile, length, 1, out.stream) != 1)
   {
      std::fprintf(stderr, "%s: error writing profile: %s\n", output_name, std::strerror(errno));
      output_discard(&out);
      return 0;
   }
   error = output_commit(&out);
   if (error != 0)
   {
      std::fprintf(stderr, "%s: error writing profile: %s\n", output_name,
                   output_error_text(error));
      return 0;
   }
   // Recorded only after a successful commit, so the identity is that of the file now under the
   // name.
   remember_written(output_name);
   return 1;
}

} // namespace

// Exported sentinel: a pointer to a private byte, distinct from null and from any allocation, and
// never freed.
png_byte *const no_profile = &no_profile_marker;

png_byte *read_profile(std::FILE *stream, png_uint_32 *length, const char *name)
{
   *length = 0;
   reading = profile_read{};
   reading.png = create_bounded_reader(stream, name);
   if (reading.png == nullptr)
   {
      std::fprintf(stderr, "profilex: version library mismatch?\n");
      return nullptr;
   }

   // setjmp returns nonzero only when libpng jumps back after an error. The info struct may still
   // be null there, which png_destroy_read_struct accepts. No buffer from this function is live
   // when png_error can be called.
   if (setjmp(*png_set_longjmp_fn(reading.png, longjmp, sizeof(jmp_buf))))
   {
      png_destroy_read_struct(&reading.png, &reading.info, nullptr);
      return nullptr;
   }

   png_init_io(reading.png, stream);
   // Set before png_read_info, so text chunks met while reading the header chunks are skipped, not
   // stored.
   skip_text_chunks(reading.png);
   reading.info = png_create_info_struct(reading.png);
   if (reading.info == nullptr)
      png_error(reading.png, "OOM allocating info structure");
   // png_read_info stops at the first IDAT, so only an iCCP chunk before the image data is seen.
   png_read_info(reading.png, reading.info);

   png_byte *result = no_profile;
   png_charp profile_name;
   int compression;
   png_bytep profile;
   // png_get_iCCP returns nonzero only when an iCCP chunk was read. `profile` points into libpng's
   // storage, which png_destroy_read_struct releases, so it is copied first.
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

// Worked examples: "dir/a.png" has stem 5 ("dir/a") and gives "dir/a.icc"; ".hidden" has its dot
// first in the component and gives ".hidden.icc"; "d.x/file" has no dot in "file" and gives
// "d.x/file.icc". The stem is counted from the start of `name`, so the directory part is kept.
char *profile_file_name(const char *name)
{
   const char *slash = std::strrchr(name, '/');
   const char *base = slash != nullptr ? slash + 1 : name;
   const char *dot = std::strrchr(base, '.');
   const std::size_t stem = dot != nullptr && dot != base ? static_cast<std::size_t>(dot - name)
                                                          : std::strlen(name);
   // sizeof ".icc" is 5 and includes the terminator, which the second memcpy copies.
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
   png_byte *profile = read_profile(input, &length, name);
   int written = 0;
   // Three outcomes: the sentinel (no profile, not an error), null (libpng already reported), or a
   // malloc'd copy to write and free.
   if (profile == no_profile)
   {
      if (verbose)
         progress("%s has no profile\n", name);
   }
   else if (profile != nullptr) // else libpng has reported the error
   {
      // The checks run in order: name allocation, then whether the output is the input itself
      // (compared against the open descriptor, so another spelling of the same path is caught),
      // then whether an earlier file of this run produced it.
      char *output_name = profile_file_name(name);
      if (output_name == nullptr)
         std::fprintf(stderr, "%s: OOM allocating string!\n", name);
      else if (output_is_open_file(output_name, fileno(input)))
         std::fprintf(stderr, "%s: output file %s is the input file, not written\n", name,
                      output_name);
      else if (written_by_this_run(output_name))
         std::fprintf(stderr, "%s: output file %s was written for an earlier file, not written\n",
                      name, output_name);
      else if (write_profile(output_name, profile, length))
      {
         if (verbose)
            progress("%s -> %s\n", name, output_name);
         written = 1;
      }
      std::free(output_name);
      // Freed only in this branch, because the no_profile sentinel must never reach free.
      std::free(profile);
   }
   std::fclose(input);
   return written;
}

int profilex_main(int argc, char **argv)
{
   run.written.clear();
   run.stdout_failed = false;
   int verbose = 1;
   int success = 0;
   int files = 0;
   // Non-"-q" arguments are counted first, so a command line of "-q" options alone prints the help
   // and fails before any file is opened.
   for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], "-q") != 0)
         ++files;
   // Only argv[1] is checked for help or version; a "-h" later on is taken as a file name.
   if (argc > 1)
      answer_help_or_version(argv[1], "profilex", help_text, true);
   if (files == 0)
   {
      std::fputs(help_text, stderr);
      return 1;
   }
   for (int i = 1; i < argc; ++i)
   {
      // "-q" affects only the files after it, and nothing turns progress lines back on.
      if (std::strcmp(argv[i], "-q") == 0)
         verbose = 0;
      else if (extract_profile(argv[i], verbose))
         success = 1;
   }
   // The final flush catches buffered errors that progress has not yet seen. When standard output
   // has failed, the status is 1 even if profiles were written.
   if (!run.stdout_failed && (std::fflush(stdout) != 0 || std::ferror(stdout)))
      std::fprintf(stderr, "profilex: standard output: %s\n", std::strerror(errno));
   else if (!run.stdout_failed)
      return success ? 0 : 1;
   return 1;
}
