// A child process started from an argument list (no shell), with extra environment variables
// and its standard output and standard error merged into one pipe that the caller reads.
//
// The child leads a process group of its own, and the group ends with it: whatever the child
// started in the background (a wrapper script's helper) is killed when the child is killed or
// has ended, and when this process leaves through exit(). A process that left the group itself
// (a new session) is beyond reach: see abandon_output().
//
// Reaping is guarded, so one thread may wait for the child while another polls, terminates or
// kills it; the first to see the end keeps the exit code for all. A signal is never sent to a
// child that has already been reaped (its process id may belong to someone else by then).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"

namespace morvik::platform {

class ChildProcess {
 public:
  // Starts args[0] (looked up in PATH when it holds no slash) with the program's environment
  // plus extra_env on top. Standard input is /dev/null and no other descriptor of ours reaches
  // it. Its own process group keeps a Ctrl+C at the console from reaching it: we end it
  // ourselves; with standard input on /dev/null that background group never stops on the
  // terminal. The child is killed when the calling thread ends (with the process, or alone):
  // call this from a thread that lives as long as the child may. Throws OsError
  // ("[Errno 2] No such file or directory: 'name'") when it cannot start, ValueError for a
  // text holding a NUL character.
  static std::shared_ptr<ChildProcess> start(const std::vector<std::string>& args,
                                             const std::map<std::string, std::string>& extra_env);
  // A child never reaped stays in the exit handler's list: its group still ends with us.
  ~ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }

  // Reads the merged output: up to n bytes, blocking until some come; 0 at its end (every
  // writer has closed it) or once the output is abandoned. Throws OsError on a read failure.
  std::size_t read_output(char* buf, std::size_t n);
  // Gives up the rest of the output: a read_output that waits, and every later one, returns 0
  // at once. For a pipe still held by a process that outlived the child outside its group.
  void abandon_output();
  // Closes our end of the output pipe; a child still writing then gets EPIPE.
  void close_output();

  // The exit code when the child has ended (reaping it, after killing what is left of its
  // group), else nothing. An exit code is the process's status, or minus the signal number
  // that ended it.
  std::optional<int> poll();
  // The exit code as last observed, without looking again.
  std::optional<int> returncode() const;
  // Waits for the end. On the main thread a Ctrl+C raises KeyboardInterrupt; the child is left
  // as it is (callers decide whether to kill it).
  int wait();
  // The same, deaf to Ctrl+C: for clean-up after an interrupt.
  int wait_uninterruptible();
  // True when the child has ended within d (interruptible like wait()).
  bool wait_for(std::chrono::steady_clock::duration d);

  // SIGTERM / SIGKILL to the child and its group; do nothing once the child has been reaped.
  void terminate();
  void kill();

 private:
  ChildProcess(int pid, FileDescriptor output, FileDescriptor wake_read, FileDescriptor wake_write);
  void send_signal(int sig);
  // Blocks up to the slice or until the child's end can be seen.
  void pause_slice(std::chrono::steady_clock::duration slice);

  const int pid_;
  FileDescriptor pidfd_;
  FileDescriptor output_;
  // A byte written here wakes a waiting read_output for good (abandon_output).
  const FileDescriptor wake_read_;
  const FileDescriptor wake_write_;
  mutable std::mutex mutex_;  // guards reaping, returncode_ and signals
  std::optional<int> returncode_;
};

}  // namespace morvik::platform
