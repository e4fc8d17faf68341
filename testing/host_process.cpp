/*
 * Starts child programs with posix_spawn and gathers what they print through pipes. HostProcess
 * drains both streams on two reader threads into strings shared under a mutex, so a child that
 * prints much does not block on a full pipe. wait() reaps the child, kills what is left of its
 * process group, then joins the readers, because they end only when the last write end is closed.
 * ChipProcess instead reads its pipe in the constructor, just up to the first newline, and takes
 * that line as the port.
 */
#include "testing/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "testing/wait.h"

extern char** environ;

namespace morvik::testing {
namespace {

using Clock = std::chrono::steady_clock;

// There is no destructor: whoever makes a Pipe has to close its ends. Close-on-exec keeps them out
// of other children, where a stray write end would delay end of file; the dup2 copies made in the
// child lack the flag and survive.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    read = fds[0];
    write = fds[1];
  }
};

// The pointers borrow from texts, which has to stay alive and unchanged until the spawn is done;
// argv and envp need the closing null.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Spawns `program` with stdout and stderr on the given descriptors (stderr = -1: same as stdout).
pid_t spawn(const std::filesystem::path& program, std::vector<std::string> args, const std::filesystem::path* cwd,
            int out_fd, int err_fd, bool own_group, std::vector<std::string> env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd >= 0 ? err_fd : out_fd, 2);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits blocked and ignored signals, so both are reset here; otherwise a caller that
  // blocks or ignores SIGINT would make interrupt() do nothing.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (own_group) {
    // Group 0 makes the child the leader of a new group whose id is its own pid, which is why
    // kill(-pid_) elsewhere reaches its children too.
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  args.insert(args.begin(), program.string());
  auto argv = c_strings(args);
  auto envp = c_strings(env);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
  return pid;
}

// A copy of a program in a folder of its own that every user may enter, removed when the test
// process ends (not by a forked child of it).
class ReachableCopy {
 public:
  explicit ReachableCopy(const std::filesystem::path& program) : owner_(::getpid()) {
    std::string folder = (std::filesystem::temp_directory_path() / "morvik_program_XXXXXX").string();
    if (!::mkdtemp(folder.data())) throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
    folder_ = folder;
    using std::filesystem::perms;
    const perms everyone_runs = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                perms::others_exec;
    std::filesystem::permissions(folder_, everyone_runs);
    path_ = folder_ / program.filename();
    std::filesystem::copy_file(program, path_);
    std::filesystem::permissions(path_, everyone_runs);
  }
  ~ReachableCopy() {
    // A forked child that runs exit handlers also destroys its static copy; the pid check keeps it
    // from deleting the parent's folder.
    if (::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  ReachableCopy(const ReachableCopy&) = delete;
  ReachableCopy& operator=(const ReachableCopy&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  pid_t owner_;
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

// The morvikhost that `wrapper` runs: the built one, or, when the wrapper switches to another
// user, the copy that user can reach (made once per test process).
std::filesystem::path morvikhost_for(const Wrapper& wrapper) {
  const Wrapper other_user = as_unprivileged_user();
  // The switch may sit anywhere inside a longer wrapper, so the whole sequence is searched for.
  // The empty test comes first because an empty sequence would be found in every wrapper.
  if (other_user.empty() ||
      std::search(wrapper.begin(), wrapper.end(), other_user.begin(), other_user.end()) == wrapper.end()) {
    return morvikhost_path();
  }
  static const ReachableCopy copy(morvikhost_path());
  return copy.path();
}

std::vector<std::string> environment_with_exit_code() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DISPLAY_EXIT_CODE=", 18) != 0) env.emplace_back(*e);
  }
  env.emplace_back("DISPLAY_EXIT_CODE=1");
  return env;
}

}  // namespace

std::filesystem::path morvikhost_path() { return std::filesystem::path(MORVIK_TESTING_BINARY_DIR) / "morvikhost"; }
std::filesystem::path sim_chip_path() { return std::filesystem::path(MORVIK_TESTING_BINARY_DIR) / "morvik_sim_chip"; }

std::optional<long long> display_exit_code(const std::string& out, const std::string& err) {
  static const std::regex line(R"(Exit code: (-?[0-9]+))");
  for (const std::string* text : {&out, &err}) {
    std::smatch m;
    if (std::regex_search(*text, m, line)) return std::stoll(m[1].str());
  }
  return std::nullopt;
}

struct HostProcess::Streams {
  mutable std::mutex mutex;
  std::string out, err;
  std::thread out_reader, err_reader;

