// The option table, option parsing and the search over compression settings.
//
// A search is a stack of options whose values change from one trial write to
// the next like an odometer: the lowest entry changes slowest; when the top
// entry has tried its last value it is dropped and the entry below advances.
// Numeric settings with a "low"/"high" pair may be range-searched: both ends
// are tried, then the bracket is narrowed by the sizes they gave.
#include "dupliq.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Every FLAG option uses this two-entry list. opt_check takes entry 0 for a bare "--name" and
// entry 1 for "--no-name", so the on, off order matters.
const value_list on_off[] = {{"on", 1}, {"off", 0}};

// These are named entries only. A scan walks the names in order and stops before the all_name
// entry, which asks for the scan and is never tried itself. getsearchopts treats the values 2 and
// 3, "huffman" and "RLE" here, as special cases.
const value_list compression_strategy[] = {{"huffman", 2 /* Z_HUFFMAN_ONLY */},
                                           {"RLE", 3 /* Z_RLE */},
                                           {"fixed", 4 /* Z_FIXED */},
                                           {"filtered", 1 /* Z_FILTERED */},
                                           {"default", 0 /* Z_DEFAULT_STRATEGY */},
                                           {all_name, 0}};

// "low" and "high" are set for each file by set_windowBits_hi().
value_list windowBits_IDAT[] = {
   {"default", 15}, {"small", 9}, {range_lo, 8}, {range_hi, 15}, {all_name, 0}};

const value_list windowBits_text[] = {
   {"default", 15}, {"minimum", 8}, {range_lo, 8}, {range_hi, 15}, {all_name, 0}};

// A bare "--level" takes entry 0, "default" (-1), and "--no-level" takes entry 1, "none" (0). "0"
// has its own name because typed numbers are only accepted within the 1..9 low/high pair.
const value_list compression_level[] = {{"default", -1}, {"none", 0},  {"speed", 1},
                                        {"best", 9},     {"0", 0},     {range_lo, 1},
                                        {range_hi, 9},   {all_name, 0}};

// Only 6..9 lie between the low/high pair, so an "all" scan or a range search starts at "low" and
// never tries 1..5. Those values are reachable by their names only.
const value_list mem_level[] = {{"max", 9}, {"1", 1}, {"default", 8}, {"2", 2},      {"3", 3},
                                {"4", 4},   {"5", 5}, {range_lo, 6},  {range_hi, 9}, {all_name, 0}};

// There is no all_name entry, so this option can only be given one value, either by name or as a
// number from 1 to 0x7fffffff.
const value_list IDAT_size[] = {
   {"default", 0x7fffffff}, {"minimal", 1}, {range_lo, 1}, {range_hi, 0x7fffffff}};

const value_list libdeflate_levels[] = {
   {"best", 12}, {"fastest", 1}, {range_lo, 1}, {range_hi, 12}};

// The high end is SL, the same bound push_opt puts on the search stack.
const value_list log_depth[] = {{"on", 1}, {"off", 0}, {range_lo, 0}, {range_hi, SL}};

// These are bit masks that opt_check combines from comma lists. The all-filters mask must be entry
// 0 because "--no-filter=..." starts from values[0] and clears bits from it.
const value_list filter_list[] = {{all_name, PNG_ALL_FILTERS}, {"off", 0},
                                  {"none", PNG_FILTER_NONE},   {"sub", PNG_FILTER_SUB},
                                  {"up", PNG_FILTER_UP},       {"avg", PNG_FILTER_AVG},
                                  {"paeth", PNG_FILTER_PAETH}, {"entropy", FILTER_ENTROPY}};

// The count is cast to uint8_t, so a list must stay below 256 entries.
#define COUNT(list) static_cast<std::uint8_t>(sizeof(list) / sizeof(list)[0])
#define FLAG(name, bit)       \
   {                          \
      name, bit, 0, 2, on_off \
   }
// Value options store OPTION where flags store their display bit, and search marks the option as
// searchable.
#define VALUE(name, search, list)             \
   {                                          \
      name, OPTION, search, COUNT(list), list \
   }

