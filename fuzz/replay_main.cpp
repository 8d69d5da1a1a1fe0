// Runs a fuzz target over files and directories of inputs, without libFuzzer:
// the regression inputs and seed corpora run in the normal test suite.
// Usage: TARGET_replay FILE|DIRECTORY...
// Prints "N inputs ran" and exits 0; a fault shows as a crash or a
// sanitizer report.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "fuzz_support.h"

namespace {
std::vector<unsigned char> read_file(const std::string &path)
{
   std::vector<unsigned char> bytes;
   std::FILE *fp = std::fopen(path.c_str(), "rb");
   if (fp == nullptr)
      return bytes;
   unsigned char buffer[4096];
   std::size_t n;
   while ((n = std::fread(buffer, 1, sizeof buffer, fp)) > 0)
      bytes.insert(bytes.end(), buffer, buffer + n);
   std::fclose(fp);
   return bytes;
}

void collect(const std::string &path, std::vector<std::string> *files)
{
   struct stat st;
   if (stat(path.c_str(), &st) != 0)
      return;
   if (!S_ISDIR(st.st_mode))
   {
      files->push_back(path);
      return;
   }
   DIR *dir = opendir(path.c_str());
   if (dir == nullptr)
      return;
   std::vector<std::string> names;
   while (const dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.')
         names.push_back(entry->d_name);
   closedir(dir);
   std::sort(names.begin(), names.end());
   for (const std::string &name : names)
      collect(path + "/" + name, files);
}
} // namespace

int main(int argc, char **argv)
{
   std::vector<std::string> files;
   for (int i = 1; i < argc; ++i)
      collect(argv[i], &files);
   fuzz_quiet_stdout();
   for (const std::string &file : files)
   {
      std::fprintf(stderr, "input %s\n", file.c_str());
      const std::vector<unsigned char> bytes = read_file(file);
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
   }
   std::fprintf(stderr, "%zu inputs ran\n", files.size());
   return files.empty() ? 1 : 0;
}
