#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error/os_error.h"
#include "error/plain_errors.h"
#include "platform/child_process.h"
#include "lib/interrupt.h"

extern char** environ;

namespace morvik::platform {
namespace {

using Clock = std::chrono::steady_clock;

void reject_nul(const std::string& text) {
  if (text.find('\0') != std::string::npos) throw error::ValueError("embedded null byte");
}

// The groups of the children not yet reaped, each with the process that started it: a forked
// copy of this process (a test step) must not end its parent's children when it exits.
struct LiveGroups {
  std::mutex mutex;
  std::vector<std::pair<pid_t, pid_t>> groups;  // (starter, group)
};

LiveGroups& live_groups();

// At exit(): a child still running would outlive us with its helpers, which the death signal
// (the leader's alone) cannot reach.
void end_live_groups() {
  LiveGroups& live = live_groups();
  std::lock_guard lock(live.mutex);
  const pid_t self = ::getpid();
  for (const auto& [starter, group] : live.groups) {
    if (starter == self) ::kill(-group, SIGKILL);
  }
}

LiveGroups& live_groups() {
  // Never destroyed: the exit handler may run after static destruction has begun.
  static LiveGroups* const live = [] {
    auto* created = new LiveGroups;
    std::atexit(end_live_groups);
    return created;
  }();
  return *live;
}

void remember_group(pid_t group) {
  LiveGroups& live = live_groups();
  std::lock_guard lock(live.mutex);
  live.groups.emplace_back(::getpid(), group);
}

void forget_group(pid_t group) {
  LiveGroups& live = live_groups();
  std::lock_guard lock(live.mutex);
  std::erase_if(live.groups, [group](const auto& g) { return g.second == group; });
}

[[noreturn]] void throw_errno(int err) { throw error::os_error(err); }

struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};

Pipe open_pipe(int flags) {
  int ends[2];
  if (::pipe2(ends, flags) != 0) throw_errno(errno);
  return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

// The places to try for a program name, in order: the name itself when it holds a slash, else
// each folder of PATH (a default when PATH is unset), as execvp looks it up. Built before the
// fork, since the child may only make async-signal-safe calls.
std::vector<std::string> exec_candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path_env = std::getenv("PATH");
  const std::string path = path_env ? path_env : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    std::string folder = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (folder.empty()) folder = ".";  // an empty entry is the working folder
    out.push_back(folder + "/" + name);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

// Marks every descriptor from 3 up close-on-exec, so that the program starts with 0, 1 and 2
// alone. Marked rather than closed: the pipe that reports a failed exec must stay open until
// the exec. Async-signal-safe: no allocation, system calls only.
void close_above_stderr_on_exec() {
#ifdef SYS_close_range
  constexpr unsigned int CLOEXEC_FLAG = 1U << 2;  // CLOSE_RANGE_CLOEXEC
  if (::syscall(SYS_close_range, 3U, ~0U, CLOEXEC_FLAG) == 0) return;
#endif
  // Older kernels: walk /proc/self/fd, marking rather than closing so the listing stays whole.
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buf[4096];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        // struct linux_dirent64: inode, offset, record length, type, name.
        unsigned short reclen = 0;
        std::memcpy(&reclen, buf + off + 16, sizeof reclen);
        const char* name = buf + off + 19;
        int fd = 0;
        bool number = *name != '\0';
        for (const char* c = name; *c; ++c) {
          if (*c < '0' || *c > '9') {
            number = false;
            break;
          }
          fd = fd * 10 + (*c - '0');
        }
        if (number && fd > 2 && fd != dir) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        off += reclen;
      }
    }
    ::close(dir);
    return;
  }
  // No /proc either: every possible descriptor.
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max > 0 ? max : 65536); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The forked child up to exec. Async-signal-safe calls only: the parent may have had other
// threads holding locks at the fork. Reports a failure as its errno on `report_fd`.
[[noreturn]] void exec_child(int parent_pid, int output_fd, int report_fd, const std::vector<std::string>& candidates,
                             char* const* argv, char* const* envp) {
  const auto fail = [report_fd](int err) {
    while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  // The child dies with us, even when we are killed outright. The signal comes when the thread
  // that forked ends, so children are started from a thread that lives as long as they should
  // (the main thread in this program). A parent that died before this line is caught by the
  // parent-id check: the child has then been handed to another process.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent_pid) ::_exit(127);
  // A group of its own, so that what it starts can be ended with it. The parent sets it too:
  // whichever runs first, the group exists before anyone signals it.
  if (::setpgid(0, 0) != 0) fail(errno);

  // Standard output and standard error both go to the pipe, standard input is /dev/null (a
  // background group that read the terminal would be stopped). The pipe or /dev/null may land
  // on 0, 1 or 2 when those were closed, so both are first moved above them.
  const int out = ::fcntl(output_fd, F_DUPFD_CLOEXEC, 3);
  if (out < 0) fail(errno);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_in < 0) fail(errno);
  const int in = null_in > STDERR_FILENO ? null_in : ::fcntl(null_in, F_DUPFD_CLOEXEC, 3);
  if (in < 0) fail(errno);
  if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0) fail(errno);
  close_above_stderr_on_exec();

  // No blocked signals, and the default broken-pipe and file-size actions, whatever the
  // starting thread had (caught signals return to their defaults at exec by themselves).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, nullptr);
  ::sigaction(SIGXFSZ, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // As execvp: a candidate that is missing or not searchable passes to the next; permission
  // refused anywhere is the error reported when none starts.
  int err = ENOENT;
  bool refused = false;
  for (const auto& path : candidates) {
    ::execve(path.c_str(), argv, envp);
    const int e = errno;
    if (e == EACCES) {
      refused = true;
    } else if (e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) {
      fail(e);
    }
    err = e;
  }
  fail(refused ? EACCES : err);
  ::_exit(127);
}

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& args,
                                                  const std::map<std::string, std::string>& extra_env) {
  error::ensure(!args.empty(), "no program to start");
  for (const auto& a : args) reject_nul(a);

  // The program's environment with the extra variables set on top.
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [k, v] : extra_env) {
    reject_nul(k);
    reject_nul(v);
    if (k.empty() || k.find('=') != std::string::npos) {
      throw error::ValueError(fmt::format("illegal environment variable name: '{}'", k));
    }
    env[k] = v;
  }
  std::vector<std::string> env_entries;
  env_entries.reserve(env.size());
  for (const auto& [k, v] : env) env_entries.push_back(k + "=" + v);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::vector<std::string> candidates = exec_candidates(args[0]);

  // The output; the child's start failure, which comes back on its own pipe (a successful exec
  // closes it empty); and the pipe that wakes a reader when the output is abandoned.
  Pipe output = open_pipe(O_CLOEXEC);
  Pipe report = open_pipe(O_CLOEXEC);
  Pipe wake = open_pipe(O_CLOEXEC | O_NONBLOCK);

  const int parent_pid = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(parent_pid, output.write.get(), report.write.get(), candidates, argv.data(), envp.data());
  const int fork_err = errno;
  if (pid > 0) ::setpgid(pid, pid);  // fails harmlessly once the child has set it and started
  output.write.close();
  report.write.close();
  int rc = pid < 0 ? fork_err : 0;
  if (pid > 0) {
    int child_err = 0;
    std::size_t got = 0;
    while (got < sizeof child_err) {
      const ssize_t r = ::read(report.read.get(), reinterpret_cast<char*>(&child_err) + got, sizeof child_err - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (got == sizeof child_err) {
      rc = child_err;
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  report.read.close();
  if (rc != 0) throw error::os_error(rc, args[0]);
  remember_group(pid);
  return std::shared_ptr<ChildProcess>(
      new ChildProcess(pid, std::move(output.read), std::move(wake.read), std::move(wake.write)));
}

ChildProcess::ChildProcess(int pid, FileDescriptor output, FileDescriptor wake_read, FileDescriptor wake_write)
    : pid_(pid), output_(std::move(output)), wake_read_(std::move(wake_read)), wake_write_(std::move(wake_write)) {
  // A descriptor that becomes readable when the child ends, so waits wake at once; without
  // it (older kernels) waits poll in slices.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    pidfd_ = FileDescriptor(static_cast<int>(fd));
    ::fcntl(pidfd_.get(), F_SETFD, FD_CLOEXEC);
  }
}

std::size_t ChildProcess::read_output(char* buf, std::size_t n) {
  if (output_.get() < 0) return 0;
  for (;;) {
    pollfd p[2] = {{output_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    if (p[1].revents != 0) return 0;  // abandoned
    const ssize_t r = ::read(output_.get(), buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    throw_errno(errno);
  }
}

void ChildProcess::abandon_output() {
  const char wake = 1;
  // Never read back: the pipe stays readable. A full pipe (EAGAIN) is readable already.
  while (::write(wake_write_.get(), &wake, 1) < 0 && errno == EINTR) {
  }
}

void ChildProcess::close_output() {
  if (output_.get() >= 0) output_.close();
}

std::optional<int> ChildProcess::poll() {
  std::lock_guard lock(mutex_);
  if (returncode_) return returncode_;
  // Seen ended but not reaped yet: until it is reaped its process id passes to no one else, so
  // it still names its group, and what the child left running there is ended first.
  siginfo_t info{};
  if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    if (info.si_pid != pid_) return std::nullopt;  // still running
    forget_group(pid_);
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    returncode_ = exit_code_of(status);
  } else if (errno == ECHILD) {
    // Reaped behind our back (SIGCHLD ignored): the code is lost, and its process id may name
    // someone else's group by now, so the group is left alone.
    forget_group(pid_);
    returncode_ = 0;
  }
  return returncode_;
}

std::optional<int> ChildProcess::returncode() const {
  std::lock_guard lock(mutex_);
  return returncode_;
}

void ChildProcess::pause_slice(Clock::duration slice) {
  if (pidfd_.get() >= 0) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
    pollfd p{pidfd_.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 1)));
  } else {
    std::this_thread::sleep_for(slice);
  }
}

int ChildProcess::wait() {
  for (;;) {
    if (const auto rc = poll()) return *rc;
    lib::check_interrupt();
    pause_slice(lib::INTERRUPT_SLICE);
  }
}

int ChildProcess::wait_uninterruptible() {
  for (;;) {
    if (const auto rc = poll()) return *rc;
    pause_slice(lib::INTERRUPT_SLICE);
  }
}

bool ChildProcess::wait_for(Clock::duration d) {
  const auto deadline = Clock::now() + d;
  for (;;) {
    if (poll()) return true;
    lib::check_interrupt();
    const auto now = Clock::now();
    if (now >= deadline) return false;
    pause_slice(std::min<Clock::duration>(deadline - now, lib::INTERRUPT_SLICE));
  }
}

void ChildProcess::send_signal(int sig) {
  std::lock_guard lock(mutex_);
  if (returncode_) return;
  // A failure (it has just ended, or its group is empty) is of no interest. The child itself
  // too, in case it has left its group.
  ::kill(pid_, sig);
  ::kill(-pid_, sig);
}

void ChildProcess::terminate() { send_signal(SIGTERM); }
void ChildProcess::kill() { send_signal(SIGKILL); }

}  // namespace morvik::platform
