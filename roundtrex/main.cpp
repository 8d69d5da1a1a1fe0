/*
 * Entry point: passes the arguments straight to roundtrex_main and returns its status.
 */
#include "roundtrex.h"

int main(int argc, char **argv) { return roundtrex_main(argc, argv); }
