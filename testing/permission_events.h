// Opens or reads of a file (or of the files in a folder) that wait for the test's answer: a
// fanotify permission event stops the process that opens or reads until a thread of the test
// has looked at the file and let it go on, so a test sees a file at an exact moment.
//
//   testing::PermissionEvents events(path, FAN_ACCESS_PERM, [&](int fd) { ... });
//   if (!events.error().empty()) GTEST_SKIP() << events.error();
//   ... the step that reads `path` ...
//   events.stop();  // before the results are read
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace morvik::testing {

class PermissionEvents {
 public:
  // Marks `path` for `mask` (FAN_OPEN_PERM, FAN_ACCESS_PERM, with FAN_EVENT_ON_CHILD for a
  // folder's files). `seen` is called on the answering thread with a descriptor of the file
  // before each waiting process goes on.
  PermissionEvents(const std::filesystem::path& path, std::uint64_t mask, std::function<void(int fd)> seen);
  ~PermissionEvents();
  PermissionEvents(const PermissionEvents&) = delete;
  PermissionEvents& operator=(const PermissionEvents&) = delete;

  // Why no events come (no fanotify here, or no privilege for it); empty when they do.
  const std::string& error() const { return error_; }
  // Marks one more path, for instance from `seen` a folder made since, before the process that
  // waits goes on; false when it cannot.
  bool add(const std::filesystem::path& path, std::uint64_t mask) const;
  // Stops answering; later opens and reads go on without waiting.
  void stop();

 private:
  int fan_ = -1;
  std::string error_;
  std::atomic<bool> done_{false};
  std::thread answers_;
};

}  // namespace morvik::testing
