/*
 * Runs the built morvik_sim_chip program as a child process and checks it from outside, through
 * its output, its exit code and the port it serves. Tool owns the child: it spawns it with both
 * output streams on one pipe, and its destructor kills a child that has not been waited for. The
 * first test talks to the chip through the symbolic link as a host would and resets and stops it
 * with signals; the second expects a message and exit code 2 for bad options.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial_port_posix.h"
#include "testing/pty_pair.h"
#include "testing/sim_chip/test_host.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace morvik::testing::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string TOOL = std::string(MORVIK_BINARY_DIR) + "/morvik_sim_chip";

// The tool as a child process with its standard output on a pipe.
class Tool {
 public:
  explicit Tool(std::vector<std::string> args) {
    int fds[2];
    // The child keeps only the copies made at 1 and 2, which lack the close-on-exec flag. With the
    // parent's write end closed as well, a read sees the end of output once the child is gone.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // Must come before the pointers are taken, since an insertion moves the strings.
    args.insert(args.begin(), TOOL);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, TOOL.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Tool() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  // The first line of its output.
  std::string line() {
    std::string s;
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      // The short timeout lets the loop look at its deadline.
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) break;
      if (c == '\n') return s;
      s += c;
    }
    return s;
  }
  void signal(int sig) { kill(pid_, sig); }
  // Gives the exit code, -1 after death by a signal, or -2 when the child still runs after 10 s;
  // the destructor then kills it.
  int wait() {
    int status = 0;
    const auto deadline = Clock::now() + 10s;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (Clock::now() > deadline) return -2;
      std::this_thread::sleep_for(10ms);
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
};

TEST(SimChipTool, ServesAPortAnswersResetsOnSignalsAndCleansUp) {
  TempDir dir;
  const auto link = dir / "port";
  Tool tool({"--mode", "resident", "--link", link.string(), "--fault-garbage", "AA"});
  const std::string path = tool.line();
  ASSERT_TRUE(path.rfind("/dev/pts/", 0) == 0) << path;
  ASSERT_EQ(std::filesystem::read_symlink(link), path);

  platform::PosixSerialPort port({link.string(), 115200, 5.0, 5.0, false});
  port.reset_input_buffer();  // as a host does after its open: the chip's boot events wait for it
  port.write(hex("01 70 F8 00"));
  // AA is the --fault-garbage byte. The length 0x14 announces 20 bytes, 24 in all, with the
  // defaults in little-endian order: 02 01 is version 0x0102.
  EXPECT_EQ(lib::bytes_to_hex(port.read(24)),
            "aa 04 0e 14 01 70 f8 00 02 01 01 00 00 00 02 00 00 40 00 00 01 5a 40 16");

  tool.signal(SIGUSR1);
  EXPECT_EQ(port.read(11), hex("04 FF 08 70 5A 6F 72 76 61 6E 65"));
  tool.signal(SIGUSR2);
  const auto deadline = Clock::now() + 5s;
  Bytes answer;
  while (answer.empty() && Clock::now() < deadline) {  // the reset takes a moment to land
    // 0x56 is 'V', which the boot ROM answers with its version, 0x10 by default.
    port.write(hex("56"));
    port.set_timeout(0.2);
    answer = port.read(1);
  }
  EXPECT_EQ(answer, Bytes{0x10});

  tool.signal(SIGTERM);
  EXPECT_EQ(tool.wait(), 0);
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

TEST(SimChipTool, RefusesABadOption) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--mode", "sleepy"}, {"--ram", "0x1000"}, {"--fault-status", "0xF870=0x100"}, {"--bogus"}}) {
    Tool tool(args);
    EXPECT_NE(tool.line().find("morvik_sim_chip: "), std::string::npos);
    EXPECT_EQ(tool.wait(), 2);
  }
}

}  // namespace
}  // namespace morvik::testing::sim
