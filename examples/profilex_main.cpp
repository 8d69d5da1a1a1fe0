/*
 * Program entry point; the exit status is whatever profilex_main returns.
 */
#include "profilex.h"

int main(int argc, char **argv) { return profilex_main(argc, argv); }
