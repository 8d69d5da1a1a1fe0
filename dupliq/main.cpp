/*
 * Passes the command-line arguments to dupliq_main and exits with its result.
 */
#include "dupliq.h"

int main(int argc, char **argv) { return dupliq_main(argc, argv); }
