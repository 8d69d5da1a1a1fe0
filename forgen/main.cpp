/*
 * Entry point that passes the arguments to forgen_main and returns its result.
 */
#include "forgen.h"

int main(int argc, char **argv) { return forgen_main(argc, argv); }
