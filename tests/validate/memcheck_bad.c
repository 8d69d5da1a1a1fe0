/* A program with one memory error of a chosen kind, for the tests of
 * validate-libpng --memcheck: "overread" reads past a heap block, "freed"
 * reads a freed block, "uninit" branches on an uninitialised value, "leak"
 * loses a block, "reachable" keeps one to the end, "clean" does nothing
 * wrong.  Built without optimisation so that every error stays. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char *volatile kept;

int main(int argc, char **argv)
{
   const char *mode = argc > 1 ? argv[1] : "clean";
   char *block = malloc(8);
   int result = 0;
   if (block == NULL)
      return 2;
   memset(block, 1, 8);
   if (strcmp(mode, "overread") == 0)
      result = block[8];
   else if (strcmp(mode, "freed") == 0)
   {
      free(block);
      result = block[3];
      block = NULL;
   }
   else if (strcmp(mode, "uninit") == 0)
   {
      char *fresh = malloc(4);
      if (fresh == NULL)
         return 2;
      if (fresh[2] == 7)
         result = 1;
      free(fresh);
   }
   else if (strcmp(mode, "leak") == 0)
      block = NULL;
   else if (strcmp(mode, "reachable") == 0)
   {
      kept = block;
      block = NULL;
   }
   free(block);
   printf("memcheck_bad %s\n", mode);
   return result > 100 ? 1 : 0;
}
