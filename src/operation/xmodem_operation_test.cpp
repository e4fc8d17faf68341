#include "operation/xmodem_operation.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "csv_report/csv_report_helper.h"
#include "error/plain_errors.h"
#include "error/zorvane_error.h"
#include "testing/device_run.h"
#include "testing/log_capture.h"
#include "testing/pty_pair.h"
#include "testing/sim_chip/sim_chip.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace morvik::operation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using csv_report::CsvReportHelper;
using csv_report::XmodemSpendTimeReport;
using testing::sim::ChipConfig;
using testing::sim::ReceivedItem;
using testing::sim::SimChip;
using ::testing::ElementsAre;

Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 57 + seed + (i >> 9)) & 0xFF);
  return b;
}

Bytes padded(Bytes data, std::size_t block) {
  data.resize((data.size() + block - 1) / block * block, 0x1A);
  return data;
}

// A temporary working folder holding the loader image, and the operation's settings for a port.
class XmodemOperationTest : public ::testing::Test {
 protected:
  XmodemOperationTest() : cwd_(dir_.path()) {}

  void write_image(const Bytes& image, const std::string& path = "loader.bin") {
    testing::write_file(dir_ / path, std::string(image.begin(), image.end()));
  }
  XmodemOperationInitContext context(const std::string& port) const {
    XmodemOperationInitContext ctx;
    ctx.xmodem_serial = port;
    ctx.ram_image = "loader.bin";
    return ctx;
  }
  // The composed code of the family error the phase ends with; 0 when it succeeds.
  static int run_phase(XmodemOperation& op, std::string* text = nullptr) {
    try {
      op.execute_ram_mode_phase();
      return 0;
    } catch (const error::ZorvaneError& e) {
      if (text) *text = e.str();
      return e.error_code();
    }
  }
  static std::vector<ReceivedItem> rom_items(const SimChip& chip, std::size_t from = 0) {
    std::vector<ReceivedItem> out;
    const auto all = chip.received();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].kind == ReceivedItem::Kind::ROM_BYTE || all[i].kind == ReceivedItem::Kind::XMODEM_BLOCK) {
        out.push_back(all[i]);
      }
    }
    return out;
  }
  bool row_file_exists() const { return fs::exists(dir_ / "logs/csv_report/xmodem_spend_time.csv"); }

  testing::TempDir dir_;
  testing::ScopedCwd cwd_;
};

TEST_F(XmodemOperationTest, ConstructorLinesAndStepsWithoutAPort) {
  testing::ScopedLogCapture cap("Task.TaskOperation.xmodem_operation");
  auto ctx = context("/dev/ttyX");
  ctx.upload_first_action = UploadFirstAction::SKIP;
  ctx.xmodem_128 = true;
  XmodemOperation op(ctx);
  EXPECT_THAT(cap.handler->messages(),
              ElementsAre("XmodemOperation initialized:", "  Xmodem serial: /dev/ttyX", "  RAM image: loader.bin",
                          "  XMODEM128 mode: True", "  Upload first action: UploadFirstAction.SKIP",
                          "  Wait time before upload: 200ms"));
  EXPECT_EQ(op.xmodem_serial_module(), nullptr);
  EXPECT_FALSE(op.send_fake_response_c());

  const std::string missing = "Xmodem serial module must be initialized";
  auto expect_assertion = [&](auto&& step) {
    try {
      step();
      ADD_FAILURE() << "no error";
    } catch (const error::AssertionFailure& e) {
      EXPECT_EQ(std::string(e.what()), missing);
    }
  };
  expect_assertion([&] { op.getc(1); });
  expect_assertion([&] { op.putc(Bytes{0x55}); });
  expect_assertion([&] { op.upload_ram_code(); });
  try {
    op.xmodem_command_reset();
    ADD_FAILURE() << "no error";
  } catch (const error::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "xmodem serial module must be initialized");
  }
  cap.handler->clear();
  op.close_xmodem_serial();
  EXPECT_TRUE(cap.handler->messages().empty());
}

TEST_F(XmodemOperationTest, FakeCIsArmedOncePerUploadUnlessWaitingForTheReceiver) {
  for (auto action : {UploadFirstAction::ASK_VERSION, UploadFirstAction::SKIP, UploadFirstAction::WAIT_CRC}) {
    auto ctx = context("/dev/ttyX");
    ctx.upload_first_action = action;
    XmodemOperation op(ctx);
    op.setup_fake_response_c();
    EXPECT_EQ(op.send_fake_response_c(), action != UploadFirstAction::WAIT_CRC);
  }
}