bool is_name(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

// Every stack and bracket consistency check below reports through here as an internal error.
void search_bug(display *dp, const char *what)
{
   log_message(dp, INTERNAL_ERROR, "search: %s", what);
}

} // namespace

// The table is indexed by the OPT_ constants and in the same way as dp->entry and dp->value. An
// entry's position must therefore match its constant.
const option_def options[OPTION_COUNT] = {
   FLAG("verbose", VERBOSE),
   FLAG("warnings", WARNINGS),
   FLAG("errors", ERRORS),
   FLAG("quiet", QUIET),
   FLAG("strict", STRICT),
   FLAG("log", LOG),
   FLAG("continue", CONTINUE),
   FLAG("sizes", SIZES),
   FLAG("search", SEARCH),
   FLAG("nowrite", NOWRITE),
   FLAG("ignore-palette-index", IGNORE_INDEX),
   FLAG("fix-palette-index", FIX_INDEX),
   VALUE("strategy", 1, compression_strategy),
   VALUE("text-strategy", 0, compression_strategy),
   VALUE("windowBits", 1, windowBits_IDAT),
   VALUE("text-windowBits", 0, windowBits_text),
   VALUE("level", 1, compression_level),
   VALUE("text-level", 0, compression_level),
   VALUE("memLevel", 1, mem_level),
   VALUE("text-memLevel", 0, mem_level),
   VALUE("IDAT-size", 0, IDAT_size),
   VALUE("log-depth", 0, log_depth),
   {"filter", LIST, 0, COUNT(filter_list), filter_list},
   FLAG("reduce", REDUCE),
   FLAG("libdeflate", LIBDEFLATE),
   VALUE("libdeflate-level", 0, libdeflate_levels),
};

// This exposes the mutable IDAT windowBits table, whose low and high entries set_windowBits_hi
// rewrites for each file.
const value_list *windowBits_IDAT_list() { return windowBits_IDAT; }

// Everything not set below starts at zero: no option is given (entry 0), the stack is empty and no
// text is stashed. windowBits_quiet = -1 matches no option index, so no warning is silenced.
void display_init(display *dp)
{
   std::memset(dp, 0, sizeof *dp);
   dp->operation = "internal error";
   dp->filename = "command line";
   dp->output_file = "no output file";
   dp->options = WARNINGS;
   dp->windowBits_quiet = -1;
   dp->file_best_size = MAX_SIZE;
   // The per-file bounds of windowBits start as those of any zlib stream.
   windowBits_IDAT[2].value = 8;
   windowBits_IDAT[3].value = 15;
}

// The match is exact: the first length characters must match and the table name must end there.
// With length 3, "lev" therefore does not match "level".
int find_option(display *dp, const char *name, std::size_t length)
{
   for (int i = 0; i < OPTION_COUNT; ++i)
      if (std::strncmp(options[i].name, name, length) == 0 && options[i].name[length] == 0)
         return i;

   // An unknown name while a file is copied can only come from the program.
   log_message(dp, dp->errset ? INTERNAL_ERROR : USER_ERROR, "%.*s: unknown option",
               static_cast<int>(length), name);
   return -1; // not reached
}

