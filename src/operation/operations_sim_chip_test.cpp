// The three operations together against the simulated chip, as a programming task drives them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "csv_report/csv_report_helper.h"
#include "csv_report/timing_reports.h"
#include "operation/morvik_operation.h"
#include "operation/reset_operation.h"
#include "operation/xmodem_operation.h"
#include "testing/log_capture.h"
#include "testing/pty_pair.h"
#include "testing/sim_chip/sim_chip.h"
#include "testing/temp_dir.h"

namespace morvik::operation {
namespace {

using namespace std::chrono_literals;
using csv_report::CsvReportHelper;
using testing::sim::ChipConfig;
using testing::sim::ChipMode;
using testing::sim::ReceivedItem;
using testing::sim::SimChip;

// Builds test data that differs from one 1K block to the next. The first term repeats every 256
// bytes, so without the block term all blocks of an image would be identical and a lost or swapped
// block could pass unseen. With seed 1, byte 0 is 1, byte 1 is 132 and byte 1024 is 8.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed + (i >> 10) * 7) & 0xFF);
  return b;
}

// The string is built from an iterator range, so zero bytes in the pattern are kept and do not end
// the text.
void write_bytes(const std::filesystem::path& p, const Bytes& b) { testing::write_file(p, std::string(b.begin(), b.end())); }

// Reads a CSV cell as a whole number. A missing column or a text that does not start with a number
// throws, which fails the test.
std::int64_t cell(const csv_report::CsvDictRow& row, const std::string& name) { return std::stoll(row.values.at(name)); }

TEST(OperationsOnSimChip, RamModeBringUpProgramDumpEraseAndTimingRows) {
  testing::TempDir dir;
  // The loader and app paths below are relative, so the working directory has to be the temporary
  // one before they are written. Locals are destroyed in reverse order, so this one goes before
  // the directory object does.
  testing::ScopedCwd cwd(dir.path());
  testing::ScopedLogCapture cap;
  testing::PtyPair pty;
  ChipConfig config;
  config.mode = ChipMode::BOOT_ROM;
  config.pacing = false;
  SimChip chip(pty, config);

  std::filesystem::create_directories("binfile");
  // 5000 bytes is not a multiple of 1024: four full blocks take 4096 bytes and the fifth carries
  // the last 904, so the padding is exercised too.
  const Bytes loader = pattern(5000, 1);
  write_bytes("binfile/morvik.bin", loader);
  const Bytes app = pattern(40000, 2);
  write_bytes("app.bin", app);
  const Bytes settings = pattern(3000, 3);

  // What a programming task sets up when it is built.
  const auto start_time = std::chrono::system_clock::now();
  // Both operations get this one record through the shared pointer, so their figures gather in it.
  // The totals start at zero because the checks at the end compare them with sums over the two
  // programming calls.
  auto full = std::make_shared<csv_report::ProgramFullSpendTimeReport>();
  full->cmd_start_timestamp = start_time;
  full->serial = pty.port();
  full->morvik_bin_size = 0;
  full->full_programming_time_ms = 0;
  full->full_verification_time_ms = 0;

  ResetOperation reset(ResetOperationInitContext{});
  XmodemOperationInitContext xctx;
  // Just the port is set. The image path keeps its default, binfile/morvik.bin, which is why the
  // loader was written under that name.
  xctx.xmodem_serial = pty.port();
  XmodemOperation xmodem(xctx, start_time, full);
  MorvikOperation morvik(MorvikOperationInitContext{pty.port(), 115200}, start_time, full);

  reset.execute_reset_phase();
  xmodem.execute_ram_mode_phase();
  // The upload phase must leave no serial module behind, since the loader connection opens the
  // same port next.
  EXPECT_EQ(xmodem.xmodem_serial_module(), nullptr);

  morvik.init_morvik_serial();
  morvik.wait_for_boot_event();
  morvik.change_baudrate(ChangeBaudrateContext{1000000, 1000});
  EXPECT_EQ(pty.host_baudrate(), 1000000);
  // The two ends need not switch at the same moment, so the chip's rate is waited for. An ASSERT
  // stops here because the steps below talk at the new rate.
  ASSERT_TRUE(chip.wait_until([&] { return chip.baudrate() == 1000000; }));
  EXPECT_TRUE(morvik.get_prog_info());
  EXPECT_EQ(morvik.ram_buffer_start(), config.ram_buffer.start);
  EXPECT_EQ(morvik.ram_buffer_size(), config.ram_buffer.size);

  ProgramBinFileContext file_ctx;
  file_ctx.target_address = 0x200000;
  file_ctx.bin_file_path = "app.bin";
  // 0x10000 is 65536 bytes, enough to cover the 40000 bytes of the app.
  file_ctx.erase_size = 0x10000;
  morvik.program_binary_file(file_ctx);
  ProgramBinaryContext image_ctx;
  image_ctx.target_address = 0x1000;
  image_ctx.binary_title = "settings";
  image_ctx.binary_data = settings;
  morvik.program_binary(image_ctx);

  EXPECT_EQ(morvik.dump_binary(DumpBinaryContext{0x200000, 40000, true, 15}), app);
  EXPECT_EQ(morvik.dump_binary(DumpBinaryContext{0x1000, 3000, true, 15}), settings);
  morvik.erase_data(EraseDataContext{0x200000, 0x10000, "app", 5.0});
  // Reads the chip's memory directly, so the result does not depend on the dump command. The range
  // also covers the 25536 bytes behind the app.
  EXPECT_EQ(chip.read_memory(0x200000, 0x10000), Bytes(0x10000, 0xFF));
  morvik.close_morvik_serial();
  reset.module_stop();

  // The wire: receiver reset, start byte, version query, then the 1K blocks of the loader. A host
  // that finds the version's answer late asks again before it sends the first block.
  std::vector<ReceivedItem> rom;
  for (const auto& item : chip.received()) {
    if (item.kind == ReceivedItem::Kind::ROM_BYTE || item.kind == ReceivedItem::Kind::XMODEM_BLOCK) rom.push_back(item);
  }
  // Nine is four single bytes plus the five blocks that 5000 bytes need. A repeated version query
  // makes the list longer, hence the lower bound.
  ASSERT_GE(rom.size(), 9u);
  EXPECT_EQ(rom[0].bytes, Bytes{0x55});
  EXPECT_EQ(rom[1].bytes, Bytes{0x18});
  EXPECT_EQ(rom[2].bytes, Bytes{0x55});
  EXPECT_EQ(rom[3].bytes, Bytes{0x56});
  std::size_t first_block = 4;
  while (first_block < rom.size() && rom[first_block].bytes == Bytes{0x56}) ++first_block;
  ASSERT_LT(first_block, rom.size());
  EXPECT_EQ(rom[first_block].kind, ReceivedItem::Kind::XMODEM_BLOCK);
  // An XMODEM header: 0x02 announces a 1024-byte block, 0x01 is the block number and 0xFE its
  // complement, 0xFF - 0x01.
  EXPECT_EQ(Bytes(rom[first_block].bytes.begin(), rom[first_block].bytes.begin() + 3), (Bytes{0x02, 0x01, 0xFE}));
  // 3 header bytes, 1024 data bytes and 2 CRC bytes make 1029.
  EXPECT_EQ(rom[first_block].bytes.size(), 1029u);
  Bytes padded = loader;
  // XMODEM has no length field, so the last block is filled with 0x1A: 5120 - 5000 = 120 filler
  // bytes reach the chip's RAM.
  padded.resize(5 * 1024, 0x1A);
  EXPECT_EQ(chip.xmodem_image(), padded);

  // The timing rows, and the full-process record appended as the task does last.
  CsvReportHelper::append(*full);
  const auto xrows = CsvReportHelper::read_csv_as_dicts(csv_report::XmodemSpendTimeReport::type());
  const auto irows = CsvReportHelper::read_csv_as_dicts(csv_report::MorvikSpendTimeReport::type());
  const auto frows = CsvReportHelper::read_csv_as_dicts(csv_report::ProgramFullSpendTimeReport::type());
  ASSERT_EQ(xrows.size(), 1u);
  // One row for the app and one for the settings, in call order; the dumps and the separate erase
  // add none.
  ASSERT_EQ(irows.size(), 2u);
  ASSERT_EQ(frows.size(), 1u);
  EXPECT_EQ(xrows[0].values.at("serial"), pty.port());
  EXPECT_EQ(xrows[0].values.at("ram_file"), "binfile/morvik.bin");
  EXPECT_EQ(cell(xrows[0], "ram_size"), 5000);
  EXPECT_GE(cell(xrows[0], "init_ms"), 200);
  EXPECT_GE(cell(xrows[0], "upload_ms"), 200);
  // Both records were given the same start_time, so equal texts tie the rows of one run together.
  EXPECT_EQ(xrows[0].values.at("cmd_start_timestamp"), frows[0].values.at("cmd_start_timestamp"));
  EXPECT_EQ(frows[0].values.at("xmodem_init_ms"), xrows[0].values.at("init_ms"));
  EXPECT_EQ(frows[0].values.at("xmodem_upload_ms"), xrows[0].values.at("upload_ms"));
  EXPECT_EQ(irows[0].values.at("file"), "app.bin");
  EXPECT_EQ(cell(irows[0], "size"), 40000);
  EXPECT_EQ(irows[1].values.at("file"), "settings");
  EXPECT_EQ(cell(irows[1], "size"), 3000);
  EXPECT_EQ(cell(frows[0], "full_programming_time_ms"),
            cell(irows[0], "programming_time_ms") + cell(irows[1], "programming_time_ms"));
  EXPECT_EQ(cell(frows[0], "full_verification_time_ms"),
            cell(irows[0], "verification_time_ms") + cell(irows[1], "verification_time_ms"));
  // 40000 + 3000 bytes programmed; the loader's own 5000 bytes are not part of this figure.
  EXPECT_EQ(cell(frows[0], "morvik_bin_size"), 43000);

  // The loader operation's lines of the connection steps.
  const auto lines = cap.handler->messages_of("Task.TaskOperation.morvik_operation");
  // Nineteen lines run from the constructor's first message to the erase time of the app, and
  // their order is checked. Later lines are looked up by content.
  const std::vector<std::string> connection(lines.begin(), lines.begin() + 19);
  EXPECT_THAT(connection,
              ::testing::ElementsAre("MorvikOperation initialized:", "  Morvik serial: " + pty.port(),
                                     "=== Initialize morvik serial port ===",
                                     "Opening morvik serial port: " + pty.port() + " at 115200 baudrate",
                                     "Morvik serial port " + pty.port() + " opened successfully",
                                     "Waiting for boot event from device...", "Boot event received successfully!",
                                     "=== Baudrate change phase ===", "Changing baudrate to 1000000...",
                                     "=== Send prog info request ===", "Prog info response received:",
                                     " App version: 0x0102", "  Protocol version: 0x0001",
                                     "  RAM buffer start: 0x00020000", "  RAM buffer size: 0x00004000",
                                     "=== Programming binary file: app.bin ===", "Reading firmware binary: app.bin",
                                     "=== Erasing data from 0x00200000 with size 0x00010000 ===",
                                     ::testing::MatchesRegex("Erase time: [0-9]+ ms")));
  EXPECT_THAT(lines, ::testing::Contains(::testing::MatchesRegex(
                         "Programming app\\.bin time: [0-9]+ ms\\(([0-9]+\\.[0-9][0-9]|n/a) kB/s\\)")));
  EXPECT_THAT(lines, ::testing::Contains("=== Binary file programming completed: app.bin(40000 bytes) ==="));
  EXPECT_THAT(lines, ::testing::Contains("=== Erasing app from 0x00200000 with size 0x00010000 ==="));
  EXPECT_EQ(lines.back(), "Morvik serial port closed");
}

}  // namespace
}  // namespace morvik::operation
