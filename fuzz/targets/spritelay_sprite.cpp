// spritelay: the input composited into a sprite, the sprite onto a small
// valid background.
#include <cstring>

#include <png.h>

#include "fuzz_support.h"
#include "spritelay.h"

namespace {
// Writes the background only on the first call: a 16x16 RGB image of the zero-initialised static
// pixels, saved to a scratch file whose path later calls reuse.
const char *background()
{
   static const char *path = nullptr;
   if (path == nullptr)
   {
      static png_byte pixels[16 * 16 * 3];
      png_image image;
      std::memset(&image, 0, sizeof image);
      image.version = PNG_IMAGE_VERSION;
      image.width = image.height = 16;
      image.format = PNG_FORMAT_RGB;
      path = fuzz_scratch("background.png");
      // A row stride of 0 lets libpng derive it from width and format: 16 pixels times 3 bytes
      // gives 48 bytes per row.
      if (!png_image_write_to_file(&image, path, 0, pixels, 0, nullptr))
         return nullptr;
   }
   return path;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   const char *bg = background();
   fuzz_input input;
   if (bg == nullptr || !fuzz_input_open(&input, data, size))
      return 0;
   // The count of 8 passed to fuzz_call_main must match this array's length.
   const char *argv[] = {"spritelay",      bg,          fuzz_scratch("out.png"),
                         "--sprite=8,8,s", "--at=-2,3", input.path,
                         "--add=s",        "4,4"};
   (void)fuzz_call_main(spritelay_main, 8, argv);
   fuzz_input_close(&input);
   return 0;
}
