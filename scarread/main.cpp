/*
 * Program entry point: hands the arguments to scarread_main and returns its exit status.
 */
#include "scarread.h"

int main(int argc, char **argv) { return scarread_main(argc, argv); }
