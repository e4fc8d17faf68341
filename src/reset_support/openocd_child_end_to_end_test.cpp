// The OpenOCD child of a real morvikhost run: what it inherits and that it never outlives the
// run. The stand-in OpenOCD (tools/fake_openocd) stays silent, so the run waits in its reset
// with the child running, as a run waits on a probe that takes its time; or, started through a
// wrapper script, it lets the reset succeed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/device_run.h"
#include "testing/fake_openocd_record.h"
#include "testing/host_process.h"
#include "testing/wait.h"

namespace morvik::reset_support {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string FAKE_OCD = std::string(MORVIK_BINARY_DIR) + "/fake_openocd";

std::vector<std::string> prog_bin_with_jlink_reset() {
  return {"prog_bin", "--bin-path", "image.bin", "--target-address", "0x200000",
          "--reset-support", "jlinkob", "--jlink-sn", "000123456789"};
}

// The descriptors of this process that a program it starts inherits (no close-on-exec).
std::set<int> passed_on_by_us() {
  std::set<int> fds;
  for (const int fd : testing::open_descriptors(::getpid())) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

// The open-file flags of a descriptor of another process (the octal "flags:" line of its
// fdinfo); nothing when it has been closed meanwhile.
std::optional<long> open_flags(int pid, int fd) {
  std::istringstream info(testing::read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)));
  std::string key;
  std::string value;
  while (info >> key >> value) {
    if (key == "flags:") return std::strtol(value.c_str(), nullptr, 8);
  }
  return std::nullopt;
}

// morvikhost prog_bin with the J-Link reset support, the stand-in OpenOCD in its working folder
// and a file held open on descriptor 7 by whoever started it.
class OpenocdChildRun : public ::testing::Test {
 protected:
  OpenocdChildRun() {
    fs::create_directories(run_.dir / "openocd");
    fs::create_symlink(std::string(MORVIK_BINARY_DIR) + "/fake_openocd", run_.dir / "openocd" / "openocd");
    run_.write("image.bin", testing::random_bytes(4096, 3));
    testing::write_file(run_.dir / "held_by_caller", "");
    const testing::Wrapper wrapper = {
        "/usr/bin/env", "FAKE_OCD_MODE=silent", "FAKE_OCD_RECORD=" + record_.string(),
        "/bin/sh",      "-c",
        // Descriptor 7 without close-on-exec, as a careless caller leaves one.
        "exec 7>>held_by_caller; exec \"$0\" \"$@\""};
    host_ = std::make_unique<testing::HostProcess>(run_.args_with_serial(prog_bin_with_jlink_reset()),
                                                   run_.dir.path(), wrapper);
  }

  // The child's process id once it runs its own code (its record is written).
  int child_pid() {
    std::optional<testing::FakeOcdRecord> record;
    const bool started = testing::wait_until(
        [&] { return (record = testing::read_fake_ocd_record(record_)).has_value(); }, std::chrono::seconds(60));
    return started ? record->pid : 0;
  }

  // The generous deadline for the child to be gone once morvikhost is (a kernel-delivered
  // signal; no measure of speed).
  static bool ends_soon(int pid) {
    return testing::wait_until([&] { return testing::process_ended(pid); }, std::chrono::seconds(2));
  }

  // What morvikhost was given at its start rather than opened itself: the standard three, the
  // caller's descriptor 7, and what this test process passes on.
  bool given_at_start(int fd) const { return fd <= 2 || fd == 7 || passed_on_.count(fd) > 0; }

  const std::set<int> passed_on_ = passed_on_by_us();
  testing::DeviceRun run_;
  fs::path record_ = run_.dir / "ocd_record";
  std::unique_ptr<testing::HostProcess> host_;
};

TEST_F(OpenocdChildRun, ChildHoldsOnlyTheStandardDescriptorsAndDiesWithAKilledRun) {
  const int pid = child_pid();
  ASSERT_GT(pid, 0) << host_->output_so_far();
  // Neither our session log nor the caller's descriptor 7 reaches it.
  EXPECT_THAT(testing::open_descriptors(pid), ElementsAre(0, 1, 2));

  // SIGKILL leaves morvikhost no clean-up at all: the child must go by itself (it leads a group
  // of its own, which the host's end does not reach).
  ASSERT_EQ(::kill(host_->pid(), SIGKILL), 0);
  EXPECT_TRUE(ends_soon(pid));
  host_->wait();
}

