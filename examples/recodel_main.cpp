/*
 * Program entry point; the exit status is whatever recodel_main returns.
 */
#include "recodel.h"

int main(int argc, char **argv) { return recodel_main(argc, argv); }