struct SilentCase {
  UploadFirstAction action;
  std::int64_t upload_timeout_ms;
  int code;
  const char* text;
  const char* wire_start;  // what the silent far end receives first, in hex
};

// Nobody answers on the line: each way of starting ends in its own code, the port is closed
// and no row is written.
TEST_F(XmodemOperationTest, SilentReceiverEndsEachPathInItsCode) {
  const std::vector<SilentCase> cases = {
      {UploadFirstAction::ASK_VERSION, 10000, 109004, "[Error #109004] Timeout waiting for version response",
       "55 18 55 56 56"},
      {UploadFirstAction::WAIT_CRC, 10000, 109003, "[Error #109003] XMODEM getc timeout after 5s, size=1", "55 18 55"},
      {UploadFirstAction::SKIP, 1000, 109001, "[Error #109001] Xmodem upload timed out after 1.0 seconds",
       "55 18 55 02 01 fe"},
  };
  write_image(pattern(3000, 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::PtyPair pty;
    auto ctx = context(pty.port());
    ctx.upload_first_action = c.action;
    ctx.upload_timeout_ms = c.upload_timeout_ms;
    auto full = std::make_shared<csv_report::ProgramFullSpendTimeReport>();
    XmodemOperation op(ctx, std::chrono::system_clock::now(), full);
    std::string text;
    EXPECT_EQ(run_phase(op, &text), c.code);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(op.xmodem_serial_module(), nullptr);
    EXPECT_FALSE(row_file_exists());
    EXPECT_FALSE(full->xmodem_init_ms.has_value());
    EXPECT_FALSE(full->xmodem_upload_ms.has_value());
    const std::string wire = lib::bytes_to_hex(pty.read_available(1s, 50ms));
    EXPECT_EQ(wire.substr(0, std::string(c.wire_start).size()), c.wire_start) << wire;
    if (c.action == UploadFirstAction::WAIT_CRC) {
      EXPECT_EQ(wire, c.wire_start);
    }
  }
}

struct EdgeCase {
  const char* name;
  std::size_t image_size;
  bool xmodem_128;
  UploadFirstAction action;
  bool rom_checksum;
  std::size_t blocks;
  std::size_t block_bytes;  // on the wire
};

TEST_F(XmodemOperationTest, UploadsIntoTheBootReceiver) {
  const std::vector<EdgeCase> cases = {
      {"1K, one byte over", 1025, false, UploadFirstAction::ASK_VERSION, false, 2, 1029},
      {"1K, exactly one block", 1024, false, UploadFirstAction::ASK_VERSION, false, 1, 1029},
      {"128-byte blocks", 300, true, UploadFirstAction::SKIP, false, 3, 133},
      {"receiver asks for checksum blocks", 2000, false, UploadFirstAction::WAIT_CRC, true, 2, 1028},
      {"receiver asks for CRC blocks", 200, true, UploadFirstAction::WAIT_CRC, false, 2, 133},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "logs");
    const Bytes image = pattern(c.image_size, static_cast<unsigned>(c.image_size));
    write_image(image);
    testing::PtyPair pty;
    ChipConfig config = testing::boot_rom_config();
    config.rom_checksum_mode = c.rom_checksum;
    config.rom_request_interval = 300ms;
    SimChip chip(pty, config);
    auto ctx = context(pty.port());
    ctx.xmodem_128 = c.xmodem_128;
    ctx.upload_first_action = c.action;
    XmodemOperation op(ctx);  // as a dump task builds it: no start time, no full report
    ASSERT_EQ(run_phase(op), 0);
    EXPECT_EQ(op.xmodem_serial_module(), nullptr);

    const auto items = rom_items(chip);
    std::vector<Bytes> blocks;
    for (const auto& item : items) {
      // A block sent again is allowed: a slow host can miss the receiver's time-out and be asked
      // for it once more.
      if (item.kind == ReceivedItem::Kind::XMODEM_BLOCK && (blocks.empty() || blocks.back() != item.bytes)) {
        blocks.push_back(item.bytes);
      }
    }
    ASSERT_EQ(blocks.size(), c.blocks);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].size(), c.block_bytes);
      EXPECT_EQ(blocks[i][0], c.xmodem_128 ? 0x01 : 0x02);
      EXPECT_EQ(blocks[i][1], i + 1);
    }
    EXPECT_EQ(chip.xmodem_image(), padded(image, c.xmodem_128 ? 128 : 1024));
    const bool asks = c.action == UploadFirstAction::ASK_VERSION;
    ASSERT_GE(items.size(), 3u);
    EXPECT_EQ(items[0].bytes, Bytes{0x55});
    EXPECT_EQ(items[1].bytes, Bytes{0x18});
    EXPECT_EQ(items[2].bytes, Bytes{0x55});
    if (asks) {
      EXPECT_EQ(items[3].bytes, Bytes{0x56});
    }
    EXPECT_EQ(items.back().bytes, Bytes{0x04});  // EOT, acknowledged

    const auto rows = CsvReportHelper::read_csv_as_dicts(XmodemSpendTimeReport::type());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].values.at("cmd_start_timestamp"), "");
    EXPECT_EQ(rows[0].values.at("ram_size"), std::to_string(c.image_size));
    EXPECT_EQ(rows[0].values.at("ram_file"), "loader.bin");
    EXPECT_GE(std::stoll(rows[0].values.at("init_ms")), 200);
    EXPECT_GE(std::stoll(rows[0].values.at("upload_ms")), 200);  // includes the wait before the upload
  }
}

