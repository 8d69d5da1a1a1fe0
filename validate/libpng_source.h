// validate-libpng --libpng: the libpng to validate, taken from a Debian
// package, an unpacked tree or a directory without being installed, and the
// proof that the programs the driver starts load it.
#ifndef CRCANARY_VALIDATE_LIBPNG_SOURCE_H
#define CRCANARY_VALIDATE_LIBPNG_SOURCE_H

#include <string>
#include <utility>
#include <vector>

struct job;
struct validate_settings;

// The file name that the programs ask the dynamic loader for.
extern const char LIBPNG_SONAME[];

enum libpng_source_kind
{
   NO_LIBPNG_SOURCE, // missing, or none of the others
   LIBPNG_PACKAGE,   // a Debian binary package (.deb)
   LIBPNG_TREE,      // an unpacked package (dpkg -x): the library under usr/lib or lib
   LIBPNG_DIRECTORY  // a directory holding libpng16.so.16 itself
};

// What `path` is: a package by its contents (an ar archive whose first
// member is debian-binary), whatever its name; a directory holding
// libpng16.so.16; else a directory with the library in its tree.
libpng_source_kind classify_libpng_source(const std::string &path);

// The directories of an unpacked tree that hold libpng16.so.16, looked for in
// usr/lib/*/, lib/*/, usr/lib/ and lib/ (each sorted).
std::vector<std::string> find_libpng_dirs(const std::string &tree);

// A package's name, version and architecture ("" where unknown).
struct package_fields
{
   std::string package;
   std::string version;
   std::string architecture;
};

// The Package, Version and Architecture fields of control-file text (as
// "dpkg-deb -f" prints them, or DEBIAN/control).
package_fields parse_control_fields(const std::string &text);

// The version on the first line of a Debian changelog
// ("libpng1.6 (1.6.39-2+deb12u4) bookworm-security; urgency=medium"), "" when
// the line has none.
std::string changelog_version(const std::string &first_line);

// The package of an unpacked tree: DEBIAN/control when there is one, else the
// name of the usr/share/doc/libpng*/ directory that holds a
// changelog.Debian.gz and the version on the changelog's first line.
package_fields tree_package(const std::string &tree);

// The upstream part of a Debian version: "1:1.6.39-2+deb12u4" gives
// "1.6.39".
std::string upstream_version(const std::string &debian_version);

// libpng's version as the library file states it ("libpng version 1.6.39"
// in its text), "" when the file does not.
std::string library_file_version(const std::string &file);

// The file that a dynamic loader's trace (LD_TRACE_LOADED_OBJECTS) says
// libpng16.so.16 resolved to; "" when the trace names none or "not found".
std::string traced_libpng(const std::string &trace);

// The library chosen with --libpng.
struct libpng_source
{
   libpng_source_kind kind = NO_LIBPNG_SOURCE;
   std::string path;            // as given
   std::string library_dir;     // holds libpng16.so.16 (for a package: in the scratch directory)
   std::string library_version; // as the library file states it
   package_fields package;      // from the package or the tree, when known
};

// Finds the library in `path`; a package is first unpacked into `scratch`
// (a new directory) with "dpkg-deb -x", its fields read with "dpkg-deb -f",
// both started without a shell.  False, with `error` set, when `path` holds
// no libpng16.so.16 (or several directories of a tree do).
bool open_libpng_source(const std::string &path, const std::string &scratch, libpng_source *source,
                        std::string *error);

// How reports name the library: the package's name, version and
// architecture (those known), or the library file.
std::string libpng_source_name(const libpng_source &source);

// The JUnit properties that name the library of --libpng: "libpng-source"
// (the path given), and those known of "libpng-package",
// "libpng-package-version" and "libpng-package-architecture".  None when
// `source` is empty.
std::vector<std::pair<std::string, std::string>> junit_libpng_properties(
   const libpng_source &source);

// Checks that the programs of `jobs` load the library of `source`: the
// loader's trace of each (through the emulator, if any) resolves
// libpng16.so.16 to its file, and `running` (the version the programs
// report) is the version the file states.  False, with `error` set, when
// not.
bool check_libpng_loaded(const validate_settings &s, const std::vector<job> &jobs,
                         const libpng_source &source, const std::string &running,
                         std::string *error);

#endif
