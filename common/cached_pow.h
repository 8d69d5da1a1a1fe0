#ifndef COMMON_CACHED_POW_H
#define COMMON_CACHED_POW_H

// pow(x, y), remembered in a table of the last result for each of 16384
// slots.  The models of the checks meet the same samples and exponents on
// every row and image, and pow() would otherwise take most of their time
// (under valgrind above all).  The result is pow()'s own, bit for bit; not
// for use from more than one thread.
double cached_pow(double x, double y);

#endif
