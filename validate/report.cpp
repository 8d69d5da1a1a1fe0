// validate-libpng: TAP, Automake and JUnit XML results.
#include "report.h"

#include "validate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The verdict a job counts as: a known defect fails under --strict.
verdict counted(const job_outcome &o, bool strict)
{
   // Parsed as (result == KNOWN && strict) ? FAIL : result, so KNOWN is the only verdict that
   // --strict changes.
   return o.result == KNOWN && strict ? FAIL : o.result;
}

std::string known_text(const job_outcome &o)
{
   return "known libpng defect " + o.known + ": " + o.message;
}

// A failure's message for people: the first message, or what ended the job
// when it left none.
std::string failure_message(const job_outcome &o)
{
   // Checked in order: a known defect, then the job's own message, then a timeout, then a negative
   // status read as a signal, and last the exit status.
   if (o.result == KNOWN)
      return known_text(o);
   if (!o.message.empty())
      return o.message;
   if (o.timed_out)
      return "timed out";
   if (o.status < 0)
      return "killed by signal " + std::to_string(o.signal);
   return "exit status " + std::to_string(o.status);
}

// Every line of `text` as a "# " comment line.
std::string comment_lines(const std::string &text)
{
   std::string out;
   for (const std::string &l : split_lines(text))
      out += "# " + l + "\n";
   return out;
}

// Line ends and other control characters as spaces, for a one-line name.
std::string one_line(const std::string &text)
{
   std::string out = text;
   // Only bytes below 0x20 and DEL are replaced; bytes from 0x80 up are kept, so UTF-8 text passes
   // through.
   for (char &c : out)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
         c = ' ';
   return out;
}

// The length of the valid UTF-8 sequence at text[i], 0 when there is none.
size_t utf8_length(const std::string &text, size_t i)
{
   const unsigned char c = static_cast<unsigned char>(text[i]);
   size_t n = 0;
   unsigned min = 0;
   unsigned value = 0;
   if (c < 0x80)
      return 1;
   // Lead bytes 0xc0, 0xc1 and 0xf5 and above can never start a valid sequence, so they give 0 at
   // once.
   if (c >= 0xc2 && c <= 0xdf)
      n = 2, min = 0x80, value = c & 0x1f;
   else if (c >= 0xe0 && c <= 0xef)
      n = 3, min = 0x800, value = c & 0x0f;
   else if (c >= 0xf0 && c <= 0xf4)
      n = 4, min = 0x10000, value = c & 0x07;
   else
      return 0;
   // A sequence cut off by the end of the text is invalid.
   if (i + n > text.size())
      return 0;
   for (size_t k = 1; k < n; ++k)
   {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80)
         return 0;
      // For "é", bytes C3 A9: value = 0x03 << 6 | 0x29 = 0xE9, which is at least min 0x80, so the
      // length is 2; E0 80 80 decodes to 0, below 0x800, so it is overlong and gives 0.
      value = value << 6 | (d & 0x3f);
   }
   // No overlong form, no surrogate, nothing above U+10FFFF, and the two
   // non-characters XML excludes.
   if (value < min || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff || value == 0xfffe ||
       value == 0xffff)
      return 0;
   return n;
}

std::string seconds_text(double s)
{
   char text[32];
   // Rounds to milliseconds and clamps negatives: 1.23456 gives "1.235", -0.1 gives "0.000".
   std::snprintf(text, sizeof text, "%.3f", s < 0 ? 0 : s);
   return text;
}

} // namespace

bool parse_report_option(int argc, char **argv, int *i, report_settings *r)
{
   const char *a = argv[*i];
   // *i moves past an extra argument only for --junit; a --junit with no following non-empty
   // argument returns false, just like an unknown option.
   if (std::strcmp(a, "--tap") == 0)
      r->format = TAP_REPORT;
   else if (std::strcmp(a, "--format=table") == 0)
      r->format = TABLE_REPORT;
   else if (std::strcmp(a, "--format=tap") == 0)
      r->format = TAP_REPORT;
   else if (std::strcmp(a, "--format=automake") == 0)
      r->format = AUTOMAKE_REPORT;
   else if (std::strcmp(a, "--junit") == 0 && *i + 1 < argc && argv[*i + 1][0] != 0)
      r->junit = argv[++*i];
   else
      return false;
   return true;
}

