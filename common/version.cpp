/*
 * Reports the suite version and, for --version, the libpng and zlib versions both compiled in and
 * found at run time.
 */
#include "version.h"

#include <png.h>
#include <zlib.h>

const char *suite_version() { return CRCANARY_VERSION; }

void print_version(std::FILE *out, const char *program)
{
   std::fprintf(out, "%s (crcanary) %s\n", program, suite_version());
   std::fprintf(out, "libpng %s compiled, %s running\n", PNG_LIBPNG_VER_STRING,
                png_get_libpng_ver(nullptr));
   std::fprintf(out, "zlib %s compiled, %s running\n", ZLIB_VERSION, zlibVersion());
}