TEST_F(XmodemOperationTest, NakToEveryBlockGivesUpAfterSeventeenSends) {
  testing::ScopedLogCapture cap("Task.TaskOperation.xmodem_operation");
  write_image(pattern(3000, 4));
  testing::PtyPair pty;
  ChipConfig config = testing::boot_rom_config();
  config.faults.xmodem_nak_storm = 1000;
  SimChip chip(pty, config);
  XmodemOperationInitContext ctx = context(pty.port());
  // Seventeen refused sends must end the upload, not the phase's deadline on a slow host.
  ctx.upload_timeout_ms = 120000;
  XmodemOperation op(ctx);
  std::string text;
  EXPECT_EQ(run_phase(op, &text), 109002);
  EXPECT_EQ(text, "[Error #109002] Xmodem upload failed");
  EXPECT_EQ(op.xmodem_serial_module(), nullptr);
  EXPECT_FALSE(row_file_exists());
  ASSERT_TRUE(chip.wait_until([&] { return rom_items(chip).size() >= 4 + 17 + 2; }));
  const auto items = rom_items(chip);
  ASSERT_EQ(items.size(), 4u + 17 + 2);
  for (std::size_t i = 4; i < 4 + 17; ++i) {
    EXPECT_EQ(items[i].kind, ReceivedItem::Kind::XMODEM_BLOCK);
    EXPECT_EQ(items[i].bytes, items[4].bytes);
  }
  EXPECT_EQ(items[21].bytes, Bytes{0x18});
  EXPECT_EQ(items[22].bytes, Bytes{0x18});
  bool error_logged = false;
  for (const auto& r : cap.handler->records()) error_logged |= r.levelno == logging::ERROR && r.message == "Xmodem upload failed";
  EXPECT_TRUE(error_logged);
}

