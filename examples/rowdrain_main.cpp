/*
 * Program entry point; the exit status is whatever rowdrain_main returns.
 */
#include "rowdrain.h"

int main(int argc, char **argv) { return rowdrain_main(argc, argv); }
