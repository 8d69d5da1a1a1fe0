// validate-libpng: runs the suite's validators against the libpng they are
// linked with, as independent processes on every core, and reports one verdict.
#ifndef CRCANARY_VALIDATE_H
#define CRCANARY_VALIDATE_H

#include "report.h"

#include <cstdint>
#include <string>
#include <vector>

// One chunk to splice into a PNG file that forgen wrote.
enum chunk_place
{
   AFTER_IHDR,  // before PLTE (and everything else)
   BEFORE_IDAT, // after PLTE, just before the first IDAT
   BEFORE_IEND  // after the image data
};

struct raw_chunk
{
   chunk_place place;
   std::string type; // four letters
   std::vector<unsigned char> data;
};

// One program run.  Image jobs (`makes` not empty) write an input file that
// later jobs read: a job starts only when every job of an earlier stage has
// finished.
struct job
{
   std::string name;              // unique, shown in the summary
   std::string program;           // one of the suite's programs
   std::vector<std::string> args; // arguments after the program name
   double cost = 0;               // expected processor seconds, for ordering
   bool reads_images = false;     // reads files that image jobs make
   int stage = 0;                 // 0 images, 1 images made from images, 2 checks
   std::string makes;             // the file an image job writes
   std::string copies;            // a file the job writes in its directory, moved to `makes`
   std::vector<raw_chunk> splice; // chunks added to `makes` once it is written
   bool own_dir = false;          // runs in a directory of its own (roundtrex writes there)
};

// What a known entry is, by what libpng's documentation says of its cases.
enum defect_kind
{
   BREAKS_PROMISE, // libpng breaks a promise of png.h, the manual or the PNG standard
   UNDESCRIBED,    // a call order the manual does not describe: a finding, not a defect
   LEFT_OPEN       // the documentation allows more than one result: libpng's is one of them
};

// A range of libpng releases, both ends included ("1.6.37" to "1.6.39").
struct release_range
{
   std::string first, last;
};

// A libpng defect (or finding) that spoils some cases of one job.  Each
// failing case that the job's validator reports is one line of its output;
// `cases` are patterns of those lines, in which '*' stands for any text and
// every other character for itself.  `releases` are the libpng releases on
// which the proof program shows it; `promise` quotes the documentation it
// breaks (or, for LEFT_OPEN, the readings it allows).
struct known_defect
{
   std::string name;
   std::string job;
   std::vector<std::string> cases;
   std::vector<release_range> releases;
   defect_kind kind = BREAKS_PROMISE;
   std::string what;
   std::string promise;
   std::string proof; // the program under bench/libpng_defects/ that shows it
};

enum verdict
{
   PASS,
   KNOWN,
   FAIL
};

// What a finished job left behind.
struct job_outcome
{
   int status = -1; // exit status, -1 after a signal or a timeout
   int signal = 0;
   bool timed_out = false;
   double seconds = 0;
   std::string out, err;
   verdict result = FAIL;
   std::string known;                       // the known defects it hit, by name
   std::vector<std::string> absent;         // known defects of the job whose cases all passed
   std::string message;                     // first message of a failure, or the defect's text
   std::string memcheck_log;                // the job's memcheck log (--memcheck)
   std::vector<std::string> memcheck_lines; // the first lines of its first memory error
};

// Under --memcheck: a job whose log shows a memory error fails, whatever its
// own result, with the checker's first lines as its message.
void classify_memcheck(job_outcome *o);

// The run-wide settings.
struct validate_settings
{
   std::string bin_dir;               // where the suite's programs are
   std::string work_dir;              // scratch files; made and removed when empty
   unsigned jobs = 1;                 // processes at a time
   bool strict = false;               // known defects fail too
   bool quiet = false;                // no progress on standard error
   bool list = false;                 // print the job table, run nothing
   bool keep = false;                 // keep the scratch directory
   double timeout = 0;                // seconds one job may take; 0: job_timeout()'s default
   std::vector<std::string> only;     // run only jobs whose names contain one of these
   bool quick = false;                // the short validation (make_jobs)
   std::vector<std::string> emulator; // words put before every program started
   report_settings report;            // TAP or Automake lines, a JUnit file
   bool memcheck = false;             // every job under valgrind's memcheck
   std::string libpng_dir;            // --libpng: the programs load libpng16.so.16 from here
   bool guard = false;                // every job with the page-guarded allocator
   std::string guard_library;         // its path (for the target, under an emulator)
   std::string libpng_version;        // of the libpng the programs load, for known defects
};

