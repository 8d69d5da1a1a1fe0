// validate-libpng's TAP, Automake and JUnit XML results, on job tables made
// up here: names and messages with XML and TAP specials, known defects with
// and without --strict, and the files given to xmllint where it is installed.
#include "report.h"
#include "validate.h"

#include "files.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Jobs and outcomes are parallel vectors, with each outcome at its job's index, which is the form
// the report functions take.
struct made_run
{
   std::vector<job> jobs;
   std::vector<job_outcome> outcomes;

   // Every job gets the same args, including a '<', so the command line in JUnit failures shows
   // escaping. The 1.25 seconds becomes time="1.250".
   void add(const std::string &name, const std::string &program, verdict v, int status,
            const std::string &message, const std::string &known = "")
   {
      job j;
      j.name = name;
      j.program = program;
      j.args = {"--opt", "a<b.png"};
      j.stage = 2;
      jobs.push_back(j);
      job_outcome o;
      o.status = status;
      o.seconds = 1.25;
      o.result = v;
      o.known = known;
      o.message = message;
      outcomes.push_back(o);
   }
};

// Three jobs: a pass whose name holds every special, a failure whose message
// spans lines and holds specials, and a known defect.
made_run special_run()
{
   made_run r;
   // The name holds XML specials, a TAP '#', a newline and a second "not ok", which must not be
   // taken as a new result.
   r.add("trialux <a> & \"b\" #1\nnot ok 9", "trialux", PASS, 0, "");
   r.add("xformex 'x' # TODO y", "xformex", FAIL, 1,
         "first <line> & \"q\"\nnot ok 5 - injected\n# TODO also");
   r.add("trialux --gamma-sbit --sbitlow 5", "trialux", KNOWN, 1,
         "libpng corrects all 8 bits # of a sample", "sbit-ignored-below-7");
   return r;
}

TEST(ValidateReport, TapEscapesNamesAndMarksKnownDefectsTodo)
{
   const made_run r = special_run();
   EXPECT_EQ(tap_results(r.jobs, r.outcomes, false),
             "ok 1 - trialux <a> & \"b\" \\#1 not ok 9\n"
             "not ok 2 - xformex 'x' \\# TODO y\n"
             "# first <line> & \"q\"\n"
             "# not ok 5 - injected\n"
             "# # TODO also\n"
             "not ok 3 - trialux --gamma-sbit --sbitlow 5 # TODO known libpng defect "
             "sbit-ignored-below-7: libpng corrects all 8 bits \\# of a sample\n");
   // Under --strict the known defect is a plain failure.
   EXPECT_EQ(split_lines(tap_results(r.jobs, r.outcomes, true))[5],
             "not ok 3 - trialux --gamma-sbit --sbitlow 5");
   // A backslash is doubled, '#' gets a backslash, and "\r" and "\n" each become a space. So a\#b
   // CR LF c gives a\\\#b, two spaces, then c.
   EXPECT_EQ(tap_escape("a\\#b\r\nc"), "a\\\\\\#b  c");
}

// Automake lines leave '#' unescaped. A known defect is XFAIL, with its message as a diagnostic,
// and under --strict it is FAIL.
TEST(ValidateReport, AutomakeLinesPassFailAndXfail)
{
   const made_run r = special_run();
   EXPECT_EQ(automake_results(r.jobs, r.outcomes, false),
             "PASS: trialux <a> & \"b\" #1 not ok 9\n"
             "FAIL: xformex 'x' # TODO y\n"
             "# first <line> & \"q\"\n"
             "# not ok 5 - injected\n"
             "# # TODO also\n"
             "XFAIL: trialux --gamma-sbit --sbitlow 5\n"
             "# known libpng defect sbit-ignored-below-7: libpng corrects all 8 bits # of a "
             "sample\n");
   EXPECT_EQ(split_lines(automake_results(r.jobs, r.outcomes, true))[5],
             "FAIL: trialux --gamma-sbit --sbitlow 5");
}

// TAP puts "TAP version 13" and the plan before the note, and the summary follows the results as
// "# " lines. The default table format passes both texts through unchanged.
TEST(ValidateReport, ReportFormatsWrapTheHeaderAndSummary)
{
   const made_run r = special_run();
   report_settings tap;
   tap.format = TAP_REPORT;
   EXPECT_EQ(report_header(tap, 3, "validate-libpng: libpng 1.6.39\n"),
             "TAP version 13\n1..3\n# validate-libpng: libpng 1.6.39\n");
   const std::string results = report_results(tap, r.jobs, r.outcomes, false,
                                              "job  result\nPASS: validate-libpng: ...\n");
   EXPECT_NE(results.find("\n# job  result\n# PASS: validate-libpng: ...\n"), std::string::npos)
      << results;
   report_settings automake;
   automake.format = AUTOMAKE_REPORT;
   EXPECT_EQ(report_note(automake, "kept in x\n"), "# kept in x\n");
   report_settings table;
   EXPECT_EQ(report_header(table, 3, "header\n"), "header\n");
   EXPECT_EQ(report_results(table, r.jobs, r.outcomes, false, "the table\n"), "the table\n");
}

