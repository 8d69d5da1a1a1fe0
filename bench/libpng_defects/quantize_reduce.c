/* Does png_set_quantize survive reducing a palette without a histogram?  The
 * manual: "the palette is reduced to maximum_colors", the histogram may be
 * NULL.  Each case runs in a child process so that a crash shows as a
 * signal.  Build with "cc quantize_reduce.c -lpng -lz" and run; a correct
 * library returns from every call. */
#include <png.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static void quantize(int maximum, int full)
{
   /* 40 colours that differ in the 5 high bits of some channel. */
   png_color colours[40];
   for (int i = 0; i < 40; ++i)
   {
      colours[i].red = (png_byte)((i * 37 % 32) << 3 | 5);
      colours[i].green = (png_byte)((i * 11 % 32) << 3 | 2);
      colours[i].blue = (png_byte)((i % 32) << 3 | 1);
   }
   png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_set_quantize(png, colours, 40, maximum, NULL, full);
   png_destroy_read_struct(&png, NULL, NULL);
}

int main(void)
{
   for (int full = 0; full < 2; ++full)
      for (int maximum = 2; maximum <= 32; maximum *= 2)
      {
         fflush(stdout);
         const pid_t child = fork();
         if (child == 0)
         {
            quantize(maximum, full);
            _exit(0);
         }
         int status = 0;
         waitpid(child, &status, 0);
         printf("libpng %s: png_set_quantize(40 colours, maximum %d, no histogram, full_quantize "
                "%d): %s",
                png_libpng_ver, maximum, full, WIFSIGNALED(status) ? "killed by signal " : "returned");
         if (WIFSIGNALED(status))
            printf("%d", WTERMSIG(status));
         printf("\n");
      }
   return 0;
}
