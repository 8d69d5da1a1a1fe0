/*
 * Program entry; passes the command line to tickbench_main and returns its exit status.
 */
#include "tickbench.h"

int main(int argc, char **argv) { return tickbench_main(argc, argv); }
