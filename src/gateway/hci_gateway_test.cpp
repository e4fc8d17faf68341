/*
 * Runs gateway requests against a simulated chip and checks what the caller gets back: the event
 * or the error with its code and message, the count of queued unmatched answers, the commands the
 * chip recorded and the debug line. Apart from the null-module test, each test builds its own
 * LoaderHost, and faults set on its chip shape the answers to the requests that follow. Split
 * requests pair a send_command with a later wait_event, so a test can send several packets before
 * it waits for one answer.
 */
#include "gateway/hci_gateway.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "error/zorvane_error.h"
#include "testing/log_capture.h"
#include "testing/sim_chip/loader_host.h"

namespace morvik::gateway {
namespace {

using testing::sim::ChipFaults;
using testing::sim::command_trace;
using testing::sim::faults_with;
using testing::sim::LoaderHost;

// The simulated chip reports this same address as its RAM buffer start, which the queue test below
// checks.
constexpr std::int64_t RAM = 0x20000;
constexpr std::int64_t FLASH = 0x200000;

TEST(HciGateway, NonZeroStatusRaisesWithTheRequestTitle) {
  struct Row {
    std::uint16_t opcode;
    std::uint8_t status;
    std::function<void(HciGateway&)> call;
    std::string message;
    // The code is 101000 plus the raw status, so status 4 gives 101004 and 255 gives 101255.
    int code;
  };
  const std::vector<Row> rows = {
      {0xF870, 4, [](HciGateway& g) { g.prog_info_request(); }, "ProgInfo request with status: 4", 101004},
      {0xF871, 9, [](HciGateway& g) { g.prog_blk_clean_request(FLASH, 0x1000); }, "Block clean request with status: 9",
       101009},
      {0xF872, 12, [](HciGateway& g) { g.prog_baudrate_set_request(1000000, 1000); },
       "Baudrate set request with status: 12", 101012},
      {0xF873, 11,
       [](HciGateway& g) {
         g.prog_write_data_request(RAM, 0, Bytes{1, 2});
       },
       "Write data request with status: 11", 101011},
      {0xF874, 7, [](HciGateway& g) { g.prog_apply_blk_request(RAM, FLASH, 16); }, "Apply block request with status: 7",
       101007},
      {0xF875, 5, [](HciGateway& g) { g.prog_xor_check_request(RAM, 16); }, "XOR check request with status: 5", 101005},
      {0xF876, 6, [](HciGateway& g) { g.prog_sha256_check_request(FLASH, 16); }, "SHA256 check request with status: 6",
       101006},
      {0xF877, 10,
       [](HciGateway& g) {
         // The dump has no single call here, so the row makes both halves; the answer, and with it
         // the status, belongs to the wait.
         g.prog_dump_send_command(FLASH, 16);
         g.prog_dump_wait_event();
       },
       "Data dump request with status: 10", 101010},
      {0xF881, 3, [](HciGateway& g) { g.diagno_latency_request(0x55, FLASH, 0x1000); },
       "DiagnoLatency request with status: 3", 101003},
      {0xF870, 1, [](HciGateway& g) { g.prog_info_request(); }, "ProgInfo request with status: 1", 101001},
      // Statuses without a member carry the raw status as their reason.
      {0xF870, 13, [](HciGateway& g) { g.prog_info_request(); }, "ProgInfo request with status: 13", 101013},
      {0xF874, 255, [](HciGateway& g) { g.prog_apply_blk_request(RAM, FLASH, 16); },
       "Apply block request with status: 255", 101255},
  };
  LoaderHost host;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    // The map is assigned whole with one entry, so the status chosen for an earlier row's opcode
    // does not carry over within it.
    host.chip.set_faults(faults_with([&](ChipFaults& f) { f.status_for_opcode = {{row.opcode, row.status}}; }));
    try {
      row.call(*host.gateway);
      // Reached only when the call returns normally. An exception of another type is not caught
      // below and fails the test as well.
      ADD_FAILURE() << "no error";
    } catch (const error::HciStatusError& e) {
      EXPECT_EQ(e.message, row.message);
      EXPECT_EQ(e.error_code(), row.code);
      EXPECT_EQ(e.str(), fmt::format("[Error #{}] {}", row.code, row.message));
    }
  }
  // A throughput answer's status is not tested.
  host.chip.set_faults(faults_with([&](ChipFaults& f) { f.status_for_opcode = {{0xF880, 3}}; }));
  host.gateway->diagno_tput_send_command(2, Bytes(10, 0xA5));
  // The event comes back with status 3 for the caller to read, where the requests in the table
  // throw.
  EXPECT_EQ(host.gateway->diagno_tput_wait_event()->status(), 3);
}

TEST(HciGateway, AnswerWithoutStatusIsAFormatError) {
  LoaderHost host;
  // A complete information answer that ends after the echoed opcode reaches the host first.
  host.chip.set_faults(
      faults_with([&](ChipFaults& f) { f.garbage_before_answers = lib::hex_to_bytes("04 0E 03 01 70 F8"); }));
  // In the injected event, length 03 covers just the packet count 01 and the opcode 70 F8, which
  // is 0xF870 with its low byte first. The opcode therefore matches the request, but no byte is
  // left for a status.
  try {
    host.gateway->prog_info_request();
    ADD_FAILURE() << "no error";
  } catch (const error::HciGatewayError& e) {
    EXPECT_EQ(e.error_code(), 106001);
    EXPECT_EQ(e.message, "ProgInfo request failed with no status: HciProgInfoRsp.EventCC(04 0e 03 01 70 f8)");
  }
}

TEST(HciGateway, OtherAnswersAreQueuedUntilTheNextClearingRequest) {
  LoaderHost host;
  // A late XOR-check answer goes out before every answer.
  host.chip.set_faults(
      faults_with([&](ChipFaults& f) { f.garbage_before_answers = lib::hex_to_bytes("04 0E 05 01 75 F8 00 C7"); }));
  auto& hci = host.gateway->hci();

  auto info = host.gateway->prog_info_request();
  EXPECT_EQ(info->ram_buffer_start(), RAM);
  // The late answer echoes opcode 0xF875, not 0xF870, so it is set aside and the information
  // answer behind it is still found.
  EXPECT_EQ(hci.unmatched_count(), 1u);

  // Streamed write data keeps what is queued; its answer is found behind another late answer.
  host.gateway->prog_write_data_send_command(RAM, 7, Bytes{1, 2, 3});
  // The late answer arrives again ahead of this one and joins the one already queued, which makes
  // two.
  EXPECT_EQ(host.gateway->prog_write_data_wait_event()->seq_no(), 7);
  EXPECT_EQ(hci.unmatched_count(), 2u);

  // A clearing request drops both; only the late answer that precedes its own is queued.
  host.gateway->prog_blk_clean_request(RAM, 16);
  EXPECT_EQ(hci.unmatched_count(), 1u);
  // The write above had put 01 02 03 here; reading FF shows that the clean request really reached
  // the chip's memory.
  EXPECT_EQ(host.chip.read_memory(RAM, 3), Bytes(3, 0xFF));
}

TEST(HciGateway, WriteDataFieldsAndLimits) {
  LoaderHost host;
  auto& g = *host.gateway;
  // 247 data bytes are the most one packet accepts, as the 248-byte call below shows. Without a
  // requested answer the packet goes out as mode 1 in the trace, and there is nothing to wait for.
  g.prog_write_data_send_command(RAM, 0, Bytes(247, 0x11), /*is_need_rsp=*/false);
  g.prog_write_data_send_command(RAM + 247, 255, Bytes(1, 0x22), /*is_need_rsp=*/true);
  // The first packet gets no answer of its own, so this wait is what lets the chip take both
  // packets before its trace and memory are read.
  EXPECT_EQ(g.prog_write_data_wait_event()->seq_no(), 255);
  // What does not fit its field fails while the command is built or serialised: nothing goes out.
  EXPECT_THROW(g.prog_write_data_send_command(RAM, 0, Bytes(248, 0x11)), error::ValueError);
  EXPECT_THROW(g.prog_write_data_send_command(RAM, 256, Bytes(1, 0x11)), error::ValueError);
  EXPECT_THROW(g.diagno_tput_send_command(2, Bytes(253, 0xA5)), error::ValueError);
  // Two entries mean that none of the three refused calls reached the chip. The second address is
  // 0x20000 + 247 = 0x200F7, directly behind the first packet's data.
  EXPECT_EQ(command_trace(host.chip),
            (std::vector<std::string>{"write 00020000 seq 0 mode 1 size 247", "write 000200F7 seq 255 mode 2 size 1"}));
  Bytes expected(247, 0x11);
  expected.push_back(0x22);
  EXPECT_EQ(host.chip.read_memory(RAM, 248), expected);
}

TEST(HciGateway, WaitsWithoutAnAnswer) {
  LoaderHost host;
  // Time-out 0 only looks at the queue: it fails at once, although the command went out.
  try {
    host.gateway->prog_blk_clean_request(FLASH, 0x1000, 0);
    ADD_FAILURE() << "no error";
  } catch (const error::PacketModuleError& e) {
    EXPECT_EQ(e.error_code(), 104001);
  }
  // Polled, because the failed call did not wait for the chip to take the command.
  EXPECT_TRUE(host.chip.wait_until([&] { return command_trace(host.chip).size() == 1; }));
  // A silent loader: the device read's time-out passes through.
  host.chip.set_faults(faults_with([&](ChipFaults& f) { f.silent_after_bytes = 0; }));
  try {
    // With time to wait, the request gets as far as reading the device, so the error is the read's
    // 103003 and not the 104001 of an empty queue.
    host.gateway->prog_blk_clean_request(FLASH, 0x1000, 0.3);
    ADD_FAILURE() << "no error";
  } catch (const error::DeviceIoModuleError& e) {
    EXPECT_EQ(e.error_code(), 103003);
    EXPECT_EQ(e.message, "Timeout waiting for data");
  }
}

TEST(HciGateway, DebugLines) {
  LoaderHost host;
  auto& g = *host.gateway;
  // These bytes are "abc", whose SHA-256 is a published test value; the log line shows the first
  // 16 of its 32 bytes. The apply row writes from FLASH + 16 on, so it leaves them intact for the
  // hash row.
  host.chip.write_memory(FLASH, lib::hex_to_bytes("61 62 63"));
  struct Row {
    std::function<void()> call;
    std::string line;
  };
  // The order of the rows matters: they share one chip, and the XOR row reads the bytes 1, 2, 3
  // that the row before it wrote to RAM.
  const std::vector<Row> rows = {
      {[&] { g.prog_info_request(); },
       "[Gateway] ProgInfo response: app_ver=0x0102, protocol_ver=0x0001, ram_buffer=0x00020000+0x00004000"},
      {[&] { g.prog_blk_clean_request(RAM, 0x100); }, "[Gateway] Block cleaned: 0x00020000+0x00000100"},
      {[&] { g.prog_baudrate_set_request(115200, 1000); }, "[Gateway] Baudrate set: 115200 baud, 1000us delay"},
      {[&] {
         g.prog_write_data_send_command(RAM, 3, Bytes{1, 2}, false);
       },
       "[Gateway] Data packet 3 sent: address=0x00020000, size=2"},
      {[&] {
         // The full request logs only "written", after its answer; the "sent" line of the row
         // above must not appear too.
         g.prog_write_data_request(RAM, 4, Bytes{1, 2, 3});
       },
       "[Gateway] Data packet 4 written: address=0x00020000, size=3"},
      // 01 ^ 02 ^ 03 = 0, XOR-ed with the seven answer bytes 04 0E 05 01 75 F8 00.
      {[&] { g.prog_xor_check_request(RAM, 3); }, "[Gateway] XOR check: address=0x00020000, length=3, xor=0x83"},
      {[&] { g.prog_apply_blk_request(RAM, FLASH + 16, 3); },
       "[Gateway] Block applied: 0x00020000 -> 0x00200010 (3 bytes)"},
      {[&] { g.prog_sha256_check_request(FLASH, 3); },
       "[Gateway] SHA256 check: address=0x00200000, length=3, hash=ba7816bf8f01cfea414140de5dae2223"},
      {[&] { g.prog_dump_send_command(FLASH, 3); }, "[Gateway] Data dump: address=0x00200000, length=3"},
      {[&] { g.diagno_tput_send_command(1, Bytes(5, 0xA5)); }, "[Gateway] DiagnoTput: mode=1, data_len=5"},
      // Written before the command is built, so also when building it fails.
      {[&] { EXPECT_THROW(g.diagno_latency_request(256, FLASH, 16), error::ValueError); },
       "[Gateway] DiagnoLatency: test_data=256, start_address=0x00200000, data_length=16"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // A new capture for each row starts empty, so the comparison below also fails on an additional
    // line.
    testing::ScopedLogCapture capture("gateway.hci.hci_gateway");
    row.call();
    EXPECT_EQ(capture.handler->messages(), std::vector<std::string>{row.line});
  }
}

// The constructor itself refuses a null module, before any request is made, so no simulated chip
// is needed.
TEST(HciGateway, NeedsItsModule) {
  try {
    HciGateway gateway(nullptr);
    ADD_FAILURE() << "no error";
  } catch (const error::AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "HCI module must be available");
  }
}

}  // namespace
}  // namespace morvik::gateway
