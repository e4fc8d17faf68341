// Advisory locks, honoured by every morvikhost process that reads or changes a shared file:
// stations that share one working folder share its report folder, whose header test, backup move
// and writes must not interleave; an archive is read under its shared lock and appended to or
// written in place under its exclusive one, so that no reader sees half a write and parallel
// appends do not lose each other's commands; a dump output is written under its exclusive lock.
//
//   {
//     const platform::FolderLock lock("logs/csv_report", notice);  // waits for other holders
//     ... test and change the files ...
//   }                                                               // released here
//
//   const platform::ReplacedFileLock lock("app.qvr", platform::LockKind::SHARED, notice);
//
// A wait that lasts about a second is told once through the caller's notice, one line naming the
// file ("Waiting for another process that holds 'app.qvr'..."): platform code logs nothing itself.
// Ctrl+C during a wait raises KeyboardInterrupt on the main thread. Where the file system refuses
// locks (ENOLCK, EOPNOTSUPP, EINVAL, ENOSYS), the caller goes on without one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/file_descriptor.h"

namespace morvik::platform {

// Receives the one line that says which file a lock waits for.
using LockWaitNotice = std::function<void(const std::string& line)>;

// How long a lock is waited for before the notice is given.
inline constexpr std::chrono::seconds LOCK_WAIT_NOTICE_AFTER{1};

// A lock on a folder, exclusive. Opens the folder and waits until no other holder is left. A
// folder that cannot be opened, or a lock that fails otherwise than by the file system refusing
// it, raises OsError ("[Errno 2] No such file or directory: 'logs/csv_report'").
class FolderLock {
 public:
  FolderLock(const std::filesystem::path& folder, const LockWaitNotice& notice);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  FileDescriptor fd_;  // unlocked before it closes
};

enum class LockKind {
  SHARED,     // readers: any number at once
  EXCLUSIVE,  // a writer: alone
};

// A lock on the regular file that `path` names, for a file that its writers replace by renaming
// a new one over it: a holder of the old file's lock does not hold the new one, so the lock is
// taken again until, once it is held, `path` still names the locked file. Needs only read or
// write access to the file (none to its folder).
// Holds nothing where there is nothing to lock or the read or write itself will report why: a
// missing path, one that names no regular file (opening a FIFO to lock it would make this
// process its reader), a file that cannot be opened, or a file system that refuses locks.
// flock() locks belong to one open of the file: never take two of these on one file in one run,
// as the second would wait for the first.
class ReplacedFileLock {
 public:
  ReplacedFileLock(const std::filesystem::path& path, LockKind kind, const LockWaitNotice& notice);
  ~ReplacedFileLock();
  ReplacedFileLock(const ReplacedFileLock&) = delete;
  ReplacedFileLock& operator=(const ReplacedFileLock&) = delete;

  bool held() const { return fd_.get() >= 0; }

 private:
  FileDescriptor fd_;  // unlocked before it closes
};

}  // namespace morvik::platform