// Returns the value and stores one plus the matched entry's index in dp->entry[opt]. A number
// records the low entry, so later settings text prints it as a number. For example, level "0x5"
// matches no name, lies within 1..9, returns 5 and sets entry 6.
std::int32_t parse_option_value(display *dp, int opt, const char *text, std::size_t length)
{
   const option_def *o = &options[opt];
   int lo_index = -1;

   for (int i = 0; i < o->value_count; ++i)
   {
      const char *name = o->values[i].name;
      if (std::strlen(name) == length && std::strncmp(name, text, length) == 0)
      {
         dp->entry[opt] = static_cast<std::uint8_t>(i + 1);
         return o->values[i].value;
      }
      // The low entry is remembered so that a number can be checked against it and the high entry
      // that must follow it.
      if (is_name(name, range_lo))
         lo_index = i;
   }

   // A number, in any C base, within low..high; only digits may start it
   // (strtoul would also take blanks and a sign).
   if (lo_index >= 0 && lo_index + 1 < o->value_count &&
       is_name(o->values[lo_index + 1].name, range_hi) && length > 0 && length < 64 &&
       text[0] >= '0' && text[0] <= '9')
   {
      // The test length < 64 keeps the copy and its terminator inside this buffer.
      char number[64];
      char *end;
      unsigned long v;

      std::memcpy(number, text, length);
      number[length] = 0;
      errno = 0;
      // Base 0 accepts decimal, 0x hex and leading-0 octal. errno catches overflow of unsigned
      // long, and *end rejects trailing characters such as "5x".
      v = std::strtoul(number, &end, 0);
      if (*end == 0 && errno == 0 && v >= static_cast<unsigned long>(o->values[lo_index].value) &&
          v <= static_cast<unsigned long>(o->values[lo_index + 1].value))
      {
         dp->entry[opt] = static_cast<std::uint8_t>(lo_index + 1);
         return static_cast<std::int32_t>(v);
      }
   }

   log_message(dp, USER_ERROR, "%s: unknown value setting '%.*s'", o->name,
               static_cast<int>(length), text);
   return 0; // not reached
}

// Returns 0, changing nothing, for an argument not starting with "--". Otherwise it applies one
// option to dp->entry, dp->value and dp->options and returns 1.
int opt_check(display *dp, const char *arg)
{
   if (arg[0] != '-' || arg[1] != '-')
      return 0;

   arg += 2;
   int negate = 0;
   if (std::strncmp(arg, "no-", 3) == 0)
   {
      arg += 3;
      negate = 1;
   }

   const std::size_t len = std::strcspn(arg, "=");
   const int i = find_option(dp, arg, len);
   const option_def *o = &options[i];
   std::int32_t val;

   if (arg[len] == '=')
   {
      const char *text = arg + len + 1;

      // For a comma list without "no-", each item's bits are ORed onto 0; with "no-", each item's
      // bits are cleared from entry 0's mask. For example, "--no-filter=sub,up" keeps every filter
      // bit except sub and up. dp->entry ends as the last item's entry.
      if (o->option_bits == LIST)
      {
         val = negate ? o->values[0].value : 0;
         for (;;)
         {
            const std::size_t item = std::strcspn(text, ",");
            const std::int32_t bits = parse_option_value(dp, i, text, item);
            if (negate)
               val &= ~bits;
            else
               val |= bits;
            if (text[item] == 0)
               break;
            text += item + 1;
         }
      }
      else
      {
         val = parse_option_value(dp, i, text, std::strlen(text));
         if (negate)
         {
            if (o->option_bits < 0) // value option
               log_message(dp, USER_ERROR, "%.*s: option=arg cannot be negated",
                           static_cast<int>(len), arg);
            // For a flag, "no-" inverts the parsed value, so "--no-verbose=off" turns verbose on.
            val = !val;
         }
      }
   }
   else
   {
      // A bare option takes entry 0 and "--no-x" takes entry 1. That is on/off for flags and the
      // list's first two entries for value options.
      const int j = negate ? 1 : 0;
      val = o->values[j].value;
      dp->entry[i] = static_cast<std::uint8_t>(j + 1);
   }

   dp->value[i] = val;

   if (o->option_bits >= 0)
   {
      // A message level replaces the whole level field instead of adding a bit, so the last level
      // given wins. A zero value is refused.
      if (o->option_bits <= QUIET) // a message level
      {
         if (val == 0)
            log_message(dp, USER_ERROR,
                        "%.*s: messages cannot be turned off individually; set a message level",
                        static_cast<int>(len), arg);
         dp->options = (dp->options & ~static_cast<png_uint_32>(LEVEL_MASK)) |
                       static_cast<png_uint_32>(o->option_bits);
      }
      else if (val != 0)
         dp->options |= static_cast<png_uint_32>(o->option_bits);
      else
         dp->options &= ~static_cast<png_uint_32>(o->option_bits);
   }

   return 1;
}

