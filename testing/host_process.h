// End-to-end runs: the built morvikhost as a child process in a working folder of the test's
// choice, with DISPLAY_EXIT_CODE set so that the full exit code can be read from its
// "Exit code: " line, and the simulated chip program (tools/morvik_sim_chip) as a child process
// serving its own pseudo-terminal.
//
//   ChipProcess chip({"--no-pacing"});                 // boot ROM, prints its port
//   HostResult r = run_host({"prog_bin", "--serial", chip.port(), ...}, dir.path());
//   EXPECT_EQ(r.code, 0) << r.text();
//
//   HostProcess host({"prog_bin", ...}, dir.path());   // started, not awaited
//   ... host.interrupt(); HostResult r = host.wait();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvik::testing {

// Paths of the built programs.
std::filesystem::path morvikhost_path();
std::filesystem::path sim_chip_path();

struct HostResult {
  std::optional<long long> code;  // from the "Exit code: " line; empty when none was printed
  int status = -1;                // the process's exit status (-1: killed or not awaited)
  std::string out;                // standard output
  std::string err;                // standard error
  // Both streams, for failure messages.
  std::string text() const { return "--- stdout:\n" + out + "--- stderr:\n" + err; }
};

// The full code printed as "Exit code: N" (plain on standard output, coloured on standard error).
std::optional<long long> display_exit_code(const std::string& out, const std::string& err);

// A command that runs the program it is given last, e.g. {"/usr/bin/prlimit", "--fsize=65536"}:
// morvikhost under a limit or another user.
using Wrapper = std::vector<std::string>;

// Runs its program as the unprivileged user 65534 when this process is root; empty otherwise.
// Through a wrapper that holds it, HostProcess runs a copy of morvikhost that this user can
// reach: the checkout may lie in a folder the user cannot enter (a clone under /root or in a
// 0700 folder).
Wrapper as_unprivileged_user();

class HostProcess {
 public:
  // Starts morvikhost with these arguments in `cwd`, in a process group of its own, through
  // `wrapper` when it is given.
  HostProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd, const Wrapper& wrapper = {});
  ~HostProcess();  // kills a process that is still running
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }
  void interrupt() const;  // SIGINT, as Ctrl+C sends it
  // Waits for the end (killing the process after the deadline) and collects its output.
  HostResult wait(std::chrono::seconds deadline = std::chrono::seconds(120));
  // After wait(): no process of its group (a child it started) is left.
  bool group_empty() const;
  // What it has printed so far on standard output and standard error.
  std::string output_so_far() const;

 private:
  struct Streams;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::unique_ptr<Streams> streams_;
};

// Runs morvikhost to its end.
HostResult run_host(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                    std::chrono::seconds deadline = std::chrono::seconds(120), const Wrapper& wrapper = {});

class ChipProcess {
 public:
  // Starts the simulated chip program with these options and waits for its port line.
  explicit ChipProcess(const std::vector<std::string>& args);
  ~ChipProcess();  // SIGTERM, then waits
  ChipProcess(const ChipProcess&) = delete;
  ChipProcess& operator=(const ChipProcess&) = delete;

  const std::string& port() const { return port_; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string port_;
};

}  // namespace morvik::testing
