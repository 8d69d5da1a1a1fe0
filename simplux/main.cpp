/*
 * Passes the command line unchanged to simplux_main and returns its result as the exit status: 0
 * when every check passed, 1 when one failed, 99 for a bad command line or no scratch file.
 */
#include "simplux.h"

int main(int argc, char **argv) { return simplux_main(argc, argv); }
