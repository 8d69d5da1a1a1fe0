#include "rowdrain.h"
#include "version.h"

#include <csetjmp>
#include <cstdlib>

#include "cli.h"

#include <png.h>

#include "read_limits.h"

namespace {

// Everything the recovery point has to release lives here, outside the frame
// that libpng jumps back to.
struct drain_state
{
   png_structp png;
   png_infop info;
   png_bytep row;
   png_bytep display;
};

drain_state state;
read_limits limits;

// libpng may allocate no more than the input can hold (a pipe: no chunk
// above 8,000,000 bytes); see read_limits.h.
png_structp create_bounded_reader(std::FILE *stream)
{
   read_limits_init(&limits, stream_size(stream), 0);
   return read_limits_create_read(&limits, nullptr, nullptr, nullptr);
}

void release_state()
{
   png_destroy_read_struct(&state.png, &state.info, nullptr);
   std::free(state.row);
   std::free(state.display);
   state = drain_state{};
}

} // namespace

int drain_png(std::FILE *stream)
{
   state = drain_state{};
   state.png = create_bounded_reader(stream);
   if (state.png == nullptr)
      return 0;

   if (setjmp(*png_set_longjmp_fn(state.png, longjmp, sizeof(jmp_buf))))
   {
      release_state();
      return 0;
   }

   png_init_io(state.png, stream);
   state.info = png_create_info_struct(state.png);
   if (state.info == nullptr)
      png_error(state.png, "OOM allocating info structure");
   limits.image_info = state.info;

   // Read and store every unknown chunk instead of skipping it, so that the
   // chunk handling code sees the input too; text is never used, and skipped
   // (CRC-checked, not inflated).
   png_set_keep_unknown_chunks(state.png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
   skip_text_chunks(state.png);
   png_read_info(state.png, state.info);

   const png_size_t rowbytes = png_get_rowbytes(state.png, state.info);
   state.row = static_cast<png_bytep>(std::malloc(rowbytes));
   state.display = static_cast<png_bytep>(std::malloc(rowbytes));
   if (state.row == nullptr || state.display == nullptr)
      png_error(state.png, "OOM allocating row buffers");

   const png_uint_32 height = png_get_image_height(state.png, state.info);
   const int passes = png_set_interlace_handling(state.png);
   png_start_read_image(state.png);

   // With interlace handling each pass delivers every row of the image; the
   // display buffer receives the rows filled in progressively.
   for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y)
         png_read_row(state.png, state.row, state.display);

   png_read_end(state.png, state.info);
   release_state();
   return 1;
}

// The help text, also printed on standard error when standard input is a
// terminal (a PNG datastream is never typed in).
static const char help_text[] =
   "Usage: rowdrain < FILE.png\n"
   "Decode the PNG datastream on standard input row by row and discard the\n"
   "pixels; only libpng's own messages are printed.  Other arguments are\n"
   "ignored.\n"
   "\n"
   "Options (first argument):\n"
   "  -h, --help   print this help and exit\n"
   "  --version    print the version and exit\n"
   "\n"
   "Exit status:\n"
   "  0  libpng read the whole datastream without error\n"
   "  1  libpng failed, or standard input is a terminal\n";

int rowdrain_main(int argc, char **argv)
{
   if (argc > 1)
      answer_help_or_version(argv[1], "rowdrain", help_text, true);
   if (stdin_is_terminal())
   {
      std::fputs(help_text, stderr);
      return 1;
   }
   return drain_png(stdin) ? 0 : 1;
}
