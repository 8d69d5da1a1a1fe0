// Drives the search with sizes from a table (see search_harness.h).  The
// search ends by longjmp on an internal error, so the frame that sets the
// jump point holds only plain data.
#include "search_harness.h"

#include <cstring>

namespace {

// Looks up a trial's size from the table using the four settings in dp->value. Any setting outside
// the table's ranges gives 0 rather than an out-of-bounds read. For example, strategy 1,
// windowBits 15, level 9 and memLevel 8 read size[1][7][9][7].
dq_size trial_size(const display *dp, const size_model *m)
{
   const int s = dp->value[OPT_STRATEGY], wb = dp->value[OPT_WINDOWBITS], lv = dp->value[OPT_LEVEL],
             ml = dp->value[OPT_MEMLEVEL];
   if (s < 0 || s > 4 || wb < 8 || wb > 15 || lv < 0 || lv > 9 || ml < 1 || ml > 9)
      return 0;
   return m->size[s][wb - 8][lv][ml - 1];
}

// Stands in for one compression write. The settings chosen for the trial are recorded only while
// fewer than 512 have been logged, but trials counts every call. The size comes from the model,
// not from a real write.
void one_trial(display *dp, const size_model *model, search_run *run)
{
   start_trial(dp);
   set_compression(dp, nullptr);
   set_text_compression(dp, nullptr);
   if (run->trials < 512)
   {
      run->tried[run->trials][0] = dp->value[OPT_STRATEGY];
      run->tried[run->trials][1] = dp->value[OPT_WINDOWBITS];
      run->tried[run->trials][2] = dp->value[OPT_LEVEL];
      run->tried[run->trials][3] = dp->value[OPT_MEMLEVEL];
   }
   ++run->trials;
   dp->write_size = trial_size(dp, model);
}

} // namespace

void run_search(display *dp, const char *const *args, int nargs, png_alloc_size_t image_size,
                const size_model *model, search_run *run)
{
   // Zeroing leaves level 0, trials 0 and best 0 until the search sets them.
   std::memset(run, 0, sizeof *run);
   display_init(dp);
   for (int i = 0; i < nargs; ++i)
      opt_check(dp, args[i]);
   dp->options |= QUIET; // no "only testing one value" on stderr
   dp->size = image_size;
   set_windowBits_hi(dp);
   search_reset(dp);

   dp->errset = 1;
   // A longjmp out of any trial lands here. The trials made so far stay counted, but best and
   // best_text are not filled in.
   if (setjmp(dp->error_return) != 0)
   {
      dp->errset = 0;
      run->level = dp->jump_level;
      return;
   }

   one_trial(dp, model, run);
   // The first trial is always taken as the best so far, so later trials have a size to compare
   // against.
   std::memcpy(dp->best_text, dp->curr, sizeof dp->best_text);
   dp->file_best_size = dp->write_size;
   while (dp->nsp > 0 && run->trials < 512)
   {
      one_trial(dp, model, run);
      // On a tie in size, better_options decides whether the new settings replace the kept ones.
      if (dp->write_size < dp->file_best_size ||
          (dp->write_size == dp->file_best_size && better_options(dp)))
      {
         std::memcpy(dp->best_text, dp->curr, sizeof dp->best_text);
         dp->file_best_size = dp->write_size;
      }
   }
   dp->errset = 0;
   run->best = dp->file_best_size;
   std::memcpy(run->best_text, dp->best_text, sizeof run->best_text);
}
