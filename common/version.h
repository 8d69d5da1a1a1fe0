#ifndef PNGSUITE_VERSION_H
#define PNGSUITE_VERSION_H

#include <cstdio>

// The suite's version, shared by every program.
const char *suite_version();

// Prints the answer to "--version": the program and suite version, then the
// libpng and zlib versions this program was compiled against and the ones it
// runs with, one per line.
void print_version(std::FILE *out, const char *program);

#endif
