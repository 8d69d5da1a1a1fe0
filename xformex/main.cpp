/*
 * Program entry that hands the command line to xformex_main and returns its exit status.
 */
#include "xformex.h"

int main(int argc, char **argv) { return xformex_main(argc, argv); }
