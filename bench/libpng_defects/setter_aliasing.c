/* Can an application hand a png_set_ function what the matching png_get_
 * function returned for the same structures, e.g. to edit a palette in
 * place?  Build with "cc setter_aliasing.c -lpng -lz" and run.
 *
 * The setters copy what they are given into storage of their own (the
 * manual: "If you allocated data such as a palette that you passed in to
 * libpng with png_set_*, you must not free it until just before the call to
 * png_destroy_write_struct()", i.e. the caller keeps its data; the getters
 * return libpng's storage).  A file carrying PLTE, tRNS, hIST, five text
 * chunks, two sPLT and two unknown chunks is written in memory and read with
 * png_read_info; then, for each kind, a fresh read does
 *
 *    png_get_X(png, info, &p, ...);  png_set_X(png, info, p, ...);
 *
 * and png_get_X again must return the same data (for text, sPLT and unknown
 * chunks, which the setters append, the data followed by the same data
 * again).  Each case runs in a child process, so a crash is reported too.
 *
 * libpng 1.6.39-2+deb12u4 (and every release before 1.6.57): png_set_PLTE,
 * png_set_tRNS and png_set_hIST free the array they hold, then copy from
 * the array they were given: the freed one.  glibc hands the same block back
 * to the allocation that follows, cleared, so the palette comes back black
 * and the transparency and histogram zero.  The appending setters free the
 * old array after growing it and copy from the freed one as well: the
 * entries glibc overwrote come out as garbage (a text lost with a warning,
 * an sPLT name or unknown chunk read through a wild pointer).  Fixed in
 * 1.6.57 (CVE-2026-34757), Debian's 1.6.39-2+deb12u5 and 1.6.48-1+deb13u5. */
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static unsigned char file[65536];
static size_t file_size, file_at;

static void write_fn(png_structp p, png_bytep d, size_t n)
{
   (void)p;
   memcpy(file + file_size, d, n);
   file_size += n;
}
static void flush_fn(png_structp p) { (void)p; }
static void read_fn(png_structp p, png_bytep d, size_t n)
{
   if (n > file_size - file_at)
      png_error(p, "end of data");
   memcpy(d, file + file_at, n);
   file_at += n;
}
static void warn_fn(png_structp p, png_const_charp m) { (void)p; printf("    warning: %s\n", m); }
static void error_fn(png_structp p, png_const_charp m)
{
   printf("    error: %s\n", m);
   png_longjmp(p, 1);
}

#define COLOURS 16
#define TEXTS 5

static void make_file(void)
{
   png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, 0, error_fn, warn_fn);
   png_infop wi = png_create_info_struct(w);
   png_color palette[COLOURS];
   png_byte alpha[COLOURS], row[COLOURS];
   png_uint_16 hist[COLOURS];
   png_text text[TEXTS];
   char keys[TEXTS][8], values[TEXTS][16];
   png_sPLT_entry entries[2][3];
   png_sPLT_t splt[2];
   png_unknown_chunk unknown[2];
   png_byte unknown_data[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
   int i;
   for (i = 0; i < COLOURS; ++i)
   {
      palette[i].red = (png_byte)(i * 16 + 1);
      palette[i].green = (png_byte)(255 - i * 16);
      palette[i].blue = (png_byte)(i * 5 + 7);
      alpha[i] = (png_byte)(i * 17);
      hist[i] = (png_uint_16)(i + 100);
      row[i] = (png_byte)i;
   }
   for (i = 0; i < TEXTS; ++i)
   {
      memset(&text[i], 0, sizeof text[i]);
      sprintf(keys[i], "Key%d", i);
      sprintf(values[i], "value %d", i);
      text[i].compression = PNG_TEXT_COMPRESSION_NONE;
      text[i].key = keys[i];
      text[i].text = values[i];
   }
   for (i = 0; i < 2; ++i)
   {
      int k;
      for (k = 0; k < 3; ++k)
      {
         entries[i][k].red = entries[i][k].green = entries[i][k].blue = (png_uint_16)(i * 10 + k);
         entries[i][k].alpha = 255;
         entries[i][k].frequency = (png_uint_16)k;
      }
      splt[i].name = i ? "second" : "first";
      splt[i].depth = 8;
      splt[i].entries = entries[i];
      splt[i].nentries = 3;
      memcpy(unknown[i].name, i ? "prVb" : "prVa", 5);
      unknown[i].data = unknown_data[i];
      unknown[i].size = 4;
      unknown[i].location = PNG_HAVE_PLTE;
   }
   file_size = 0;
   png_set_write_fn(w, 0, write_fn, flush_fn);
   png_set_IHDR(w, wi, COLOURS, 1, 8, PNG_COLOR_TYPE_PALETTE, 0, 0, 0);
   png_set_PLTE(w, wi, palette, COLOURS);
   png_set_tRNS(w, wi, alpha, COLOURS, 0);
   png_set_hIST(w, wi, hist);
   png_set_text(w, wi, text, TEXTS);
   png_set_sPLT(w, wi, splt, 2);
   png_set_keep_unknown_chunks(w, PNG_HANDLE_CHUNK_ALWAYS, 0, 0);
   png_set_unknown_chunks(w, wi, unknown, 2);
   png_write_info(w, wi);
   png_write_row(w, row);
   png_write_end(w, wi);
   png_destroy_write_struct(&w, &wi);
}

