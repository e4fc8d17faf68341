#include "testing/child_step.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>

#include "error/plain_errors.h"
#include "lib/interrupt.h"

namespace morvik::testing {

std::string run_in_child(const std::function<std::string()>& step, std::chrono::seconds limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "<no pipe>";
  const pid_t pid = ::fork();
  if (pid < 0) return "<no fork>";
  if (pid == 0) {
    ::close(out[0]);
    ::alarm(static_cast<unsigned>(limit.count()));
    lib::set_main_thread();
    std::string result;
    try {
      result = step();
    } catch (const error::KeyboardInterrupt&) {
      result = "KeyboardInterrupt";
    } catch (const std::exception& e) {
      result = std::string("threw: ") + e.what();
    }
    const ssize_t written = ::write(out[1], result.data(), result.size());
    ::_exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string result;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) result += " [killed by signal " + std::to_string(WTERMSIG(status)) + "]";
  return result;
}

}  // namespace morvik::testing