// Every descriptor that the run opens itself (its session log, the files it reads) is
// close-on-exec, so that no program it starts gets one. The child above cannot show it: its
// start marks every descriptor close-on-exec anyway.
TEST_F(OpenocdChildRun, EveryDescriptorTheRunOpensIsCloseOnExec) {
  ASSERT_GT(child_pid(), 0) << host_->output_so_far();
  const int host = host_->pid();
  int checked = 0;
  for (const int fd : testing::open_descriptors(host)) {
    if (given_at_start(fd)) continue;
    const auto flags = open_flags(host, fd);
    if (!flags) continue;
    ++checked;
    std::error_code ec;
    const fs::path target = fs::read_symlink("/proc/" + std::to_string(host) + "/fd/" + std::to_string(fd), ec);
    EXPECT_NE(*flags & O_CLOEXEC, 0) << "descriptor " << fd << " -> " << target;
  }
  EXPECT_GT(checked, 0);  // the session log at least
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  host_->wait();
}

TEST_F(OpenocdChildRun, SigquitEndsTheRunWithItsCleanUpAndTheChild) {
  const int pid = child_pid();
  ASSERT_GT(pid, 0) << host_->output_so_far();
  ASSERT_EQ(::kill(host_->pid(), SIGQUIT), 0);
  EXPECT_TRUE(ends_soon(pid));
  const testing::HostResult r = host_->wait();
  EXPECT_EQ(r.code, 1000001) << r.text();
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.out + r.err, HasSubstr("Interrupted by user (Ctrl+C)"));
  const auto sessions = run_.session_folders();
  ASSERT_EQ(sessions.size(), 1u);
  // The raw log compressed, and the fail copy made.
  EXPECT_EQ(testing::DeviceRun::files_below(sessions[0]), (std::vector<std::string>{"tool_detail.log.zst"}));
  EXPECT_TRUE(fs::exists(run_.path("logs/tool_fail/1000001") / sessions[0].filename()));
  EXPECT_THAT(run_.main_log(), HasSubstr("Starting OpenOCD process"));
}

// openocd/openocd as a wrapper script that leaves a helper in the background (one that would hold
// the program's output for 300 s) and then becomes the stand-in, which lets the reset succeed.
// The reset ends with the program, and the helper with it; a morvikhost started with SIGCHLD
// ignored still reads the killed program's code.
TEST(OpenocdWrapperScriptRun, ResetEndsWithTheProgramAndItsHelperAndReadsItsCode) {
  struct Case {
    const char* name;
    testing::Wrapper wrapper;
  };
  const std::vector<Case> cases = {
      {"as started", {}},
      {"SIGCHLD ignored", {"/bin/bash", "-c", "trap '' CHLD; exec \"$0\" \"$@\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A loader already in place (the normal boot), which answers once the port is opened: the
    // reset is all that happens before programming.
    testing::DeviceRun run(testing::resident_loader_config());
    fs::create_directories(run.dir / "openocd");
    const fs::path script = run.dir / "openocd" / "openocd";
    testing::write_file(script,
                        "#!/bin/sh\nsleep 300 &\necho $! >> helper_pids\nexec '" + FAKE_OCD + "' \"$@\"\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    run.write("image.bin", testing::random_bytes(4096, 3));

    std::vector<std::string> args = prog_bin_with_jlink_reset();
    args.insert(args.end(), {"--morvik-mode", "rram"});
    testing::HostProcess host(run.args_with_serial(args), run.dir.path(), c.wrapper);
    // Well short of the helper's 300 s, so that a run held by it fails here.
    const testing::HostResult r = host.wait(std::chrono::seconds(60));
    EXPECT_EQ(r.code, 0) << r.text();
    std::istringstream pids(testing::read_file(run.dir / "helper_pids"));
    int helpers = 0;
    for (int pid = 0; pids >> pid; ++helpers) {
      const bool ended =
          testing::wait_until([&] { return testing::process_ended(pid); }, std::chrono::seconds(20));
      EXPECT_TRUE(ended) << "helper " << pid;
      if (!ended) ::kill(pid, SIGKILL);
    }
    EXPECT_GT(helpers, 0);
    std::vector<std::string> kill_lines;
    std::istringstream log(run.main_log());
    for (std::string line; std::getline(log, line);) {
      const auto at = line.find("OpenOCD process killed");
      if (at != std::string::npos) kill_lines.push_back(line.substr(at));
    }
    EXPECT_THAT(kill_lines, AllOf(Not(IsEmpty()), Each("OpenOCD process killed, return code: -9")));
  }
}

}  // namespace
}  // namespace morvik::reset_support
