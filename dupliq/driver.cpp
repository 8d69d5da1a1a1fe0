// dupliq's command line: the usage text and the run over the files it names.
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "dupliq.h"
#include "version.h"

void print_usage(std::FILE *out)
{
   std::fputs("Usage: dupliq [OPTIONS] [INPUT [OUTPUT]]\n"
              "       dupliq [OPTIONS] INPUT... DIRECTORY\n"
              "Copies PNG files through libpng; with no INPUT, standard input, with no\n"
              "OUTPUT, standard output.\n"
              "Options (--NAME, --no-NAME or --NAME=VALUE):\n"
              "  --search              find the smallest output (filters, zlib settings\n"
              "                        and, with --reduce, the image format)\n"
              "  --reduce              write the smallest colour type and bit depth that\n"
              "                        keeps every pixel\n"
              "  --strategy=huffman|RLE|fixed|filtered|default|all\n"
              "  --windowBits=8..15|small|all   --level=0..9|none|speed|best|all\n"
              "  --memLevel=1..9|max|default|all\n"
              "  --text-strategy= --text-windowBits= --text-level= --text-memLevel=\n"
              "                        the same for compressed text chunks\n"
              "  --filter=none,sub,up,avg,paeth,entropy|all|off\n"
              "  --libdeflate          image data compressed by libdeflate\n"
              "  --libdeflate-level=1..12|best   its level (best: 12)\n"
              "  --IDAT-size=N   --log-depth=0..8\n"
              "  --sizes  --nowrite  --log  --strict  --continue\n"
              "  --fix-palette-index  --ignore-palette-index\n"
              "  --verbose  --warnings  --errors  --quiet   message threshold\n"
              "  -h, --help            this text;  --version  the versions in use\n"
              "Exit status: 0 every file passed, 1 a file failed, 99 a user or internal error.\n",
              out);
}

int dupliq_main(int argc, char **argv)
{
   // Static, so the large display (name buffer, two image forms with palettes) lives outside the
   // stack and starts zeroed; display_init() still sets it up before options are read.
   static display d;
   display *dp = &d;
   int i, option_end, failed = 0;

   // The first pass only looks for --help and --version, so they win even when a later option
   // would be rejected; it stops at the first argument that is not an option or is a lone "-".
   for (i = 1; i < argc && argv[i][0] == '-' && argv[i][1] != 0; ++i)
   {
      if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
      {
         print_usage(stdout);
         // Exit 0 only if the text reached stdout; a failed flush gives the 99 of a user or
         // internal error.
         return std::fflush(stdout) == 0 ? 0 : 99;
      }
      if (std::strcmp(argv[i], "--version") == 0)
      {
         print_version(stdout, "dupliq");
         return std::fflush(stdout) == 0 ? 0 : 99;
      }
   }

   display_init(dp);
   dp->operation = "options";
   // The loop stops at the first argument opt_check() does not accept, and i then indexes the
   // first file name.
   for (i = 1; i < argc; ++i)
      if (!opt_check(dp, argv[i]))
         break;
   option_end = i;

   // Nothing to read but a terminal: say how to use the program instead of
   // waiting for a PNG to be typed.
   if (i == argc && stdin_is_terminal())
   {
      print_usage(stderr);
      return 99;
   }

   // With three or more names the last must be a directory: "a.png b.png out" writes into out,
   // unless --nowrite makes every name an input.
   if ((dp->options & NOWRITE) == 0 && argc - i >= 3 && !is_output_dir(dp, argv[argc - 1]))
   {
      std::fprintf(stderr, "dupliq: %s: directory required with more than two arguments\n",
                   argv[argc - 1]);
      return 99;
   }

   dp->operation = "files";
   for (;;)
   {
      const char *infile = nullptr;
      const char *outfile = nullptr;
      int ret;

      // With no file arguments infile stays null (standard input); otherwise, when writing, the
      // last argument is the output for every input.
      if (i < argc)
      {
         infile = argv[i++];
         if ((dp->options & NOWRITE) == 0 && i < argc)
            outfile = argv[argc - 1];
      }

      ret = copy_protected(dp, infile, outfile);

      if (ret == 0)
      {
         // A search that recorded a best size prints its results in place of the --sizes line.
         if (dp->best_text[0] != 0 && dp->file_best_size != MAX_SIZE)
            print_search_results(dp);
         else if (dp->options & SIZES)
         {
            std::printf("%s [%ld x %ld %d bpp %s, %lu bytes] %lu -> %lu [0x%lx]\n", dp->filename,
                        static_cast<long>(dp->w), static_cast<long>(dp->h), dp->bpp,
                        colour_type_name(dp->ct), static_cast<unsigned long>(dp->size),
                        static_cast<unsigned long>(dp->read_size),
                        static_cast<unsigned long>(dp->write_size),
                        static_cast<unsigned long>(dp->results));
            std::fflush(stdout);
         }
      }

      // A level above QUIET is a user or internal error: the run stops at once with 99 and leaves
      // the remaining files unread.
      if (ret > QUIET)
      {
         display_reset(dp);
         return 99;
      }

      {
         const int pass = file_passed(dp->results, (dp->options & STRICT) != 0);
         if (!pass)
            ++failed;

         if (dp->options & LOG)
         {
            std::printf("%s: dupliq", pass ? "PASS" : "FAIL");
            // The log line repeats the options exactly as given, argv[1] up to option_end, then
            // the input name.
            for (int j = 1; j < option_end; ++j)
               std::printf(" %s", argv[j]);
            if (infile != nullptr)
               std::printf(" %s", infile);
            std::printf("\n");
            std::fflush(stdout);
         }
      }

      display_reset(dp);

      // When writing, the last argument is the output, so the run ends when only it remains: for
      // "a b dir", i becomes 2 (2+1 < 4, go on), then 3 (3+1 >= 4, stop); with no names at all the
      // loop runs once on standard input.
      if (i + ((dp->options & NOWRITE) == 0) >= argc)
         break;
   }

   return failed == 0 ? 0 : 1;
}
