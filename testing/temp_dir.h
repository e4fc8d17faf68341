// A temporary folder that is removed with its content at the end of a test, and a helper to run
// a block in it as the working directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace morvik::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Changes the working directory for its lifetime.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// The names of the entries directly in `dir`, sorted: a temporary file left behind shows here.
std::vector<std::string> file_names(const std::filesystem::path& dir);

// Everything a FIFO's writer sends, read until it closes its end (or 60 s pass), without
// blocking on a writer that never comes. With a `limit`, no more than that is read and the FIFO
// is closed once it has come: a reader that leaves early.
std::string read_fifo(const std::filesystem::path& fifo, std::size_t limit = SIZE_MAX);

}  // namespace morvik::testing
