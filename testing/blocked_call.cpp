#include "testing/blocked_call.h"

#include <algorithm>
#include <fstream>
#include <string>

namespace morvik::testing {

long blocked_call(pid_t id) {
  // "running" for a task in user space, else the call's number and its arguments.
  std::ifstream in("/proc/" + std::to_string(id) + "/syscall");
  long number = -1;
  return in >> number ? number : -1;
}

bool blocked_in(pid_t id, std::initializer_list<long> calls) {
  const long current = blocked_call(id);
  return current >= 0 && std::find(calls.begin(), calls.end(), current) != calls.end();
}

}  // namespace morvik::testing
