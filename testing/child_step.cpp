/*
 * Forks a child that runs the step and sends its text back through a pipe, which the parent reads
 * to the end before it reaps the child. The sign of pid_ carries the state: negative when no child
 * was started, positive while one is to be collected, 0 afterwards.
 */
#include "testing/child_step.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "error/plain_errors.h"
#include "lib/interrupt.h"

namespace morvik::testing {

ChildStep::ChildStep(const std::function<std::string()>& step, std::chrono::seconds limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  if (pid_ == 0) {
    ::close(out[0]);
    ::alarm(static_cast<unsigned>(limit.count()));
    lib::set_main_thread();
    std::string text;
    try {
      text = step();
    } catch (const error::KeyboardInterrupt&) {
      text = "KeyboardInterrupt";
    } catch (const std::exception& e) {
      text = std::string("threw: ") + e.what();
    }
    // One write may take only part of the text, so the loop goes on from where it stopped.
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(out[1], text.data() + at, text.size() - at);
      if (n <= 0) ::_exit(1);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  out_ = out[0];
}

std::string ChildStep::result() {
  if (pid_ <= 0) return pid_ == 0 ? "" : "<no child>";
  std::string text;
  char buf[4096];
  for (;;) {  // ends when the child's end closes, at the latest by its alarm
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Makes a later call, such as the destructor's, return at once instead of closing out_ and
  // waiting again.
  pid_ = 0;
  if (WIFSIGNALED(status)) text += " [killed by signal " + std::to_string(WTERMSIG(status)) + "]";
  return text;
}

}  // namespace morvik::testing
