/*
 * File-system and stdio helpers for tests: a per-test scratch directory under /tmp that mkdtemp
 * creates and the destructor deletes recursively, whole-file reads and writes as byte vectors, a
 * sorted directory listing, and byte/string conversion. stream_of and stream_contents move byte
 * vectors into and out of anonymous tmpfile streams for code that takes a FILE*.
 */
#include "files.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

// Depth-first delete: entries that are not directories go through std::remove, subdirectories
// recurse, then the directory itself is removed. lstat keeps a symlink to a directory from being
// followed. Errors are ignored throughout.
void remove_tree(const std::string &path)
{
   if (DIR *d = opendir(path.c_str()))
   {
      while (dirent *e = readdir(d))
      {
         const std::string name = e->d_name;
         if (name == "." || name == "..")
            continue;
         const std::string child = path + "/" + name;
         struct stat st;
         if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            remove_tree(child);
         else
            std::remove(child.c_str());
      }
      closedir(d);
   }
   ::rmdir(path.c_str());
}

} // namespace

scratch_dir::scratch_dir()
{
   std::string name = "crcanary";
   // Outside a running test current_test_info is null and the name stays "crcanary"; parameterised
   // test names contain '/', replaced so the name is a single path component.
   if (const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info())
      name += std::string("-") + t->name();
   std::replace(name.begin(), name.end(), '/', '_');
   // The name is capped at 80 characters; mkdtemp rewrites the six X's in place, so the template
   // must be a mutable buffer.
   std::string pattern = "/tmp/" + name.substr(0, 80) + "-XXXXXX";
   if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
   path = pattern;
}

scratch_dir::~scratch_dir() { remove_tree(path); }

void write_file(const std::string &path, const bytes &data)
{
   std::ofstream f(path, std::ios::binary);
   f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
   // Checked after writing, so both a failed open and a short write throw.
   if (!f)
      throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string &path, const std::string &data)
{
   write_file(path, as_bytes(data));
}

bytes read_file(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   if (!f)
      throw std::runtime_error("cannot read " + path);
   return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &path)
{
   std::vector<std::string> names;
   if (DIR *d = opendir(path.c_str()))
   {
      while (dirent *e = readdir(d))
      {
         const std::string name = e->d_name;
         if (name != "." && name != "..")
            names.push_back(name);
      }
      closedir(d);
   }
   // readdir gives entries in no set order; sorting makes the result deterministic.
   std::sort(names.begin(), names.end());
   return names;
}

std::string as_string(const bytes &b) { return std::string(b.begin(), b.end()); }
bytes as_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

std::string source_path(const std::string &relative)
{
   return std::string(CRCANARY_SOURCE_DIR) + "/tests/" + relative;
}

std::FILE *stream_of(const bytes &data)
{
   std::FILE *f = std::tmpfile();
   // Empty data skips the write; on a failed write or rewind the stream is closed and null
   // returned instead of a half-filled stream.
   if (f != nullptr &&
       ((!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) ||
        std::fseek(f, 0, SEEK_SET) != 0))
   {
      std::fclose(f);
      return nullptr;
   }
   return f;
}

bytes stream_contents(std::FILE *f)
{
   bytes all;
   // Rewinds first, so the result does not depend on the caller's position; the stream is left at
   // its end.
   std::rewind(f);
   std::uint8_t block[4096];
   std::size_t n;
   while ((n = std::fread(block, 1, sizeof block, f)) > 0)
      all.insert(all.end(), block, block + n);
   return all;
}
