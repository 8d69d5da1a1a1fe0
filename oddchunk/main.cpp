/*
 * Hands the command line to oddchunk_main and exits with the status it returns.
 */
#include "oddchunk.h"

int main(int argc, char **argv) { return oddchunk_main(argc, argv); }
