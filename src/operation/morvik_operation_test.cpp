/*
 * Exercises the operation's steps against a simulated loader on a pseudo-terminal, and its log
 * texts on their own. The fixture gives each test its own working folder, port pair and chip;
 * start_chip has to run before connected, which opens the port and reads the loader information.
 * The tests then look from several sides: log lines, error codes, commands the chip received, the
 * port's rate and the CSV rows. Fault settings make the chip refuse, stay silent or answer with a
 * wrong digest.
 */
#include "operation/morvik_operation.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "csv_report/csv_report_helper.h"
#include "error/plain_errors.h"
#include "error/zorvane_error.h"
#include "testing/log_capture.h"
#include "testing/pty_pair.h"
#include "testing/sim_chip/sim_chip.h"
#include "testing/temp_dir.h"

namespace morvik::operation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using csv_report::CsvReportHelper;
using testing::sim::ChipConfig;
using testing::sim::ChipMode;
using testing::sim::SimChip;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr const char* LOGGER = "Task.TaskOperation.morvik_operation";

// Pins the exact log wording, including the cases without a rate. Zero bytes in a measured time
// give a rate of zero, while a time of zero gives "n/a" whatever the size.
TEST(MorvikOperationText, RatesAndSkips) {
  EXPECT_EQ(programming_rate_text(102400, 2150), "47.63");
  EXPECT_EQ(programming_rate_text(0, 5), "0.00");
  // Under a millisecond no rate can be computed.
  EXPECT_EQ(programming_rate_text(8192, 0), "n/a");
  EXPECT_EQ(programming_rate_text(0, 0), "n/a");

  EXPECT_EQ(dump_time_text(65536, 2.345678), "2345.678(27.939 kB/s) ms");
  EXPECT_EQ(dump_time_text(0, 0.0), "0.000(n/a kB/s) ms");
  // Half a millisecond is enough for a rate here, as the dump time is not cut to whole
  // milliseconds.
  EXPECT_EQ(dump_time_text(0, 0.0005), "0.500(0.000 kB/s) ms");

  struct Row {
    agent::ProgramResult result;
    const char* text;
  };
  // The result's fields run size, packets, chunks, while the text names chunks first: {4590, 2, 1}
  // reads 1 chunks, 2 packets, 4590 bytes.
  const std::vector<Row> rows = {
      {{0, 0, 0}, ""},
      {{8192, 0, 2}, ", skip 2 chunks, total skip 8192 bytes"},
      {{741, 3, 0}, ", skip 3 packets, total skip 741 bytes"},
      {{4590, 2, 1}, ", skip 1 chunks, skip 2 packets, total skip 4590 bytes"},
  };
  for (const auto& r : rows) EXPECT_EQ(skip_text(r.result), r.text);
}

// A resident loader on a pseudo-terminal, in a temporary working folder.
class MorvikOperationTest : public ::testing::Test {
 protected:
  MorvikOperationTest() : cwd_(dir_.path()) {}

