// validate-libpng: the known libpng defects, each with the cases it spoils
// and the releases that have it, and how a finished job is judged by them.
#include "validate.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

// Compares dotted release numbers field by field as unsigned integers and returns -1, 0 or 1. For
// "1.6.9" against "1.6.37" it reads 1 and 1, then 6 and 6, then 9 and 37, so it returns -1,
// although a plain string compare would put 1.6.9 after 1.6.37.
int compare_versions(const std::string &a, const std::string &b)
{
   size_t i = 0, k = 0;
   // The loop runs until both strings are used up. A side already at its end points at its
   // terminating null, so strtoul reads 0 there, and "1.6" compares equal to "1.6.0".
   while (i < a.size() || k < b.size())
   {
      // strtoul stops at the first non-digit, normally the next '.', so each call reads exactly
      // one field.
      const unsigned long x = std::strtoul(a.c_str() + i, nullptr, 10);
      const unsigned long y = std::strtoul(b.c_str() + k, nullptr, 10);
      if (x != y)
         return x < y ? -1 : 1;
      // Each index moves just past its next dot, or to the end when there is none, so both sides
      // step one field per round.
      i = a.find('.', i);
      k = b.find('.', k);
      i = i == std::string::npos ? a.size() : i + 1;
      k = k == std::string::npos ? b.size() : k + 1;
   }
   return 0;
}

// Returns true when version lies inside any of the defect's inclusive release ranges; for example,
// 1.6.48 lies inside 1.6.37 to 1.6.59. An empty version, or one with anything besides digits and
// dots, never applies, so it matches no range.
bool defect_applies(const known_defect &d, const std::string &version)
{
   if (version.empty() || version.find_first_not_of("0123456789.") != std::string::npos)
      return false;
   for (const release_range &r : d.releases)
      if (compare_versions(r.first, version) <= 0 && compare_versions(version, r.last) <= 0)
         return true;
   return false;
}

// Matches the whole line against a pattern in which only '*' is special, matching any run of
// characters including none. Every other character, '#' and '@' included, must match literally. A
// mismatch before any '*' has been seen returns false at once.
bool case_matches(const std::string &pattern, const std::string &line)
{
   // The usual wildcard match: on a mismatch, let the last '*' take one
   // more character.
   size_t p = 0, l = 0, star = std::string::npos, from = 0;
   while (l < line.size())
   {
      // Records where the latest star sits and the line position it started at. A later mismatch
      // retries from there with the star covering one more character; "a*c" on "abbc" backs up
      // twice before 'c' lines up.
      if (p < pattern.size() && pattern[p] == '*')
         star = p++, from = l;
      else if (p < pattern.size() && pattern[p] == line[l])
         ++p, ++l;
      else if (star != std::string::npos)
         p = star + 1, l = ++from;
      else
         return false;
   }
   // Once the line is used up, only trailing stars may remain in the pattern, each matching
   // nothing.
   while (p < pattern.size() && pattern[p] == '*')
      ++p;
   return p == pattern.size();
}

namespace {

// Matches a validator's closing line against `pattern`, in which '*' stands
// for any text, '#' for a number and '@' for the number to return in
// *count.
bool closing_match(const char *pattern, const char *line, long *count)
{
   // Success needs both strings at their ends; a used-up pattern with line text left over fails.
   if (*pattern == 0)
      return *line == 0;
   // '*' tries the rest of the pattern at every position from here up to the terminating null,
   // shortest first, and stops at the first split that lets the remainder match.
   if (*pattern == '*')
   {
      for (const char *at = line;; ++at)
      {
         if (closing_match(pattern + 1, at, count))
            return true;
         if (*at == 0)
            return false;
      }
   }
   // A number must be one or more digits and takes all of them, with no backing off to fewer, so a
   // digit placed right after '#' or '@' in a pattern cannot match.
   if (*pattern == '#' || *pattern == '@')
   {
      const char *end = line;
      while (std::isdigit(static_cast<unsigned char>(*end)))
         ++end;
      if (end == line || !closing_match(pattern + 1, end, count))
         return false;
      // count is set only after the rest of the pattern has matched, and atol reads just the digit
      // run because it stops at the first non-digit. "FAIL: scarread: x, 3 failed" gives 3.
      if (*pattern == '@')
         *count = std::atol(line);
      return true;
   }
   // Any other pattern character must equal the line's character. A line that ends early fails
   // here, because its null never equals a non-null pattern character.
   return *pattern == *line && closing_match(pattern + 1, line + 1, count);
}

} // namespace

