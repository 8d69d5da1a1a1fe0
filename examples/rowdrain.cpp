#include "rowdrain.h"
#include "version.h"

#include <csetjmp>
#include <cstdlib>

#include <png.h>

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
   state.png = png_create_read_struct(LIBPNG_CALLER_VERSION, nullptr, nullptr, nullptr);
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

   // Read and store every unknown chunk instead of skipping it, so that the
   // chunk handling code sees the input too.
   png_set_keep_unknown_chunks(state.png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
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

int rowdrain_main(int, char **)
{
   return drain_png(stdin) ? 0 : 1;
}