// *value is left untouched when the option was not given.
int option_given(const display *dp, int opt, std::int32_t *value)
{
   if (dp->entry[opt] == 0)
      return 0;
   *value = dp->value[opt];
   return 1;
}

// This is true only when the option was given as the all_name entry, which asks for every value to
// be tried.
int entry_is_all(const display *dp, int opt)
{
   const int e = dp->entry[opt];
   return e > 0 && is_name(options[opt].values[e - 1].name, all_name);
}

// w is the smallest of 8..15 with 2^w at least dp->size. For example, a size of 1000 gives 2^10 =
// 1024, so high is 10 and low is 9. A size of 256 or less gives 8 for both ends.
void set_windowBits_hi(display *dp)
{
   const png_alloc_size_t S = dp->size;
   int w = 8;

   while (w < 15 && (static_cast<png_alloc_size_t>(1) << w) < S)
      ++w;

   windowBits_IDAT[3].value = w;             // "high"
   windowBits_IDAT[2].value = w > 8 ? 9 : 8; // "low"
   // With one possible value there is nothing to warn about.
   dp->windowBits_quiet = w == 8 ? OPT_WINDOWBITS : -1;
}

// This clears the stack and the settings text. With tsp = 0, the next advance_opt pushes afresh.
void search_reset(display *dp)
{
   dp->tsp = dp->nsp = dp->csp = 0;
   dp->curr[0] = 0;
   dp->base_end = 0;
   dp->best_text[0] = 0;
   dp->file_best_size = MAX_SIZE;
}

// Only the entries below nsp are kept, the highest of which is the last one the previous trial
// left unfinished. Entries above it are pushed again from their first value as this trial reaches
// them, which gives the odometer order. nsp is rebuilt during the trial.
void start_trial(display *dp)
{
   dp->tsp = dp->nsp;
   dp->csp = 0;
   dp->nsp = 0;
}

// Writes " --name=value" for stack position sp just after the text of the entry below, or after
// base_end at the bottom, and returns the new end. The range_lo name means the value is printed
// from dp->value[opt] as a number.
std::size_t set_opt_string_(display *dp, unsigned sp, int opt, const char *value_name)
{
   const std::size_t start = sp == 0 ? dp->base_end : dp->stack[sp - 1].string_end;
   const option_def *o = &options[opt];
   int n;

   if (start >= CURR_SIZE)
      search_bug(dp, "settings text too long");

   if (is_name(value_name, range_lo))
      n = std::snprintf(dp->curr + start, CURR_SIZE - start, " --%s=%d", o->name,
                        static_cast<int>(dp->value[opt]));
   else
      n = std::snprintf(dp->curr + start, CURR_SIZE - start, " --%s=%s", o->name, value_name);

   if (n < 0)
      log_message(dp, INTERNAL_ERROR, "sprintf failed");
   if (start + static_cast<std::size_t>(n) >= CURR_SIZE)
      search_bug(dp, "settings text too long");

   return start + static_cast<std::size_t>(n);
}

// The text is added only when no kept stack entry lies at or above csp. Otherwise an earlier trial
// already wrote it inside the prefix that later entries build on, and writing it again would shift
// where they start. The text extends the string_end of the entry below, or base_end.
void append_option_string(display *dp, int opt, const char *value_name)
{
   if (dp->csp >= dp->tsp)
   {
      const unsigned sp = dp->csp;
      const std::size_t end = set_opt_string_(dp, sp, opt, value_name);

      if (sp > 0)
         dp->stack[sp - 1].string_end = end;
      else
         dp->base_end = end;
   }
}

// A numeric entry is on its last value once the value reaches high, or at once if no high follows.
// A named entry is last when the next entry is the list end or all_name. For example, a memLevel
// scan 6, 7, 8, 9 ends at 9.
int last_value_to_test(const display *dp, int opt, int entry)
{
   const option_def *o = &options[opt];

   if (is_name(o->values[entry].name, range_lo))
   {
      if (entry + 1 >= o->value_count || !is_name(o->values[entry + 1].name, range_hi))
         return 1;
      return dp->value[opt] >= o->values[entry + 1].value;
   }

   return entry + 1 >= o->value_count || is_name(o->values[entry + 1].name, all_name);
}