  void read_all(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // The lock covers the append but not the blocking read, so output_so_far() can look in while
      // the child is silent.
      std::lock_guard lock(mutex);
      into.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  void join() {
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
  }
};

Wrapper as_unprivileged_user() {
  if (::geteuid() != 0) return {};
  return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

HostProcess::HostProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                         const Wrapper& wrapper)
    : streams_(std::make_unique<Streams>()) {
  std::filesystem::path program = morvikhost_for(wrapper);
  Pipe out, err;
  std::vector<std::string> argv = args;
  if (!wrapper.empty()) {
    // spawn() puts the program in front as argv[0], so the wrapper's own name is left out here.
    // {"/usr/bin/prlimit", "--fsize=65536"} with args {"x"} gives "--fsize=65536", the morvikhost
    // path, "x".
    argv.assign(wrapper.begin() + 1, wrapper.end());
    argv.push_back(program.string());
    argv.insert(argv.end(), args.begin(), args.end());
    program = wrapper.front();
  }
  try {
    pid_ = spawn(program, argv, &cwd, out.write, err.write, true, environment_with_exit_code());
  } catch (...) {
    for (int fd : {out.read, out.write, err.read, err.write}) ::close(fd);
    throw;
  }
  ::close(out.write);
  ::close(err.write);
  // This process has closed its write ends, so the reader sees end of file once the child and its
  // descendants have closed theirs. The raw pointer holds because the destructor joins before
  // streams_ goes.
  streams_->out_reader = std::thread([s = streams_.get(), fd = out.read] { s->read_all(fd, s->out); });
  streams_->err_reader = std::thread([s = streams_.get(), fd = err.read] { s->read_all(fd, s->err); });
}

HostProcess::~HostProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (pid_ > 0) ::kill(-pid_, SIGKILL);  // whatever of its group is left, so the readers end
  streams_->join();
}

void HostProcess::interrupt() const { ::kill(pid_, SIGINT); }

HostResult HostProcess::wait(std::chrono::seconds deadline) {
  HostResult r;
  int status = 0;
  if (!reaped_) {
    if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, deadline)) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      // -1 marks a process killed at the deadline; r.status then keeps its default -1, as it does
      // for one ended by a signal.
      status = -1;
    }
    reaped_ = true;
  }
  if (status != -1 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (!group_empty()) ::kill(-pid_, SIGKILL);  // a leftover child would keep the pipes open
  streams_->join();
  std::lock_guard lock(streams_->mutex);
  r.out = streams_->out;
  r.err = streams_->err;
  r.code = display_exit_code(r.out, r.err);
  return r;
}

// Signal 0 sends nothing and only asks whether the group has a member. An unreaped zombie still
// counts, so the answer means something only after wait().
bool HostProcess::group_empty() const { return ::kill(-pid_, 0) != 0 && errno == ESRCH; }

std::string HostProcess::output_so_far() const {
  std::lock_guard lock(streams_->mutex);
  return streams_->out + streams_->err;
}

HostResult run_host(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                    std::chrono::seconds deadline, const Wrapper& wrapper) {
  HostProcess host(args, cwd, wrapper);
  return host.wait(deadline);
}

ChipProcess::ChipProcess(const std::vector<std::string>& args) {
  Pipe out;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  try {
    pid_ = spawn(sim_chip_path(), args, nullptr, out.write, -1, false, env);
  } catch (...) {
    ::close(out.read);
    ::close(out.write);
    throw;
  }
  ::close(out.write);
  out_ = out.read;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    pollfd p{out_, POLLIN, 0};
    // A short poll keeps the 10 second limit working while the chip prints nothing; reading one
    // byte at a time takes nothing after the newline.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(out_, &c, 1) != 1) break;
    if (c == '\n') return;
    port_ += c;
  }
  throw std::runtime_error("the simulated chip printed no port: " + port_);
}

ChipProcess::~ChipProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // Kept open until the chip has ended: closing it earlier would make further prints by the chip
  // fail or raise SIGPIPE.
  if (out_ >= 0) ::close(out_);
}

void ChipProcess::signal(int sig) const { ::kill(pid_, sig); }

}  // namespace morvik::testing