// Sorts the validator's stdout lines, then its stderr lines, into closing lines, which are
// dropped, and case lines, which are kept in order. For a program with no closing lines in the
// table, every line is kept as a case.
failing_cases split_failing_cases(const std::string &program, const std::string &out,
                                  const std::string &err)
{
   // Each validator's closing lines, one of which counts the failing cases
   // (at its '@'); its other lines are one failing case each.
   static const struct
   {
      const char *program;
      const char *line;
      // Whether the line's '@' carries the failing-case count; trialux's line of errors and
      // warnings is dropped without giving one.
      bool counts;
   } closing_lines[] = {
      {"trialux", "trialux: # errors, # warnings", false},
      {"trialux", "trialux: @ failing tests", true},
      {"simplux", "FAIL: simplux: *, @ failures, # reads unchecked for known libpng defects", true},
      {"scarread", "FAIL: scarread: *, @ failed", true},
      {"knobcheck", "FAIL: knobcheck: @ of # cases failed in # families", true},
   };
   failing_cases f;
   std::vector<std::string> lines = split_lines(out);
   const std::vector<std::string> more = split_lines(err);
   lines.insert(lines.end(), more.begin(), more.end());
   for (const std::string &line : lines)
   {
      // Set by the first table entry for this program whose pattern matches, after which the
      // remaining entries are skipped.
      bool closing = false;
      for (const auto &c : closing_lines)
      {
         long count = -1;
         if (program == c.program && !closing && closing_match(c.line, line.c_str(), &count))
         {
            // A second count is a case line, which matches no defect.
            if (c.counts && f.counted >= 0)
               continue;
            // Only the first counting line sets counted. A repeat takes the continue above and
            // stays a case line, unless another entry for the program matches it.
            if (c.counts)
               f.counted = count;
            closing = true;
         }
      }
      if (!closing)
         f.lines.push_back(line);
   }
   return f;
}

// Returns an empty string when nothing is absent. Otherwise it joins the absent names with ", "
// and uses singular or plural wording: names a and b give "known libpng defects a, b absent from
// this library".
std::string absent_note(const job_outcome &o)
{
   if (o.absent.empty())
      return std::string();
   std::string names;
   for (const std::string &a : o.absent)
      names += (names.empty() ? "" : ", ") + a;
   return std::string(o.absent.size() == 1 ? "known libpng defect " : "known libpng defects ") +
          names + " absent from this library";
}

namespace {

// The first known defect of job `j` with a case that `line` matches, among
// those that apply to the release (`applying`) or among the others.
const known_defect *defect_of(const job &j, const std::string &line,
                              const std::vector<known_defect> &defects, const std::string &version,
                              bool applying)
{
   // Searches the defects in their listed order and returns a pointer into that vector, so the
   // result lives as long as the vector does. A defect qualifies only if it belongs to this job
   // and its applying state equals `applying`.
   for (const known_defect &d : defects)
      if (d.job == j.name && defect_applies(d, version) == applying)
         for (const std::string &pattern : d.cases)
            if (case_matches(pattern, line))
               return &d;
   return nullptr;
}

} // namespace

