/*
 * Times libpng decoding of PNG datastreams stored back to back in one file. tickbench_main picks a
 * mode and reads the transform options through parse_transforms before any file is opened. It then
 * hands each named file to append_png, which decodes it row by row through decode_one while
 * copy_while_reading writes every byte libpng reads into the assembly or temporary stream; a
 * rejected file is rolled back out of the stream. time_all then rewinds that stream and decodes
 * the counted datastreams again, without copying, under the process CPU clock, while --assemble
 * instead commits the stream under its name. The file-level assembly_output and read_bounds are
 * shared by these steps.
 */
#include "tickbench.h"

#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include <png.h>
#include <unistd.h>

#include "cli.h"
#include "output_file.h"
#include "read_limits.h"
#include "tempfile.h"
#include "version.h"

namespace {

// Written to standard output for --help and to standard error by show_usage_and_exit.
const char usage_text[] =
   "Usage:\n"
   " tickbench --assemble <assembly> {files}\n"
   "  Read the files into <assembly>, output the count.  Options are ignored.\n"
   " tickbench --dissemble <assembly> <count> [options]\n"
   "  Time <count> files from <assembly>, additional files may not be given.\n"
   " Otherwise:\n"
   "  Read the files into a temporary file and time the decode\n"
   "Transforms:\n"
   "  --by-image: read by image with png_read_png\n"
   "  --<transform>: implies by-image, use PNG_TRANSFORM_<transform>\n"
   "  Otherwise: read by row using png_read_row (to a single row buffer)\n";

const char files_text[] =
   "{files}:\n"
   "  PNG files to copy into the assembly and time.  Invalid files are skipped\n"
   "  with appropriate error messages.  If no files are given the list of files\n"
   "  is read from stdin with each file name terminated by a newline\n"
   "Output:\n"
   "  For --assemble the output is the name of the assembly file followed by the\n"
   "  count of the files it contains; the arguments for --dissemble.  Otherwise\n"
   "  the output is the total decode time in seconds.\n";

// Printed after the two texts above by "--help" only.
const char options_text[] =
   "Options:\n"
   "  --by-image\n"
   "  --STRIP_16, --STRIP_ALPHA, --PACKING, --PACKSWAP, --EXPAND, --INVERT_MONO,\n"
   "  --SHIFT, --BGR, --SWAP_ALPHA, --SWAP_ENDIAN, --INVERT_ALPHA, --STRIP_FILLER,\n"
   "  --STRIP_FILLER_BEFORE, --STRIP_FILLER_AFTER, --GRAY_TO_RGB, --EXPAND_16,\n"
   "  --SCALE_16\n"
   "  -h, --help     print this help and exit\n"
   "  --version      print the version and exit\n"
   "With no files and standard input a terminal, the usage is printed instead.\n"
   "\n"
   "Exit status:\n"
   "  0   success\n"
   "  1   a failure after the arguments were accepted (a decode failure, a\n"
   "      read or write error)\n"
   "  99  a bad command line, or no file counted\n";

// "--help" and "--version" (also "-h" as the first argument): the answer
// on standard output, exit status 0.  Returns for any other argument.
void answer_help(const char *arg)
{
   if (!is_help_or_version(arg, true))
      return;
   if (std::strcmp(arg, "--version") == 0)
      print_version(stdout, "tickbench");
   else
   {
      std::fputs(usage_text, stdout);
      std::fputs(files_text, stdout);
      std::fputs(options_text, stdout);
   }
   // A failed flush or write error on standard output turns the help answer into exit status 1, so
   // output lost to a closed or full stdout is not reported as success.
   std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
}

struct transform_name
{
   const char *name;
   int bit;
};

// Searched in order by transform_bit, so the first matching name wins. "by-image" maps to 0, so on
// its own it gives mask 0: png_read_png with no transforms instead of the row-by-row read.
// "STRIP_FILLER" is an alias for the STRIP_FILLER_BEFORE bit.
const transform_name transforms[] = {
   {"by-image", 0},
   {"STRIP_16", PNG_TRANSFORM_STRIP_16},
   {"STRIP_ALPHA", PNG_TRANSFORM_STRIP_ALPHA},
   {"PACKING", PNG_TRANSFORM_PACKING},
   {"PACKSWAP", PNG_TRANSFORM_PACKSWAP},
   {"EXPAND", PNG_TRANSFORM_EXPAND},
   {"INVERT_MONO", PNG_TRANSFORM_INVERT_MONO},
   {"SHIFT", PNG_TRANSFORM_SHIFT},
   {"BGR", PNG_TRANSFORM_BGR},
   {"SWAP_ALPHA", PNG_TRANSFORM_SWAP_ALPHA},
   {"SWAP_ENDIAN", PNG_TRANSFORM_SWAP_ENDIAN},
   {"INVERT_ALPHA", PNG_TRANSFORM_INVERT_ALPHA},
   {"STRIP_FILLER", PNG_TRANSFORM_STRIP_FILLER_BEFORE},
   {"STRIP_FILLER_BEFORE", PNG_TRANSFORM_STRIP_FILLER_BEFORE},
   {"STRIP_FILLER_AFTER", PNG_TRANSFORM_STRIP_FILLER_AFTER},
   {"GRAY_TO_RGB", PNG_TRANSFORM_GRAY_TO_RGB},
   {"EXPAND_16", PNG_TRANSFORM_EXPAND_16},
   {"SCALE_16", PNG_TRANSFORM_SCALE_16},
};

// Where copy_while_reading takes its bytes from and where it copies them.
struct copy_context
{
   std::FILE *source;
   std::FILE *copy;
};

// The row buffers of one row-by-row decode.  They are filled in after the
// jump point is set and freed by the jump handler, hence volatile.
struct row_buffers
{
   // The pointers themselves are volatile, so values stored after setjmp are still valid when
   // control returns there through longjmp.
   png_bytep volatile row;
   png_bytep volatile display;
};

// The assembly being written (see output_file.h): it takes its name only
// when complete.
output_file assembly_output;

// Closes `stream`; an unfinished assembly is dropped.
void release_stream(std::FILE *stream)
{
   // The assembly stream goes through output_discard rather than fclose, so a failed --assemble
   // never leaves a partial file under the assembly name.
   if (stream != nullptr && stream == assembly_output.stream)
      output_discard(&assembly_output);
   else if (stream != nullptr)
      std::fclose(stream);
}

// Any stream given is released first, so an unfinished assembly is dropped before the process
// exits with status 99.
[[noreturn]] void show_usage_and_exit(std::FILE *stream)
{
   release_stream(stream);
   std::fputs(usage_text, stderr);
   std::fputs(files_text, stderr);
   std::exit(99);
}

// Warnings are silenced; errors still go to libpng's default handler, because no error function is
// given.
void ignore_warning(png_structp, png_const_charp) {}

// libpng read callback that copies every byte it hands to libpng.
void copy_while_reading(png_structp png, png_bytep data, size_t length)
{
   copy_context *context = static_cast<copy_context *>(png_get_io_ptr(png));

   // fread with a zero size returns 0, which the check below would treat as a read failure.
   if (length == 0)
      return;
   // The whole length is read as one item, so a short read is an error too; the message tells a
   // stream error apart from the end of the input.
   if (std::fread(data, length, 1, context->source) != 1)
      png_error(png,
                std::ferror(context->source) ? std::strerror(errno) : "unexpected end of file");
   // A failed write to the copy ends the process instead of rejecting one file, because the
   // assembly being built would no longer match what libpng read.
   if (std::fwrite(data, length, 1, context->copy) != 1)
   {
      std::perror("temporary file");
      std::fputs("temporary file PNG write failed\n", stderr);
      std::exit(1);
   }
}

void decode_by_rows(png_structp png, png_infop info, std::FILE *copy, std::FILE *source,
                    copy_context *context, row_buffers *buffers)
{
   // Only the assembling path installs the copying reader; otherwise png_init_io's plain stdio
   // reading from decode_one stays in place.
   if (copy != nullptr)
   {
      context->source = source;
      context->copy = copy;
      png_set_read_fn(png, context, copy_while_reading);
   }

   png_read_info(png, info);

   // The buffers can only be sized after png_read_info. They are stored in *buffers, so
   // decode_one's jump handler can free them if a later libpng error jumps out of this function.
   const size_t rowbytes = png_get_rowbytes(png, info);
   buffers->row = static_cast<png_bytep>(std::malloc(rowbytes));
   buffers->display = static_cast<png_bytep>(std::malloc(rowbytes));
   if (buffers->row == nullptr || buffers->display == nullptr)
      png_error(png, "OOM allocating row buffers");

   const png_uint_32 height = png_get_image_height(png, info);
   // libpng returns 7 passes for an Adam7 image and 1 otherwise, and it expects height calls of
   // png_read_row in every pass.
   const int passes = png_set_interlace_handling(png);
   png_start_read_image(png);

   for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y)
         png_read_row(png, buffers->row, buffers->display);

