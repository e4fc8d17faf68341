// The OpenOCD child of a real morvikhost run: what it inherits and that it never outlives the
// run. The stand-in OpenOCD (tools/fake_openocd) stays silent, so the run waits in its reset
// with the child running, as a run waits on a probe that takes its time.
#include <signal.h>

#include <filesystem>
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
using ::testing::ElementsAre;
using ::testing::HasSubstr;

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
    host_ = std::make_unique<testing::HostProcess>(
        run_.args_with_serial({"prog_bin", "--bin-path", "image.bin", "--target-address", "0x200000",
                               "--reset-support", "jlinkob", "--jlink-sn", "000123456789"}),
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

  testing::DeviceRun run_;
  fs::path record_ = run_.dir / "ocd_record";
  std::unique_ptr<testing::HostProcess> host_;
};

TEST_F(OpenocdChildRun, ChildHoldsOnlyTheStandardDescriptorsAndDiesWithAKilledRun) {
  const int pid = child_pid();
  ASSERT_GT(pid, 0) << host_->output_so_far();
  // Neither our session log nor the caller's descriptor 7 reaches it.
  EXPECT_THAT(testing::open_descriptors(pid), ElementsAre(0, 1, 2));

  // SIGKILL leaves morvikhost no clean-up at all: the child must go by itself. Checked before
  // the host is awaited, since that clears what is left of its process group.
  ASSERT_EQ(::kill(host_->pid(), SIGKILL), 0);
  EXPECT_TRUE(ends_soon(pid));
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

}  // namespace
}  // namespace morvik::reset_support
