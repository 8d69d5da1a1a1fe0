// validate-libpng --libpng: what a path is (package, tree, directory), where
// its library is, what package and version it names, and whole runs on a
// copy of the libpng this test loads, given as a directory, a tree and a
// package built here with dpkg-deb.
#include "libpng_source.h"
#include "report.h"
#include "validate.h"

#include "files.h"
#include "run_program.h"
#include "text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// The libpng16.so.16 this test program loaded (the installed one, or the
// one the loader was pointed at).
std::string loaded_libpng_file()
{
   // Each mapping line holds its file path from the first '/' onward, and the kernel shows the
   // resolved file (such as libpng16.so.16.39.0), which the "/libpng16.so.16" search also matches.
   // The first such line wins; an empty string means no libpng is mapped, which the callers that
   // assert on it treat as a failure.
   std::ifstream maps("/proc/self/maps");
   std::string line;
   while (std::getline(maps, line))
   {
      const size_t slash = line.find('/');
      if (slash != std::string::npos && line.find("/libpng16.so.16") != std::string::npos)
         return line.substr(slash);
   }
   return std::string();
}

void make_dirs(const std::string &path)
{
   // The search starts at index 1 so that a leading '/' gives no empty prefix. For "/a/b/c" this
   // makes "/a" and "/a/b", and the last mkdir makes "/a/b/c". mkdir errors, such as an existing
   // directory, are ignored, so repeating a path is harmless.
   for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
      mkdir(path.substr(0, at).c_str(), 0755);
   mkdir(path.c_str(), 0755);
}

void copy_file(const std::string &from, const std::string &to) { write_file(to, read_file(from)); }

void write_gzip(const std::string &path, const std::string &text)
{
   // The file is written gzip-compressed because the tree keeps the changelog as
   // changelog.Debian.gz. An ASSERT inside this void helper returns only from the helper, not from
   // the calling test.
   gzFile f = gzopen(path.c_str(), "wb");
   ASSERT_NE(f, nullptr) << path;
   // gzwrite returns the number of uncompressed bytes taken, so anything but the full size means a
   // short write.
   ASSERT_EQ(gzwrite(f, text.data(), static_cast<unsigned>(text.size())),
             static_cast<int>(text.size()));
   // The stream is only complete once gzclose has flushed it, so its status is checked as well.
   ASSERT_EQ(gzclose(f), Z_OK);
}

// The running libpng's version ("1.6.39"), as png.h's callers get it.
std::string running_version() { return png_get_libpng_ver(nullptr); }

// An unpacked tree as dpkg -x leaves it: the library (a copy) under
// usr/lib/TRIPLET and the package's changelog under usr/share/doc.
void make_tree(const std::string &tree, const std::string &package, const std::string &version)
{
   // The triplet directory is always x86_64-linux-gnu, whatever the host. The library placed there
   // is a copy of whichever libpng this test process loaded.
   make_dirs(tree + "/usr/lib/x86_64-linux-gnu");
   copy_file(loaded_libpng_file(), tree + "/usr/lib/x86_64-linux-gnu/libpng16.so.16");
   make_dirs(tree + "/usr/share/doc/" + package);
   // The version goes in the parentheses of the first line, which is where changelog_version reads
   // it.
   write_gzip(tree + "/usr/share/doc/" + package + "/changelog.Debian.gz",
              "libpng1.6 (" + version +
                 ") bookworm-security; urgency=medium\n\n  * A made-up entry.\n");
}

