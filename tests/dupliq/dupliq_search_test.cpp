// The compression search of dupliq, driven without libpng through a table of
// trial sizes (search_harness.h): the order of the trials, the range search
// over every pattern of sizes, the values the search fixes by itself, and the
// settings text.  Run with: ctest -R DupliqSearch
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "search_harness.h"
#include "test_random.h"

namespace {

// Holds the display, size table and search record that run_search works on; keeping them together
// lets make_state reset all three with one new allocation.
struct fixture_state
{
   display d;
   size_model model;
   search_run run;
};

std::unique_ptr<fixture_state> make_state()
{
   // new fixture_state() value-initialises the members; the memset then clears the size table so
   // that any entry a test does not set reads as zero.
   std::unique_ptr<fixture_state> s(new fixture_state());
   std::memset(&s->model, 0, sizeof s->model);
   return s;
}

// Sets every entry of the four-level size table, indexed as size[strategy][windowBits -
// 8][level][memLevel - 1], to v.
void fill(size_model &m, dq_size v)
{
   for (auto &a : m.size)
      for (auto &b : a)
         for (auto &c : b)
            for (auto &x : c)
               x = v;
}

// Lists one key of each trial in the order the search tried it: 0 is strategy, 1 windowBits, 2
// level, 3 memLevel. At most 512 trials are read.
std::vector<int> column(const search_run &r, int which)
{
   std::vector<int> v;
   for (int i = 0; i < r.trials && i < 512; ++i)
      v.push_back(r.tried[i][which]);
   return v;
}

// Sizes over one numeric range: every pattern of three size values.
// Returns the number of patterns for which the search missed the smallest
// size of a unimodal pattern (which must be none).
void exhaust_range(const char *const *args, int nargs, png_alloc_size_t image_size, int which,
                   int lo, int hi)
{
   // One state is reused for all patterns; fill(…, 0) at the start of each pattern clears what the
   // last pattern wrote.
   auto s = make_state();
   const int n = hi - lo + 1;
   // There are 3^n patterns, so the level range 1..9 gives 19683 runs.
   int patterns = 1;
   for (int i = 0; i < n; ++i)
      patterns *= 3;

   for (int p = 0; p < patterns; ++p)
   {
      std::vector<dq_size> sizes(static_cast<std::size_t>(n));
      // Reads p as n base-3 digits, lowest first, so digit i gives value lo + i a size of 1000,
      // 1001 or 1002. For example, p = 5 gives 1002, 1001, 1000, … .
      int q = p;
      for (int i = 0; i < n; ++i, q /= 3)
         sizes[static_cast<std::size_t>(i)] = 1000 + static_cast<dq_size>(q % 3);

      fill(s->model, 0);
      for (int v = lo; v <= hi; ++v)
      {
         dq_size sz = sizes[static_cast<std::size_t>(v - lo)];
         for (auto &a : s->model.size)
            for (int wb = 0; wb < 8; ++wb)
               for (int lv = 0; lv < 10; ++lv)
                  for (int ml = 0; ml < 9; ++ml)
                  {
                     // For windowBits the key is the table index wb plus 8; otherwise it is the
                     // level. Only entries whose key is in lo..hi get a pattern size, and all
                     // other entries stay zero.
                     const int key = which == 1 ? wb + 8 : lv;
                     if (key == v)
                        a[wb][lv][ml] = sz;
                  }
      }

      run_search(&s->d, args, nargs, image_size, &s->model, &s->run);
      ASSERT_EQ(s->run.level, 0) << "pattern " << p;
      ASSERT_LT(s->run.trials, 512) << "pattern " << p;

      // Every tried value must be distinct and inside lo..hi.
      const std::vector<int> tried = column(s->run, which);
      std::set<int> distinct(tried.begin(), tried.end());
      ASSERT_EQ(distinct.size(), tried.size()) << "a value was tried twice, pattern " << p;
      for (int v : tried)
         ASSERT_TRUE(v >= lo && v <= hi) << v;

      // Both ends first, then the middle.
      ASSERT_EQ(tried[0], lo);
      if (n > 1)
      {
         ASSERT_EQ(tried[1], hi);
      }
      if (n > 3)
      {
         ASSERT_EQ(tried[2], (lo + hi) / 2);
      }

      // The reported best must be the smallest size among the values actually tried, not among all
      // values.
      dq_size best_tried = UINT64_MAX;
      for (int v : tried)
         best_tried = std::min(best_tried, sizes[static_cast<std::size_t>(v - lo)]);
      ASSERT_EQ(s->run.best, best_tried);

      // A strictly falling then strictly rising pattern: its minimum is found.
      int i = 0;
      // i walks down the strictly falling run and j walks up the strictly rising run after it. If
      // j reaches the end, the pattern has one valley, as in 1002, 1001, 1000, 1001, 1002 (i = 2,
      // j = 4), and its minimum must be found.
      while (i + 1 < n &&
             sizes[static_cast<std::size_t>(i + 1)] < sizes[static_cast<std::size_t>(i)])
         ++i;
      int j = i;
      while (j + 1 < n &&
             sizes[static_cast<std::size_t>(j + 1)] > sizes[static_cast<std::size_t>(j)])
         ++j;
      if (j == n - 1)
      {
         ASSERT_EQ(s->run.best, *std::min_element(sizes.begin(), sizes.end())) << "pattern " << p;
      }
   }
}

TEST(DupliqSearch, LevelRangeSearchHandlesEveryPatternOfSizes)
{
   const char *args[] = {"--search", "--strategy=default", "--windowBits=15"};
   // Searches the level (key 2) over 1..9 with strategy and windowBits fixed.
   exhaust_range(args, 3, 100000, 2, 1, 9);
}

TEST(DupliqSearch, WindowBitsRangeSearchHandlesEveryPatternOfSizes)
{
   // An image of S bytes bounds windowBits to 9 .. w with 2^w >= S.
   const char *args[] = {"--search", "--strategy=default", "--level=9"};
   for (int w = 10; w <= 15; ++w)
   {
      SCOPED_TRACE(w);
      // An image of 2^w - 1 bytes limits windowBits to 9..w. For w = 10 the range has only two
      // values, so only the two ends are checked.
      exhaust_range(args, 3, (static_cast<png_alloc_size_t>(1) << w) - 1, 1, 9, w);
   }
}

TEST(DupliqSearch, LevelRangeStartsWithBothEndsAndTheMiddle)
{
   auto s = make_state();
   // Sizes falling with the level: 1, 9, 5, then 7 and 8 above the middle.
   fill(s->model, 0);
   // Each size is 2000 - level, so level 9 gives the smallest size, 1991. After 1, 9 and 5 the
   // search goes upward through 7 and 8. The text also reports memLevel=9, which was never given.
   for (auto &a : s->model.size)
      for (auto &b : a)
         for (int lv = 0; lv < 10; ++lv)
            for (auto &x : b[lv])
               x = 2000 - static_cast<dq_size>(lv);
   const char *args[] = {"--search", "--strategy=fixed", "--windowBits=12"};
   run_search(&s->d, args, 3, 100000, &s->model, &s->run);
   ASSERT_EQ(s->run.level, 0);
   EXPECT_EQ(column(s->run, 2), (std::vector<int>{1, 9, 5, 7, 8}));
   EXPECT_EQ(s->run.best, 1991u);
   EXPECT_STREQ(s->run.best_text, " --strategy=fixed --windowBits=12 --level=9 --memLevel=9");
}

TEST(DupliqSearch, FullSearchTriesEveryStrategyAndFixesHuffmanAndRLE)
{
   auto s = make_state();
   test_random random(12345);
   for (int round = 0; round < 40; ++round)
   {
      SCOPED_TRACE(round);
      // Random sizes from 500 up to 539 give ties and local minima in every round.
      for (auto &a : s->model.size)
         for (auto &b : a)
            for (auto &c : b)
               for (auto &x : c)
                  x = 500 + random.below(40);
      const char *args[] = {"--search"};
      run_search(&s->d, args, 1, 5000 /* windowBits 9..13 */, &s->model, &s->run);
      ASSERT_EQ(s->run.level, 0);
      ASSERT_LT(s->run.trials, 512);

      // The strategy changes slowest: huffman, RLE, fixed, filtered, default.
      std::vector<int> strategies = column(s->run, 0);
      // std::unique only merges neighbours, so this check also proves that each strategy's trials
      // form one block.
      strategies.erase(std::unique(strategies.begin(), strategies.end()), strategies.end());
      ASSERT_EQ(strategies, (std::vector<int>{2, 3, 4, 1, 0}));

      dq_size best = UINT64_MAX;
      std::set<std::vector<int>> seen;
      for (int t = 0; t < s->run.trials; ++t)
      {
         const int *k = s->run.tried[t];
         EXPECT_TRUE(seen.insert(std::vector<int>(k, k + 4)).second)
            << "trial " << t << " repeated";
         EXPECT_EQ(k[3], 9); // memLevel
         // Huffman trials always use windowBits 8 and level 1. RLE trials use windowBits 9 and
         // level 1. Only the other strategies vary windowBits (9..13 for 5000 bytes) and level.
         if (k[0] == 2)
         {
            EXPECT_EQ(k[1], 8);
            EXPECT_EQ(k[2], 1);
         }
         else if (k[0] == 3)
         {
            EXPECT_EQ(k[1], 9);
            EXPECT_EQ(k[2], 1);
         }
         else
         {
            EXPECT_TRUE(k[1] >= 9 && k[1] <= 13) << k[1];
            EXPECT_TRUE(k[2] >= 1 && k[2] <= 9) << k[2];
         }
         // Looks up each trial's size with the same indexing that fill uses, so the minimum can be
         // checked against run.best.
         best = std::min(best, s->model.size[k[0]][k[1] - 8][k[2]][k[3] - 1]);
      }
      EXPECT_EQ(s->run.best, best);
   }
}

TEST(DupliqSearch, GivenHuffmanFixesEverythingWithoutAStack)
{
   auto s = make_state();
   fill(s->model, 700);
   const char *args[] = {"--search", "--strategy=huffman"};
   // With huffman given, nothing is left to search, so the run makes a single trial and d.tsp
   // stays at zero.
   run_search(&s->d, args, 2, 100000, &s->model, &s->run);
   ASSERT_EQ(s->run.level, 0);
   EXPECT_EQ(s->run.trials, 1);
   EXPECT_EQ(s->d.tsp, 0u);
   EXPECT_STREQ(s->run.best_text, " --strategy=huffman --windowBits=8 --level=1 --memLevel=9");
}

TEST(DupliqSearch, OnePixelImageFixesWindowBitsQuietlyAndSearchesLevel)
{
   auto s = make_state();
   fill(s->model, 70);
   const char *args[] = {"--search", "--strategy=default"};
   // Two bytes allow only windowBits 8. This must not raise a warning, and the level is still
   // searched in the order 1, 9 and then more.
   run_search(&s->d, args, 2, 2 /* 1 x 1 grey: 1 byte + filter byte */, &s->model, &s->run);
   ASSERT_EQ(s->run.level, 0);
   EXPECT_EQ(s->d.results & (1u << APP_WARNING), 0u) << "warned about the one windowBits value";
   std::vector<int> wb = column(s->run, 1);
   EXPECT_TRUE(std::all_of(wb.begin(), wb.end(), [](int v) { return v == 8; }));
   std::vector<int> levels = column(s->run, 2);
   EXPECT_EQ(levels[0], 1);
   EXPECT_EQ(levels[1], 9);
   EXPECT_GT(levels.size(), 2u);
}

TEST(DupliqSearch, SingleWindowBitsValueIsAWarningOnLargerImages)
{
   auto s = make_state();
   fill(s->model, 70);
   const char *args[] = {"--search", "--strategy=default"};
   // A 400-byte image allows only windowBits 9. On an image this size, being left with one value
   // sets the APP_WARNING bit.
   run_search(&s->d, args, 2, 400 /* windowBits 9 only */, &s->model, &s->run);
   ASSERT_EQ(s->run.level, 0);
   EXPECT_NE(s->d.results & (1u << APP_WARNING), 0u);
}

TEST(DupliqSearch, AllWithoutSearchScansEveryValue)
{
   // Each row pairs an "=all" option with the key it sets and the full list of values expected in
   // scan order. The windowBits list stops at 12 because of the 3000-byte image.
   struct row
   {
      const char *arg;
      int which;
      std::vector<int> expected;
   } rows[] = {
      {"--level=all", 2, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"--memLevel=all", 3, {6, 7, 8, 9}},
      {"--strategy=all", 0, {2, 3, 4, 1, 0}},
      {"--windowBits=all", 1, {9, 10, 11, 12}},
   };
   for (const row &r : rows)
   {
      SCOPED_TRACE(r.arg);
      auto s = make_state();
      fill(s->model, 300);
      // The option under test is given last so that it wins.
      const char *ordered[] = {"--level=9", "--memLevel=8", "--windowBits=15", r.arg};
      run_search(&s->d, ordered, 4, 3000 /* windowBits 9..12 */, &s->model, &s->run);
      ASSERT_EQ(s->run.level, 0);
      EXPECT_EQ(column(s->run, r.which), r.expected);
   }
}

// Equal sizes everywhere: each lower level is preferred to the one tried
// before it, so the narrowing 1, 9, 5, 3, 2 ends on 2.
TEST(DupliqSearch, EqualSizesPreferTheLowerRangeValue)
{
   auto s = make_state();
   fill(s->model, 1234);
   const char *args[] = {"--search", "--strategy=filtered", "--windowBits=10"};
   // With equal sizes, ties go to the lower value, so the range keeps narrowing downward.
   run_search(&s->d, args, 3, 100000, &s->model, &s->run);
   ASSERT_EQ(s->run.level, 0);
   EXPECT_EQ(s->run.best, 1234u);
   EXPECT_EQ(column(s->run, 2), (std::vector<int>{1, 9, 5, 3, 2}));
   EXPECT_STREQ(s->run.best_text, " --strategy=filtered --windowBits=10 --level=2 --memLevel=9");
}

} // namespace
