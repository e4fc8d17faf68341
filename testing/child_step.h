// A test step in a forked child process: one that could hang (a lock, a FIFO, a full disk) is
// ended by its alarm instead of hanging the suite, and one that changes the process (its user,
// limits, mounts, signal handling) leaves the test process as it was.
//
//   EXPECT_EQ(testing::run_in_child([&] { return thrown_by(step); }), "");
//
//   testing::ChildStep reader([&] { return read_fifo(path); });  // runs while the test goes on
//   ... wait for reader.pid() to block, start the writer ...
//   EXPECT_EQ(reader.result(), "...");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace morvik::testing {

// A step that runs in a child from its construction on. Its text is what the step returned; a
// step that throws gives "threw: <what>" ("KeyboardInterrupt" for a Ctrl+C), and a child ended by
// a signal (SIGALRM after `limit`) adds " [killed by signal N]". The child's one thread receives
// interrupts. As with any fork, no other thread of the test should be running.
class ChildStep {
 public:
  explicit ChildStep(const std::function<std::string()>& step, std::chrono::seconds limit = std::chrono::seconds(30));
  ~ChildStep() { static_cast<void>(result()); }
  ChildStep(const ChildStep&) = delete;
  ChildStep& operator=(const ChildStep&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the child and returns its text; the first call only.
  std::string result();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// A ChildStep waited for at once.
inline std::string run_in_child(const std::function<std::string()>& step,
                                std::chrono::seconds limit = std::chrono::seconds(30)) {
  return ChildStep(step, limit).result();
}

}  // namespace morvik::testing
