// The time options of the device subcommands end to end, at 0, at the clock's last value, beyond
// the clock, NaN and infinity: the built morvikhost against the simulated chip. A value no clock
// can count is a usage error of its option before any device step; every other value runs to a
// defined end (the sanitizer builds run these rows too).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/device_run.h"
#include "testing/wait.h"

namespace morvik::app {
namespace {

using ::testing::HasSubstr;
using testing::DeviceRun;
using testing::HostResult;
using testing::random_bytes;
using testing::resident_loader_config;

// The last whole count of each unit that a 64-bit nanosecond clock holds, and the first beyond.
const std::string LAST_S = "9223372036";
const std::string LAST_MS = "9223372036854";
const std::string PAST_MS = "9223372036855";
const std::string LAST_US = "9223372036854775";
const std::string PAST_US = "9223372036854776";
const std::string INT64_MAX_TEXT = "9223372036854775807";

// A subcommand with its required arguments (the port aside); the refused runs never read them.
struct Command {
  const char* name;
  std::vector<std::string> args;
};
const Command PROG_BIN = {"prog_bin", {"prog_bin", "--bin-path", "image.bin", "--target-address", "0x200000"}};
const Command PROG_QVR = {"prog_qvr", {"prog_qvr", "--qvr-path", "image.qvr"}};
const Command DUMP_BIN = {"dump_bin", {"dump_bin", "--output", "out.bin", "--address", "0x200000", "--size", "4096"}};
const Command DIAGNO_TPUT = {"diagno_tput", {"diagno_tput", "--data-len", "1000"}};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TimeOptionsEndToEnd, ValuesNoClockCanCountAreUsageErrorsOfTheirOption) {
  struct Option {
    const Command& command;
    const char* option;
    std::vector<std::string> beyond;  // refused besides NaN, infinity and INT64_MAX
  };
  // Every option that holds a time, in each record that declares it (prog_qvr declares the
  // erase time-out again).
  const std::vector<Option> options = {
      {PROG_BIN, "--wait-time-before-upload-ms", {PAST_MS, "-" + PAST_MS}},
      {PROG_BIN, "--upload-timeout-ms", {PAST_MS}},
      {PROG_BIN, "--check-join-timeout-ms", {PAST_MS}},
      {PROG_BIN, "--change-baudrate-delay-us", {PAST_US}},
      {PROG_BIN, "--erase-timeout", {"-inf", "9223372036.855", "-1e300"}},
      {PROG_QVR, "--erase-timeout", {"1e10"}},
      {DUMP_BIN, "--dump-timeout-s", {"9223372037"}},
      {DIAGNO_TPUT, "--timeout", {"9223372037"}},
  };
  for (const auto& o : options) {
    DeviceRun run(resident_loader_config());
    for (const std::string& value : joined({"nan", "inf", INT64_MAX_TEXT}, o.beyond)) {
      SCOPED_TRACE(std::string(o.command.name) + " " + o.option + " " + value);
      const HostResult r = run.host(joined(o.command.args, {std::string(o.option) + "=" + value}));
      EXPECT_EQ(r.code, 2) << r.text();
      EXPECT_EQ(r.status, 2);
      EXPECT_THAT(r.err, HasSubstr(std::string("argument ") + o.option + ": invalid ")) << r.text();
    }
    EXPECT_FALSE(run.any_traffic()) << o.command.name << " " << o.option;
  }
}

TEST(TimeOptionsEndToEnd, ZeroAndTheClocksLastValuesRunToADefinedEnd) {
  struct Case {
    const char* name;
    bool resident_loader;
    std::vector<std::string> args;
    long long code;
  };
  const std::vector<Case> cases = {
      {"upload waits and intervals of 0", false,
       joined(PROG_BIN.args, {"--wait-time-before-upload-ms", "0", "--check-join-timeout-ms", "0",
                              "--change-baudrate-delay-us", "0"}),
       0},
      {"upload limits at the clock's end", false,
       joined(PROG_BIN.args, {"--upload-timeout-ms", LAST_MS, "--check-join-timeout-ms", LAST_MS}), 0},
      // An answer time-out of 0 has expired before the answer can come.
      {"erase time-out of 0", true,
       joined(PROG_BIN.args, {"--morvik-mode", "rram", "--erase-size", "0x8000", "--erase-timeout", "0"}), 104001},
      {"erase time-out at the clock's end", true,
       joined(PROG_BIN.args, {"--morvik-mode", "rram", "--erase-size", "0x8000", "--erase-timeout", "9223372036.85"}),
       0},
      {"dump time-out at the clock's end", true,
       joined(DUMP_BIN.args, {"--morvik-mode", "rram", "--dump-timeout-s", LAST_S}), 0},
      {"throughput time-out of 0", true, joined(DIAGNO_TPUT.args, {"--morvik-mode", "rram", "--timeout", "0"}),
       104001},
      {"throughput time-out at the clock's end", true,
       joined(DIAGNO_TPUT.args, {"--morvik-mode", "rram", "--timeout", LAST_S}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRun run(c.resident_loader ? resident_loader_config() : testing::boot_rom_config());
    run.write("image.bin", random_bytes(6000, 7));
    const HostResult r = run.host(joined(c.args, {"--max-full-process-retry-times", "0"}));
    EXPECT_EQ(r.code, c.code) << r.text();
  }
}

// The longest wait the clock can count before the upload is a wait, not a skip: the loader is
// not sent until Ctrl+C ends the run.
TEST(TimeOptionsEndToEnd, AWaitAsLongAsTheClockHoldsTheUploadUntilInterrupted) {
  DeviceRun run;
  run.write("image.bin", random_bytes(6000, 8));
  testing::HostProcess host(run.args_with_serial(joined(PROG_BIN.args, {"--wait-time-before-upload-ms", LAST_MS})),
                            run.dir.path());
  const auto upload_began = [&] { return host.output_so_far().find("Starting RAM code upload") != std::string::npos; };
  ASSERT_TRUE(testing::wait_until(upload_began, std::chrono::seconds(60)))
      << host.output_so_far();
  host.interrupt();
  const HostResult r = host.wait();
  EXPECT_EQ(r.code, 1000001) << r.text();
  EXPECT_TRUE(run.chip->xmodem_image().empty());
}

}  // namespace
}  // namespace morvik::app