// Sets the result, message, known and absent fields of o from its exit status and output. Exit 0
// without a timeout passes, exit 1 without a timeout is checked case by case, and anything else,
// timeouts included, fails.
void classify(const job &j, job_outcome *o, const std::vector<known_defect> &defects,
              const std::string &version)
{
   // Clearing these first lets classify run again on the same outcome without carrying over old
   // names or messages.
   o->known.clear();
   o->absent.clear();
   o->message.clear();
   o->result = FAIL;
   // The names of the applying defects that the failing cases hit, each listed once, in order of
   // first hit.
   std::vector<std::string> hit;
   if (o->status == 0 && !o->timed_out)
      o->result = PASS;
   else if (o->status == 1 && !o->timed_out)
   {
      // Failed checks: known when every failing case is a known defect's on
      // this release and the validator's own count shows no other.
      const failing_cases f = split_failing_cases(j.program, o->out, o->err);
      // Starts true only when the validator printed a positive count equal to the number of case
      // lines. Three counted and three shown starts true; three counted and two shown, or no count
      // at all, starts false.
      bool all_known = f.counted > 0 && f.counted == static_cast<long>(f.lines.size());
      for (const std::string &line : f.lines)
      {
         // A case line that no applying defect covers ends the scan, and later lines are not
         // examined, since the job fails from here.
         const known_defect *d = defect_of(j, line, defects, version, true);
         if (d == nullptr)
         {
            // Only when the counts agreed is this line given as the reason, together with any
            // defect it matches whose releases leave this version out.
            if (all_known)
            {
               const known_defect *other = defect_of(j, line, defects, version, false);
               o->message = other == nullptr
                               ? line
                               : line + " (a case of known libpng defect " + other->name +
                                    ", which its proof program does not show on libpng " +
                                    (version.empty() ? "unknown" : version) + ")";
            }
            all_known = false;
            break;
         }
         // hit is kept free of duplicates, so each defect is named once even when many of its
         // cases fail.
         bool seen = false;
         for (const std::string &h : hit)
            seen = seen || h == d->name;
         if (!seen)
            hit.push_back(d->name);
      }
      // When the job is not known and the counts disagree, the message adds both figures, such as
      // "(2 failing cases shown, 3 counted)".
      if (all_known)
         o->result = KNOWN;
      else if (o->message.empty() && f.counted >= 0 &&
               f.counted != static_cast<long>(f.lines.size()))
         o->message = first_message(*o) + " (" + std::to_string(f.lines.size()) +
                      " failing cases shown, " + std::to_string(f.counted) + " counted)";
   }
   // A failing job leaves known and absent empty, and its message falls back to first_message of
   // the outcome.
   if (o->result == FAIL)
   {
      if (o->message.empty())
         o->message = first_message(*o);
      return;
   }
   // Reached only for PASS and KNOWN. Each of the job's defects goes to known if hit and to absent
   // otherwise, in the list's order. A passing job hits none, so all of its defects become absent.
   for (const known_defect &d : defects)
   {
      if (d.job != j.name)
         continue;
      bool shown = false;
      for (const std::string &h : hit)
         shown = shown || h == d.name;
      if (shown)
      {
         o->known += (o->known.empty() ? "" : ", ") + d.name;
         // On KNOWN the message starts empty, since it is only set on paths that clear all_known.
         // It therefore ends up as the hit defects' descriptions joined by "; ".
         o->message += (o->message.empty() ? "" : "; ") + d.what;
      }
      else
         o->absent.push_back(d.name);
   }
}

namespace {

// The documentation that the entries quote.
#define MANUAL "man 3 libpng: "
// These prefixes join the quote after them by string literal concatenation, naming where each
// quote comes from.
#define PNG_H  "png.h: "

// scarread's built-in images, as its failure lines name them.
const char *const scarread_images[] = {
   "built-in rgb8 iCCP zTXt iTXt",
   "built-in palette4 interlaced tRNS gAMA",
   "built-in gray-alpha16 interlaced sRGB texts after IDAT",
   "built-in gray2 3x5 interlaced",
};

// One case pattern per built-in image: `middle` follows the image's name.
std::vector<std::string> per_scarread_image(const std::string &middle)
{
   // Gives one pattern per built-in image, four in all, each made of the image name followed by
   // middle.
   std::vector<std::string> cases;
   for (const char *image : scarread_images)
      cases.push_back(image + middle);
   return cases;
}

// simplux's failing reads: "simplux: IMAGE: finish_read FORMAT (0xFLAGS),
// STRIDE[, background]: pixel (X,Y) component C: WHAT", IMAGE being the colour
// type and depth, "tRNS", the colour encoding, "adam7" and the size.  One
// pattern per image pattern and format flags (of the simplified interface's
// PNG_FORMAT_FLAG_*: alpha 1, colour 2, linear 4, colour-map 8, BGR 0x10,
// AFIRST 0x20) whose flags give `want` under `mask`; `what` follows the pixel.
std::vector<std::string> simplux_reads(const std::vector<std::string> &images, unsigned mask,
                                       unsigned want, const std::string &what)
{
   // flags runs through all 64 combinations of the six format bits. Bits outside mask vary freely,
   // so each bit left out of mask doubles the patterns per image: mask LINEAR with want 0 gives
   // 32.
   std::vector<std::string> cases;
   for (const std::string &image : images)
      for (unsigned flags = 0; flags < 0x40; ++flags)
         if ((flags & mask) == want)
         {
            // Two lowercase hex digits, so flags 12 gives "0c"; values below 0x40 never need more
            // than this buffer holds.
            char hex[8];
            std::snprintf(hex, sizeof hex, "%02x", flags);
            // The '*' in the format, stride, pixel and component slots lets case_matches accept
            // any value there, so only the image and the flags pick out a line.
            cases.push_back("simplux: " + image + ": finish_read * (0x" + hex +
                            "), *: pixel (*,*) "
                            "component *: " +
                            what);
         }
   return cases;
}

// The patterns of two lists.
std::vector<std::string> both(std::vector<std::string> a, const std::vector<std::string> &b)
{
   // a is taken by value, so the caller's list stays as it was, and the joined copy is returned.
   a.insert(a.end(), b.begin(), b.end());
   return a;
}

// The bit values of the format flags listed above, used to build masks. BGR and AFIRST get no name
// here, so they are always left to vary.
const unsigned ALPHA = 1, COLOR = 2, LINEAR = 4, COLORMAP = 8;

// The colour-mapped read compared with the direct read and the model.
const char *const against_direct_read = "colour-map entry *, direct read *, model [*], limit *";

} // namespace