  void start_chip(testing::sim::ChipFaults faults = {}) {
    ChipConfig config;
    config.mode = ChipMode::RESIDENT;
    config.pacing = false;
    config.faults = std::move(faults);
    chip_ = std::make_unique<SimChip>(pty_, config);
  }
  // Opens the port and reads the loader information, so that the RAM buffer range is known before
  // a test programs anything. It does not wait for a boot event. Without a full report,
  // program_binary ends in an assertion failure.
  std::unique_ptr<MorvikOperation> connected(std::shared_ptr<csv_report::ProgramFullSpendTimeReport> full = nullptr) {
    auto op = std::make_unique<MorvikOperation>(MorvikOperationInitContext{pty_.port(), 115200},
                                                std::chrono::system_clock::now(), std::move(full));
    op->init_morvik_serial();
    op->get_prog_info();
    return op;
  }
  // Sets the columns to 0 instead of leaving them empty, because program_binary adds only to
  // columns that hold a value.
  static std::shared_ptr<csv_report::ProgramFullSpendTimeReport> fresh_full_report() {
    auto full = std::make_shared<csv_report::ProgramFullSpendTimeReport>();
    full->morvik_bin_size = 0;
    full->full_programming_time_ms = 0;
    full->full_verification_time_ms = 0;
    return full;
  }
  void write_bytes(const std::string& name, const Bytes& b) {
    testing::write_file(dir_ / name, std::string(b.begin(), b.end()));
  }
  // Counts received commands whose opcode is 0xF8 followed by the given low byte. The opcode
  // travels low byte first after the packet type byte: 0xF873 shows as 73 at index 1 and F8 at
  // index 2. The size test keeps shorter packets from being read past their end.
  std::size_t commands_with_opcode(std::uint8_t low) const {
    std::size_t n = 0;
    for (const auto& c : chip_->received_commands()) n += c.size() > 2 && c[1] == low && c[2] == 0xF8;
    return n;
  }
  // The path of the timing rows, which land under the temporary working folder.
  bool image_rows_exist() const { return fs::exists(dir_ / "logs/csv_report/program_one_bin.csv"); }

  // The order of these members matters: cwd_ is built from dir_, and the chip is built on pty_.
  // Destruction runs backwards, so the chip goes before its port and the folder goes last.
  testing::TempDir dir_;
  testing::ScopedCwd cwd_;
  testing::PtyPair pty_;
  std::unique_ptr<SimChip> chip_;
};

// Covers an operation that never opened its port, so the device name need not exist. Steps that
// need the agent must fail, while a change to the initial rate, an erase of nothing and a close
// must pass.
TEST_F(MorvikOperationTest, StepsBeforeTheConnection) {
  testing::ScopedLogCapture cap(LOGGER);
  MorvikOperation op(MorvikOperationInitContext{"/dev/ttyNOPE", 115200});
  // Drops the lines the constructor logged, so the next check sees the lines of change_baudrate
  // alone.
  cap.handler->clear();
  // The same rate as the initial one needs nothing.
  op.change_baudrate(ChangeBaudrateContext{115200, 1000});
  EXPECT_THAT(cap.handler->messages(),
              ElementsAre("=== Baudrate change phase ===",
                          "Programming baudrate is the same as init baudrate, skip change baudrate"));
  try {
    op.wait_for_boot_event();
    ADD_FAILURE() << "no error";
  } catch (const error::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Agent not initialized - call init_morvik_serial first");
  }
  // A rate other than the initial one gets past the early return and meets the missing port.
  EXPECT_THROW(op.change_baudrate(ChangeBaudrateContext{1000000, 1000}), error::AssertionFailure);
  EXPECT_THROW(op.get_prog_info(), error::AssertionFailure);
  EXPECT_THROW(op.dump_binary(DumpBinaryContext{0, 16, false, 5}), error::AssertionFailure);
  EXPECT_THROW(op.erase_data(EraseDataContext{0, 16, "", 5.0}), error::AssertionFailure);
  // An erase of nothing needs no connection.
  cap.handler->clear();
  op.erase_data(EraseDataContext{0, 0, "", 5.0});
  const auto records = cap.handler->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].levelno, logging::DEBUG);
  EXPECT_EQ(records[0].message, "Erase size is 0, skip erase");
  cap.handler->clear();
  op.close_morvik_serial();
  EXPECT_TRUE(cap.handler->messages().empty());
  EXPECT_EQ(op.ram_buffer_start(), 0);
  EXPECT_EQ(op.ram_buffer_size(), 0);
}

