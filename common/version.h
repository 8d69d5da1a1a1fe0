#ifndef CRCANARY_VERSION_H
#define CRCANARY_VERSION_H

#include <cstdio>

// The libpng version the programs pass when they create library structures
// (png_create_read_struct() and the like).  libpng accepts any caller of the
// same major.minor series; the suite is written against 1.6.37.
constexpr char LIBPNG_CALLER_VERSION[] = "1.6.37";

// The suite's version, shared by every program.
const char *suite_version();

// Prints the answer to "--version": the program and suite version, then the
// libpng and zlib versions this program was compiled against and the ones it
// runs with, one per line.
void print_version(std::FILE *out, const char *program);

#endif