// A package built with dpkg-deb from a tree with the library; "" when
// dpkg-deb is missing.
std::string make_package(const scratch_dir &dir, const std::string &name,
                         const std::string &version)
{
   // The tree to pack is kept in the scratch directory as root-NAME, and the final directory
   // listing in PackagesTreesAndDirectoriesAreFoundAndNamed expects that entry.
   const std::string tree = dir / ("root-" + name);
   make_dirs(tree + "/DEBIAN");
   make_dirs(tree + "/usr/lib/x86_64-linux-gnu");
   copy_file(loaded_libpng_file(), tree + "/usr/lib/x86_64-linux-gnu/libpng16.so.16");
   // These Package, Version and Architecture fields are what opening the package is expected to
   // report back.
   write_file(tree + "/DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                           "\nArchitecture: amd64\nMaintainer: Test <t@example.org>"
                                           "\nDescription: a libpng for the tests\n");
   // The name NAME_VERSION_amd64.deb must match the entry the directory listing expects.
   const std::string deb = dir / (name + "_" + version + "_amd64.deb");
   // --root-owner-group stores the files as root's whatever user runs the test, and -Zgzip picks
   // gzip compression. Any nonzero status, including a missing dpkg-deb, gives "", and callers
   // skip on that.
   const run_result r = run_program("/usr/bin/dpkg-deb",
                                    {"--root-owner-group", "-Zgzip", "--build", tree, deb});
   return r.status == 0 ? deb : std::string();
}

TEST(LibpngSource, FieldsOfControlTextChangelogsVersionsAndLoaderTraces)
{
   // The indented " Version: 9" is a continuation of Description, so it must not replace the
   // top-level Version field.
   const package_fields f = parse_control_fields(
      "Package: libpng16-16t64\nVersion: 1.6.59-1\nArchitecture: amd64\n"
      "Description: PNG library\n Version: 9 (a continuation line)\n");
   EXPECT_EQ(f.package, "libpng16-16t64");
   EXPECT_EQ(f.version, "1.6.59-1");
   EXPECT_EQ(f.architecture, "amd64");
   // A Version value holding a space is rejected and gives "".
   EXPECT_EQ(parse_control_fields("Package:\nVersion: 1 2\n").version, "");

   // Only text inside the parentheses counts as the version, and an epoch such as "1:" is kept. A
   // line without parentheses, empty parentheses or an empty line all give "".
   struct
   {
      const char *line, *version;
   } changelogs[] = {
      {"libpng1.6 (1.6.39-2+deb12u4) bookworm-security; urgency=medium", "1.6.39-2+deb12u4"},
      {"libpng1.6 (1:1.6.37-3) unstable; urgency=medium", "1:1.6.37-3"},
      {"libpng1.6 1.6.37-3 unstable", ""},
      {"libpng1.6 () unstable", ""},
      {"", ""},
   };
   for (const auto &c : changelogs)
      EXPECT_EQ(changelog_version(c.line), c.version) << c.line;

   // The upstream part drops an epoch before ':' and the Debian revision from the '-'. A version
   // with neither, such as "1.6.59", comes back unchanged.
   struct
   {
      const char *debian, *upstream;
   } versions[] = {{"1.6.39-2+deb12u4", "1.6.39"},
                   {"1:1.6.37-3", "1.6.37"},
                   {"1.6.59", "1.6.59"},
                   {"1.6.48-1+deb13u6", "1.6.48"}};
   for (const auto &v : versions)
      EXPECT_EQ(upstream_version(v.debian), v.upstream) << v.debian;

   // The path after "=>" on the libpng16.so.16 line of a loader trace is returned. Both "not
   // found" and a trace without that line give "".
   EXPECT_EQ(traced_libpng("\tlinux-vdso.so.1 (0x00007ffd)\n"
                           "\tlibpng16.so.16 => /tmp/x/libpng16.so.16 (0x00007f12)\n"
                           "\tlibz.so.1 => /lib/x86_64-linux-gnu/libz.so.1 (0x00007f13)\n"),
             "/tmp/x/libpng16.so.16");
   EXPECT_EQ(traced_libpng("\tlibpng16.so.16 => not found\n"), "");
   EXPECT_EQ(traced_libpng("\tlibz.so.1 => /lib/libz.so.1 (0x1)\n"), "");
}