// Three refusals in a row: no path, an erase smaller than the file, and a missing file. Comparing
// the command count at the end proves that none of them reached the chip, not even with an erase.
TEST_F(MorvikOperationTest, RefusedProgrammingFilesSendNothing) {
  start_chip();
  auto op = connected(fresh_full_report());
  // Counted after connecting, since get_prog_info has already sent a command.
  const auto before = chip_->received_commands().size();
  testing::ScopedLogCapture cap(LOGGER);

  ProgramBinFileContext ctx;
  ctx.target_address = 0x200000;
  try {
    op->program_binary_file(ctx);
    ADD_FAILURE() << "no error";
  } catch (const error::MorvikTaskError& e) {
    EXPECT_EQ(e.error_code(), 108002);
    EXPECT_EQ(e.message, "No bin_file_path specified");
  }
  // The opening line is logged before the path is checked, hence the empty name in it.
  EXPECT_THAT(cap.handler->messages(), ElementsAre("=== Programming binary file:  ==="));

  write_bytes("big.bin", Bytes(5000, 0x11));
  ctx.bin_file_path = "big.bin";
  ctx.erase_size = 4096;
  try {
    op->program_binary_file(ctx);
    ADD_FAILURE() << "no error";
  } catch (const error::MorvikTaskError& e) {
    EXPECT_EQ(e.error_code(), 108004);
    EXPECT_EQ(e.message, "Erase size 4096 is smaller than binary size 5000");
  }

  ctx.bin_file_path = "absent.bin";
  ctx.erase_size = 0;
  // The handlers are ordered on purpose: if the file error belonged to the ZorvaneError family,
  // the first one would catch it and fail the test.
  try {
    op->program_binary_file(ctx);
    ADD_FAILURE() << "no error";
  } catch (const error::ZorvaneError&) {
    ADD_FAILURE() << "must not be of the family";
  } catch (const error::OsError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: 'absent.bin'");
  }
  EXPECT_EQ(chip_->received_commands().size(), before);
}