   // Reading through IEND leaves the source, and the copy, just past this datastream, where the
   // next decode from the assembly must begin.
   png_read_end(png, info);

   std::free(buffers->row);
   std::free(buffers->display);
   // Cleared so that the jump handler in decode_one only ever sees live allocations.
   buffers->row = nullptr;
   buffers->display = nullptr;
}

// The leading decimal number of `text`, or 0 when there is none or it does
// not fit in an int.
int leading_count(const char *text)
{
   // errno is cleared so that ERANGE can only come from this strtol call. For example "12abc"
   // gives 12, "abc" gives 0, and a value above INT_MAX gives 0.
   errno = 0;
   char *end = nullptr;
   const long value = std::strtol(text, &end, 10);
   if (end == text || errno == ERANGE || value > INT_MAX || value < INT_MIN)
      return 0;
   return static_cast<int>(value);
}

} // namespace

int transform_bit(const char *name)
{
   for (const transform_name &t : transforms)
      if (std::strcmp(t.name, name) == 0)
         return t.bit;
   return -1;
}

int parse_transforms(int argc, char **argv, int *argi)
{
   // -1 means no option was seen, which selects the row-by-row read. The first option turns it
   // into 0, and each later one ORs in its bit: "--BGR --SWAP_ALPHA" gives PNG_TRANSFORM_BGR |
   // PNG_TRANSFORM_SWAP_ALPHA.
   int mask = -1;
   for (; *argi < argc && std::strncmp(argv[*argi], "--", 2) == 0; ++*argi)
   {
      // Help and version are answered before the name lookup, so they exit 0 instead of being
      // rejected as unknown transforms.
      answer_help(argv[*argi]);
      const char *name = argv[*argi] + 2;
      const int bit = transform_bit(name);
      if (bit < 0)
      {
         std::fprintf(stderr, "tickbench %s: unrecognized transform\n", name);
         show_usage_and_exit(nullptr);
      }
      if (mask < 0)
         mask = 0;
      mask |= bit;
   }
   return mask;
}