TEST(LibpngSource, TheLibraryFileStatesItsVersion)
{
   const std::string installed = loaded_libpng_file();
   ASSERT_FALSE(installed.empty());
   // The version string inside the loaded file must agree with png_get_libpng_ver for the same
   // library.
   EXPECT_EQ(library_file_version(installed), running_version());
   scratch_dir dir;
   // The first "libpng version 1.6." is cut off by an embedded NUL, so the scan has to go on to
   // the complete "1.6.42".
   const char text[] = "xx libpng version 1.6.\0 libpng version 1.6.42 - April 1\n";
   // Subtracting 1 from sizeof drops only the array's own terminator and keeps the embedded NUL.
   // Building the string from the char pointer alone would stop at the first NUL.
   write_file(dir / "a", std::string(text, sizeof text - 1));
   EXPECT_EQ(library_file_version(dir / "a"), "1.6.42");
   write_file(dir / "b", "libpng version 16");
   // "16" has no dots and does not count as a version, and an unreadable file gives "" rather than
   // failing.
   EXPECT_EQ(library_file_version(dir / "b"), "");
   EXPECT_EQ(library_file_version(dir / "missing"), "");
}

// Every kind of path, and what opening it finds: the library's directory,
// the package and the library's version.
TEST(LibpngSource, PackagesTreesAndDirectoriesAreFoundAndNamed)
{
   const std::string installed = loaded_libpng_file();
   ASSERT_FALSE(installed.empty());
   scratch_dir dir;
   make_dirs(dir / "linked");
   // The library here is a symlink to the installed file, yet the source is still named by this
   // directory rather than the link's target.
   ASSERT_EQ(symlink(installed.c_str(), (dir / "linked/libpng16.so.16").c_str()), 0);
   make_tree(dir / "tree", "libpng16-16", "1.6.39-2+deb12u4");
   make_dirs(dir / "bare/usr/lib"); // a tree without a triplet directory or a package
   copy_file(installed, dir / "bare/usr/lib/libpng16.so.16");
   // One tree holding the library in two directories is ambiguous, so opening it must fail and ask
   // for a directory.
   make_tree(dir / "two", "libpng16-16", "1.6.39-2");
   make_dirs(dir / "two/lib/arm-linux-gnueabihf");
   copy_file(installed, dir / "two/lib/arm-linux-gnueabihf/libpng16.so.16");
   make_dirs(dir / "empty");
   // The name looks like a package, but the contents decide, so this must be refused as not a
   // Debian package.
   write_file(dir / "text.deb", "not an archive at all, though it is named like one\n");
   // "!<arch>" is the ar archive signature, so this file is an ar archive that is still not a
   // Debian package.
   write_file(dir / "other.a", "!<arch>\nlibpng.o/       0           0     0     644     0   `\n");
   // The package version is built on the running version only to make it recognisable. The
   // library_version check below reads the copied file itself.
   const std::string deb = make_package(dir, "libpng16-16", running_version() + "-0test1");
   // GTEST_SKIP here returns from the test body, so no case is checked without a package.
   if (deb.empty())
      GTEST_SKIP() << "dpkg-deb is not installed";
   // The kind comes from the contents, not the name.
   copy_file(deb, dir / "renamed.bin");

   struct
   {
      std::string path;
      libpng_source_kind kind;
      std::string library_dir; // "" where opening fails
      std::string package, version, architecture;
      std::string error; // the end of the message when opening fails
   } cases[] = {
      {dir / "linked", LIBPNG_DIRECTORY, dir / "linked", "", "", "", ""},
      {dir / "tree", LIBPNG_TREE, dir / "tree/usr/lib/x86_64-linux-gnu", "libpng16-16",
       "1.6.39-2+deb12u4", "", ""},
      {dir / "bare", LIBPNG_TREE, dir / "bare/usr/lib", "", "", "", ""},
      {deb, LIBPNG_PACKAGE, dir / "unpacked/usr/lib/x86_64-linux-gnu", "libpng16-16",
       running_version() + "-0test1", "amd64", ""},
      {dir / "renamed.bin", LIBPNG_PACKAGE, dir / "unpacked/usr/lib/x86_64-linux-gnu",
       "libpng16-16", running_version() + "-0test1", "amd64", ""},
      {dir / "two", LIBPNG_TREE, "", "", "", "",
       "libpng16.so.16 in several directories (" + dir / "two/usr/lib/x86_64-linux-gnu, " +
          dir / "two/lib/arm-linux-gnueabihf): give the directory to validate"},
      {dir / "empty", NO_LIBPNG_SOURCE, "", "", "", "",
       "no libpng16.so.16 in this directory (give a Debian package, a tree that dpkg -x "
       "unpacked, or the directory holding libpng16.so.16)"},
      {dir / "text.deb", NO_LIBPNG_SOURCE, "", "", "", "", "not a Debian package (give"},
      {dir / "other.a", NO_LIBPNG_SOURCE, "", "", "", "", "not a Debian package (give"},
      {dir / "missing", NO_LIBPNG_SOURCE, "", "", "", "", "no such file or directory (give"},
   };
   for (const auto &c : cases)
   {
      SCOPED_TRACE(c.path);
      // Classification alone must agree with the kind opening reports, and it gives
      // NO_LIBPNG_SOURCE where opening fails.
      EXPECT_EQ(classify_libpng_source(c.path), c.kind);
      libpng_source s;
      std::string error;
      // Both package cases unpack into the same dir/unpacked, which is why both expect the same
      // library_dir.
      const bool opened = open_libpng_source(c.path, dir / "unpacked", &s, &error);
      // Opening must succeed exactly for the cases that list a library directory.
      EXPECT_EQ(opened, !c.library_dir.empty()) << error;
      if (!opened)
      {
         // The error holds the path, ": ", then the message. find is used so that the listed text
         // may be only the start of the message.
         EXPECT_NE(error.find(c.path + ": " + c.error), std::string::npos) << error;
         continue;
      }
      EXPECT_EQ(s.kind, c.kind);
      EXPECT_EQ(s.library_dir, c.library_dir);
      EXPECT_EQ(s.package.package, c.package);
      EXPECT_EQ(s.package.version, c.version);
      EXPECT_EQ(s.package.architecture, c.architecture);
      // Every source that opens holds a copy of, or a link to, the loaded library, so all of them
      // must report the running version.
      EXPECT_EQ(s.library_version, running_version());
      // A source with a package is named by package and version, plus " amd64" when an
      // architecture is known; otherwise it is named by its library file. For example, "tree" has
      // a changelog but no control file, giving "libpng16-16 1.6.39-2+deb12u4".
      EXPECT_EQ(libpng_source_name(s),
                c.package.empty()
                   ? c.library_dir + "/libpng16.so.16"
                   : c.package + " " + c.version + (c.architecture.empty() ? "" : " amd64"));
   }
   // Nothing was written beside the package: dpkg-deb unpacked it where it
   // was told to.
   EXPECT_EQ(list_dir(dir.path),
             (std::vector<std::string>{"bare", "empty",
                                       "libpng16-16_" + running_version() + "-0test1_amd64.deb",
                                       "linked", "other.a", "renamed.bin", "root-libpng16-16",
                                       "text.deb", "tree", "two", "unpacked"}));
}