// An image of 0xFF bytes on erased storage sends nothing, so its programming may take under a
// millisecond; a dump of nothing likewise. Both log their lines and go on.
TEST_F(MorvikOperationTest, AllFfImageOnErasedStorageAndEmptyDump) {
  start_chip();
  auto full = fresh_full_report();
  auto op = connected(full);
  testing::ScopedLogCapture cap(LOGGER);
  write_bytes("ff.bin", Bytes(0x8000, 0xFF));
  ProgramBinFileContext ctx;
  ctx.target_address = 0x200000;
  ctx.bin_file_path = "ff.bin";
  // As large as the file, so the storage counts as erased and the 0xFF data can be left out.
  ctx.erase_size = 0x8000;
  op->program_binary_file(ctx);
  EXPECT_EQ(commands_with_opcode(0x73), 0u);  // no write data
  const auto lines = cap.handler->messages();
  // The pattern allows both a rate and "n/a", as the measured time can fall on either side of one
  // millisecond.
  EXPECT_THAT(lines, Contains(MatchesRegex("Programming ff\\.bin time: [0-9]+ ms\\(([0-9]+\\.[0-9][0-9]|n/a) kB/s, "
                                           "skip 2 chunks, total skip 32768 bytes\\)")));
  EXPECT_THAT(lines, Contains("=== Binary file programming completed: ff.bin(32768 bytes) ==="));
  EXPECT_EQ(*full->morvik_bin_size, 0x8000);

  cap.handler->clear();
  // Size 0 with the digest check on: the loader's digest of an empty range has to match the local
  // digest of no data.
  EXPECT_TRUE(op->dump_binary(DumpBinaryContext{0x200000, 0, true, 15}).empty());
  const auto dump_lines = cap.handler->messages();
  // Five heading lines, the time, two digests and the closing line.
  ASSERT_EQ(dump_lines.size(), 9u);
  EXPECT_THAT(std::vector<std::string>(dump_lines.begin(), dump_lines.begin() + 5),
              ElementsAre("=== Dumping data ===", "  target_address: 0x00200000", "  size: 0x00000000",
                          "  check_sha256: True", "  timeout: 15 s"));
  EXPECT_THAT(dump_lines[5], MatchesRegex("Dump time: [0-9]+\\.[0-9]{3}\\(([0-9]+\\.[0-9]{3}|n/a) kB/s\\) ms"));
  EXPECT_EQ(dump_lines[6], "SHA256 from device: e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(dump_lines[7], "SHA256 from dumped: e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(dump_lines[8], "=== Dump completed ===");
}

// The chip answers with a wrong digest, which has to fail both a verification after programming
// and a checked dump, each with its own error code: 108003 and 108001.
TEST_F(MorvikOperationTest, DigestMismatchesFailWithoutRows) {
  testing::sim::ChipFaults faults;
  faults.wrong_sha = true;
  start_chip(faults);
  auto full = fresh_full_report();
  auto op = connected(full);
  testing::ScopedLogCapture cap(LOGGER);

  ProgramBinaryContext ctx;
  ctx.target_address = 0x200000;
  ctx.binary_title = "app";
  ctx.binary_data = Bytes(1000, 0x42);
  try {
    op->program_binary(ctx);
    ADD_FAILURE() << "no error";
  } catch (const error::MorvikTaskError& e) {
    EXPECT_EQ(e.error_code(), 108003);
    EXPECT_EQ(e.message, "SHA256 verification failed - hash mismatch");
  }
  bool error_line = false;
  // Looks for the level as well as the text, which a comparison of plain messages would miss.
  for (const auto& r : cap.handler->records()) {
    error_line |= r.levelno == logging::ERROR && r.message == "SHA256 verification FAILED!";
  }
  EXPECT_TRUE(error_line);
  // The row and the totals come after verification in program_binary, so the failure leaves no
  // file and the zeros unchanged, although the programming itself went through.
  EXPECT_FALSE(image_rows_exist());
  EXPECT_EQ(*full->full_programming_time_ms, 0);
  EXPECT_EQ(*full->full_verification_time_ms, 0);
  EXPECT_EQ(*full->morvik_bin_size, 0);

  cap.handler->clear();
  try {
    op->dump_binary(DumpBinaryContext{0x200000, 1000, true, 15});
    ADD_FAILURE() << "no error";
  } catch (const error::MorvikTaskError& e) {
    EXPECT_EQ(e.error_code(), 108001);
    const auto lines = cap.handler->messages();
    ASSERT_GE(lines.size(), 2u);
    // check_sha256 logs the two digests last and then throws. Both prefixes, "SHA256 from device:
    // " and "SHA256 from dumped: ", are 20 characters long, so what follows is the digest.
    const std::string device = lines[lines.size() - 2].substr(20), dumped = lines.back().substr(20);
    // 32 hex digits stand for the 16 compared bytes.
    EXPECT_EQ(device.size(), 32u);
    EXPECT_EQ(dumped.size(), 32u);
    EXPECT_EQ(e.message, "SHA256 mismatch: " + device + " != " + dumped);
  }
  EXPECT_THAT(cap.handler->messages(), Not(Contains("=== Dump completed ===")));
}

// Switching the check off skips the digest request but nothing around it: the start, time and
// success lines, the CSV row and the totals are still produced.
TEST_F(MorvikOperationTest, DisabledVerificationStillWritesItsLinesAndRow) {
  start_chip();
  auto full = fresh_full_report();
  auto op = connected(full);
  testing::ScopedLogCapture cap(LOGGER);
  ProgramBinaryContext ctx;
  ctx.target_address = 0x1000;
  ctx.check_program_sha256 = false;
  ctx.binary_title = "nvds";
  ctx.binary_data = Bytes(600, 0x5A);
  op->program_binary(ctx);
  EXPECT_EQ(commands_with_opcode(0x76), 0u);
  // Read from the chip's memory directly, as no digest vouches for the data in this test.
  EXPECT_EQ(chip_->read_memory(0x1000, 600), ctx.binary_data);
  const auto lines = cap.handler->messages();
  const auto at = std::find(lines.begin(), lines.end(), "=== Verifying nvds SHA256 start ===");
  ASSERT_NE(at, lines.end());
  // Guards the index accesses below, which reach up to at[4].
  ASSERT_GE(lines.end() - at, 5);
  EXPECT_EQ(at[1], "SHA256 verification disabled, skipping verification");
  EXPECT_THAT(at[2], MatchesRegex("Verification time: [0-9]+ ms"));
  EXPECT_EQ(at[3], "=== Verifying nvds SHA256 successfully ===");
  EXPECT_EQ(at[4], "=== Binary file programming completed: nvds(600 bytes) ===");
  const auto rows = CsvReportHelper::read_csv_as_dicts(csv_report::MorvikSpendTimeReport::type());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].values.at("file"), "nvds");
  EXPECT_EQ(rows[0].values.at("serial"), pty_.port());
  // The time column is filled even though nothing was verified, because the skipped phase is timed
  // like a real one.
  EXPECT_NE(rows[0].values.at("verification_time_ms"), "");
}

