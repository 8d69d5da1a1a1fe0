/* Does libpng read an unknown chunk between the last IDAT and IEND when the
 * image data itself is kept as an unknown chunk (png_set_keep_unknown_chunks
 * with "IDAT", as the manual allows)?  The PNG standard allows
 * ancillary chunks after IDAT.  Build with "cc unknown_after_idat.c -lpng
 * -lz" and run; a correct reader reads the file under every keep setting of
 * the trailing chunk without an error and keeps IDAT (and prVt when it is
 * kept) as unknown chunks. */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>

static void on_warning(png_structp png, png_const_charp message)
{
   (void)png;
   printf(" [warning: %s]", message);
}

static void on_error(png_structp png, png_const_charp message)
{
   printf(" error: %s", message);
   png_longjmp(png, 1);
}

static int on_user_chunk(png_structp png, png_unknown_chunkp chunk)
{
   (void)png, (void)chunk;
   return 0; /* leave it to the library's keep setting */
}

int main(void)
{
   /* A 1x1 gray image: IHDR IDAT prVt IEND. */
   FILE *f = tmpfile();
   png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);
   png_infop wi = png_create_info_struct(w);
   png_init_io(w, f);
   png_set_IHDR(w, wi, 1, 1, 8, PNG_COLOR_TYPE_GRAY, 0, 0, 0);
   png_write_info(w, wi);
   png_byte row[1] = {7};
   png_write_row(w, row);
   png_unknown_chunk prvt = {"prVt", (png_byte *)"abc", 3, PNG_AFTER_IDAT};
   png_set_keep_unknown_chunks(w, PNG_HANDLE_CHUNK_ALWAYS, NULL, 0);
   png_set_unknown_chunks(w, wi, &prvt, 1);
   png_write_end(w, wi);
   png_destroy_write_struct(&w, &wi);

   static const char *const keep_names[] = {"DEFAULT", "NEVER", "IF_SAFE", "ALWAYS"};
   for (int user = 0; user < 2; ++user)
      for (int keep = 0; keep < 4; ++keep)
      {
         rewind(f);
         png_structp r = png_create_read_struct(PNG_LIBPNG_VER_STRING, 0, on_error, on_warning);
         png_infop ri = png_create_info_struct(r);
         png_infop end = png_create_info_struct(r);
         printf("libpng %s, keep %s%s:", png_get_libpng_ver(r), keep_names[keep],
                user ? ", user chunk callback" : "");
         if (setjmp(png_jmpbuf(r)) == 0)
         {
            png_init_io(r, f);
            png_set_keep_unknown_chunks(r, keep, NULL, 0);
            png_set_keep_unknown_chunks(r, PNG_HANDLE_CHUNK_ALWAYS, (png_const_bytep) "IDAT", 1);
            if (user)
               png_set_read_user_chunk_fn(r, NULL, on_user_chunk);
            /* IDAT kept as an unknown chunk is consumed by png_read_info:
             * there are no rows to read. */
            png_read_info(r, ri);
            png_read_end(r, end);
            png_unknown_chunkp kept;
            const int n = png_get_unknown_chunks(r, ri, &kept);
            printf(" read, kept:");
            for (int i = 0; i < n; ++i)
               printf(" %.4s", (const char *)kept[i].name);
            const int m = png_get_unknown_chunks(r, end, &kept);
            for (int i = 0; i < m; ++i)
               printf(" %.4s", (const char *)kept[i].name);
         }
         printf("\n");
         png_destroy_read_struct(&r, &ri, &end);
      }
   fclose(f);
   return 0;
}
