// Exclusive advisory locks, honoured by every morvikhost process that changes a shared file:
// stations that share one working folder share its report folder, whose header test, backup move
// and writes must not interleave, and appends that read an archive and write it back must not
// lose each other's commands.
//
//   {
//     const platform::FolderLock lock("logs/csv_report");  // waits for other holders
//     ... test and change the files ...
//   }                                                      // released here
//
//   const platform::ReplacedFileLock lock("app.qvr");      // the file that "app.qvr" names now
#pragma once

#include <filesystem>

namespace morvik::platform {

// A lock on a folder. Opens the folder and waits until no other holder is left. Ctrl+C during
// the wait raises KeyboardInterrupt on the main thread; a folder that cannot be opened or locked
// raises OsError ("[Errno 2] No such file or directory: 'logs/csv_report'").
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// A lock on the file that `path` names, for a file that its writers replace by renaming a new
// one over it: a holder of the old file's lock does not hold the new one, so the lock is taken
// again until, once it is held, `path` still names the locked file. Needs only read access to
// the file (none to its folder). Waits, fails and is interrupted as FolderLock does.
class ReplacedFileLock {
 public:
  explicit ReplacedFileLock(const std::filesystem::path& path);
  ~ReplacedFileLock();
  ReplacedFileLock(const ReplacedFileLock&) = delete;
  ReplacedFileLock& operator=(const ReplacedFileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace morvik::platform
