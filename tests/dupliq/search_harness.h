#ifndef DUPLIQ_SEARCH_HARNESS_H
#define DUPLIQ_SEARCH_HARNESS_H

// Runs the compression search of dupliq without libpng: each trial's "size"
// comes from a table, so the search can be driven through every pattern of
// results.

#include "dupliq.h"

// Size of a trial as a function of its settings; 0 when not in the table.
struct size_model
{
   // [strategy 0..4][windowBits 8..15][level 0..9][memLevel 1..9]
   dq_size size[5][8][10][9];
};

struct search_run
{
   int level;    // 0, or the message level that ended the search
   int trials;   // writes made, the first included
   dq_size best; // smallest size kept
   char best_text[CURR_SIZE + 1];
   // the settings of every trial, in order: strategy, windowBits, level, memLevel
   int tried[512][4];
};

// Arguments are dupliq options ("--search", "--level=all", ...); image_size is
// the image data size that bounds windowBits.  At most 512 trials.
void run_search(display *dp, const char *const *args, int nargs, png_alloc_size_t image_size,
                const size_model *model, search_run *run);

#endif
