#include "platform/output_file.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "error/plain_errors.h"
#include "lib/interrupt.h"
#include "testing/pty_pair.h"
#include "testing/temp_dir.h"

namespace morvik::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Writer {
  const char* name;
  std::function<void(const fs::path&, std::string_view)> write;
};

const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"save", [](const fs::path& p, std::string_view d) { save_output_file(p, d); }},
      {"recreate", [](const fs::path& p, std::string_view d) { recreate_output_file(p, d, 0); }},
      {"merge", [](const fs::path& p, std::string_view d) { merge_output_file(p, d, 0); }},
  };
  return all;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

ino_t inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

TEST(OutputFile, WhatIsNoRegularFileIsWrittenInPlaceAndKept) {
  const std::string data = pattern(100000);  // more than a pipe or a terminal buffers
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    // A FIFO with a reader.
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::string received;
    std::thread reader([&] { received = testing::read_fifo(fifo); });
    w.write(fifo, data);
    reader.join();
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(received, data);

    // A character device behind a symbolic link: the terminal's far end gets the bytes.
    testing::PtyPair pty;
    const fs::path link = dir / "terminal";
    fs::create_symlink(pty.slave_path(), link);
    Bytes from_master;
    std::thread far_end([&] { from_master = pty.read_exact(data.size(), std::chrono::seconds(30)); });
    w.write(link, data);
    far_end.join();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_character_file(pty.slave_path()));
    EXPECT_EQ(std::string(from_master.begin(), from_master.end()), data);
    EXPECT_EQ(testing::file_names(dir.path()), (std::vector<std::string>{"fifo", "terminal"}));
  }
}

TEST(OutputFile, SymbolicLinksAndRegularFiles) {
  TempDir dir;
  const fs::path target = dir / "target.bin";
  const fs::path link = dir / "link.bin";
  const auto fresh = [&] {
    fs::remove(link);
    write_file(target, "0123456789");
    fs::permissions(target, fs::perms(0640));
    fs::create_symlink("target.bin", link);
  };

  // A save writes where open() would: into the link's target; the link stays.
  fresh();
  save_output_file(link, "saved");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), "saved");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));

  // So does a new dump: the link stays and leads to the new content.
  fresh();
  recreate_output_file(link, "new", 2);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), std::string("\0\0new", 5));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));

  // A merge writes into the existing file in place, through the link.
  fresh();
  const ino_t before = inode(target);
  merge_output_file(link, "AB", 3);
  merge_output_file(link, "Z", 12);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(inode(target), before);
  EXPECT_EQ(read_file(target), std::string("012AB56789\0\0Z", 13));

  // A regular file replaced by a new one keeps its mode.
  recreate_output_file(target, "", 4);
  EXPECT_EQ(read_file(target), std::string(4, '\0'));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  // A merge into a missing file makes a new one.
  merge_output_file(dir / "missing.bin", "xy", 1);
  EXPECT_EQ(read_file(dir / "missing.bin"), std::string("\0xy", 3));
  EXPECT_EQ(testing::file_names(dir.path()), (std::vector<std::string>{"link.bin", "missing.bin", "target.bin"}));
}

TEST(OutputFile, CtrlCBetweenChunksLeavesTheOldFile) {
  TempDir dir;
  const fs::path out = dir / "out.bin";
  write_file(out, "old");
  lib::request_interrupt();
  EXPECT_THROW(save_output_file(out, pattern(8 << 20)), error::KeyboardInterrupt);
  lib::clear_interrupt();
  EXPECT_EQ(read_file(out), "old");
  EXPECT_EQ(testing::file_names(dir.path()), std::vector<std::string>{"out.bin"});
}

// Runs `step` in a child process as the unprivileged user 65534 (when this process is root)
// and returns what it threw ("" when it returned).
std::string as_other_user(const std::function<void()>& step) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      result = "<cannot drop privileges>";
    } else {
      try {
        step();
      } catch (const std::exception& e) {
        result = e.what();
      }
    }
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

TEST(OutputFile, WhatAnOrdinaryUserMayAndMayNotWrite) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  // A file everyone may write, in a folder that takes no new names.
  const fs::path locked = dir / "locked";
  fs::create_directory(locked);
  const fs::path writable = locked / "w.bin";
  write_file(writable, "0123456789");
  fs::permissions(writable, fs::perms(0666));
  fs::permissions(locked, fs::perms(0555));
  // A read-only file in a folder everyone may change.
  const fs::path read_only = dir / "ro.bin";
  write_file(read_only, "read only");
  fs::permissions(read_only, fs::perms(0444));

  const ino_t writable_inode = inode(writable);
  EXPECT_EQ(as_other_user([&] { save_output_file(writable, "saved"); }), "");
  EXPECT_EQ(read_file(writable), "saved");
  EXPECT_EQ(as_other_user([&] { recreate_output_file(writable, "AB", 1); }), "");
  EXPECT_EQ(read_file(writable), std::string("\0AB", 3));
  EXPECT_EQ(as_other_user([&] { merge_output_file(writable, "C", 2); }), "");
  EXPECT_EQ(read_file(writable), std::string("\0AC", 3));
  EXPECT_EQ(inode(writable), writable_inode);
  EXPECT_EQ(testing::file_names(locked), std::vector<std::string>{"w.bin"});

  const std::string refused = "[Errno 13] Permission denied: '" + read_only.string() + "'";
  EXPECT_EQ(as_other_user([&] { save_output_file(read_only, "x"); }), refused);
  EXPECT_EQ(as_other_user([&] { check_output_mergeable(read_only); }), refused);
  EXPECT_EQ(as_other_user([&] { merge_output_file(read_only, "x", 0); }), refused);
  EXPECT_EQ(read_file(read_only), "read only");
  // Deleting and creating anew needs only the folder's permission.
  EXPECT_EQ(as_other_user([&] { recreate_output_file(read_only, "new", 0); }), "");
  EXPECT_EQ(read_file(read_only), "new");
  EXPECT_EQ(as_other_user([&] { check_output_mergeable(dir / "missing.bin"); }), "");
  fs::permissions(locked, fs::perms::all);
}

}  // namespace
}  // namespace morvik::platform
