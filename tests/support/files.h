#ifndef CRCANARY_FILES_H
#define CRCANARY_FILES_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using bytes = std::vector<std::uint8_t>;

// A new, empty directory for the running test, removed with its contents when
// the object goes out of scope.
struct scratch_dir
{
   scratch_dir();
   ~scratch_dir();
   scratch_dir(const scratch_dir &) = delete;
   scratch_dir &operator=(const scratch_dir &) = delete;
   std::string path;
   std::string operator/(const std::string &name) const { return path + "/" + name; }
};

void write_file(const std::string &path, const bytes &data);
void write_file(const std::string &path, const std::string &data);
bytes read_file(const std::string &path); // throws when unreadable
bool file_exists(const std::string &path);
std::vector<std::string> list_dir(const std::string &path); // names, sorted
std::string as_string(const bytes &b);
bytes as_bytes(const std::string &s);

// A temporary stdio stream (removed when closed) holding `data`, positioned
// at its start; null when none could be made.
std::FILE *stream_of(const bytes &data);
// Everything in the stream, read from its start.
bytes stream_contents(std::FILE *f);

// Path of a file kept under tests/ in the source tree.
std::string source_path(const std::string &relative);

#endif