// The five XML specials become entities, and newline, tab and carriage return become numeric
// references. Valid two-, three- and four-byte UTF-8 sequences are kept.
TEST(ValidateReport, XmlEscapeKeepsTextAndDropsWhatXmlCannotHold)
{
   EXPECT_EQ(xml_escape("a<b>&\"c\"'d'\n\te\r"),
             "a&lt;b&gt;&amp;&quot;c&quot;&apos;d&apos;&#10;&#9;e&#13;");
   EXPECT_EQ(xml_escape("gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"),
             "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80");
   // A control character, a lone continuation byte, a cut sequence, an
   // overlong "/", a surrogate and U+FFFF.
   EXPECT_EQ(
      xml_escape(std::string("x\x01y\x80z\xe2\x82") + "\xc0\xaf" + "\xed\xa0\x80" + "\xef\xbf\xbf"),
      "x?y?z??????????");
}

// Each job is one testcase, with classname "validate-libpng." plus its program and three-decimal
// times. A failure's text is the command line, its exit status, then the message. Without --strict
// a known defect is skipped.
TEST(ValidateReport, JunitHasOneTestcasePerJobWithFailuresAndSkippedKnownDefects)
{
   const made_run r = special_run();
   const std::string xml = junit_xml(r.jobs, r.outcomes, false, 12.5,
                                     "1.6.39 (compiled with 1.6.39)");
   EXPECT_EQ(
      xml,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<testsuites name=\"validate-libpng\" tests=\"3\" failures=\"1\" errors=\"0\" "
      "skipped=\"1\" time=\"12.500\">\n"
      "  <testsuite name=\"validate-libpng\" tests=\"3\" failures=\"1\" errors=\"0\" "
      "skipped=\"1\" time=\"12.500\">\n"
      "    <properties>\n"
      "      <property name=\"libpng\" value=\"1.6.39 (compiled with 1.6.39)\"/>\n"
      "      <property name=\"strict\" value=\"false\"/>\n"
      "    </properties>\n"
      "    <testcase classname=\"validate-libpng.trialux\" name=\"trialux &lt;a&gt; &amp; "
      "&quot;b&quot; #1&#10;not ok 9\" time=\"1.250\"/>\n"
      "    <testcase classname=\"validate-libpng.xformex\" name=\"xformex &apos;x&apos; # TODO "
      "y\" time=\"1.250\">\n"
      "      <failure message=\"first &lt;line&gt; &amp; &quot;q&quot;&#10;not ok 5 - "
      "injected&#10;# TODO also\" type=\"failure\">xformex --opt a&lt;b.png&#10;exit status "
      "1&#10;first &lt;line&gt; &amp; &quot;q&quot;&#10;not ok 5 - injected&#10;# TODO "
      "also&#10;</failure>\n"
      "    </testcase>\n"
      "    <testcase classname=\"validate-libpng.trialux\" name=\"trialux --gamma-sbit --sbitlow "
      "5\" time=\"1.250\">\n"
      "      <skipped message=\"known libpng defect sbit-ignored-below-7: libpng corrects all 8 "
      "bits # of a sample\"/>\n"
      "    </testcase>\n"
      "  </testsuite>\n"
      "</testsuites>\n");
   // Under --strict the known defect counts as a failure and nothing is skipped.
   const std::string strict = junit_xml(r.jobs, r.outcomes, true, 12.5, "1.6.39");
   EXPECT_NE(strict.find("tests=\"3\" failures=\"2\" errors=\"0\" skipped=\"0\""),
             std::string::npos);
   EXPECT_NE(strict.find("<failure message=\"known libpng defect sbit-ignored-below-7: "),
             std::string::npos);
}

// With an empty message, the failure message says what ended the job: a signal, a timeout, or the
// exit status.
TEST(ValidateReport, JunitFailuresSayWhatEndedAJobWithoutMessages)
{
   made_run r;
   r.add("killed", "trialux", FAIL, -1, "");
   r.outcomes.back().signal = 9;
   r.add("late", "trialux", FAIL, -1, "");
   r.outcomes.back().timed_out = true;
   r.add("quiet", "trialux", FAIL, 3, "");
   const std::string xml = junit_xml(r.jobs, r.outcomes, false, 1, "x");
   for (const char *m : {"<failure message=\"killed by signal 9\"",
                         "<failure message=\"timed out\"", "<failure message=\"exit status 3\""})
      EXPECT_NE(xml.find(m), std::string::npos) << m << "\n" << xml;
}