// The built driver on a copy of the libpng this test loads: every result
// format names the library, and the programs are shown to load it.
TEST(LibpngSource, TheDriverValidatesAPackageATreeAndADirectoryAndNamesThem)
{
   scratch_dir dir;
   const std::string version = running_version();
   make_dirs(dir / "copy");
   copy_file(loaded_libpng_file(), dir / "copy/libpng16.so.16");
   const std::string junit = dir / "results.xml";
   // Each run does a single job with -q, so the output is just the header, one result and the
   // summary.
   const std::vector<std::string> common = {"--only", "knobcheck sig-bytes", "-q"};

   std::vector<std::string> args = common;
   // The source is given as a plain directory, with TAP on standard output and JUnit XML in a
   // file.
   args.insert(args.end(), {"--libpng", dir / "copy", "--tap", "--junit", junit});
   run_result r = run_program("validate-libpng", args);
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   const std::string file = dir / "copy/libpng16.so.16";
   std::vector<std::string> out = lines_of(r.out);
   ASSERT_GE(out.size(), 4u) << r.out;
   // "programs in" names the directory of validate-libpng, taken up to its last '/'.
   EXPECT_EQ(
      out[2],
      "# validate-libpng: libpng " + version +
         " (as knobcheck --version reports it), loaded from " + file + ", programs in " +
         program_path("validate-libpng").substr(0, program_path("validate-libpng").rfind('/')));
   EXPECT_EQ(out[3], "ok 1 - knobcheck sig-bytes");
   // The last line, the summary's end, names the version and the library file it came from.
   EXPECT_NE(out.back().find("; libpng " + version + " from " + file), std::string::npos) << r.out;
   const std::string xml = as_string(read_file(junit));
   // The JUnit file records the version and the source path as properties.
   EXPECT_NE(xml.find("<property name=\"libpng\" value=\"" + version + "\"/>"), std::string::npos)
      << xml;
   EXPECT_NE(xml.find("<property name=\"libpng-source\" value=\"" + dir / "copy" + "\"/>"),
             std::string::npos)
      << xml;

   // The package part is skipped without dpkg-deb, but only after the directory run above has been
   // checked.
   const std::string deb = make_package(dir, "libpng16-16", version + "-0test1");
   if (deb.empty())
      GTEST_SKIP() << "dpkg-deb is not installed";
   args = common;
   // --work-dir and --keep leave the unpacked package in place for the file_exists check below.
   args.insert(args.end(), {"--libpng", deb, "--format=automake", "--junit", junit, "--work-dir",
                            dir / "work", "--keep"});
   r = run_program("validate-libpng", args);
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   const std::string package = "libpng16-16 " + version + "-0test1 amd64";
   out = lines_of(r.out);
   ASSERT_GE(out.size(), 2u) << r.out;
   // rfind with position 0 tests for a prefix. Automake output has no version or plan lines, so
   // the header note comes first.
   EXPECT_EQ(out[0].rfind("# validate-libpng: libpng " + version +
                             " (as knobcheck --version reports it), loaded from package " +
                             package + " (" + deb + "), programs in ",
                          0),
             0u)
      << r.out;
   EXPECT_EQ(out[1], "PASS: knobcheck sig-bytes");
   // For a package, the summary names the package, not the library file.
   EXPECT_NE(r.out.find("; libpng " + version + " from " + package + "\n"), std::string::npos)
      << r.out;
   const std::string xml2 = as_string(read_file(junit));
   // Each package field must appear as its own JUnit property.
   for (const std::string &p :
        std::vector<std::string>{"libpng-package\" value=\"libpng16-16\"",
                                 "libpng-package-version\" value=\"" + version + "-0test1\"",
                                 "libpng-package-architecture\" value=\"amd64\""})
      EXPECT_NE(xml2.find("<property name=\"" + p + "/>"), std::string::npos) << p << xml2;
   // The package went into the scratch directory, nowhere else.
   EXPECT_TRUE(file_exists(dir / "work/libpng/usr/lib/x86_64-linux-gnu/libpng16.so.16"));

   // A tree, with the table: the package read from its changelog.
   make_tree(dir / "tree", "libpng16-16", version + "-2+deb12u9");
   // For a tree, the package name and version come from its changelog. There is no architecture,
   // since the tree has no control file.
   args = common;
   args.insert(args.end(), {"--libpng", dir / "tree"});
   r = run_program("validate-libpng", args);
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_NE(r.out.find(", loaded from package libpng16-16 " + version + "-2+deb12u9 (" +
                        dir / "tree" + "), programs in "),
             std::string::npos)
      << r.out;
   EXPECT_NE(r.out.find("; libpng " + version + " from libpng16-16 " + version + "-2+deb12u9\n"),
             std::string::npos)
      << r.out;
}