// Without a full report program_binary fails, but only after the row is written; the single row
// found afterwards fixes that order.
TEST_F(MorvikOperationTest, ImageRowIsWrittenBeforeAMissingFullReportFails) {
  start_chip();
  auto op = connected(nullptr);
  ProgramBinaryContext ctx;
  ctx.target_address = 0x1000;
  ctx.binary_title = "x";
  ctx.binary_data = Bytes(10, 1);
  EXPECT_THROW(op->program_binary(ctx), error::AssertionFailure);
  EXPECT_EQ(CsvReportHelper::read_csv_as_dicts(csv_report::MorvikSpendTimeReport::type()).size(), 1u);
}

TEST_F(MorvikOperationTest, BaudRateRefusedOrUnfitLeavesThePortAtItsRate) {
  testing::sim::ChipFaults faults;
  // The chip answers the baud rate command, opcode 0xF872, with status 12, which returns as the
  // last digits of error code 101012.
  faults.status_for_opcode[0xF872] = 12;
  start_chip(faults);
  auto op = connected();
  try {
    op->change_baudrate(ChangeBaudrateContext{921600, 1000});
    ADD_FAILURE() << "no error";
  } catch (const error::HciStatusError& e) {
    EXPECT_EQ(e.error_code(), 101012);
  }
  // The error left change_baudrate before the reopen, so the host still runs at the rate the chip
  // is using.
  EXPECT_EQ(pty_.host_baudrate(), 115200);
  EXPECT_TRUE(op->morvik_serial_module()->is_open());

  const auto sent = chip_->received_commands().size();
  try {
    // The rate fits here, but the delay of 65536 is one more than 16 bits can hold, so building
    // the packet fails and nothing is sent.
    op->change_baudrate(ChangeBaudrateContext{921600, 65536});
    ADD_FAILURE() << "no error";
  } catch (const error::ValueError& e) {
    EXPECT_THAT(std::string(e.what()), ::testing::StartsWith("Cannot pack value "));
  }
  EXPECT_EQ(chip_->received_commands().size(), sent);
  EXPECT_EQ(pty_.host_baudrate(), 115200);

  // Rates that do not fit: the packet's field refuses what it cannot hold, the port's check what
  // fits the field but not the port (cut down to the port's type, 2^32 + 115200 would become
  // 115200 on our side only). Both come after the announcing lines and before anything is sent.
  struct Unfit {
    std::int64_t rate;
    std::string error;
  };
  // The first two lie outside 0 to 4294967295 and are refused by the packet: 4294967296 + 115200 =
  // 4295082496. The third, 2147483648, fits the field and is stopped by the port's check, hence
  // its different message.
  const std::vector<Unfit> unfit = {
      {-1, "Cannot pack value -1 "},
      {(std::int64_t{1} << 32) + 115200, "Cannot pack value 4295082496 "},
      {std::int64_t{1} << 31, "Not a valid baudrate: 2147483648"},
  };
  for (const auto& u : unfit) {
    SCOPED_TRACE(u.rate);
    testing::ScopedLogCapture cap(LOGGER);
    try {
      op->change_baudrate(ChangeBaudrateContext{u.rate, 1000});
      ADD_FAILURE() << "no error";
    } catch (const error::ValueError& e) {
      EXPECT_THAT(std::string(e.what()), ::testing::StartsWith(u.error));
    }
    EXPECT_THAT(cap.handler->messages(), ElementsAre("=== Baudrate change phase ===",
                                                     "Changing baudrate to " + std::to_string(u.rate) + "..."));
    EXPECT_EQ(chip_->received_commands().size(), sent);
    EXPECT_EQ(pty_.host_baudrate(), 115200);
    EXPECT_TRUE(op->morvik_serial_module()->is_open());
  }
  EXPECT_TRUE(op->get_prog_info());  // the link still works at the old rate
}