namespace {
read_limits read_bounds;

// A file being checked for the assembly may make libpng allocate no more than
// it can hold (see read_limits.h); the timed decoding of accepted files keeps
// libpng's own allocator.
png_structp create_reader(std::FILE *source, int mask, std::FILE *copy)
{
   // The timed decodes of accepted files use libpng's own allocator, so the limit bookkeeping is
   // not part of the measured time.
   if (copy == nullptr)
      return png_create_read_struct(LIBPNG_CALLER_VERSION, nullptr, nullptr, ignore_warning);
   read_limits_init(&read_bounds, stream_size(source), mask != -1);
   return read_limits_create_read(&read_bounds, nullptr, nullptr, ignore_warning);
}
} // namespace

int decode_one(std::FILE *source, int mask, std::FILE *copy)
{
   png_structp png = create_reader(source, mask, copy);
   if (png == nullptr)
      return 0;

   // The copy context lives on this frame, so the pointer given to png_set_read_fn stays valid for
   // the whole decode.
   copy_context context = {source, copy};
   row_buffers buffers;
   buffers.row = nullptr;
   buffers.display = nullptr;
   // volatile because it is assigned after setjmp and read in the jump handler.
   png_infop volatile info = nullptr;

   // Every png_error, including those raised by this code, lands here. free of a null pointer does
   // nothing, so the handler works whether or not the row buffers were allocated.
   if (setjmp(png_jmpbuf(png)))
   {
      // Copied to a plain local because png_destroy_read_struct takes the address of a
      // non-volatile pointer.
      png_infop info_to_free = info;
      png_destroy_read_struct(&png, &info_to_free, nullptr);
      std::free(buffers.row);
      std::free(buffers.display);
      return 0;
   }

   // Benign errors become warnings, which ignore_warning drops, so such files are accepted and
   // timed.
   png_set_benign_errors(png, 1);
   png_init_io(png, source);
   info = png_create_info_struct(png);
   if (info == nullptr)
      png_error(png, "OOM allocating info structure");
   read_bounds.image_info = info;

   if (mask == -1)
      decode_by_rows(png, info, copy, source, &context, &buffers);
   else
      png_read_png(png, info, mask, nullptr);

   png_infop info_to_free = info;
   png_destroy_read_struct(&png, &info_to_free, nullptr);
   return 1;
}

