#include "testing/blocked_call.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace morvik::testing {

bool blocked_in(pid_t tid, long number) {
  // Every thread of every process has /proc/<tid>, listed or not. Its "syscall" starts with the
  // call's number while it is blocked in one, and with "running" while it runs.
  std::ifstream in("/proc/" + std::to_string(tid) + "/syscall");
  long current = -1;
  return static_cast<bool>(in >> current) && current == number;
}

bool any_thread_blocked_in(pid_t pid, long number) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (blocked_in(static_cast<pid_t>(std::stol(task.path().filename().string())), number)) return true;
  }
  return false;
}

}  // namespace morvik::testing
