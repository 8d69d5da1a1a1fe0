/*
 * Hands the command line to knobcheck_main and exits with the status it returns.
 */
#include "knobcheck.h"

int main(int argc, char **argv) { return knobcheck_main(argc, argv); }