namespace {

// A copy of the image's text chunks: libpng marks text chunks as written, so
// they are put back before every later write of the same image.
void text_stash(display *dp)
{
   png_textp chunks = nullptr;
   const int n = png_get_text(dp->write_pp != nullptr ? dp->write_pp : dp->read_pp, dp->ip, &chunks,
                              nullptr);

   // The flag is set even when there is no text, so the lookup runs only once until the flag is
   // cleared.
   dp->text_stashed = 1;
   if (n > 0 && chunks != nullptr)
   {
      dp->text_ptr = static_cast<png_textp>(
         std::malloc(static_cast<std::size_t>(n) * sizeof *chunks));
      if (dp->text_ptr == nullptr)
         log_message(dp, APP_ERROR, "text chunks: stash malloc failed");
      // This copies the png_text records themselves; the key and text pointers inside them still
      // point at the strings they came from.
      std::memcpy(dp->text_ptr, chunks, static_cast<std::size_t>(n) * sizeof *chunks);
      dp->num_text = n;
   }
}

} // namespace

// Entries are pushed only at the top (sp == tsp) and below SL. The starting entry is the list's
// last low entry, or entry 0 if there is none. With range set, lo and hi come from that entry and
// the next; otherwise lo > hi marks a plain scan. For example, a level range starts at 1 with lo 1
// and hi 9.
void push_opt(display *dp, unsigned sp, int opt, int range)
{
   const option_def *o = &options[opt];
   search_entry *e;
   int entry = 0, found = 0;

   if (sp != dp->tsp || sp >= SL)
      search_bug(dp, "stack overflow");

   for (int i = o->value_count; i > 0;)
      if (is_name(o->values[--i].name, range_lo))
      {
         entry = i;
         found = 1;
         break;
      }

   e = &dp->stack[sp];
   dp->tsp = sp + 1;
   // MAX_SIZE marks a size that has not been measured yet.
   e->best_size = e->lo_size = e->hi_size = MAX_SIZE;

   if (range && found)
   {
      if (entry + 1 >= o->value_count || !is_name(o->values[entry + 1].name, range_hi))
         search_bug(dp, "no high value");
      e->lo = o->values[entry].value;
      e->hi = o->values[entry + 1].value;
   }
   else
   {
      e->lo = INT32_MAX;
      e->hi = INT32_MIN;
   }

   e->opt = static_cast<std::uint8_t>(opt);
   e->entry = static_cast<std::uint8_t>(entry);
   e->end = 0;
   dp->value[opt] = e->best_val = o->values[entry].value;
   e->string_end = set_opt_string_(dp, sp, opt, o->values[entry].name);

   // A one-value entry is finished at once and leaves nsp alone, so the next trial drops it.
   // windowBits_quiet silences the warning when set_windowBits_hi left only one window size.
   if (last_value_to_test(dp, opt, entry))
   {
      e->end = 1;
      if (opt != dp->windowBits_quiet)
         log_message(dp, APP_WARNING, "%s: only testing one value", o->name);
   }
   else
      dp->nsp = dp->tsp;

   // The first push for an image stashes its text so that later trial writes can put it back.
   if (!dp->text_stashed)
      text_stash(dp);
}

// Returns 1 to prefer the current value over best_val and -1 to keep best_val. A larger value
// never wins, and a smaller one wins only in a range search (lo <= hi). So in a range search ties
// go to the smaller setting, and in a scan to the first value tried.
int value_preference(const display *dp, unsigned sp)
{
   const search_entry *e = &dp->stack[sp];
   const std::int32_t v = dp->value[e->opt];
   const std::int32_t b = e->best_val;

   if (v > b)
      return -1;
   if (v == b)
      return 0;
   return e->lo <= e->hi ? 1 : -1;
}

