#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>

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

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

// Owns the spawn attributes and file actions for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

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

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    throw error::OsError(fmt::format("[Errno {}] {}", err, std::strerror(err)));
  }
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], STDERR_FILENO);
  // The child starts with no blocked signals and the default broken-pipe action, whatever
  // the starting thread had.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw error::OsError(fmt::format("[Errno {}] {}: '{}'", rc, std::strerror(rc), args[0]));
  }
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, fds[0]));
}

ChildProcess::ChildProcess(int pid, int output_fd) : pid_(pid), output_fd_(output_fd) {
  // A descriptor that becomes readable when the child ends, so waits wake at once; without
  // it (older kernels) waits poll in slices.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    pidfd_ = static_cast<int>(fd);
    ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
  }
}

ChildProcess::~ChildProcess() {
  if (output_fd_ >= 0) ::close(output_fd_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::size_t ChildProcess::read_output(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(output_fd_, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    const int err = errno;
    throw error::OsError(fmt::format("[Errno {}] {}", err, std::strerror(err)));
  }
}

void ChildProcess::close_output() {
  if (output_fd_ >= 0) {
    ::close(output_fd_);
    output_fd_ = -1;
  }
}

std::optional<int> ChildProcess::poll() {
  std::lock_guard lock(mutex_);
  if (returncode_) return returncode_;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    returncode_ = exit_code_of(status);
  } else if (r < 0 && errno == ECHILD) {
    // Reaped behind our back (SIGCHLD ignored): the code is lost.
    returncode_ = 0;
  }
  return returncode_;
}

std::optional<int> ChildProcess::returncode() const {
  std::lock_guard lock(mutex_);
  return returncode_;
}

void ChildProcess::pause_slice(Clock::duration slice) {
  if (pidfd_ >= 0) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
    pollfd p{pidfd_, POLLIN, 0};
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
  ::kill(pid_, sig);  // a failure (it has just ended) is of no interest
}

void ChildProcess::terminate() { send_signal(SIGTERM); }
void ChildProcess::kill() { send_signal(SIGKILL); }

}  // namespace morvik::platform
