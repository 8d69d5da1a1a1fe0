// The trialux entry point and its command line.
#ifndef TRIALUX_DRIVER_H
#define TRIALUX_DRIVER_H

#include "store.h"

// Settings local to main.
struct run_settings
{
   int summary;
   int memory_stats;
   const char *touch_file;
   char command_text[1024];
};

// Parses the arguments into the state and the settings and applies the two
// defaults rules; a bad command line exits with status 99.
void parse_command_line(store_modifier *pm, run_settings *settings, int argc, char **argv);

// Test seam: when set, called after the standard images have been made.
extern void (*after_standard_images_hook)(store_modifier *pm);

// Every program-wide variable back at its value at program start: the
// generators, the progressive feed noise, the transform list and the
// transforms' choices.  trialux_main starts with it, so that a run does not
// depend on what ran before it in the same process (or in a forked parent).
void reset_run_state(void);

int trialux_main(int argc, char **argv);

#endif