// Each entry's releases are those on which the program under
// bench/libpng_defects/ shows it (run against Debian's packages of 1.6.37,
// 1.6.39, 1.6.48 and 1.6.59); a release outside them that fails the same
// cases fails the job, until the program shows the defect there too.
const std::vector<known_defect> &known_defects()
{
   // The vector is built once on the first call, so references to it and pointers from defect_of
   // stay valid. The release pairs are inclusive bounds, as defect_applies reads them. Worked
   // counts from simplux_reads: interlaced-rows has 4×32 + 3×32 + 1×64 = 288 patterns,
   // palette-compose-on-buffer has 8, colormap-gray-cHRM has 2×16 = 32, and colormap-alpha-by-red
   // has 2×4 = 8.
   static const std::vector<known_defect> defects = {
      {"low-depth-gray-background",
       "trialux --gamma-background --low-depth-gray",
       // The first failing sample of each image (1, 2, 4 bits) and gamma pair
       // composed with a background of its own gamma.
       {"trialux: read: grayscale+tRNS 1 bit: gamma *->* bckg(Unique):(*)^*: gray(*) * (libpng: "
        "*)/1 < *",
        "trialux: read: grayscale+tRNS 2 bit: gamma *->* bckg(Unique):(*)^*: gray(*) * (libpng: "
        "*)/3 < *",
        "trialux: read: grayscale+tRNS 4 bit: gamma *->* bckg(Unique):(*)^*: gray(*) * (libpng: "
        "*)/15 < *"},
       {{"1.6.37", "1.6.59"}},
       BREAKS_PROMISE,
       "1-, 2- and 4-bit gray with tRNS, gamma and a background is composed wrongly",
       MANUAL "\"The png_set_background() function ... tells libpng to composite images with "
              "alpha or simple transparency against the supplied background color.\"",
       "TrialuxGamma.LowDepthGrayWithItsOwnBackgroundGammaIsComposedWrongly"},
      // bench/libpng_defects/simplified_interlace.c shows it (not on 1.6.37).
      {"interlaced-rows",
       "simplux --test-all",
       both(both(simplux_reads(
                    {"gray16 * adam7 *", "ga16 * adam7 *", "rgb16 * adam7 *", "rgba16 * adam7 *"},
                    LINEAR, 0, "*"),
                 simplux_reads({"* tRNS * adam7 *", "ga* adam7 *", "rgba* adam7 *"}, LINEAR, LINEAR,
                               "*")),
            simplux_reads({"palette* tRNS * adam7 *"}, 0, 0, "*")),
       {{"1.6.39", "1.6.59"}},
       BREAKS_PROMISE,
       "png_image_finish_read misplaces rows of interlaced images whose samples it converts",
       PNG_H "\"Finish reading the image into the supplied buffer\"; \"A positive stride "
             "indicates that the top-most row is first in the buffer\" (every row in its "
             "place, interlaced or not)",
       "simplified_interlace.c"},
      {"palette-compose-on-buffer",
       "simplux --test-all",
       simplux_reads({"palette* tRNS *"}, ALPHA | LINEAR | COLORMAP, 0, "libpng *, expected [*"),
       {{"1.6.37", "1.6.59"}},
       BREAKS_PROMISE,
       "png_image_finish_read composes partly transparent palette entries onto the buffer "
       "wrongly",
       PNG_H "\"background ... may be NULL and any composition will be done directly onto the "
             "buffer\" (the same composition as for the same pixel of an RGBA image)",
       "simplified_palette.c (line 1)"},
      {"palette-linear-colormap",
       "simplux --test-all",
       simplux_reads({"palette* tRNS *"}, ALPHA | LINEAR | COLORMAP, LINEAR | COLORMAP,
                     against_direct_read),
       {{"1.6.37", "1.6.59"}},
       BREAKS_PROMISE,
       "the linear colour-map of a palette with tRNS has its entries multiplied by alpha twice",
       PNG_H "\"For linear output removing the alpha channel is always done by compositing on "
             "black\" (once: the direct read of the same file gives the composed value)",
       "simplified_palette.c (line 2)"},
      {"colormap-gray-cHRM",
       "simplux --test-all",
       simplux_reads({"rgb* cHRM *", "palette* cHRM *"}, COLOR | COLORMAP, COLORMAP,
                     against_direct_read),
       {{"1.6.37", "1.6.59"}},
       LEFT_OPEN,
       "colour-mapped gray of a file with cHRM uses sRGB's luminance, the direct read the file's "
       "end points (behaviour the documentation leaves open)",
       PNG_H "says how a colour-map entry is encoded (its colour channels use sRGB's RGB "
             "end points) but not which end points colour to "
             "gray uses in a colour-map; man 3 libpng, of png_set_rgb_to_gray (the direct "
             "read): \"The default values come from the PNG file cHRM chunk if present\". Either "
             "reading is allowed; the direct read and the model follow "
             "cHRM, the colour-map follows sRGB.",
       "simplified_palette.c (line 3)"},
      {"colormap-alpha-by-red",
       "simplux --test-all",
       simplux_reads({"rgba8 *", "rgba16 *"}, ALPHA | COLOR | LINEAR | COLORMAP,
                     ALPHA | COLOR | COLORMAP,
                     "colour-map entry *, direct read *, model [*], limit 128"),
       {{"1.6.37", "1.6.48"}},
       LEFT_OPEN,
       "colour-mapped reads of partly transparent RGBA pixels pick entries by the red channel "
       "alone: (255,0,0,128) gets the white entry, (0,255,0,128) the black one, although the map "
       "holds the right entries (1.6.59 picks them)",
       PNG_H "\"if you request a color-mapped image from a PNG that is full-color or makes "
             "complex use of an alpha channel the transformation is extremely lossy and the "
             "result may look terrible\": a far entry is allowed by that reading; by the other, "
             "the entry nearest the pixel that the map holds (as the direct read, the model and "
             "1.6.59 have it)",
       "simplified_colormap_alpha.c"},
      {"read-end-after-info",
       "scarread png_read_end after png_read_info",
       per_scarread_image(": intact: png_read_info+png_read_end, crc NO_CHANGE/NO_CHANGE, benign "
                          "as libpng has it: error \"*\" on the intact file"),
       {{"1.6.37", "1.6.59"}},
       UNDESCRIBED,
       "png_read_end straight after png_read_info inflates from a zlib stream never set up for "
       "IDAT, then reads the image data as chunk headers (a call order the manual does not "
       "describe: a finding, not a defect of documented behaviour)",
       MANUAL "\"png_read_info(), followed the set of transformations ..., then "
              "png_read_image(), and finally png_read_end()\"; \"After you are finished reading "
              "the image through the low-level interface, you can finish reading the file.\" "
              "No order without the image is described.",
       "read_end_after_info.c"},
      {"chunk-malloc-max-benign",
       "scarread chunk past png_set_chunk_malloc_max",
       per_scarread_image(": length of zTXt 64 MiB more: png_read_row, crc NO_CHANGE/NO_CHANGE, "
                          "benign as libpng has it: libpng asked for a block above 5 MiB, past "
                          "png_set_chunk_malloc_max (4 MiB) [libpng: *]"),
       {{"1.6.39", "1.6.39"}},
       BREAKS_PROMISE,
       "a chunk past png_set_chunk_malloc_max is a benign error: allowed, libpng allocates "
       "and clears the whole length the chunk states (64 MiB here)",
       MANUAL "\"Libpng imposes a limit of 8 Megabytes ... on the amount of memory that any "
              "chunk other than IDAT can occupy ... You can change this limit with "
              "png_set_chunk_malloc_max ... Any chunks that would cause either of these limits "
              "to be exceeded will be ignored.\"",
       "chunk_malloc_max_benign.c"},
      {"push-crc-quiet-use",
       "scarread progressive CRC with one class QUIET_USE",
       [] {
          // Two CRC action pairs times the four built-in images give eight patterns, built by this
          // lambda, which is called at once.
          std::vector<std::string> cases;
          for (const char *crc : {"QUIET_USE/ERROR_QUIT", "DEFAULT/QUIET_USE"})
          {
             const std::vector<std::string> c = per_scarread_image(
                std::string(": intact: png_process_data whole, crc ") + crc +
                ", benign as libpng has it: error \"*: CRC error\" on the intact file");
             cases.insert(cases.end(), c.begin(), c.end());
          }
          return cases;
       }(),
       {{"1.6.37", "1.6.39"}},
       BREAKS_PROMISE,
       "the progressive reader runs a chunk type into the CRC by the previous chunk's CRC "
       "action: with one class QUIET_USE, CRCs of the other class fail on good files",
       MANUAL "\"The values for png_set_crc_action() say how libpng is to handle CRC errors in "
              "ancillary and critical chunks\"; the PNG standard: the CRC is \"calculated on "
              "the preceding bytes in the chunk, including the chunk type code and chunk data "
              "fields, but not including the length field\" (the files' CRCs are right by it, so "
              "there is no CRC error to handle)",
       "push_crc_quiet_use.c"},
      {"crc-warn-use-discards",
       "knobcheck crc-action",
       {"knobcheck: crc-action: bad CRC in gAMA, warn use: gAMA discarded"},
       {{"1.6.37", "1.6.59"}},
       BREAKS_PROMISE,
       "PNG_CRC_WARN_USE discards an ancillary chunk with a bad CRC instead of using it",
       MANUAL "\"Choices for (int) ancil_action are ... PNG_CRC_WARN_USE 3 warn/use data\"",
       "read_limits.c"},
      {"chunk-cache-max-off-by-two",
       "knobcheck limits",
       {"knobcheck: chunk-cache-max: 4 tEXt chunks, cache 5: 3 read, 1 warnings, first \"tEXt: no "
        "space in chunk cache\"",
        "knobcheck: chunk-cache-max: 4 tEXt chunks, cache 4: 2 read, 1 warnings, first \"tEXt: no "
        "space in chunk cache\"",
        "knobcheck: chunk-cache-max: 4 tEXt chunks, cache 3: 1 read, 1 warnings, first \"tEXt: no "
        "space in chunk cache\"",
        "knobcheck: chunk-cache-max: 4 tEXt chunks, cache 2: 0 read, 1 warnings, first \"tEXt: no "
        "space in chunk cache\""},
       {{"1.6.37", "1.6.59"}},
       BREAKS_PROMISE,
       "a chunk cache of N keeps N-2 chunks",
       MANUAL "\"You can change the limit on the total number of such chunks that will be "
              "stored, with png_set_chunk_cache_max(png_ptr, user_chunk_cache_max);\"",
       "read_limits.c"},
      {"chunk-malloc-max-kept",
       "knobcheck limits",
       {"knobcheck: chunk-malloc-max: 4 tEXt chunks of 108 bytes, malloc max 107: 4 read, 4 "
        "warnings, first \"tEXt: chunk data is too large\"",
        "knobcheck: chunk-malloc-max: 4 tEXt chunks of 108 bytes, malloc max 50: 4 read, 4 "
        "warnings, first \"tEXt: chunk data is too large\""},
       {{"1.6.39", "1.6.39"}},
       BREAKS_PROMISE,
       "a chunk past the malloc limit is kept",
       MANUAL "\"Any chunks that would cause either of these limits to be exceeded will be "
              "ignored.\"",
       "read_limits.c"},
   };
   // Every call returns the same static vector.
   return defects;
}
