#include "agent/morvik_agent.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "error/zorvane_error.h"
#include "testing/device_run.h"
#include "testing/log_capture.h"
#include "testing/sim_chip/loader.h"
#include "testing/sim_chip/loader_host.h"

namespace morvik::agent {
namespace {

using error::MorvikAgentError;
using testing::sim::ChipFaults;
using testing::sim::command_trace;
using testing::sim::faults_with;
using testing::sim::LoaderHost;
using testing::sim::resident_chip;

constexpr std::int64_t FLASH = 0x200000;

template <class Error>
Error expect_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  throw std::logic_error("no error");
}

TEST(MorvikAgent, BootEventWait) {
  // The boot event after a reset, among other traffic.
  {
    LoaderHost host;
    testing::ScopedLogCapture capture("agent.morvik_agent");
    host.chip.pull_reset();
    host.agent.wait_boot_event(3.0);
    const auto lines = capture.handler->messages();
    EXPECT_EQ(lines.front(), "[Agent] Waiting for boot event (timeout: 3.0s)...");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[Agent] Boot event received: app_ver=Zorvane"), lines.end());
    EXPECT_EQ(lines.back(), "[Agent] Boot event successfully received");
  }
  // A boot event set aside by an earlier read is taken without reading the channel (time-out 0
  // looks only into the queue).
  {
    LoaderHost host;
    host.chip.pull_reset();
    ASSERT_TRUE(host.chip.wait_until([&] { return host.chip.boot_events_sent() == 1; }));
    host.gateway->prog_write_data_send_command(0x20000, 0, Bytes{1});  // keeps the boot event
    host.gateway->prog_write_data_wait_event();
    EXPECT_EQ(host.hci->unmatched_count(), 1u);
    host.agent.wait_boot_event(0);
  }
  // Only other events until the time is up (a time-out of 0 looks at the queue alone, which holds
  // a write-data answer): the agent's own time-out, with the packet error nested in it.
  {
    LoaderHost host;
    host.gateway->prog_write_data_send_command(0x20000, 0, Bytes{1});
    EXPECT_THROW(host.gateway->hci().read_until([](packet::hci::HciEvent&) { return false; }, 0.2),
                 error::DeviceIoModuleError);
    ASSERT_EQ(host.hci->unmatched_count(), 1u);
    const auto e = expect_error<MorvikAgentError>([&] { host.agent.wait_boot_event(0.0); });
    EXPECT_EQ(e.error_code(), 107001);
    EXPECT_EQ(e.message, "Boot event timeout after 0.0s.");
    try {
      host.agent.wait_boot_event(0.0);
    } catch (const MorvikAgentError& outer) {
      try {
        std::rethrow_if_nested(outer);
        ADD_FAILURE() << "no cause";
      } catch (const error::PacketModuleError& cause) {
        EXPECT_EQ(cause.error_code(), 104001);
      }
    }
    EXPECT_EQ(host.hci->unmatched_count(), 1u);
  }
  // A silent loader: the channel's time-out.
  {
    LoaderHost host;
    host.chip.set_faults(faults_with([](ChipFaults& f) { f.no_boot_event = true; }));
    host.chip.pull_reset();
    const auto e = expect_error<error::DeviceIoModuleError>([&] { host.agent.wait_boot_event(0.3); });
    EXPECT_EQ(e.error_code(), 103003);
    EXPECT_EQ(e.message, "Timeout waiting for data");
  }
}

TEST(MorvikAgent, InformationBaudRateAndDigest) {
  LoaderHost host;
  testing::ScopedLogCapture capture("agent.morvik_agent");
  const DeviceInfo info = host.agent.get_device_info();
  EXPECT_EQ(info.app_version, 0x0102);
  EXPECT_EQ(info.protocol_version, 1);
  EXPECT_EQ(info.ram_buffer_start, 0x20000);
  EXPECT_EQ(info.ram_buffer_size, 0x4000);
  EXPECT_EQ(info.num_flash, 1);
  EXPECT_EQ(info.flash_ids, lib::hex_to_bytes("5A 40 16"));
  EXPECT_EQ(capture.handler->messages().back(),
            "[Agent] Device info: DeviceInfo(app_ver=0x0102, protocol_ver=0x0001, ram_buffer=0x00020000+0x00004000)");

  // Both ends move to the new rate; the loader then answers at it.
  host.agent.set_baudrate(1000000, 1000);
  ASSERT_TRUE(host.chip.wait_until([&] { return host.chip.baudrate() == 1000000; }));
  host.serial->reopen_with_baudrate(1000000);
  EXPECT_EQ(capture.handler->messages().back(), "[Agent] Baudrate successfully set to 1000000 with 1000us delay");

  host.chip.write_memory(FLASH, lib::hex_to_bytes("61 62 63"));
  EXPECT_EQ(host.agent.cal_sha256_from_device(FLASH, 3),
            lib::hex_to_bytes("BA 78 16 BF 8F 01 CF EA 41 41 40 DE 5D AE 22 23"));

  // An information answer that ends after num_flash lacks flash_ids: an assertion, not a code.
  host.chip.set_faults(faults_with([](ChipFaults& f) {
    f.garbage_before_answers = lib::hex_to_bytes("04 0E 11 01 70 F8 00 02 01 01 00 00 00 02 00 00 40 00 00 01");
  }));
  EXPECT_THROW(host.agent.get_device_info(), error::AssertionFailure);
}

TEST(MorvikAgent, DumpReturnsExactlyTheRange) {
  struct Row {
    const char* name;
    std::int64_t length;
    int surplus;  // bytes the loader sends beyond the range
  };
  const std::vector<Row> rows = {
      {"nothing", 0, 0},         {"one byte", 1, 0},          {"one event", 240, 0},
      {"two events", 241, 0},    {"several events", 1000, 0}, {"surplus in the last event", 1000, 5},
      {"surplus event", 960, 5},
  };
  LoaderHost host;
  const Bytes flash = [] {
    Bytes b(1000);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
  }();
  host.chip.write_memory(FLASH, flash);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host.chip.set_faults(faults_with([&](ChipFaults& f) { f.dump_length_delta = row.surplus; }));
    const Bytes got = host.agent.dump_data(FLASH, row.length);
    EXPECT_EQ(got, Bytes(flash.begin(), flash.begin() + row.length));
  }
  EXPECT_EQ(command_trace(host.chip), std::vector<std::string>(rows.size(), "op F877"));
}