// The partial copy of a rejected file must not stay behind the last accepted
// datastream: the assembly ends at the rollback position.
static bool cut_at_rollback(std::FILE *stream)
{
   // The position after fsetpos is the rollback offset. The flush runs before the truncate, so no
   // buffered bytes reach the file beyond the new end afterwards.
   const long end = std::ftell(stream);
   return end >= 0 && std::fflush(stream) == 0 && ftruncate(fileno(stream), end) == 0;
}

int append_png(std::FILE *stream, const char *name)
{
   std::FILE *file = std::fopen(name, "rb");
   if (file == nullptr)
   {
      std::perror(name);
      std::fprintf(stderr, "%s: open failed\n", name);
      return 0;
   }

   // Recorded before the decode starts copying, so a rejected file can be cut back to exactly this
   // point.
   fpos_t start;
   if (std::fgetpos(stream, &start) != 0)
   {
      std::perror("temporary file");
      std::fputs("temporary file fgetpos error\n", stderr);
      std::exit(1);
   }

   int added = decode_one(file, -1, stream);
   if (!added)
      std::fprintf(stderr, "%s: file not added\n", name);
   else if (std::ferror(file))
   {
      std::perror(name);
      std::fprintf(stderr, "%s: read error\n", name);
      added = 0;
   }
   std::fclose(file);

   // Any write error on the assembly ends the run, because later rollbacks and timings would rely
   // on corrupt data.
   if (std::ferror(stream))
   {
      std::perror("temporary file");
      std::fputs("temporary file write error\n", stderr);
      std::exit(1);
   }

   if (added)
      return 1;

   // Rollback example: with an assembly at 1000 bytes and a rejected file that copied 300, the
   // position returns to 1000, the file is truncated to 1000, and the next file is written from
   // there.
   if (std::fsetpos(stream, &start) != 0 || !cut_at_rollback(stream))
   {
      std::perror("temporary file");
      std::fputs("temporary file fsetpos error\n", stderr);
      std::exit(1);
   }
   return 0;
}

int cpu_time_now(struct timespec *time)
{
   // The process CPU clock leaves out time the process spends waiting instead of running.
   if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, time) != 0)
   {
      std::perror("CLOCK_PROCESS_CPUTIME_ID");
      std::fputs("tickbench: could not get the time\n", stderr);
      return 0;
   }
   return 1;
}

int time_all(std::FILE *stream, int count, int mask)
{
   // The stream was left at its end by the appends, or was just opened, so decoding starts from
   // the first datastream.
   std::rewind(stream);

   struct timespec start, end;
   if (!cpu_time_now(&start))
      return 0;

   for (int i = 0; i < count; ++i)
   {
      // Each successful decode leaves the stream just past that datastream's IEND, so the next
      // call reads the next one.
      if (!decode_one(stream, mask, nullptr))
      {
         std::perror("temporary file");
         std::fprintf(stderr, "file %d: error from libpng\n", i);
         return 0;
      }
      if (std::ferror(stream))
      {
         std::perror("temporary file");
         std::fprintf(stderr, "file %d: error reading PNG data\n", i);
         return 0;
      }
   }

   if (!cpu_time_now(&end))
      return 0;

   long seconds = static_cast<long>(end.tv_sec - start.tv_sec);
   long nanoseconds = end.tv_nsec - start.tv_nsec;
   // Borrow example: a start of 1.9 s and an end of 3.1 s give 2 s and -800000000 ns, which become
   // 1 s and 200000000 ns.
   if (nanoseconds < 0)
   {
      --seconds;
      nanoseconds += 1000000000;
   }
   if (seconds < 0 || nanoseconds < 0)
   {
      std::fputs("tickbench: bad clock from kernel\n", stderr);
      return 0;
   }

   // %.9ld pads the nanoseconds to nine digits, so 5 ns prints as "0.000000005".
   std::printf("%lu.%.9ld\n", static_cast<unsigned long>(seconds), nanoseconds);
   if (std::fflush(stdout) != 0 || std::ferror(stdout))
   {
      std::fputs("tickbench: error writing output\n", stderr);
      return 0;
   }
   return 1;
}

