// What the output-file tests share (output_file_routes_test.cpp, output_file_metadata_test.cpp,
// output_file_space_test.cpp): the table of writers with what tells them apart, content, file
// status, and steps run as another user.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/advisory_lock.h"
#include "platform/output_file.h"
#include "testing/child_step.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace morvik::platform::output_file_test {

namespace fs = std::filesystem;
using testing::inode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The writers that need the output's lock take it, as their callers do.
inline void save(const fs::path& p, std::string_view d) {
  save_output_file(p, d, ReplacedFileLock(p, LockKind::EXCLUSIVE, {}));
}
inline void recreate(const fs::path& p, std::string_view d, std::int64_t offset) {
  recreate_output_file(p, d, offset, ReplacedFileLock(p, LockKind::EXCLUSIVE, {}));
}
inline void merge(const fs::path& p, std::string_view d, std::int64_t offset) {
  merge_output_file(p, d, offset, ReplacedFileLock(p, LockKind::EXCLUSIVE, {}));
}

struct Writer {
  const char* name;
  std::function<void(const fs::path&, std::string_view)> write;
  bool keeps_rest;   // writes into an existing file in place: its bytes past the new ones stay
  bool synced;       // the new content (and its name) reaches the disk
  bool commits_run;  // the output is the run's result: signals after its commit point are dropped
};

inline const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"save", [](const fs::path& p, std::string_view d) { save(p, d); }, false, true, true},
      {"recreate", [](const fs::path& p, std::string_view d) { recreate(p, d, 0); }, false, true, true},
      {"merge", [](const fs::path& p, std::string_view d) { merge(p, d, 0); }, true, false, true},
      {"export", [](const fs::path& p, std::string_view d) { export_output_file(p, d); }, false, false, false},
  };
  return all;
}

inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

// lstat() of `p`, which must be there.
inline struct stat link_status(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// What `step` threw ("" when it returned).
inline std::string thrown_by(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Runs `step` in a child process as the unprivileged user 65534 (when this process is root), a
// member of `groups`, and returns what it threw ("" when it returned).
inline std::string as_other_user(const std::function<void()>& step, const std::vector<gid_t>& groups = {}) {
  return testing::run_in_child([&] {
    if (::geteuid() == 0 &&
        (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      return std::string("<cannot drop privileges>");
    }
    return thrown_by(step);
  });
}

// A file with two names, which a rename would split: every write goes in place.
struct LinkedFile {
  TempDir dir;
  fs::path file = dir / "out.bin";
  fs::path other = dir / "other.bin";
  std::string old = std::string(3000, 'o');
  LinkedFile() {
    write_file(file, old);
    fs::create_hard_link(file, other);
  }
  // Both names still name one file holding `content`, and nothing else is in the folder.
  void expect_content(const std::string& content) const {
    EXPECT_EQ(read_file(file), content);
    EXPECT_EQ(inode(file), inode(other));
    EXPECT_EQ(testing::file_names(dir.path()), (std::vector<std::string>{"other.bin", "out.bin"}));
  }
};

// Runs `command` through the shell; its output, or "<failed>".
inline std::string shell(const std::string& command) {
  const testing::CommandResult result = testing::run_command(command);
  return result.exit_code == 0 ? result.output : "<failed>";
}

inline std::string attribute(const fs::path& p, const char* name) {
  char value[256];
  const ssize_t n = ::getxattr(p.c_str(), name, value, sizeof value);
  return n < 0 ? "<none>" : std::string(value, static_cast<std::size_t>(n));
}

}  // namespace morvik::platform::output_file_test