// Breaks a tie between equal-sized results: the lowest entry with a preference decides. Equal
// preference at every level counts as a bookkeeping error.
int better_options(display *dp)
{
   for (unsigned sp = 0; sp < dp->csp; ++sp)
   {
      const int p = value_preference(dp, sp);
      if (p != 0)
         return p > 0;
   }
   search_bug(dp, "no preference between equal results");
   return 0; // not reached
}

void next_opt(display *dp, unsigned sp)
{
   search_entry *e = &dp->stack[sp];
   const int opt = e->opt;
   const option_def *o = &options[opt];
   // scan is taken before the value changes. Named and plain numeric scans decide their end
   // afterwards through last_value_to_test, while a range search sets end itself.
   const int scan = !is_name(o->values[e->entry].name, range_lo) || e->hi < e->lo;

   if (sp + 1 != dp->tsp || e->end)
      search_bug(dp, "advancing a finished entry");

   if (!is_name(o->values[e->entry].name, range_lo))
   {
      ++e->entry; // named scan: the next name
      dp->value[opt] = o->values[e->entry].value;
   }
   else if (e->hi < e->lo)
      ++dp->value[opt]; // plain numeric scan
   else
   {
      // Range search: S is the best size obtained with the current value.
      const std::int32_t val = dp->value[opt];
      const dq_size S = e->best_size;
      std::int32_t next;

      if (S == MAX_SIZE)
         search_bug(dp, "no size for the current value");

      // This is the first measurement, at lo, so hi is tried next. If hi is lo + 1 nothing lies
      // between them, so hi is the last value.
      if (val == e->lo)
      {
         e->lo_size = S;
         if (e->hi == val + 1)
            e->end = 1;
         next = e->hi;
      }
      else if (val == e->hi)
      {
         // This is the second measurement, at hi, so the midpoint is next: lo 1 and hi 9 give 1,
         // 9, then 5. With hi = lo + 2 the midpoint is the only value left.
         e->hi_size = S;
         if (val == e->lo + 2)
            e->end = 1;
         next = (e->lo + val) / 2;
      }
      else
      {
         std::int32_t m;
         dq_size m_size;
         std::int32_t blo, bhi; // the bracket the next value is chosen in

         if (e->lo_size == MAX_SIZE || e->hi_size == MAX_SIZE)
            search_bug(dp, "range ends not measured");

         // A value outside the bracket comes from the peak/dip branches below, which try a value
         // beyond the end they just moved. That value becomes the new end and the old end becomes
         // m.
         if (val < e->lo)
         {
            m = e->lo;
            m_size = e->lo_size;
            e->lo = val;
            e->lo_size = S;
         }
         else if (val > e->hi)
         {
            m = e->hi;
            m_size = e->hi_size;
            e->hi = val;
            e->hi_size = S;
         }
         else
         {
            m = val;
            m_size = S;
         }

         if (!(e->lo < m && m < e->hi))
            search_bug(dp, "range middle outside its ends");

         // With hi = lo + 3 the inner values are lo + 1 and lo + 2; m is one of them, so the other
         // is tried last.
         if (e->hi == e->lo + 3)
         {
            next = m == e->lo + 1 ? e->lo + 2 : e->lo + 1;
            e->end = 1;
         }
         else
         {
            // Sizes grow with the value, so hi moves down to m and the lower part is bisected. For
            // example, lo 1, m 5, hi 9 gives hi 5 and next 3. Then m 3 gives hi 3 and next 2, and
            // the bracket 1..3 ends the search.
            if (e->lo_size <= m_size && m_size <= e->hi_size) // rising
            {
               if (m == e->lo + 1)
               {
                  next = m + 1;
                  e->end = 1;
               }
               else
               {
                  e->hi = m;
                  e->hi_size = m_size;
                  next = (e->lo + m) / 2;
               }
               blo = e->lo;
               bhi = e->hi;
            }
            else if (e->lo_size >= m_size && m_size >= e->hi_size) // falling
            {
               if (m == e->hi - 1)
               {
                  next = m - 1;
                  e->end = 1;
               }
               else
               {
                  e->lo = m;
                  e->lo_size = m_size;
                  next = (m + e->hi) / 2;
               }
               blo = e->lo;
               bhi = e->hi;
            }
            else if (e->lo_size <= e->hi_size && m == e->hi - 1)
            {
               // A peak or a dip next to hi: hi - 1 would be m again, so look
               // between lo and m, the better side.
               e->hi = m;
               e->hi_size = m_size;
               next = (e->lo + m) / 2;
               blo = e->lo;
               bhi = e->hi;
            }
            else if (e->lo_size > e->hi_size && m == e->lo + 1)
            {
               e->lo = m; // the same next to lo
               e->lo_size = m_size;
               next = (m + e->hi) / 2;
               blo = e->lo;
               bhi = e->hi;
            }
            else if (e->lo_size <= e->hi_size) // a peak or a dip: go down from hi
            {
               // Here m is not next to hi and the sizes are not monotone. hi - 1 is tried above
               // the new hi = m, so the next call sees val > hi and makes it the end. For example,
               // sizes 100, 90, 110 at 1, 5, 9 give next 8 and bracket 1..8.
               next = e->hi - 1;
               e->hi = m;
               e->hi_size = m_size;
               blo = e->lo;
               bhi = next;
            }
            else // go up from lo
            {
               // In this mirror case the lo end measured larger, so lo + 1 is tried below the new
               // lo = m.
               next = e->lo + 1;
               e->lo = m;
               e->lo_size = m_size;
               blo = next;
               bhi = e->hi;
            }

            if (bhi - blo <= 1)
               search_bug(dp, "range bracket closed");
            // A bracket of width 2 leaves nothing untested after next, so the entry finishes with
            // it.
            if (bhi - blo <= 2)
               e->end = 1;
         }
      }

      // best_val still holds the value just measured, so this rejects a step that would retry it.
      // best_size is then cleared so that the next result is recorded for the new value alone.
      if (next == e->best_val)
         search_bug(dp, "range search repeats a value");
      dp->value[opt] = next;
      e->best_size = MAX_SIZE;
   }

   // The entry's text is rewritten at its own start; the options after it write theirs again
   // behind it.
   e->string_end = set_opt_string_(dp, sp, opt, o->values[e->entry].name);

   if (scan && last_value_to_test(dp, opt, e->entry))
      e->end = 1;

   // A finished top entry leaves nsp unchanged, so start_trial drops it and the entry below
   // advances in the next trial.
   if (!e->end)
      dp->nsp = dp->tsp;
}

