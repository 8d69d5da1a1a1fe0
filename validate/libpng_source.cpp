// validate-libpng --libpng: finding the library in a package, a tree or a
// directory, naming it, and checking that the programs load it.
#include "libpng_source.h"

#include "validate.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

// This one name is tested for inside directories, matched against the first word of each loader
// trace line, and appended to library_dir to name the library file.
const char LIBPNG_SONAME[] = "libpng16.so.16";

namespace {

bool is_directory(const std::string &path)
{
   struct stat st;
   // stat follows symbolic links, so a link to a directory counts as one; any stat failure, such
   // as a missing path, gives false.
   return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string &path)
{
   struct stat st;
   // A symbolic link to a regular file counts as a file; a dangling link does not.
   return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The names in a directory (not "." and ".."), sorted.
std::vector<std::string> entries(const std::string &dir)
{
   std::vector<std::string> names;
   DIR *d = opendir(dir.c_str());
   // A missing or unreadable directory gives an empty list rather than an error, so callers simply
   // find nothing there.
   if (d == nullptr)
      return names;
   while (const dirent *e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
         names.push_back(e->d_name);
   closedir(d);
   // Sorting makes the order of found directories, and which doc directory is tried first,
   // independent of readdir's order.
   std::sort(names.begin(), names.end());
   return names;
}

// The first line of a gzip-compressed text file, without its line end.
std::string first_gzip_line(const std::string &file)
{
   gzFile f = gzopen(file.c_str(), "rb");
   if (f == nullptr)
      return std::string();
   char line[1024];
   // gzgets keeps at most 1023 bytes, so a longer first line is cut there; a file that cannot be
   // read, or an empty one, gives "".
   std::string text = gzgets(f, line, sizeof line) != nullptr ? line : "";
   gzclose(f);
   // Both '\n' and '\r' are stripped, so a line ending in CRLF also comes back bare.
   while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
   return text;
}

std::string real_path(const std::string &path)
{
   char resolved[PATH_MAX];
   // Empty when the path cannot be resolved, for example when it does not exist.
   return realpath(path.c_str(), resolved) != nullptr ? resolved : std::string();
}

std::string join(const std::vector<std::string> &words, const char *between)
{
   std::string text;
   for (const std::string &w : words)
      text += (text.empty() ? "" : between) + w;
   return text;
}

} // namespace

libpng_source_kind classify_libpng_source(const std::string &path)
{
   if (is_directory(path))
   {
      // The soname is looked for directly in the directory first, so a directory holding the
      // library is LIBPNG_DIRECTORY even when its subdirectories hold copies as well.
      if (is_file(path + "/" + LIBPNG_SONAME))
         return LIBPNG_DIRECTORY;
      // Otherwise the directory counts as a tree only if the same search that open_libpng_source
      // repeats later finds at least one directory.
      return find_libpng_dirs(path).empty() ? NO_LIBPNG_SOURCE : LIBPNG_TREE;
   }
   if (!is_file(path))
      return NO_LIBPNG_SOURCE;
   // An ar archive ("!<arch>\n") whose first member's name is debian-binary.
   char head[8 + 16];
   std::ifstream in(path, std::ios::binary);
   // Reads the 8-byte ar magic and the first member's 16-byte name field; a file shorter than 24
   // bytes fails the read and is not a package.
   if (!in.read(head, sizeof head))
      return NO_LIBPNG_SOURCE;
   // Only the first 13 bytes of the name field are compared, so whatever padding follows
   // "debian-binary" is not checked.
   if (std::memcmp(head, "!<arch>\n", 8) != 0 || std::memcmp(head + 8, "debian-binary", 13) != 0)
      return NO_LIBPNG_SOURCE;
   return LIBPNG_PACKAGE;
}

std::vector<std::string> find_libpng_dirs(const std::string &tree)
{
   std::vector<std::string> found;
   // Only one level below usr/lib and lib is searched, so deeper copies of the library are not
   // found.
   for (const char *top : {"usr/lib", "lib"})
   {
      const std::string base = tree + "/" + top;
      for (const std::string &name : entries(base))
         if (is_file(base + "/" + name + "/" + LIBPNG_SONAME))
            found.push_back(base + "/" + name);
   }
   // The top directories are added after their subdirectories, so multiarch directories come first
   // in the result.
   for (const char *top : {"usr/lib", "lib"})
      if (is_file(tree + "/" + top + "/" + LIBPNG_SONAME))
         found.push_back(tree + "/" + top);
   // lib may be a link to usr/lib (a merged /usr): one directory, not two.
   std::vector<std::string> unique;
   std::set<std::string> seen;
   for (const std::string &d : found)
      if (seen.insert(real_path(d)).second)
         unique.push_back(d);
   return unique;
}

package_fields parse_control_fields(const std::string &text)
{
   package_fields f;
   for (const std::string &line : split_lines(text))
   {
      const size_t colon = line.find(':');
      // The npos test comes first, so an empty line is skipped before line[0] is read;
      // continuation lines, which start with a space or tab, are skipped too.
      if (colon == std::string::npos || line[0] == ' ' || line[0] == '\t')
         continue;
      const std::string name = line.substr(0, colon);
      const std::vector<std::string> value = split_words(line.substr(colon + 1));
      // A value must be exactly one word, so an empty field or a multi-word field is ignored; a
      // repeated field overwrites the earlier one.
      if (value.size() != 1)
         continue;
      if (name == "Package")
         f.package = value[0];
      else if (name == "Version")
         f.version = value[0];
      else if (name == "Architecture")
         f.architecture = value[0];
   }
   return f;
}

std::string changelog_version(const std::string &first_line)
{
   const std::vector<std::string> w = split_words(first_line);
   // The second word must be in parentheses with at least one character inside: "(1.2-3)" gives
   // "1.2-3", while "()", which is only 2 characters long, gives "".
   if (w.size() < 2 || w[1].size() < 3 || w[1].front() != '(' || w[1].back() != ')')
      return std::string();
   return w[1].substr(1, w[1].size() - 2);
}

package_fields tree_package(const std::string &tree)
{
   std::ifstream control(tree + "/DEBIAN/control");
   // A readable DEBIAN/control wins outright; only without one is the doc directory searched, and
   // that fallback never fills in the architecture.
   if (control)
   {
      const std::string text((std::istreambuf_iterator<char>(control)),
                             std::istreambuf_iterator<char>());
      return parse_control_fields(text);
   }
   package_fields f;
   const std::string doc = tree + "/usr/share/doc";
   for (const std::string &name : entries(doc))
   {
      const std::string changelog = doc + "/" + name + "/changelog.Debian.gz";
      // rfind with position 0 is a prefix test, so only names that start with "libpng" are tried.
      if (name.rfind("libpng", 0) != 0 || !is_file(changelog))
         continue;
      const std::string version = changelog_version(first_gzip_line(changelog));
      if (!version.empty())
      {
         f.package = name;
         f.version = version;
         // The first sorted directory whose changelog yields a version is used; any others are
         // ignored.
         break;
      }
   }
   return f;
}

std::string upstream_version(const std::string &debian_version)
{
   std::string v = debian_version;
   const size_t colon = v.find(':');
   if (colon != std::string::npos)
      v.erase(0, colon + 1);
   const size_t dash = v.rfind('-');
   if (dash != std::string::npos)
      v.erase(dash);
   return v;
}

std::string library_file_version(const std::string &file)
{
   std::ifstream in(file, std::ios::binary);
   // The whole file is read into memory; an unreadable file gives empty data and so "".
   const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   static const char marker[] = "libpng version ";
   // Each search restarts one byte after the last match, so every occurrence of the marker is
   // tried in turn.
   for (size_t at = data.find(marker); at != std::string::npos; at = data.find(marker, at + 1))
   {
      size_t end = at + sizeof marker - 1;
      const size_t start = end;
      while (end < data.size() && (std::isdigit(static_cast<unsigned char>(data[end])) ||
                                   (data[end] == '.' && end > start)))
         ++end;
      std::string version = data.substr(start, end - start);
      while (!version.empty() && version.back() == '.')
         version.pop_back();
      // Only a candidate with exactly two dots is accepted: "1.6." trims to "1.6", which has one
      // dot, so the search moves on to the next marker.
      if (std::count(version.begin(), version.end(), '.') == 2)
         return version;
   }
   return std::string();
}

std::string traced_libpng(const std::string &trace)
{
   // "\tlibpng16.so.16 => /usr/lib/x86_64-linux-gnu/libpng16.so.16 (0x00007f...)"
   for (const std::string &line : split_lines(trace))
   {
      const std::vector<std::string> w = split_words(line);
      // A line reading "=> not found" fails the '/' test, so an unresolved library gives "" rather
      // than a path; the first matching line wins.
      if (w.size() >= 3 && w[0] == LIBPNG_SONAME && w[1] == "=>" && w[2][0] == '/')
         return w[2];
   }
   return std::string();
}

bool open_libpng_source(const std::string &path, const std::string &scratch, libpng_source *source,
                        std::string *error)
{
   *source = libpng_source();
   source->path = path;
   source->kind = classify_libpng_source(path);
   std::string tree = path;
   switch (source->kind)
   {
   case NO_LIBPNG_SOURCE:
      *error = path + ": " +
               (is_directory(path) ? std::string("no ") + LIBPNG_SONAME + " in this directory"
                : is_file(path)    ? std::string("not a Debian package")
                                   : std::string("no such file or directory")) +
               " (give a Debian package, a tree that dpkg -x unpacked, or the directory "
               "holding " +
               LIBPNG_SONAME + ")";
      return false;
   case LIBPNG_DIRECTORY:
      source->library_dir = path;
      break;
   case LIBPNG_PACKAGE:
   {
      // mkdir fails when the directory already exists, so whatever an earlier run left behind is
      // removed first.
      remove_tree(scratch); // left by an earlier run in the same --work-dir
      if (mkdir(scratch.c_str(), 0700) != 0)
      {
         *error = scratch + ": " + std::strerror(errno);
         return false;
      }
      int status = 0;
      // Only the exit status of the unpack matters here; its output is discarded.
      capture_output({"dpkg-deb", "-x", path, scratch}, &status);
      if (status != 0)
      {
         *error = path + ": dpkg-deb -x could not unpack it";
         return false;
      }
      // Any field that is missing from the text dpkg-deb prints stays empty.
      source->package = parse_control_fields(
         capture_output({"dpkg-deb", "-f", path, "Package", "Version", "Architecture"}, &status));
      tree = scratch;
   }
      // With tree set to the scratch directory, the unpacked package goes through the same search
      // as a tree the user gave.
      [[fallthrough]]; // the package is now a tree
   case LIBPNG_TREE:
   {
      const std::vector<std::string> dirs = find_libpng_dirs(tree);
      if (dirs.empty())
      {
         *error = path + ": no " + LIBPNG_SONAME + " in the package";
         return false;
      }
      // Several directories are an error rather than a choice, so the user must name the one
      // directory to validate.
      if (dirs.size() > 1)
      {
         *error = path + ": " + LIBPNG_SONAME + " in several directories (" + join(dirs, ", ") +
                  "): give the directory to validate";
         return false;
      }
      source->library_dir = dirs.front();
      // A package's fields already came from dpkg-deb -f, so only a tree the user gave reads its
      // own control file or changelog.
      if (source->kind == LIBPNG_TREE)
         source->package = tree_package(tree);
      break;
   }
   }
   source->library_version = library_file_version(source->library_dir + "/" + LIBPNG_SONAME);
   if (source->library_version.empty())
      source->library_version = upstream_version(source->package.version);
   return true;
}

std::string libpng_source_name(const libpng_source &source)
{
   const package_fields &p = source.package;
   // An architecture alone is not enough to name the library; without a package name or version,
   // the library file's path is used instead.
   if (p.package.empty() && p.version.empty())
      return source.library_dir + "/" + LIBPNG_SONAME;
   std::vector<std::string> words;
   for (const std::string *w : {&p.package, &p.version, &p.architecture})
      if (!w->empty())
         words.push_back(*w);
   // With all three fields known this gives, for example, "libpng16-16 1.6.39-2 amd64".
   return join(words, " ");
}

std::vector<std::pair<std::string, std::string>> junit_libpng_properties(
   const libpng_source &source)
{
   std::vector<std::pair<std::string, std::string>> p;
   // An empty path means no --libpng was given, so there are no properties at all; otherwise
   // libpng-source always comes first.
   if (source.path.empty())
      return p;
   p.emplace_back("libpng-source", source.path);
   if (!source.package.package.empty())
      p.emplace_back("libpng-package", source.package.package);
   if (!source.package.version.empty())
      p.emplace_back("libpng-package-version", source.package.version);
   if (!source.package.architecture.empty())
      p.emplace_back("libpng-package-architecture", source.package.architecture);
   return p;
}

bool check_libpng_loaded(const validate_settings &s, const std::vector<job> &jobs,
                         const libpng_source &source, const std::string &running,
                         std::string *error)
{
   // The expected path is resolved, so a trace that reaches the same file through a symbolic link
   // or another spelling still matches.
   const std::string expected = real_path(source.library_dir + "/" + LIBPNG_SONAME);
   const std::string arch = source.package.architecture.empty()
                               ? std::string()
                               : " (built for " + source.package.architecture + ")";
   // A set traces each program once, in sorted order, however many jobs run it.
   std::set<std::string> programs;
   for (const job &j : jobs)
      programs.insert(j.program);
   for (const std::string &program : programs)
   {
      // The loader lists what it would load and stops, without running the
      // program; under qemu-user, -E hands the setting to the program only.
      std::vector<std::string> command = program_command(s, s.bin_dir + "/" + program, {});
      std::vector<std::string> environment = child_environment(s);
      if (s.emulator.empty())
         environment.push_back("LD_TRACE_LOADED_OBJECTS=1");
      else
         command.insert(command.end() - 1, {"-E", "LD_TRACE_LOADED_OBJECTS=1"});
      int status = 0;
      // The exit status is ignored; only the trace text decides the result.
      const std::string loaded = traced_libpng(capture_output(command, &status, environment));
      if (loaded.empty() || real_path(loaded) != expected)
      {
         *error = program + " loads " +
                  (loaded.empty() ? "no " + std::string(LIBPNG_SONAME) : real_path(loaded)) +
                  ", not " + expected + arch;
         return false;
      }
   }
   // The version check is skipped when the file stated no version; a report of "" is shown as
   // "unknown".
   if (!source.library_version.empty() && running != source.library_version)
   {
      *error = "the programs report libpng " + (running.empty() ? "unknown" : running) +
               " running, but " + expected + " is libpng " + source.library_version + arch;
      return false;
   }
   return true;
}
