#include "platform/advisory_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error/plain_errors.h"
#include "lib/interrupt.h"
#include "testing/blocked_call.h"
#include "testing/child_step.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace morvik::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Which locks another open of `path` could take now: "SH free, EX busy" and the like.
std::string others_may_take(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open";
  std::string text;
  const bool shared = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::flock(fd, LOCK_UN);
  const bool exclusive = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return std::string(shared ? "SH free" : "SH busy") + ", " + (exclusive ? "EX free" : "EX busy");
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "[" + line + "]";
  return text;
}

TEST(AdvisoryLock, WaitsForAConflictingHolderAndSaysOnceWhichFile) {
  TempDir dir;
  const fs::path file = dir / "a.qvr";
  testing::write_file(file, "archive");
  const std::string notice_for_file = "[Waiting for another process that holds '" + file.string() + "'...]";
  const std::string notice_for_folder = "[Waiting for another process that holds '" + dir.path().string() + "'...]";
  struct Case {
    const char* name;
    int held;  // the other holder's lock
    std::optional<LockKind> kind;  // nothing: a FolderLock of the folder
    std::string notices;
    std::string then;  // what others may take while the lock is held
  };
  const std::vector<Case> cases = {
      {"reader beside a reader", LOCK_SH, LockKind::SHARED, "", "SH free, EX busy"},
      {"reader after a writer", LOCK_EX, LockKind::SHARED, notice_for_file, "SH free, EX busy"},
      {"writer after a reader", LOCK_SH, LockKind::EXCLUSIVE, notice_for_file, "SH busy, EX busy"},
      {"writer after a writer", LOCK_EX, LockKind::EXCLUSIVE, notice_for_file, "SH busy, EX busy"},
      {"folder", LOCK_EX, std::nullopt, notice_for_folder, "SH busy, EX busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = c.kind ? file : dir.path();
    const std::string result = testing::run_in_child([&] {
      const int other = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
      if (other < 0 || ::flock(other, c.held | LOCK_NB) != 0) return std::string("not held by the other");
      std::vector<std::string> notices;
      // The notice is where the waiting side is known to wait: the other holder lets go there.
      const LockWaitNotice notice = [&](const std::string& line) {
        notices.push_back(line);
        ::close(other);
      };
      if (c.kind) {
        const ReplacedFileLock lock(target, *c.kind, notice);
        if (!lock.held()) return std::string("not held");
        return joined(notices) + " " + others_may_take(target);
      }
      const FolderLock lock(target, notice);
      return joined(notices) + " " + others_may_take(target);
    });
    EXPECT_EQ(result, c.notices + " " + c.then);
  }
}

// A holder before us may rename a new archive over the path and let go of the old one: the lock
// must then be taken again, of the file that the path names now.
TEST(AdvisoryLock, TheLockIsOfTheFileThatThePathNamesOnceItIsHeld) {
  for (const LockKind kind : {LockKind::SHARED, LockKind::EXCLUSIVE}) {
    SCOPED_TRACE(kind == LockKind::SHARED ? "shared" : "exclusive");
    TempDir dir;
    const fs::path file = dir / "a.qvr";
    testing::write_file(file, "old");
    const std::string result = testing::run_in_child([&] {
      const int other = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (other < 0 || ::flock(other, LOCK_EX | LOCK_NB) != 0) return std::string("not held by the other");
      int notices = 0;
      const ReplacedFileLock lock(file, kind, [&](const std::string&) {
        ++notices;
        testing::write_file(dir / "new.qvr", "new");
        fs::rename(dir / "new.qvr", file);
        ::close(other);
      });
      return std::to_string(notices) + " notice, " + (lock.held() ? "held, " : "not held, ") + others_may_take(file);
    });
    EXPECT_EQ(result, std::string("1 notice, held, ") + (kind == LockKind::SHARED ? "SH free, EX busy" : "SH busy, EX busy"));
  }
}

// A path with no regular file behind it holds no lock, and is not even opened: a FIFO's writer
// would take the opener for its reader.
TEST(AdvisoryLock, OnlyARegularFileIsLocked) {
  TempDir dir;
  testing::write_file(dir / "file", "x");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("file", dir / "link-to-file");
  fs::create_symlink("fifo", dir / "link-to-fifo");
  fs::create_directory(dir / "folder");
  struct Case {
    const char* name;
    bool held;
  };
  const std::vector<Case> cases = {
      {"file", true}, {"link-to-file", true}, {"fifo", false}, {"link-to-fifo", false}, {"folder", false},
      {"missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    const std::string result = testing::run_in_child([&] {
      const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fs::exists(path) && ::inotify_add_watch(watch, path.c_str(), IN_OPEN) < 0) return std::string("no watch");
      bool held = false;
      for (const LockKind kind : {LockKind::SHARED, LockKind::EXCLUSIVE}) {
        held = ReplacedFileLock(path, kind, {}).held();
      }
      char events[4096];
      const bool opened = ::read(watch, events, sizeof events) > 0;
      return std::string(held ? "held" : "not held") + (opened ? ", opened" : "");
    });
    EXPECT_EQ(result, c.held ? "held, opened" : "not held");
  }
}

// Ctrl+C ends a wait in both of its stages: while it polls during its first second, and once
// it is blocked after the notice.
TEST(AdvisoryLock, CtrlCEndsTheWait) {
  TempDir dir;
  const fs::path file = dir / "a.qvr";
  testing::write_file(file, "archive");
  for (const bool before_notice : {true, false}) {
    SCOPED_TRACE(before_notice ? "before the notice" : "after the notice");
    const std::string result = testing::run_in_child([&] {
      lib::install_interrupt_handler();
      const int other = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (other < 0 || ::flock(other, LOCK_EX | LOCK_NB) != 0) return std::string("not held by the other");
      const pid_t tid = ::gettid();
      const pthread_t self = ::pthread_self();
      std::thread ctrl_c;
      int notices = 0;
      if (before_notice) lib::request_interrupt();
      try {
        const ReplacedFileLock lock(file, LockKind::SHARED, [&](const std::string&) {
          ++notices;
          ctrl_c = std::thread([&] {
            if (testing::wait_until([&] { return testing::blocked_in(tid, SYS_flock); }, std::chrono::seconds(15))) {
              ::pthread_kill(self, SIGINT);
            }
          });
        });
        if (ctrl_c.joinable()) ctrl_c.join();
        return std::string("locked");
      } catch (const error::KeyboardInterrupt&) {
        if (ctrl_c.joinable()) ctrl_c.join();
        return "KeyboardInterrupt after " + std::to_string(notices) + " notice";
      }
    });
    EXPECT_EQ(result, std::string("KeyboardInterrupt after ") + (before_notice ? "0" : "1") + " notice");
  }
}

}  // namespace
}  // namespace morvik::platform