// Called once per searched option per trial, in the same order in every trial. Position csp either
// pushes a new entry or finds the entry pushed there before, which must be for the same option.
// The previous trial's write_size is credited to each existing entry's current value. Only the top
// entry moves on; a lower unfinished entry raises nsp so that it stays.
std::int32_t advance_opt(display *dp, int opt, int range)
{
   const unsigned sp = dp->csp++;

   if (sp < dp->nsp)
      search_bug(dp, "stack order");

   if (sp >= dp->tsp)
      push_opt(dp, sp, opt, range);
   else
   {
      search_entry *e = &dp->stack[sp];

      if (e->opt != opt)
         search_bug(dp, "stack holds another option");
      if (dp->write_size == 0 || dp->write_size >= MAX_SIZE)
         search_bug(dp, "no size for the previous trial");

      // On equal size, value_preference decides, which favours the smaller value in a range
      // search.
      if (dp->write_size < e->best_size ||
          (dp->write_size == e->best_size && value_preference(dp, sp) > 0))
      {
         e->best_size = dp->write_size;
         e->best_val = dp->value[opt];
      }

      if (sp + 1 < dp->tsp)
      {
         if (!e->end)
            dp->nsp = sp + 1;
      }
      else
         next_opt(dp, sp);
   }

   return dp->value[opt];
}

namespace {

// A value the search chose without trying others: recorded as a number.
std::int32_t fixed_value(display *dp, int opt, std::int32_t v)
{
   dp->value[opt] = v;
   // The range_lo name makes the text show the number, as in " --memLevel=9".
   append_option_string(dp, opt, range_lo);
   return v;
}

} // namespace

