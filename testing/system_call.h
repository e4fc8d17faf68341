// The system call a process is blocked in, read from /proc: for a test that acts once another
// process waits in a given call (a lock, the open of a FIFO, a sleep) rather than after a pause.
//
//   ASSERT_TRUE(testing::wait_until([&] { return testing::process_in_system_call(pid, SYS_flock); }));
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace morvik::testing {

// Whether some thread of the process `pid` is in the system call `number` now.
inline bool process_in_system_call(pid_t pid, long number) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "syscall");
    long current = -1;
    if (in >> current && current == number) return true;
  }
  return false;
}

}  // namespace morvik::testing
