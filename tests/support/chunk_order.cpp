/*
 * Checks a PNG datastream against the standard's placement and count rules in one in-order pass
 * over the chunks from list_chunks. A map counts every type, so a second copy of a once-only chunk
 * is reported when its count reaches two, and flags track whether PLTE and IDAT have appeared and
 * whether the IDAT run has ended. Rules that need the whole list (first and last chunk, IDAT
 * present, iCCP with sRGB) are checked outside the loop.
 */
#include "chunk_order.h"

#include <algorithm>
#include <map>

namespace {

// Compares by string value against each listed name, not by pointer.
bool one_of(const std::string &type, std::initializer_list<const char *> types)
{
   return std::any_of(types.begin(), types.end(), [&](const char *t) { return type == t; });
}

} // namespace

std::vector<std::string> chunk_order_problems(const bytes &png)
{
   std::vector<std::string> problems;
   bool complete = false;
   const std::vector<chunk_ref> chunks = list_chunks(png, &complete);
   // A short datastream, or one with trailing bytes, still has its readable chunks checked, so
   // this problem usually comes with others.
   if (!complete)
      problems.push_back("the chunks do not end at the end of the datastream");
   if (chunks.empty() || chunks.front().type != "IHDR")
      problems.push_back("IHDR is not the first chunk");
   if (chunks.empty() || chunks.back().type != "IEND")
      problems.push_back("IEND is not the last chunk");

   // Needed before the loop: tRNS and bKGD must precede PLTE only when some PLTE exists, so a file
   // without PLTE reports nothing for them.
   const bool has_plte = std::any_of(chunks.begin(), chunks.end(),
                                     [](const chunk_ref &c) { return c.type == "PLTE"; });
   std::map<std::string, int> seen;
   bool plte = false, idat = false, idat_ended = false;
   for (const chunk_ref &c : chunks)
   {
      const std::string &t = c.type;
      // Testing for exactly 2 reports each repeated type once, however many copies follow.
      if (++seen[t] == 2 && one_of(t, {"IHDR", "PLTE", "IEND", "cHRM", "gAMA", "iCCP", "sBIT",
                                       "sRGB", "cICP", "mDCV", "cLLI", "bKGD", "hIST", "tRNS",
                                       "pHYs", "tIME", "oFFs", "pCAL", "sCAL", "eXIf"}))
         problems.push_back("two " + t + " chunks");
      if (t == "IDAT")
      {
         if (idat_ended)
            problems.push_back("IDAT chunks not consecutive");
         idat = true;
         continue;
      }
      // Becomes true at the first non-IDAT chunk after an IDAT, so every later IDAT is reported;
      // IDAT, tEXt, IDAT gives one problem.
      idat_ended = idat_ended || idat;
      if (idat && one_of(t, {"PLTE", "cHRM", "gAMA", "iCCP", "sBIT", "sRGB", "cICP", "mDCV", "cLLI",
                             "tRNS", "bKGD", "hIST", "pHYs", "sPLT", "oFFs", "pCAL", "sCAL"}))
         problems.push_back(t + " after IDAT");
      if (plte && one_of(t, {"cHRM", "gAMA", "iCCP", "sBIT", "sRGB", "cICP", "mDCV", "cLLI"}))
         problems.push_back(t + " after PLTE");
      if (!plte && (t == "hIST" || (has_plte && (t == "tRNS" || t == "bKGD"))))
         problems.push_back(t + " before PLTE");
      // Compares addresses, so only the first chunk passes; a second IHDR is reported here and
      // also by the duplicate rule.
      if (t == "IHDR" && &c != &chunks.front())
         problems.push_back("IHDR after another chunk");
      if (t == "IEND" && &c != &chunks.back())
         problems.push_back("a chunk after IEND");
      plte = plte || t == "PLTE";
   }
   if (!idat)
      problems.push_back("no IDAT");
   if (seen.count("iCCP") != 0 && seen.count("sRGB") != 0)
      problems.push_back("both iCCP and sRGB");
   return problems;
}