// An image that cannot be uploaded is refused before the port is opened: the chip is not reset
// into its receiver for nothing, and an empty image is never sent as an upload of nothing.
TEST_F(XmodemOperationTest, ImageThatCannotBeUploadedIsRefusedBeforeThePortOpens) {
  struct Case {
    std::string image;
    std::string kind;
    std::string message;
  };
  write_image({}, "empty.bin");
  ASSERT_EQ(::mkfifo((dir_ / "loader.fifo").c_str(), 0644), 0);
  const std::vector<Case> cases = {
      {"binfile/absent.bin", "OSError", "[Errno 2] No such file or directory: 'binfile/absent.bin'"},
      {"empty.bin", "ValueError", "RAM image 'empty.bin' is empty"},
      {"/dev/zero", "ValueError", "RAM image '/dev/zero' is not a regular file"},
      {"loader.fifo", "ValueError", "RAM image 'loader.fifo' is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    testing::PtyPair pty;
    SimChip chip(pty, testing::boot_rom_config());
    auto ctx = context(pty.port());
    ctx.ram_image = c.image;
    XmodemOperation op(ctx);
    try {
      op.execute_ram_mode_phase();
      ADD_FAILURE() << "no error";
    } catch (const error::PlainError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(op.xmodem_serial_module(), nullptr);
    EXPECT_FALSE(row_file_exists());
    EXPECT_TRUE(chip.received().empty());
  }
}

// An image that opens and then fails to read fails the upload with the file system's error
// (never of the family). The kernel refuses to read this process's memory at offset 0 (nothing
// is mapped there): a real read error, which must never pass for an empty image that an EOT
// completes.
TEST_F(XmodemOperationTest, ImageThatFailsToReadEndsTheUploadWithTheFileSystemsError) {
  testing::PtyPair pty;
  SimChip chip(pty, testing::boot_rom_config());
  auto ctx = context(pty.port());
  ctx.ram_image = "/proc/self/mem";
  XmodemOperation op(ctx);
  op.init_xmodem_serial();
  op.xmodem_command_reset();
  try {
    op.upload_ram_code();
    ADD_FAILURE() << "no error";
  } catch (const error::ZorvaneError&) {
    ADD_FAILURE() << "must not be of the family";
  } catch (const error::OsError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 5] Input/output error: '/proc/self/mem'");
  }
  op.close_xmodem_serial();
  const auto items = rom_items(chip);
  ASSERT_EQ(items.size(), 4u);  // U, CAN, U, V: no block and no EOT
  EXPECT_EQ(items[3].bytes, Bytes{0x56});
  EXPECT_TRUE(chip.xmodem_image().empty());
}

// A receiver that stops acknowledging: the deadline ends the phase while the worker still waits
// for an answer. The worker lets go of the port soon after the close and writes nothing more;
// the next attempt on the same port sees only its own bytes.
TEST_F(XmodemOperationTest, StalledReceiverHitsTheDeadlineAndTheAbandonedWorkerStaysOffTheLine) {
  write_image(pattern(10 * 1024, 5));
  testing::PtyPair pty;
  SimChip chip(pty, testing::boot_rom_config());
  testing::sim::ChipFaults stall;
  stall.silent_after_bytes = 1 + 3;  // the version answer and three acknowledgements
  chip.set_faults(stall);

  auto ctx = context(pty.port());
  ctx.upload_timeout_ms = 1000;
  std::weak_ptr<deviceio::SerialIoModule> first_port;
  {
    XmodemOperation first(ctx);
    std::thread watch([&] {
      testing::wait_until([&] { return first.xmodem_serial_module() != nullptr; });
      first_port = first.xmodem_serial_module();
    });
    std::string text;
    const int code = run_phase(first, &text);
    watch.join();
    EXPECT_EQ(code, 109001);
    EXPECT_EQ(text, "[Error #109001] Xmodem upload timed out after 1.0 seconds");
    EXPECT_EQ(first.xmodem_serial_module(), nullptr);
    EXPECT_FALSE(row_file_exists());
  }
  // The worker left behind ends and releases the port it shared.
  EXPECT_TRUE(testing::wait_until([&] { return first_port.expired(); }));
  EXPECT_FALSE(first_port.lock() != nullptr);

  chip.set_faults({});
  const std::size_t mark = chip.received().size();
  const Bytes second_image = pattern(4000, 6);
  write_image(second_image);
  XmodemOperation second(ctx);
  ASSERT_EQ(run_phase(second), 0);
  const auto items = rom_items(chip, mark);
  ASSERT_EQ(items.size(), 4u + 4 + 1);
  EXPECT_EQ(items[0].bytes, Bytes{0x55});
  EXPECT_EQ(items[1].bytes, Bytes{0x18});
  EXPECT_EQ(items[2].bytes, Bytes{0x55});
  EXPECT_EQ(items[3].bytes, Bytes{0x56});
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(items[4 + i].kind, ReceivedItem::Kind::XMODEM_BLOCK);
    EXPECT_EQ(items[4 + i].bytes[1], i + 1);
  }
  EXPECT_EQ(items.back().bytes, Bytes{0x04});
  EXPECT_EQ(chip.xmodem_image(), padded(second_image, 1024));
}

}  // namespace
}  // namespace morvik::operation