// Returns 0 for options it does not set. A given value is used as it stands, and "all" scans every
// value. Options that were not given get the search defaults described below.
int getsearchopts(display *dp, int opt, std::int32_t *value)
{
   if (dp->entry[opt] != 0)
   {
      if (entry_is_all(dp, opt))
         *value = advance_opt(dp, opt, 0);
      else
      {
         *value = dp->value[opt];
         append_option_string(dp, opt, options[opt].values[dp->entry[opt] - 1].name);
      }
      return 1;
   }

   // This is the current trial's strategy only because set_compression asks for the strategy
   // first. Under the table's huffman (2) and RLE (3), windowBits and level are set without a
   // search.
   const std::int32_t strategy = dp->value[OPT_STRATEGY];
   const int huffman = strategy == 2, rle = strategy == 3;

   switch (opt)
   {
   case OPT_STRATEGY:
      *value = advance_opt(dp, opt, 0);
      return 1;

   case OPT_LEVEL:
      *value = huffman || rle ? fixed_value(dp, opt, 1) : advance_opt(dp, opt, 1);
      return 1;

   case OPT_WINDOWBITS:
      if (huffman)
         *value = fixed_value(dp, opt, 8);
      else if (rle)
         *value = fixed_value(dp, opt, 9);
      else
         *value = advance_opt(dp, opt, 1);
      return 1;

   // memLevel is never searched unless given; it is always set to 9.
   case OPT_MEMLEVEL:
      *value = fixed_value(dp, opt, 9);
      return 1;

   default:
      return 0;
   }
}

namespace {

// Without "search": a given value, or every value for "all".
int getallopts(display *dp, int opt, std::int32_t *value)
{
   if (dp->entry[opt] == 0)
      return 0;
   if (entry_is_all(dp, opt))
      *value = advance_opt(dp, opt, 0);
   else
      *value = dp->value[opt];
   return 1;
}

} // namespace

// The call order is the stack order. Strategy must come first because getsearchopts reads it, and
// advance_opt requires the same option at each position in every trial. With pp null the search
// still advances and the settings text is built, but libpng is not told.
void set_compression(display *dp, png_structp pp)
{
   const int search = (dp->options & SEARCH) != 0;
   std::int32_t v;

   if (search ? getsearchopts(dp, OPT_STRATEGY, &v) : getallopts(dp, OPT_STRATEGY, &v))
      if (pp != nullptr)
         png_set_compression_strategy(pp, v);
   if (search ? getsearchopts(dp, OPT_WINDOWBITS, &v) : getallopts(dp, OPT_WINDOWBITS, &v))
      if (pp != nullptr)
         png_set_compression_window_bits(pp, v);
   if (search ? getsearchopts(dp, OPT_LEVEL, &v) : getallopts(dp, OPT_LEVEL, &v))
      if (pp != nullptr)
         png_set_compression_level(pp, v);
   if (search ? getsearchopts(dp, OPT_MEMLEVEL, &v) : getallopts(dp, OPT_MEMLEVEL, &v))
      if (pp != nullptr)
         png_set_compression_mem_level(pp, v);
}

// Text compression settings are never searched: each is either a given value or a scan for "all".
void set_text_compression(display *dp, png_structp pp)
{
   std::int32_t v;

   if (getallopts(dp, OPT_TEXT_STRATEGY, &v) && pp != nullptr)
      png_set_text_compression_strategy(pp, v);
   if (getallopts(dp, OPT_TEXT_WINDOWBITS, &v) && pp != nullptr)
      png_set_text_compression_window_bits(pp, v);
   if (getallopts(dp, OPT_TEXT_LEVEL, &v) && pp != nullptr)
      png_set_text_compression_level(pp, v);
   if (getallopts(dp, OPT_TEXT_MEMLEVEL, &v) && pp != nullptr)
      png_set_text_compression_mem_level(pp, v);
}