// --memcheck: every job runs under valgrind's memcheck, which ends a job that
// made a memory error with this status (distinct from every status the
// suite's programs return) and writes its report to a log file per job.
constexpr int MEMCHECK_STATUS = 97;

// How much longer a job may take under memcheck than the default timeout.
constexpr double MEMCHECK_TIME_FACTOR = 40;

// The words to put before a job's program path to run it under memcheck with
// its report in `log_file`.
std::vector<std::string> memcheck_prefix(const std::string &log_file);

// What memcheck reported in one job's log: the number of errors and the
// first lines of the first one (without valgrind's "==PID== " margins).
struct memcheck_report
{
   int errors = 0;
   std::vector<std::string> first_lines;
};

// Reads a memcheck log: counts invalid reads and writes, invalid frees, uses
// of freed memory, uses of uninitialised values, overlapping copies and
// definitely lost blocks.  Still reachable and possibly lost blocks do not
// count.
memcheck_report parse_memcheck_log(const std::string &log);

// --guard: every job runs with the suite's page-guarded allocator
// preloaded, which ends a job at the instruction that reads or writes past a
// block, before one, or in a freed one, and names the block on standard
// error in a line that starts with GUARD_PREFIX.
constexpr const char GUARD_LIBRARY_NAME[] = "libcrcanary-guard.so";
constexpr const char GUARD_PREFIX[] = "crcanary-guard: ";

// How much longer a job may take under --guard (a system call for every
// allocation and every free).
constexpr double GUARD_TIME_FACTOR = 10;

// The guarded allocator for the programs in `bin_dir` (built beside them);
// "" when there is none.
std::string guard_library(const std::string &bin_dir);

// The entries a job's environment gets under --guard: LD_PRELOAD naming the
// library (before `preload`, the driver's own LD_PRELOAD, when there is
// one); none under an emulator, which would load the target's library itself.
std::vector<std::string> guard_environment(const validate_settings &s, const char *preload);

// The command that starts a job: program_command(), and under --guard with
// an emulator, qemu-user's "-E LD_PRELOAD=LIBRARY" after the emulator's
// words, so that the emulated program loads the library.
std::vector<std::string> guarded_command(const validate_settings &s, const std::string &program,
                                         const std::vector<std::string> &args);

// Under --guard: a job that the allocator reported, or that died of SIGSEGV
// or SIGBUS, fails (never KNOWN) with the allocator's line as its message.
void classify_guard(job_outcome *o);

// The job's call sequence as a shell line (program and arguments).
std::string command_line(const job &j);

// The default time one job may take, and how many times longer it may take
// when the programs run under an emulator (qemu-user runs them about 12 times
// slower).
constexpr double DEFAULT_TIMEOUT = 300;
constexpr double EMULATOR_TIMEOUT_FACTOR = 10;

// The command line that starts `program` (a path) with `args`: the emulator's
// words first when there is one, then (with --libpng) qemu-user's
// "-E LD_LIBRARY_PATH=DIR", which sets it for the program and not for the
// emulator.
std::vector<std::string> program_command(const validate_settings &s, const std::string &program,
                                         const std::vector<std::string> &args);

// The settings that the programs' environment gets (NAME=VALUE):
// LD_LIBRARY_PATH naming the --libpng library's directory, unless an emulator
// runs them (program_command() then hands the setting to the emulator).
std::vector<std::string> child_environment(const validate_settings &s);

// Runs `command` with standard input from /dev/null and `environment`
// (NAME=VALUE) added to its environment, and returns what it writes on
// standard output; `status` gets its exit status (-1 when it could not run or
// was killed).
std::string capture_output(const std::vector<std::string> &command, int *status,
                           const std::vector<std::string> &environment = {});

