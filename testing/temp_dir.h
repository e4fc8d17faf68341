// A temporary folder that is removed with its content at the end of a test, and a helper to run
// a block in it as the working directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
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

// The inode number of `p` itself (a link is not followed); 0 when there is nothing there. Two
// paths name one file, or a file stayed the same one, when their numbers match.
ino_t inode(const std::filesystem::path& p);

// Everything a FIFO's writer sends, read until it closes its end (or 60 s pass), without
// blocking on a writer that never comes. With a `limit`, no more than that is read and the FIFO
// is closed once it has come: a reader that leaves early.
std::string read_fifo(const std::filesystem::path& fifo, std::size_t limit = SIZE_MAX);

// A FIFO made at `path` (mode 0644) and a thread that reads it with read_fifo from the start.
//   FifoReader fifo(dir / "fifo", 100);   // a reader that leaves after 100 bytes
//   ... write to fifo.path() ...
//   EXPECT_EQ(fifo.received(), expected);
class FifoReader {
 public:
  explicit FifoReader(std::filesystem::path path, std::size_t limit = SIZE_MAX);
  ~FifoReader();  // joins the reader
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Waits for the reader to finish and returns what it read.
  const std::string& received();

 private:
  std::filesystem::path path_;
  std::string received_;
  std::thread reader_;
};

}  // namespace morvik::testing
