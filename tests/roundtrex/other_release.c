/* Preloaded into roundtrex by a test: the library then says it is another
 * 1.6 release than the headers the program was built with, as when a program
 * runs on an updated libpng. */
#include <png.h>

png_const_charp png_get_header_ver(png_const_structrp png_ptr)
{
   (void)png_ptr;
   return "1.6.99";
}
