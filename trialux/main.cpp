// trialux: exhaustive validation of the PNG library without the file system.
#include "driver.h"

int main(int argc, char **argv) { return trialux_main(argc, argv); }
