#include "testing/blocked_call.h"

#include <fstream>
#include <string>

namespace morvik::testing {

bool blocked_in(pid_t tid, long number) {
  // Every thread of every process has /proc/<tid>, listed or not. Its "syscall" starts with the
  // call's number while it is blocked in one, and with "running" while it runs.
  std::ifstream in("/proc/" + std::to_string(tid) + "/syscall");
  long current = -1;
  return static_cast<bool>(in >> current) && current == number;
}

}  // namespace morvik::testing
