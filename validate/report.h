// validate-libpng: results for other programs to read.  Besides the table for
// people, a run can print TAP or Automake-style result lines on standard
// output and write a JUnit XML file, one test per job.
#ifndef CRCANARY_VALIDATE_REPORT_H
#define CRCANARY_VALIDATE_REPORT_H

#include <string>
#include <utility>
#include <vector>

struct job;
struct job_outcome;

enum report_format
{
   TABLE_REPORT,   // the table and the verdict line
   TAP_REPORT,     // TAP version 13
   AUTOMAKE_REPORT // PASS:/FAIL:/XFAIL: lines
};

struct report_settings
{
   report_format format = TABLE_REPORT;
   std::string junit; // file for the JUnit XML; none when empty
};

// Takes argv[*i] (and its value, advancing *i) when it is a report option:
// --tap, --format=table|tap|automake, --junit FILE.  False for any other
// argument, and for a report option without a valid value.
bool parse_report_option(int argc, char **argv, int *i, report_settings *r);

// What goes on standard output before the jobs run: the header line, and for
// TAP the version and the plan of `jobs` tests.
std::string report_header(const report_settings &r, size_t jobs, const std::string &header);

// A line of the table format's text as the report format carries it: as it
// is for the table, as a comment ("# ") for TAP and Automake.
std::string report_note(const report_settings &r, const std::string &line);

// The results of every job, then `summary` (the table and the verdict line,
// from format_summary) in the report format.
std::string report_results(const report_settings &r, const std::vector<job> &jobs,
                           const std::vector<job_outcome> &outcomes, bool strict,
                           const std::string &summary);

// TAP version 13 result lines, one per job: "ok N - NAME", "not ok N - NAME"
// with the first message as a comment, a known defect as
// "not ok N - NAME # TODO known libpng defect DEFECT: TEXT" (a failure with
// `strict`).  A job's known defects that this library does not have follow
// its passing or known line as a comment (absent_note).
std::string tap_results(const std::vector<job> &jobs, const std::vector<job_outcome> &outcomes,
                        bool strict);

// Automake test-driver result lines, one per job: "PASS: NAME",
// "FAIL: NAME" (the first message follows as a comment), "XFAIL: NAME" for a
// known defect (FAIL with `strict`); the absent_note as a comment, as in TAP.
std::string automake_results(const std::vector<job> &jobs, const std::vector<job_outcome> &outcomes,
                             bool strict);

// A property of the JUnit testsuite: name and value.
using report_property = std::pair<std::string, std::string>;

// The JUnit XML document: one testsuite "validate-libpng" holding one
// testcase per job (classname "validate-libpng.PROGRAM", name, time); a
// failure carries its first message, a known defect is skipped with the
// defect's name and text (a failure with `strict`); the absent_note is the
// testcase's system-out.  The properties are "libpng" (the version),
// "strict", then `more`.
std::string junit_xml(const std::vector<job> &jobs, const std::vector<job_outcome> &outcomes,
                      bool strict, double wall_seconds, const std::string &libpng_version,
                      const std::vector<report_property> &more = {});

// Text made safe for XML character data and attribute values: the five
// entities, line ends kept as character references, other control
// characters and invalid UTF-8 as '?'.
std::string xml_escape(const std::string &text);

// Text made safe for one TAP line: line ends as spaces, '\' and '#' escaped
// with '\' so that no directive can be injected.
std::string tap_escape(const std::string &text);

// Writes `text` to `file`; false (with errno set) when it cannot.
bool write_report_file(const std::string &file, const std::string &text);

#endif
