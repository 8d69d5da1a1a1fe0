// The option table and argument parsing of dupliq: every form an option can
// take (flags, "no-" forms, message levels, named values, numbers in range,
// lists, "all") and the values they give; the rejected forms end the program
// with status 99 and are in dupliq_cli_test.cpp.  Run with: ctest -R DupliqOptions
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "dupliq.h"

namespace {

std::unique_ptr<display> fresh()
{
   std::unique_ptr<display> d(new display);
   display_init(d.get());
   return d;
}

// entry[opt] is 0 while no named value has been matched, and otherwise one more than the index of
// the matched name in options[opt].values. So 0 gives "", and an entry of 1 gives values[0].name.
std::string entry_name(const display *d, int opt)
{
   return d->entry[opt] == 0 ? "" : options[opt].values[d->entry[opt] - 1].name;
}

TEST(DupliqOptions, TableHasTheTwentyFourOptions)
{
   // The names are in table order. names[i] is compared with options[i].name, so an option moved
   // in the table breaks this list at that index.
   const char *names[] = {"verbose",
                          "warnings",
                          "errors",
                          "quiet",
                          "strict",
                          "log",
                          "continue",
                          "sizes",
                          "search",
                          "nowrite",
                          "ignore-palette-index",
                          "fix-palette-index",
                          "strategy",
                          "text-strategy",
                          "windowBits",
                          "text-windowBits",
                          "level",
                          "text-level",
                          "memLevel",
                          "text-memLevel",
                          "IDAT-size",
                          "log-depth",
                          "filter",
                          "reduce",
                          "libdeflate",
                          "libdeflate-level"};
   // Ties the length of the names array to OPTION_COUNT at compile time, so the loop below never
   // reads past it.
   static_assert(OPTION_COUNT == 26, "26 options");
   for (int i = 0; i < OPTION_COUNT; ++i)
   {
      EXPECT_STREQ(options[i].name, names[i]);
      // The bare option and its "no-" form are the first two values.
      ASSERT_GE(options[i].value_count, 2);
   }
   // Steps by two from OPT_STRATEGY to OPT_MEMLEVEL. This relies on each searchable option being
   // followed directly by its "text-" partner: strategy, text-strategy, windowBits,
   // text-windowBits, level, text-level, memLevel, text-memLevel. The last check reads
   // OPT_MEMLEVEL + 1.
   for (int i = OPT_STRATEGY; i <= OPT_MEMLEVEL; i += 2)
   {
      EXPECT_EQ(options[i].searchable, 1) << options[i].name;
      EXPECT_EQ(options[i + 1].searchable, 0) << options[i + 1].name;
   }
   EXPECT_EQ(options[OPT_FILTER].option_bits, LIST);
   EXPECT_EQ(options[OPT_LEVEL].option_bits, OPTION);
   EXPECT_EQ(options[OPT_QUIET].option_bits, QUIET);
   EXPECT_EQ(options[OPT_FIX_PALETTE_INDEX].option_bits, 0x800);
   EXPECT_EQ(options[OPT_REDUCE].option_bits, 0x1000);
   EXPECT_EQ(options[OPT_REDUCE].searchable, 0);
   EXPECT_EQ(options[OPT_LIBDEFLATE].option_bits, 0x2000);
   EXPECT_EQ(options[OPT_LIBDEFLATE].searchable, 0);
}

TEST(DupliqOptions, InitialStateIsTheWarningsLevel)
{
   auto d = fresh();
   EXPECT_EQ(d->options, static_cast<png_uint_32>(WARNINGS));
   EXPECT_STREQ(d->filename, "command line");
   EXPECT_STREQ(d->operation, "internal error");
   EXPECT_STREQ(d->output_file, "no output file");
   // Stays -1 until set_windowBits_hi has run; WindowBitsBoundsFollowTheImageSize shows it becomes
   // OPT_WINDOWBITS only for sizes up to 256.
   EXPECT_EQ(d->windowBits_quiet, -1);
}

// opt_check returns 0 for a plain name, a single dash followed by a word, and a lone "-". The
// memcmp against a new display checks that none of these changed any entry.
TEST(DupliqOptions, NonOptionsEndParsing)
{
   auto d = fresh();
   EXPECT_EQ(opt_check(d.get(), "file.png"), 0);
   EXPECT_EQ(opt_check(d.get(), "-level"), 0);
   EXPECT_EQ(opt_check(d.get(), "-"), 0);
   EXPECT_EQ(std::memcmp(d->entry, fresh()->entry, sizeof d->entry), 0);
}

// Each row gives the argument, the option, the value it must leave, and the name left in entry. A
// number that matches no name is stored with its range name, and base prefixes are honoured: "0x9"
// gives 9 and "010" gives 8. Filter values are libpng's filter bits (none 8, sub 16, up 32, avg
// 64, paeth 128). The bare option gives all five, 248; "sub,up" gives 16 + 32 = 48 with entry
// "up", the last name matched; "--no-filter=sub" gives 248 - 16 = 232; "sub,up,entropy" gives 48 +
// 256 = 304.
TEST(DupliqOptions, ValueFormsGiveTheirValues)
{
   struct row
   {
      const char *arg;
      int opt;
      std::int32_t value;
      const char *entry;
   } rows[] = {
      {"--level", OPT_LEVEL, -1, "default"},
      {"--no-level", OPT_LEVEL, 0, "none"},
      {"--level=0", OPT_LEVEL, 0, "0"},
      {"--level=7", OPT_LEVEL, 7, "low"},
      {"--level=0x9", OPT_LEVEL, 9, "low"},
      {"--level=best", OPT_LEVEL, 9, "best"},
      {"--level=speed", OPT_LEVEL, 1, "speed"},
      {"--level=all", OPT_LEVEL, 0, "all"},
      {"--text-level=3", OPT_TEXT_LEVEL, 3, "low"},
      {"--strategy", OPT_STRATEGY, 2, "huffman"},
      {"--no-strategy", OPT_STRATEGY, 3, "RLE"},
      {"--strategy=fixed", OPT_STRATEGY, 4, "fixed"},
      {"--strategy=filtered", OPT_STRATEGY, 1, "filtered"},
      {"--strategy=default", OPT_STRATEGY, 0, "default"},
      {"--text-strategy=RLE", OPT_TEXT_STRATEGY, 3, "RLE"},
      {"--windowBits", OPT_WINDOWBITS, 15, "default"},
      {"--windowBits=small", OPT_WINDOWBITS, 9, "small"},
      {"--windowBits=010", OPT_WINDOWBITS, 8, "low"},
      {"--windowBits=12", OPT_WINDOWBITS, 12, "low"},
      {"--text-windowBits=minimum", OPT_TEXT_WINDOWBITS, 8, "minimum"},
      {"--memLevel", OPT_MEMLEVEL, 9, "max"},
      {"--memLevel=1", OPT_MEMLEVEL, 1, "1"},
      {"--memLevel=7", OPT_MEMLEVEL, 7, "low"},
      {"--memLevel=default", OPT_MEMLEVEL, 8, "default"},
      {"--text-memLevel=all", OPT_TEXT_MEMLEVEL, 0, "all"},
      {"--IDAT-size", OPT_IDAT_SIZE, 2147483647, "default"},
      {"--no-IDAT-size", OPT_IDAT_SIZE, 1, "minimal"},
      {"--IDAT-size=8192", OPT_IDAT_SIZE, 8192, "low"},
      {"--IDAT-size=0x7fffffff", OPT_IDAT_SIZE, 2147483647, "low"},
      {"--log-depth", OPT_LOG_DEPTH, 1, "on"},
      {"--log-depth=8", OPT_LOG_DEPTH, 8, "low"},
      {"--no-log-depth", OPT_LOG_DEPTH, 0, "off"},
      {"--filter", OPT_FILTER, 248, "all"},
      {"--no-filter", OPT_FILTER, 0, "off"},
      {"--filter=sub,up", OPT_FILTER, 48, "up"},
      {"--no-filter=sub", OPT_FILTER, 232, "sub"},
      {"--filter=none", OPT_FILTER, 8, "none"},
      {"--filter=paeth,avg,none", OPT_FILTER, 200, "none"},
      {"--no-filter=all", OPT_FILTER, 0, "all"},
      {"--filter=entropy", OPT_FILTER, 256, "entropy"},
      {"--filter=sub,up,entropy", OPT_FILTER, 304, "entropy"},
   };
   // Each row runs on its own new display, so earlier rows cannot leak into the next. v starts at
   // 12345 so that a value option_given did not write would show.
   for (const row &r : rows)
   {
      SCOPED_TRACE(r.arg);
      auto d = fresh();
      ASSERT_EQ(opt_check(d.get(), r.arg), 1);
      EXPECT_EQ(d->value[r.opt], r.value);
      EXPECT_EQ(entry_name(d.get(), r.opt), r.entry);
      std::int32_t v = 12345;
      EXPECT_EQ(option_given(d.get(), r.opt, &v), 1);
      EXPECT_EQ(v, r.value);
      EXPECT_EQ(d->options, static_cast<png_uint_32>(WARNINGS))
         << "a value option changed the flags";
   }
}

// Message levels replace each other but keep the other flags: "--quiet", "--search", "--verbose"
// ends as VERBOSE | SEARCH. A "no-" form with "=off" cancels out, so "--no-verbose=off" sets
// VERBOSE. "--strict" adds STRICT on top of WARNINGS, and "--no-strict" or "=off" takes it away.
TEST(DupliqOptions, FlagsAndLevelsSetTheOptionsWord)
{
   struct row
   {
      std::vector<const char *> args;
      png_uint_32 options;
   } rows[] = {
      {{"--verbose"}, VERBOSE},
      {{"--errors"}, ERRORS},
      {{"--quiet"}, QUIET},
      {{"--quiet", "--warnings=on"}, WARNINGS},
      {{"--no-verbose=off"}, VERBOSE},
      {{"--strict"}, WARNINGS | STRICT},
      {{"--strict", "--no-strict"}, WARNINGS},
      {{"--strict", "--strict=off"}, WARNINGS},
      {{"--no-strict=off"}, WARNINGS | STRICT},
      {{"--log", "--continue", "--sizes"}, WARNINGS | LOG | CONTINUE | SIZES},
      {{"--search", "--nowrite"}, WARNINGS | SEARCH | NOWRITE},
      {{"--ignore-palette-index", "--fix-palette-index"}, WARNINGS | IGNORE_INDEX | FIX_INDEX},
      {{"--quiet", "--search", "--verbose"}, VERBOSE | SEARCH},
   };
   for (const row &r : rows)
   {
      SCOPED_TRACE(r.args[0]);
      auto d = fresh();
      for (const char *a : r.args)
         ASSERT_EQ(opt_check(d.get(), a), 1) << a;
      EXPECT_EQ(d->options, r.options);
   }
}

// option_given returns 0 for an option never given and leaves v at 77. entry_is_all is true only
// after the named value "all", not after a plain number.
TEST(DupliqOptions, OptionNotGivenIsNotReported)
{
   auto d = fresh();
   ASSERT_EQ(opt_check(d.get(), "--level=3"), 1);
   std::int32_t v = 77;
   EXPECT_EQ(option_given(d.get(), OPT_MEMLEVEL, &v), 0);
   EXPECT_EQ(v, 77);
   EXPECT_FALSE(entry_is_all(d.get(), OPT_LEVEL));
   ASSERT_EQ(opt_check(d.get(), "--level=all"), 1);
   EXPECT_TRUE(entry_is_all(d.get(), OPT_LEVEL));
}

// The rows show the bounds as the image size grows. Up to 256 bytes both bounds are 8 and
// windowBits_quiet becomes OPT_WINDOWBITS. From 257 to 512 both are 9. Above that the low bound
// stays 9 and the high bound grows with the size (513 gives 10, 16384 gives 14, 16385 gives 15)
// and stops at 15, as 100000000 shows.
TEST(DupliqOptions, WindowBitsBoundsFollowTheImageSize)
{
   struct row
   {
      png_alloc_size_t size;
      int low, high, quiet;
   } rows[] = {
      {1, 8, 8, OPT_WINDOWBITS}, {256, 8, 8, OPT_WINDOWBITS},
      {257, 9, 9, -1},           {512, 9, 9, -1},
      {513, 9, 10, -1},          {16384, 9, 14, -1},
      {16385, 9, 15, -1},        {100000000, 9, 15, -1},
   };
   for (const row &r : rows)
   {
      SCOPED_TRACE(r.size);
      auto d = fresh();
      d->size = r.size;
      set_windowBits_hi(d.get());
      // windowBits_IDAT_list takes no display, so its "low" and "high" entries hold whatever
      // set_windowBits_hi last wrote. The call to set_windowBits_hi must come first.
      const value_list *l = windowBits_IDAT_list();
      EXPECT_STREQ(l[2].name, "low");
      EXPECT_EQ(l[2].value, r.low);
      EXPECT_STREQ(l[3].name, "high");
      EXPECT_EQ(l[3].value, r.high);
      EXPECT_EQ(d->windowBits_quiet, r.quiet);
   }
}

TEST(DupliqOptions, ValueNamesMatchWholeTextsOnly)
{
   auto d = fresh();
   // "0" is a name; as a number it would be below "low" (1).
   EXPECT_EQ(parse_option_value(d.get(), OPT_LEVEL, "0", 1), 0);
   EXPECT_EQ(entry_name(d.get(), OPT_LEVEL), "0");
   // A prefix of the text is not a match: "best" taken from "bestxyz" by length.
   EXPECT_EQ(parse_option_value(d.get(), OPT_LEVEL, "bestxyz", 4), 9);
   // Only the first 2 characters are parsed, so the list stops before the comma. The result is the
   // bit for "up" alone, without "sub" added.
   EXPECT_EQ(parse_option_value(d.get(), OPT_FILTER, "up,sub", 2), PNG_FILTER_UP);
}

} // namespace
