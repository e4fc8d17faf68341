// Folder chains thousands of levels deep for the tests of deep log folders. They are made, read
// and removed relative to folder descriptors: a path down to the bottom would be far longer
// than PATH_MAX, and std::filesystem::remove_all cannot remove them.
//
//   testing::make_chain(dir / "logs/tool", 3000, [](int folder, std::size_t level) {
//     testing::write_at(folder, "f.log", std::to_string(level));
//   });
//   const std::size_t levels = testing::walk_chain(dir / "logs/tool_fail/2/tool", check);
//   testing::remove_tree(dir / "logs");
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "testing/run_command.h"

namespace morvik::testing {

// The name of every folder of a chain.
inline constexpr const char* CHAIN_FOLDER = "d";

inline void write_at(int folder, const std::string& name, const std::string& content) {
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + name);
  const bool whole = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!whole) throw std::runtime_error("cannot write " + name);
}

// The file's content; "<missing>" when it cannot be opened.
inline std::string read_at(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  std::string content;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) content.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return content;
}

// Makes `levels` folders CHAIN_FOLDER, each inside the one before, below the existing folder
// `top`, and calls `fill` in each new folder with its level (1 for the first).
inline void make_chain(const std::filesystem::path& top, std::size_t levels,
                       const std::function<void(int folder, std::size_t level)>& fill = {}) {
  int folder = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) throw std::runtime_error("cannot open " + top.string());
  for (std::size_t level = 1; level <= levels; ++level) {
    const int next = ::mkdirat(folder, CHAIN_FOLDER, 0755) == 0
                         ? ::openat(folder, CHAIN_FOLDER, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : -1;
    ::close(folder);
    if (next < 0) throw std::runtime_error("cannot make level " + std::to_string(level));
    folder = next;
    if (fill) fill(folder, level);
  }
  ::close(folder);
}

// Follows the chain below `top` to its end, calling `check` in each folder with its level, and
// returns the number of levels found.
inline std::size_t walk_chain(const std::filesystem::path& top,
                              const std::function<void(int folder, std::size_t level)>& check = {}) {
  int folder = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return 0;
  std::size_t level = 0;
  for (;;) {
    const int next = ::openat(folder, CHAIN_FOLDER, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(folder);
    if (next < 0) return level;
    folder = next;
    ++level;
    if (check) check(folder, level);
  }
}

// Removes a tree of any depth (rm walks it relative to descriptors).
inline void remove_tree(const std::filesystem::path& path) { run_command("rm -rf -- " + shell_quote(path.string())); }

}  // namespace morvik::testing