std::string report_header(const report_settings &r, size_t jobs, const std::string &header)
{
   if (r.format == TAP_REPORT)
      return "TAP version 13\n1.." + std::to_string(jobs) + "\n" + comment_lines(header);
   return report_note(r, header);
}

std::string report_note(const report_settings &r, const std::string &line)
{
   // The table prints the text as it is; the other formats turn each line into a "# " comment.
   return r.format == TABLE_REPORT ? line : comment_lines(line);
}

std::string report_results(const report_settings &r, const std::vector<job> &jobs,
                           const std::vector<job_outcome> &outcomes, bool strict,
                           const std::string &summary)
{
   switch (r.format)
   {
   case TAP_REPORT:
      return tap_results(jobs, outcomes, strict) + comment_lines(summary);
   case AUTOMAKE_REPORT:
      return automake_results(jobs, outcomes, strict) + comment_lines(summary);
   case TABLE_REPORT:
      // The table format prints only the summary, with no per-job lines.
      break;
   }
   return summary;
}

std::string tap_escape(const std::string &text)
{
   std::string out;
   for (char c : one_line(text))
   {
      // Escaping '#' keeps a job name from being read as a TAP directive: "a#b" becomes "a\#b".
      if (c == '\\' || c == '#')
         out += '\\';
      out += c;
   }
   return out;
}

std::string tap_results(const std::vector<job> &jobs, const std::vector<job_outcome> &outcomes,
                        bool strict)
{
   std::string text;
   // Both loops stop at whichever of jobs and outcomes is shorter; test numbers start at 1.
   for (size_t i = 0; i < jobs.size() && i < outcomes.size(); ++i)
   {
      const job_outcome &o = outcomes[i];
      const verdict v = counted(o, strict);
      const std::string number = std::to_string(i + 1);
      const std::string name = tap_escape(jobs[i].name);
      if (v == PASS)
         text += "ok " + number + " - " + name + "\n";
      else if (v == KNOWN)
         text += "not ok " + number + " - " + name + " # TODO " + tap_escape(known_text(o)) + "\n";
      else
         text += "not ok " + number + " - " + name + "\n" + comment_lines(failure_message(o));
      // This tests the raw result, not the counted verdict, so under --strict a known defect that
      // is counted as FAIL still gets its note.
      if (o.result != FAIL)
         text += comment_lines(absent_note(o));
   }
   return text;
}

std::string automake_results(const std::vector<job> &jobs, const std::vector<job_outcome> &outcomes,
                             bool strict)
{
   std::string text;
   for (size_t i = 0; i < jobs.size() && i < outcomes.size(); ++i)
   {
      const job_outcome &o = outcomes[i];
      const verdict v = counted(o, strict);
      // Automake lines are only made single-line; '#' and '\' are not escaped the way tap_escape
      // escapes them.
      const std::string name = one_line(jobs[i].name);
      if (v == PASS)
         text += "PASS: " + name + "\n";
      else if (v == KNOWN)
         text += "XFAIL: " + name + "\n" + comment_lines(known_text(o));
      else
         text += "FAIL: " + name + "\n" + comment_lines(failure_message(o));
      if (o.result != FAIL)
         text += comment_lines(absent_note(o));
   }
   return text;
}

std::string xml_escape(const std::string &text)
{
   std::string out;
   for (size_t i = 0; i < text.size();)
   {
      const char c = text[i];
      const size_t n = utf8_length(text, i);
      // A byte that starts no valid sequence becomes '?', so the output stays well-formed UTF-8.
      if (n == 0)
      {
         out += '?';
         ++i;
         continue;
      }
      if (n > 1)
      {
         out.append(text, i, n);
         i += n;
         continue;
      }
      switch (c)
      {
      case '&':
         out += "&amp;";
         break;
      case '<':
         out += "&lt;";
         break;
      case '>':
         out += "&gt;";
         break;
      case '"':
         out += "&quot;";
         break;
      case '\'':
         out += "&apos;";
         break;
      // Line ends and tabs are written as character references so that XML attribute-value
      // normalisation does not turn them into spaces.
      case '\n':
         out += "&#10;";
         break;
      case '\r':
         out += "&#13;";
         break;
      case '\t':
         out += "&#9;";
         break;
      default:
         // XML 1.0 forbids other control characters, so they become '?'.
         out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
      }
      ++i;
   }
   return out;
}