int tickbench_main(int argc, char **argv)
{
   std::FILE *stream = nullptr;
   const char *assembly = nullptr;
   bool assemble = false;
   bool have_count = false;
   int count = 0;
   int argi = 1;

   // Checked here so that "-h", which parse_transforms does not read, works as the first argument.
   if (argc > 1)
      answer_help(argv[1]);
   // The mode needs its assembly name, so argi skips both. "--assemble" with nothing after it
   // falls through to parse_transforms, which rejects it as an unknown transform with status 99.
   if (argc > 2 && std::strcmp(argv[1], "--assemble") == 0)
   {
      assemble = true;
      argi = 3;
   }
   else if (argc > 3 && std::strcmp(argv[1], "--dissemble") == 0)
   {
      have_count = true;
      argi = 4;
   }

   // The options come first, so that a help request or a bad option ends the
   // run before the assembly file is opened (or created).
   const int mask = parse_transforms(argc, argv, &argi);

   if (assemble)
   {
      assembly = argv[2];
      // The error code is an errno value, which is restored into errno for perror.
      const int error = output_open(&assembly_output, assembly, 0);
      stream = assembly_output.stream;
      if (error != 0)
      {
         errno = error;
         std::perror(assembly);
         std::fprintf(stderr, "tickbench --assemble %s: could not open for write\n", assembly);
         show_usage_and_exit(nullptr);
      }
   }
   else if (have_count)
   {
      assembly = argv[2];
      stream = std::fopen(assembly, "rb");
      if (stream == nullptr)
      {
         std::perror(assembly);
         std::fprintf(stderr, "tickbench --dissemble %s: could not open for read\n", assembly);
         show_usage_and_exit(nullptr);
      }
      // The count must be a positive int: "0" or "x" ends the run with status 99.
      count = leading_count(argv[3]);
      if (count <= 0)
      {
         std::fprintf(stderr, "tickbench --dissemble <file> <count>: %s is not a count\n", argv[3]);
         std::fclose(stream);
         return 99;
      }
   }
   else
   {
      stream = open_temporary_file();
      if (stream == nullptr)
      {
         std::perror("tmpfile");
         std::fputs("tickbench: could not open the temporary file\n", stderr);
         return 1;
      }
   }

   // --dissemble times only what the assembly holds, so any file argument is a usage error.
   if (argi < argc && have_count)
      show_usage_and_exit(stream);

   bool failed = false;
   if (argi < argc)
   {
      for (; argi < argc; ++argi)
      {
         // The cap equals INT_MAX, so this check also keeps ++count from overflowing.
         if (count >= TICKBENCH_MAX_COUNT)
         {
            std::fprintf(stderr, "%s: skipped, too many files\n", argv[argi]);
            break;
         }
         if (append_png(stream, argv[argi]))
            ++count;
      }
   }
   else if (!have_count)
   {
      // With no file arguments and a terminal on standard input, the usage is printed instead of
      // waiting for typed names.
      if (stdin_is_terminal())
         show_usage_and_exit(stream);
      // Room for 4096 characters and the terminator. A line returned without its newline is
      // treated as a name that is too long and stops the reading.
      char line[4097];
      while (std::fgets(line, sizeof line, stdin) != nullptr)
      {
         const size_t length = std::strlen(line);
         if (length == 0 || line[length - 1] != '\n')
         {
            // Only the last 32 characters of the long name are shown.
            const char *tail = length > 32 ? line + length - 32 : line;
            std::fprintf(stderr, "tickbench: file name too long: ...%s\n", tail);
            failed = true;
            break;
         }
         // The newline is removed, so the name opens as given.
         line[length - 1] = '\0';
         if (count >= TICKBENCH_MAX_COUNT)
         {
            std::fprintf(stderr, "%s: skipped, too many files\n", line);
            break;
         }
         if (append_png(stream, line))
            ++count;
      }
      if (std::ferror(stdin))
      {
         std::fputs("tickbench: stdin: read error\n", stderr);
         failed = true;
      }
   }

   // For --assemble, release_stream discards the unfinished assembly.
   if (failed)
   {
      release_stream(stream);
      return 1;
   }

   // With no file accepted, the run ends with the usage and status 99.
   if (count == 0)
      show_usage_and_exit(stream);

   // Both the temporary-file run and --dissemble time the decodes; only --assemble skips the
   // timing.
   if (!assemble)
   {
      const int ok = time_all(stream, count, mask);
      std::fclose(stream);
      return ok ? 0 : 1;
   }

   // The commit gives the assembly its name. The printed "name count" line is exactly the pair of
   // arguments --dissemble takes.
   const int error = output_commit(&assembly_output);
   if (error != 0)
   {
      errno = error;
      std::perror(assembly);
      std::fprintf(stderr, "%s: close failed\n", assembly);
      return 1;
   }

   std::printf("%s %d\n", assembly, count);
   if (std::fflush(stdout) != 0 || std::ferror(stdout))
      return 1;
   return 0;
}