TEST(MorvikAgent, DumpFailures) {
  {
    LoaderHost host;
    host.chip.set_faults(faults_with([](ChipFaults& f) { f.dump_bad_xor_event = 1; }));
    const auto e = expect_error<MorvikAgentError>([&] { host.agent.dump_data(FLASH, 1000); });
    EXPECT_EQ(e.error_code(), 107007);
    EXPECT_EQ(e.message, "Dump operation failed: XOR mismatch");
  }
  {
    LoaderHost host(resident_chip(/*pacing=*/true));  // 64 KiB take seconds at 115200 baud
    const auto e = expect_error<MorvikAgentError>([&] { host.agent.dump_data(FLASH, 64 * 1024, 0.3); });
    EXPECT_EQ(e.error_code(), 107006);
    EXPECT_EQ(e.message, "Dump operation failed: timeout");
  }
}

TEST(MorvikAgent, ThroughputPacketsAndAnswers) {
  struct Row {
    std::int64_t length, group;
    std::vector<std::string> packets;  // size and mode of each packet on the wire
  };
  const std::vector<Row> rows = {
      {1000, 16, {"254/1", "254/1", "254/1", "238/2"}},
      {508, 16, {"254/1", "254/2"}},
      {3, 16, {"7/2"}},
      {0, 16, {}},
      {800, 1, {"254/2", "254/2", "254/2", "38/2"}},
      {800, 2, {"254/1", "254/2", "254/1", "38/2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} bytes, group {}", row.length, row.group));
    LoaderHost host;
    host.agent.diagno_tput(row.length, row.group);
    std::vector<std::string> packets;
    for (const Bytes& c : host.chip.received_commands()) packets.push_back(fmt::format("{}/{}", c.size(), c[4]));
    EXPECT_EQ(packets, row.packets);
  }
  LoaderHost host;
  EXPECT_THROW(host.agent.diagno_tput(1000, 0), error::ValueError);
  EXPECT_TRUE(host.chip.received_commands().empty());
}

TEST(MorvikAgent, LatencyTimes) {
  LoaderHost host;
  const DiagnoTputResult r = host.agent.diagno_latency(0x55, 0x15000, 0x1000);
  const auto t = testing::sim::Loader::latency_times(/*flash=*/false, 0x1000);
  EXPECT_EQ(r.write_time_ram, t.write_ram_ms);
  EXPECT_EQ(r.erase_time_storage, t.erase_storage_ms);
  EXPECT_EQ(r.write_time_storage, t.write_storage_ms);
  EXPECT_EQ(host.chip.read_memory(0x15000, 2), Bytes(2, 0x55));
}

TEST(MorvikAgent, ProgramsThroughTheRecipeAndVerifiesTheDigest) {
  LoaderHost host;
  // Noise before every answer and answers that arrive in pieces do not disturb the exchange.
  host.chip.set_faults(faults_with([](ChipFaults& f) {
    f.garbage_before_answers = lib::hex_to_bytes("00 04 55");
    f.split_frames = 3;
    f.split_pause = std::chrono::milliseconds(1);
  }));
  Bytes image(20000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i % 251);
  // No RAM buffer given: the recipe asks the loader, as the programming task does.
  const ProgramResult r = host.agent.program_binaries(
      {.data = image, .target_storage_addr = FLASH, .count_group_packets = 16, .group_index_check_rsp = 15});
  EXPECT_EQ(r.skiped_ff_size, 0);
  EXPECT_EQ(host.chip.read_memory(FLASH, image.size()), image);
  EXPECT_EQ(command_trace(host.chip).front(), "op F870");
  EXPECT_EQ(host.agent.cal_sha256_from_device(FLASH, 20000).size(), 16u);
}

// The boot event's text is the chip's to choose: in the run's log its control characters are
// escaped, so that it can neither start a line of its own nor reach the file as a terminal
// sequence.
TEST(MorvikAgentBootText, ControlCharactersOfTheBootTextAreEscapedInTheLog) {
  const std::string forged = "2026-01-01 00:00:00,000 - INFO - FAKE: SHA256 verification PASSED!";
  testing::sim::ChipConfig config = testing::resident_loader_config();
  config.boot_app_ver = "Zorvane\r\n" + forged + "\x1b[2J\r";
  testing::DeviceRun run(config);
  const testing::HostResult r = run.host({"diagno_latency", "--morvik-mode", "rram", "--rram-address", "0"});
  ASSERT_EQ(r.code, 0) << r.text();
  const std::string log = run.main_log();
  ASSERT_NE(log.find("Boot event received"), std::string::npos);
  EXPECT_NE(log.find("Zorvane\\x0d\\x0a2026-01-01"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(log.find("\n" + forged), std::string::npos);
}

}  // namespace
}  // namespace morvik::agent