// An initial rate beyond 32 bits must be refused as a whole, not cut down to 115200. The check
// stands before the module is built, so neither module nor agent exists afterwards, and the line
// about opening the port is missing from the log.
TEST_F(MorvikOperationTest, InitialRateThePortCannotTakeOpensNothing) {
  start_chip();
  testing::ScopedLogCapture cap(LOGGER);
  MorvikOperation op(MorvikOperationInitContext{pty_.port(), (std::int64_t{1} << 32) + 115200});
  cap.handler->clear();
  try {
    op.init_morvik_serial();
    ADD_FAILURE() << "no error";
  } catch (const error::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Not a valid baudrate: 4295082496");
  }
  EXPECT_EQ(op.morvik_serial_module(), nullptr);
  EXPECT_EQ(op.agent(), nullptr);
  EXPECT_THAT(cap.handler->messages(), ElementsAre("=== Initialize morvik serial port ==="));
}

// The early return looks at the initial rate of 115200, so asking twice for 921600 sends two
// commands. The second one goes out at 921600 and must still be understood.
TEST_F(MorvikOperationTest, RepeatedChangeToTheSameRateSendsAgainAtTheCurrentRate) {
  start_chip();
  auto op = connected();
  for (int i = 0; i < 2; ++i) {
    op->change_baudrate(ChangeBaudrateContext{921600, 1000});
    EXPECT_EQ(pty_.host_baudrate(), 921600);
    // The chip changes its rate in its own time, so the test waits for it; otherwise the next
    // command could arrive while the two sides differ.
    ASSERT_TRUE(chip_->wait_until([&] { return chip_->baudrate() == 921600; }));
  }
  EXPECT_EQ(commands_with_opcode(0x72), 2u);
  EXPECT_TRUE(op->get_prog_info());  // the link works at the new rate
}

// Without a boot event the wait must end in error 103003, and the operation must still close
// properly afterwards. The second close has to be silent.
TEST_F(MorvikOperationTest, SilentLoaderAndClosing) {
  testing::sim::ChipFaults faults;
  faults.no_boot_event = true;
  start_chip(faults);
  testing::ScopedLogCapture cap(LOGGER);
  MorvikOperation op(MorvikOperationInitContext{pty_.port(), 115200});
  op.init_morvik_serial();
  try {
    // Half a second in place of the default 3.0 s keeps the test short.
    op.wait_for_boot_event(WaitBootEventContext{0.5});
    ADD_FAILURE() << "no error";
  } catch (const error::DeviceIoModuleError& e) {
    EXPECT_EQ(e.error_code(), 103003);
  }
  op.close_morvik_serial();
  EXPECT_EQ(op.morvik_serial_module(), nullptr);
  EXPECT_NE(op.agent(), nullptr);  // the chain stays, bound to the closed port
  cap.handler->clear();
  // The module pointer is already null, so the call returns before its log line.
  op.close_morvik_serial();
  EXPECT_TRUE(cap.handler->messages().empty());
}

}  // namespace
}  // namespace morvik::operation
