// An exclusive advisory lock on a folder, honoured by every morvikhost process that changes the
// shared files in it: stations that share one working folder share its report folder, and their
// header test, backup move and writes must not interleave.
//
//   {
//     const platform::FolderLock lock("logs/csv_report");  // waits for other holders
//     ... test and change the files ...
//   }                                                               // released here
#pragma once

#include <filesystem>

namespace morvik::platform {

class FolderLock {
 public:
  // Opens the folder and waits until no other holder is left. Ctrl+C during the wait raises
  // KeyboardInterrupt on the main thread; a folder that cannot be opened or locked raises
  // OsError ("[Errno 2] No such file or directory: 'logs/csv_report'").
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

}  // namespace morvik::platform
