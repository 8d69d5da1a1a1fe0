#ifndef DUPLIQ_RESULTS_LINE_H
#define DUPLIQ_RESULTS_LINE_H

// Splits dupliq's results line
//   NAME [W x H BPP bpp TYPE, SIZE bytes] READ -> BEST with 'SETTINGS'\n
// into its parts; ok is false when the text is not one such line.

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

struct results_line
{
   bool ok = false;
   std::string name, header; // header: "[W x H BPP bpp TYPE, SIZE bytes]"
   unsigned long read = 0, best = 0;
   std::string settings;
   std::vector<std::string> options; // the settings split at blanks
};

inline results_line parse_results_line(const std::string &text)
{
   results_line r;
   const std::size_t open = text.find(" [");
   const std::size_t close = text.find("] ");
   const std::size_t with = text.find(" with '");
   if (open == std::string::npos || close == std::string::npos || with == std::string::npos ||
       !(open < close && close < with) || text.size() < 3 ||
       text.compare(text.size() - 2, 2, "'\n") != 0 || text.find('\n') != text.size() - 1)
      return r;
   r.name = text.substr(0, open);
   r.header = text.substr(open + 1, close - open);
   std::istringstream sizes(text.substr(close + 2, with - close - 2));
   std::string arrow;
   if (!(sizes >> r.read >> arrow >> r.best) || arrow != "->")
      return r;
   r.settings = text.substr(with + 7, text.size() - 2 - (with + 7));
   std::istringstream words(r.settings);
   for (std::string w; words >> w;)
      r.options.push_back(w);
   r.ok = true;
   return r;
}

#endif