std::string junit_xml(const std::vector<job> &jobs, const std::vector<job_outcome> &outcomes,
                      bool strict, double wall_seconds, const std::string &libpng_version,
                      const std::vector<report_property> &more)
{
   // errors is always written as 0; known defects counted as skipped and real failures counted as
   // failures are the only tallies.
   int failures = 0, skipped = 0;
   std::string cases;
   for (size_t i = 0; i < jobs.size() && i < outcomes.size(); ++i)
   {
      const job &j = jobs[i];
      const job_outcome &o = outcomes[i];
      const verdict v = counted(o, strict);
      cases += "    <testcase classname=\"" + xml_escape("validate-libpng." + j.program) +
               "\" name=\"" + xml_escape(j.name) + "\" time=\"" + seconds_text(o.seconds) + "\"";
      // A known defect that this library does not have, as the test's
      // output.
      const std::string absent = o.result == FAIL ? std::string() : absent_note(o);
      const std::string note = absent.empty()
                                  ? std::string()
                                  : "      <system-out>" + xml_escape(absent) + "</system-out>\n";
      if (v == PASS)
      {
         // A passing test with no note is written as a self-closing element.
         cases += note.empty() ? "/>\n" : ">\n" + note + "    </testcase>\n";
         continue;
      }
      const std::string message = failure_message(o);
      if (v == KNOWN)
      {
         ++skipped;
         cases += ">\n      <skipped message=\"" + xml_escape(message) + "\"/>\n" + note +
                  "    </testcase>\n";
         continue;
      }
      // Under --strict a known defect lands here, and its failure type reads "known-defect"
      // instead of "failure".
      ++failures;
      std::string details = j.program;
      // Arguments are joined by single spaces without any quoting.
      for (const std::string &a : j.args)
         details += " " + a;
      details += "\n" +
                 std::string(o.timed_out    ? "timed out"
                             : o.status < 0 ? "killed by signal " + std::to_string(o.signal)
                                            : "exit status " + std::to_string(o.status)) +
                 "\n" + message + "\n";
      cases += ">\n      <failure message=\"" + xml_escape(message) + "\" type=\"" +
               (o.result == KNOWN ? "known-defect" : "failure") + "\">" + xml_escape(details) +
               "</failure>\n" + note + "    </testcase>\n";
   }
   // The same counts go on both testsuites and testsuite.
   const std::string counts = "tests=\"" + std::to_string(jobs.size()) + "\" failures=\"" +
                              std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
                              std::to_string(skipped) + "\" time=\"" + seconds_text(wall_seconds) +
                              "\"";
   std::string properties;
   for (const report_property &p : more)
      properties += "      <property name=\"" + xml_escape(p.first) + "\" value=\"" +
                    xml_escape(p.second) + "\"/>\n";
   // The libpng and strict properties always come first, followed by the extra properties in the
   // order given.
   return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<testsuites name=\"validate-libpng\" " +
          counts + ">\n  <testsuite name=\"validate-libpng\" " + counts +
          ">\n    <properties>\n      <property name=\"libpng\" value=\"" +
          xml_escape(libpng_version) + "\"/>\n      <property name=\"strict\" value=\"" +
          (strict ? "true" : "false") + "\"/>\n" + properties + "    </properties>\n" + cases +
          "  </testsuite>\n</testsuites>\n";
}

bool write_report_file(const std::string &file, const std::string &text)
{
   std::FILE *f = std::fopen(file.c_str(), "w");
   if (f == nullptr)
      return false;
   const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
   // errno from a short fwrite is saved before fclose, so the caller sees the write error rather
   // than anything fclose might set.
   const int saved = errno;
   if (std::fclose(f) != 0 || !written)
   {
      if (!written)
         errno = saved;
      return false;
   }
   return true;
}