// A known defect whose cases all passed on this library: a note beside a
// passing job and beside a known one, never beside a failure.
TEST(ValidateReport, AbsentDefectsAreNotedInEveryFormat)
{
   made_run r;
   r.add("knobcheck limits", "knobcheck", PASS, 0, "");
   r.outcomes.back().absent = {"cache-short", "malloc-kept"};
   r.add("knobcheck crc-action", "knobcheck", KNOWN, 1, "warn/use discards", "warn-use");
   r.outcomes.back().absent = {"other"};
   r.add("knobcheck quantize", "knobcheck", FAIL, 1, "bad");
   r.outcomes.back().absent = {"never-shown"};
   const std::string both =
      "known libpng defects cache-short, malloc-kept absent from this library";
   const std::string one = "known libpng defect other absent from this library";
   EXPECT_EQ(tap_results(r.jobs, r.outcomes, false),
             "ok 1 - knobcheck limits\n# " + both +
                "\nnot ok 2 - knobcheck crc-action # TODO known libpng defect warn-use: warn/use "
                "discards\n# " +
                one + "\nnot ok 3 - knobcheck quantize\n# bad\n");
   EXPECT_EQ(automake_results(r.jobs, r.outcomes, false),
             "PASS: knobcheck limits\n# " + both +
                "\nXFAIL: knobcheck crc-action\n# known libpng defect warn-use: warn/use "
                "discards\n# " +
                one + "\nFAIL: knobcheck quantize\n# bad\n");
   const std::string xml = junit_xml(r.jobs, r.outcomes, false, 1, "1.6.39");
   EXPECT_NE(xml.find("name=\"knobcheck limits\" time=\"1.250\">\n      <system-out>" + both +
                      "</system-out>\n    </testcase>\n"),
             std::string::npos)
      << xml;
   EXPECT_NE(xml.find("<skipped message=\"known libpng defect warn-use: warn/use discards\"/>\n"
                      "      <system-out>" +
                      one + "</system-out>\n    </testcase>\n"),
             std::string::npos)
      << xml;
   EXPECT_EQ(xml.find("never-shown"), std::string::npos);

   int failed = 0;
   // In the summary table, the note follows a passing job's time, and a known job's message after
   // "; ".
   const std::string table = format_summary(r.jobs, r.outcomes, false, 1, 1, &failed);
   EXPECT_NE(table.find("PASS       1.25  " + both + "\n"), std::string::npos) << table;
   EXPECT_NE(
      table.find("KNOWN      1.25  known libpng defect warn-use: warn/use discards; " + one + "\n"),
      std::string::npos)
      << table;
   EXPECT_EQ(table.find("never-shown"), std::string::npos);
}

// Control bytes, invalid UTF-8 and "]]>" are added so that xmllint checks that both the strict and
// the default file stay well-formed.
TEST(ValidateReport, XmllintFindsTheJunitWellFormed)
{
   if (access("/usr/bin/xmllint", X_OK) != 0)
      GTEST_SKIP() << "xmllint is not installed (apt-get install libxml2-utils)";
   made_run r = special_run();
   r.add(std::string("bytes \x01\xff\xc3\xbc ]]> end"), "forgen", FAIL, 1, "\x1b[1m\xfe");
   for (bool strict : {false, true})
   {
      scratch_dir dir;
      const std::string file = dir.path + "/junit.xml";
      ASSERT_TRUE(write_report_file(file, junit_xml(r.jobs, r.outcomes, strict, 2, "1.6.39")));
      const run_result lint = run_program("/usr/bin/xmllint", {"--noout", file});
      EXPECT_EQ(lint.status, 0) << lint.err;
      EXPECT_EQ(lint.err, "");
   }
   // Writing into a directory that does not exist must return false.
   EXPECT_FALSE(write_report_file("/nonexistent-dir/junit.xml", "x"));
}

// --tap and --format=automake each take one argument, while --junit also takes the next. An
// unknown format, an unrelated option, or --junit with nothing after it returns false.
TEST(ValidateReport, ReportOptionsAreParsedAndOthersLeft)
{
   const char *args[] = {"validate-libpng", "--tap",   "--format=automake", "--junit",
                         "out.xml",         "--junit", "--format=xml",      "--jobs"};
   char *argv[8];
   for (int k = 0; k < 8; ++k)
      argv[k] = const_cast<char *>(args[k]);
   report_settings r;
   int i = 1;
   EXPECT_TRUE(parse_report_option(8, argv, &i, &r));
   EXPECT_EQ(r.format, TAP_REPORT);
   i = 2;
   EXPECT_TRUE(parse_report_option(8, argv, &i, &r));
   EXPECT_EQ(r.format, AUTOMAKE_REPORT);
   i = 3;
   EXPECT_TRUE(parse_report_option(8, argv, &i, &r));
   // i is left on the file name's index, 4, after --junit.
   EXPECT_EQ(i, 4);
   EXPECT_EQ(r.junit, "out.xml");
   i = 6; // --format=xml
   EXPECT_FALSE(parse_report_option(8, argv, &i, &r));
   i = 7; // --jobs
   EXPECT_FALSE(parse_report_option(8, argv, &i, &r));
   i = 5; // --junit as the last argument
   EXPECT_FALSE(parse_report_option(6, argv, &i, &r));
}

} // namespace
