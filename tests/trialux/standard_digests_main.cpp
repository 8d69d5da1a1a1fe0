// trialux_standard_digests: prints the digest table of the standard images
// (see standard_digests.h) on standard output, for tests/update_goldens.sh.
#include <cstdio>

#include "standard_digests.h"

int main()
{
   const std::string table = standard_row_digests();
   return std::fputs(table.c_str(), stdout) == EOF || std::fflush(stdout) != 0 ? 1 : 0;
}
