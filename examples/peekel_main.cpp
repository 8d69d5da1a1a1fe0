/*
 * Program entry point; the exit status is whatever peekel_main returns.
 */
#include "peekel.h"

int main(int argc, char **argv) { return peekel_main(argc, argv); }