/* What info holds of one kind, as text. */
static void describe(png_structp r, png_infop ri, const char *kind, char *out, size_t size)
{
   char *o = out;
   int i, n = 0;
   out[0] = 0;
#define PUT(...) (o += snprintf(o, size - (size_t)(o - out), __VA_ARGS__))
   if (strcmp(kind, "PLTE") == 0)
   {
      png_colorp p = 0;
      if (png_get_PLTE(r, ri, &p, &n))
         for (i = 0; i < n; ++i)
            PUT("%02x%02x%02x ", p[i].red, p[i].green, p[i].blue);
   }
   else if (strcmp(kind, "tRNS") == 0)
   {
      png_bytep a = 0;
      if (png_get_tRNS(r, ri, &a, &n, 0))
         for (i = 0; i < n; ++i)
            PUT("%02x ", a[i]);
   }
   else if (strcmp(kind, "hIST") == 0)
   {
      png_uint_16p h = 0;
      if (png_get_hIST(r, ri, &h))
         for (i = 0; i < COLOURS; ++i)
            PUT("%u ", h[i]);
   }
   else if (strcmp(kind, "text") == 0)
   {
      png_textp t = 0;
      n = png_get_text(r, ri, &t, 0);
      for (i = 0; i < n; ++i)
         PUT("%s=%s ", t[i].key, t[i].text);
   }
   else if (strcmp(kind, "sPLT") == 0)
   {
      png_sPLT_tp s = 0;
      n = png_get_sPLT(r, ri, &s);
      for (i = 0; i < n; ++i)
         PUT("%s/%d/%d ", s[i].name, s[i].nentries, s[i].entries[s[i].nentries - 1].red);
   }
   else
   {
      png_unknown_chunkp u = 0;
      n = png_get_unknown_chunks(r, ri, &u);
      for (i = 0; i < n; ++i)
         PUT("%.4s/%d/%d ", (const char *)u[i].name, (int)u[i].size, u[i].size ? u[i].data[0] : -1);
   }
#undef PUT
}

static void set_from_get(png_structp r, png_infop ri, const char *kind)
{
   int n = 0;
   if (strcmp(kind, "PLTE") == 0)
   {
      png_colorp p = 0;
      png_get_PLTE(r, ri, &p, &n);
      png_set_PLTE(r, ri, p, n);
   }
   else if (strcmp(kind, "tRNS") == 0)
   {
      png_bytep a = 0;
      png_color_16p c = 0;
      png_get_tRNS(r, ri, &a, &n, &c);
      png_set_tRNS(r, ri, a, n, c);
   }
   else if (strcmp(kind, "hIST") == 0)
   {
      png_uint_16p h = 0;
      png_get_hIST(r, ri, &h);
      png_set_hIST(r, ri, h);
   }
   else if (strcmp(kind, "text") == 0)
   {
      png_textp t = 0;
      n = png_get_text(r, ri, &t, 0);
      png_set_text(r, ri, t, n);
   }
   else if (strcmp(kind, "sPLT") == 0)
   {
      png_sPLT_tp s = 0;
      n = png_get_sPLT(r, ri, &s);
      png_set_sPLT(r, ri, s, n);
   }
   else
   {
      png_unknown_chunkp u = 0;
      n = png_get_unknown_chunks(r, ri, &u);
      png_set_unknown_chunks(r, ri, u, n);
   }
}

static int one_case(const char *kind)
{
   static char before[4096], expected[8192], after[8192];
   png_structp r = png_create_read_struct(PNG_LIBPNG_VER_STRING, 0, error_fn, warn_fn);
   png_infop ri = png_create_info_struct(r);
   int same;
   file_at = 0;
   if (setjmp(png_jmpbuf(r)))
   {
      png_destroy_read_struct(&r, &ri, 0);
      return 1;
   }
   png_set_read_fn(r, 0, read_fn);
   png_set_keep_unknown_chunks(r, PNG_HANDLE_CHUNK_ALWAYS, 0, 0);
   png_read_info(r, ri);
   describe(r, ri, kind, before, sizeof before);
   if (before[0] == 0)
   {
      /* libpng 1.6.47 to 1.6.58 refuse hIST after PLTE ("out of place"). */
      printf("  png_set_%s(png_get_%s): not tried, libpng did not read %s\n", kind, kind, kind);
      png_destroy_read_struct(&r, &ri, 0);
      return 0;
   }
   strcpy(expected, before);
   if (strcmp(kind, "PLTE") && strcmp(kind, "tRNS") && strcmp(kind, "hIST"))
      strcat(expected, before); /* the setter appends */
   set_from_get(r, ri, kind);
   describe(r, ri, kind, after, sizeof after);
   same = strcmp(after, expected) == 0;
   printf("  png_set_%s(png_get_%s): %s\n", kind, kind, same ? "kept" : "CHANGED");
   if (!same)
      printf("    expected: %s\n    got:      %s\n", expected, after);
   png_destroy_read_struct(&r, &ri, 0);
   return !same;
}

int main(void)
{
   static const char *const kinds[] = {"PLTE", "tRNS", "hIST", "text", "sPLT", "unknown_chunks"};
   size_t k;
   int bad = 0;
   printf("libpng %s (png.h %s)\n", png_get_libpng_ver(0), PNG_LIBPNG_VER_STRING);
   make_file();
   for (k = 0; k < sizeof kinds / sizeof kinds[0]; ++k)
   {
      int status = 0;
      pid_t pid;
      fflush(stdout);
      pid = fork();
      if (pid == 0)
         exit(one_case(kinds[k]));
      waitpid(pid, &status, 0);
      if (WIFSIGNALED(status))
         printf("  png_set_%s(png_get_%s): killed by signal %d\n", kinds[k], kinds[k],
                WTERMSIG(status));
      bad += status != 0;
   }
   printf("%s: %d of 6 setters lost or changed what their getter returned\n",
          bad ? "DEFECT" : "OK", bad);
   return bad != 0;
}
