/* Exercises the page-guarded allocator, which it is linked with (so that it
 * replaces malloc as when preloaded): each mode makes one memory error, or
 * "normal" checks that ordinary use keeps the data.  Built without
 * optimisation so that every access stays. */
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static volatile char sink;

static int normal(void)
{
   /* Growing one block byte by byte keeps every byte. */
   unsigned char *v = NULL;
   for (size_t n = 1; n <= 3000; ++n)
   {
      v = realloc(v, n);
      if (v == NULL)
         return 1;
      v[n - 1] = (unsigned char)(n * 7);
      if (malloc_usable_size(v) != n)
         return 2;
   }
   for (size_t i = 0; i < 3000; ++i)
      if (v[i] != (unsigned char)((i + 1) * 7))
         return 3;
   free(v);
   /* Many blocks live at once, of every small size, each written in full. */
   enum
   {
      COUNT = 4000
   };
   static unsigned char *blocks[COUNT];
   for (size_t i = 0; i < COUNT; ++i)
   {
      blocks[i] = malloc(i % 300);
      if (blocks[i] == NULL && i % 300 != 0)
         return 4;
      memset(blocks[i], (int)(i & 0xff), i % 300);
   }
   for (size_t i = 0; i < COUNT; ++i)
   {
      for (size_t k = 0; k < i % 300; ++k)
         if (blocks[i][k] != (unsigned char)(i & 0xff))
            return 5;
      free(blocks[i]);
   }
   /* calloc zeroes a reused block; alignments are kept. */
   unsigned char *c = calloc(100, 40);
   for (size_t i = 0; i < 4000; ++i)
      if (c[i] != 0)
         return 6;
   free(c);
   for (size_t a = 16; a <= 8192; a *= 2)
   {
      void *p = NULL;
      if (posix_memalign(&p, a, 100) != 0 || (uintptr_t)p % a != 0)
         return 7;
      memset(p, 1, 100);
      free(p);
      void *q = aligned_alloc(a, 3 * a);
      if (q == NULL || (uintptr_t)q % a != 0)
         return 8;
      memset(q, 2, 3 * a);
      free(q);
   }
   /* malloc's own alignment: 16 for blocks of 16 bytes or more. */
   for (size_t n = 16; n < 200; ++n)
   {
      void *p = malloc(n);
      if ((uintptr_t)p % 16 != 0)
         return 9;
      free(p);
   }
   /* A large block. */
   char *big = malloc(10 << 20);
   memset(big, 3, 10 << 20);
   free(big);
   return 0;
}

int main(int argc, char **argv)
{
   const char *mode = argc > 1 ? argv[1] : "normal";
   if (strcmp(mode, "normal") == 0)
   {
      int r = normal();
      printf("normal %d\n", r);
      return r;
   }
   fflush(stdout);
   char *block = malloc(64);
   memset(block, 1, 64);
   if (strcmp(mode, "read-after-end") == 0)
      sink = block[64];
   else if (strcmp(mode, "write-after-end") == 0)
      block[64] = 0;
   else if (strcmp(mode, "read-after-byte") == 0)
   {
      /* A block of 1 byte needs no alignment: it ends flush. */
      char *one = malloc(1);
      sink = one[1];
   }
   else if (strcmp(mode, "read-before-start") == 0)
   {
      char *page = malloc(4096);
      sink = page[-1];
   }
   else if (strcmp(mode, "read-after-free") == 0)
   {
      free(block);
      sink = block[10];
   }
   else if (strcmp(mode, "write-after-realloc") == 0)
   {
      char *moved = realloc(block, 200);
      block[0] = moved[0];
   }
   else if (strcmp(mode, "write-in-padding") == 0)
   {
      /* 100 bytes end 12 bytes before the guard page: found at free. */
      char *padded = malloc(100);
      padded[100] = 0;
      free(padded);
   }
   else if (strcmp(mode, "double-free") == 0)
   {
      free(block);
      free(block);
   }
   else
      return 2;
   printf("%s: not stopped\n", mode);
   return 1;
}
