/*
 * Program entry point: passes the whole command line to spritelay_main and returns its status.
 */
#include "spritelay.h"

int main(int argc, char **argv) { return spritelay_main(argc, argv); }
