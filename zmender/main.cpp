/*
 * Passes the command line to zmender_main and returns its status.
 */
#include "zmender.h"

int main(int argc, char **argv) { return zmender_main(argc, argv); }