// The driver refuses a path without the library, and a library that the
// programs do not load: one that is not a library, or one an emulator does
// not pass on.
TEST(LibpngSource, TheDriverRefusesWhatItCannotValidate)
{
   scratch_dir dir;
   make_dirs(dir / "empty");
   make_dirs(dir / "broken");
   // A file with the right name that is not a shared object makes knobcheck fail to start, so the
   // expected exit status is 127.
   write_file(dir / "broken/libpng16.so.16", "not a shared object\n");
   make_dirs(dir / "copy");
   copy_file(loaded_libpng_file(), dir / "copy/libpng16.so.16");
   // An "emulator" that drops qemu-user's -E settings, and one that applies
   // them as qemu-user does; both log what they were given.
   const std::string log = dir / "emulator.log";
   const std::string dropping = dir / "dropping";
   // The dropping emulator logs its arguments, then skips each "-E NAME=VALUE" pair without
   // applying it and runs the rest, so LD_LIBRARY_PATH never reaches the program.
   write_file(dropping, "#!/bin/sh\necho \"$*\" >>'" + log +
                           "'\nwhile [ \"$1\" = -E ]; do shift 2; done\nexec \"$@\"\n");
   const std::string passing = dir / "passing";
   // The passing emulator exports each pair before exec, so the program does see the library
   // directory.
   write_file(passing, "#!/bin/sh\necho \"$*\" >>'" + log +
                          "'\nwhile [ \"$1\" = -E ]; do export \"$2\"; shift 2; done\n"
                          "exec \"$@\"\n");
   // Both scripts must be executable to be run as emulators.
   chmod(dropping.c_str(), 0755);
   chmod(passing.c_str(), 0755);
   const std::string bin =
      program_path("validate-libpng").substr(0, program_path("validate-libpng").rfind('/'));

   struct
   {
      std::vector<std::string> args;
      int status;
      std::string err; // in standard error (after the loader's own message, if any)
   } cases[] = {
      {{"--libpng", dir / "empty"},
       99,
       "validate-libpng: --libpng " + dir / "empty" + ": no libpng16.so.16 in this directory"},
      {{"--libpng", dir / "broken"},
       99,
       "validate-libpng: --libpng " + dir / "broken" + ": the library is not loaded: " + bin +
          "/knobcheck --version failed (exit status 127)\n"},
      {{"--libpng", dir / "copy", "--emulator", dropping},
       99,
       "validate-libpng: --libpng " + dir / "copy" +
          ": the library is not loaded: knobcheck loads "},
      {{"--libpng", dir / "copy", "--emulator", passing}, 0, ""},
      {{"--libpng"}, 99, "validate-libpng: --libpng: unknown or incomplete argument\n"},
      {{"--libpng", ""}, 99, "validate-libpng: --libpng: unknown or incomplete argument\n"},
   };
   for (const auto &c : cases)
   {
      std::vector<std::string> args = {"--only", "knobcheck sig-bytes", "-q"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const run_result r = run_program("validate-libpng", args);
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      // A refusal must come before the header note, so no "validate-libpng: libpng" line may
      // appear in standard output.
      if (c.status == 99) // refused before any job
      {
         EXPECT_EQ(r.out.find("validate-libpng: libpng"), std::string::npos) << r.out;
      }
   }
   // The emulator got the library's directory for the program only, for
   // the loader's trace, the version and the job.
   const std::string copy = "-E LD_LIBRARY_PATH=" + dir / "copy";
   const std::string knobcheck = bin + "/knobcheck";
   // Each comparison adds 1 for a matching line and 0 otherwise.
   int traces = 0, versions = 0, runs = 0;
   for (const std::string &l : lines_of(as_string(read_file(log))))
   {
      traces += l == copy + " -E LD_TRACE_LOADED_OBJECTS=1 " + knobcheck;
      versions += l == copy + " " + knobcheck + " --version";
      runs += l == copy + " " + knobcheck + " --only sig-bytes";
   }
   // The loader trace and --version run under both emulators, so each appears twice. The job runs
   // only under the passing one, since the dropping one is refused before any job.
   EXPECT_EQ(traces, 2) << as_string(read_file(log));
   EXPECT_EQ(versions, 2);
   EXPECT_EQ(runs, 1);
}

} // namespace
