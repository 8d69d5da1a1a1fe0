/*
 * The program's entry point passes its arguments to validate_main and exits with the status that
 * returns.
 */
#include "validate.h"

int main(int argc, char **argv) { return validate_main(argc, argv); }