// Removes a directory tree that this program made.
void remove_tree(const std::string &path);

// The time one job may take: --timeout when given, else the default, scaled
// for an emulator or memcheck.
double job_timeout(const validate_settings &s);

// Splits text into words at spaces and tabs.
std::vector<std::string> split_words(const std::string &text);

// The libpng version that a program's --version answer says it runs with
// ("" when the answer names none).
std::string running_libpng(const std::string &version_answer);

// Every job of the full validation; image files are named inside `dir`.
// The quick validation keeps every kind of job and every read path but
// runs each trialux family in one read mode only and checks fewer image
// formats.
std::vector<job> make_jobs(const std::string &dir, bool quick = false);

// The known libpng defects and findings, with the cases they spoil and the
// releases that have them (known_defects.cpp).
const std::vector<known_defect> &known_defects();

// Compares two libpng versions ("1.6.39") number by number: <0, 0 or >0.
int compare_versions(const std::string &a, const std::string &b);

// Whether the defect's proof program shows it on libpng `version` (false for
// an unknown version).
bool defect_applies(const known_defect &d, const std::string &version);

// Whether `line` matches `pattern`, where '*' stands for any text.
bool case_matches(const std::string &pattern, const std::string &line);

// What a validator's output says of its failing cases: one line per case and
// the number of failures its closing count gives (-1 without one).
struct failing_cases
{
   std::vector<std::string> lines;
   long counted = -1;
};

// The failing-case lines of a finished job of `program` (trialux, simplux,
// scarread or knobcheck): every output line but the closing count.
failing_cases split_failing_cases(const std::string &program, const std::string &out,
                                  const std::string &err);

// The jobs that `only` selects (all when it is empty), with the image jobs
// that the selected checks need; longest first, image jobs ahead of all.
std::vector<job> select_jobs(const std::vector<job> &all, const std::vector<std::string> &only);

// Splits text into lines without their line ends; a last line without an end
// counts, an empty text has none.
std::vector<std::string> split_lines(const std::string &text);

// The first message worth showing from a failed job's output.
std::string first_message(const job_outcome &o);

// Decides PASS, KNOWN or FAIL for a finished job on libpng `version` and
// fills `result`, `known`, `absent` and `message`.  A job is KNOWN only when
// it ended with its validator's failure status, its closing count equals the
// failing cases it printed, and every one of them is a case of a known defect
// that this release has; a signal, a timeout or any other case fails it.
void classify(const job &j, job_outcome *o, const std::vector<known_defect> &defects,
              const std::string &version);

// The note on the known defects of a job that this library does not have
// ("" when there is none): "known libpng defect NAME absent from this
// library", several names separated by ", ".
std::string absent_note(const job_outcome &o);

// Adds the chunks to a PNG datastream at their places; false when the
// datastream has no IHDR, IDAT or IEND where expected.
bool splice_chunks(std::vector<unsigned char> *png, const std::vector<raw_chunk> &chunks);

// The summary: one row per job (name, result, seconds, message) and the final
// verdict line.  Returns the text; `failed` counts FAIL rows (KNOWN rows too
// when strict).
// `libpng`, when given, names the libpng that was validated in the verdict
// line.
std::string format_summary(const std::vector<job> &jobs, const std::vector<job_outcome> &outcomes,
                           bool strict, double wall_seconds, unsigned processes, int *failed,
                           const std::string &libpng = std::string());

// Runs the jobs, at most settings.jobs at a time, and fills `outcomes`.
// Progress goes to standard error unless quiet.  False when a job could not
// be started at all (missing program).
bool run_jobs(const validate_settings &settings, const std::vector<job> &jobs,
              std::vector<job_outcome> *outcomes);

// The whole program: parses the arguments, runs, prints the summary and
// returns the exit status (0 pass, 1 fail, 99 bad command line or a job that
// could not be started).
int validate_main(int argc, char **argv);

#endif
