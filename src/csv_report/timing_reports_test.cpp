/*
 * Checks the derived speeds, the cutting of durations, the exact bytes of the three report files
 * and the registration of their names. The speed tests call update_before_save directly and
 * compare the text a cell would show, so a whole 0 and a real 0.0 count as different. The golden
 * test goes through CsvReportHelper::append in a temporary working directory, so it covers
 * derivation, header and quoting together. Its times are fixed local times, because the files show
 * local time.
 */
#include "csv_report/timing_reports.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "csv_report/csv_format.h"
#include "testing/temp_dir.h"

namespace morvik::csv_report {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Builds a time on 4 March 2025: tm counts years from 1900 and months from 0, so 2 is March. The
// -1 lets mktime work out whether daylight saving applies. Microseconds are added afterwards
// because tm has no field for them; 89000 shows as .089000.
record::DateTime local_time(int h, int mi, int s, int us = 0) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(us);
}

// The cell a real column shows, or "<absent>".
std::string cell(const std::optional<lib::Number>& n) {
  // Goes through the codec and the cell formatter, so the tests compare the text a report would
  // hold, and an absent value stays distinct from an empty or zero one.
  return n ? csv_format::cell_text(record::FieldCodec<lib::Number>::get(*n)) : "<absent>";
}

TEST(TimingReports, XmodemSpeedAndDefaultsOfItsInputs) {
  struct Row {
    std::optional<std::int64_t> ram_size, upload_ms;
    std::optional<lib::Number> assigned_speed;
    std::int64_t want_ram_size, want_upload_ms;
    std::string want_speed;  // as the cell shows it
  };
  // 1000 bytes in 8 ms give 125.0, and 1000 in 3 ms show that the quotient is not rounded. Where
  // either input is 0 the result is the whole 0, even over an assigned 9.5.
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, std::nullopt, 0, 0, "0"},
      {10240, 0, std::nullopt, 10240, 0, "0"},  // under one millisecond
      {0, 250, std::nullopt, 0, 250, "0"},      // a whole 0, not 0.0
      {1000, 8, std::nullopt, 1000, 8, "125.0"},
      {1000, 0, lib::Number(9.5), 1000, 0, "0"},  // an assigned speed is replaced
      {1000, 3, std::nullopt, 1000, 3, "333.3333333333333"},
      {1000, -4, std::nullopt, 1000, -4, "-250.0"},  // the wall clock set back
  };
  for (const auto& row : rows) {
    XmodemSpendTimeReport r;
    r.ram_size = row.ram_size;
    r.upload_ms = row.upload_ms;
    r.upload_speed_kBps = row.assigned_speed;
    r.update_before_save();
    r.update_before_save();  // a second call changes nothing further
    EXPECT_EQ(r.ram_size, row.want_ram_size);
    EXPECT_EQ(r.upload_ms, row.want_upload_ms);
    EXPECT_EQ(cell(r.upload_speed_kBps), row.want_speed);
  }
}

// The rule differs from the XMODEM record: without a positive time nothing is computed, and the
// column keeps what it had.
TEST(TimingReports, PerImageSpeedOnlyForAPositiveTime) {
  struct Row {
    std::optional<std::int64_t> size;
    std::optional<lib::Number> time_ms;
    std::optional<lib::Number> assigned_speed;
    std::string want_speed;
  };
  // 4096 bytes in 32 ms give 128.0. A size of 0 is still divided and gives the real 0.0, whereas a
  // time of 0 or -7 leaves the speed absent.
  const std::vector<Row> rows = {
      {4096, lib::Number(0), std::nullopt, "<absent>"},
      {0, lib::Number(5), std::nullopt, "0.0"},
      {4096, lib::Number(32), std::nullopt, "128.0"},
      {1000, lib::Number(3), std::nullopt, "333.3333333333333"},
      {1000, lib::Number(-7), std::nullopt, "<absent>"},
      {std::nullopt, lib::Number(5), std::nullopt, "<absent>"},
      {4096, std::nullopt, lib::Number(1), "1"},  // a writer's own value is kept when nothing is computed
  };
  for (const auto& row : rows) {
    MorvikSpendTimeReport r;
    r.size = row.size;
    r.programming_time_ms = row.time_ms;
    r.programming_speed_kBps = row.assigned_speed;
    r.update_before_save();
    r.update_before_save();
    EXPECT_EQ(cell(r.programming_speed_kBps), row.want_speed);
    // The inputs must come through unchanged: this record fills in no defaults.
    EXPECT_EQ(r.size, row.size);
    EXPECT_EQ(r.programming_time_ms, row.time_ms);
  }
}

TEST(TimingReports, WholeMillisecondsAreCutTowardZero) {
  using namespace std::chrono;
  EXPECT_EQ(whole_milliseconds(microseconds(12900)), 12);
  EXPECT_EQ(whole_milliseconds(duration<double>(0.0129)), 12);
  EXPECT_EQ(whole_milliseconds(microseconds(999)), 0);
  // The negative case tells cutting from rounding down, which would give -13.
  EXPECT_EQ(whole_milliseconds(microseconds(-12900)), -12);
}

TEST(TimingReports, GoldenFilesOfTheThreeReports) {
  testing::TempDir dir;
  // append writes to a relative path, so the working directory must change before the first record
  // is written.
  testing::ScopedCwd cwd(dir.path());
  const auto start = local_time(5, 6, 7, 89000);

  XmodemSpendTimeReport x;
  x.timestamp = local_time(5, 6, 9);
  x.xmodem_flow_start_timestamp = local_time(5, 6, 8, 500);
  x.serial = "/dev/ttyUSB0";
  x.ram_file = "binfile/morvik.bin";
  x.ram_size = 1000;
  x.init_ms = 12;
  x.upload_ms = 8;
  CsvReportHelper::append(x);  // written by a dump task: no start time
  // Shows which columns get a default: ram_size, upload_ms and the speed become 0, while init_ms
  // stays an empty cell. As the second record in the file it also shows that the header is written
  // once.
  XmodemSpendTimeReport empty;
  empty.timestamp = local_time(5, 7, 0);
  empty.cmd_start_timestamp = start;
  CsvReportHelper::append(empty);
  EXPECT_EQ(read_file("logs/csv_report/xmodem_spend_time.csv"),
            "timestamp,cmd_start_timestamp,xmodem_flow_start_timestamp,serial,ram_file,ram_size,init_ms,upload_ms,"
            "upload_speed_kBps\r\n"
            "2025-03-04T05:06:09,,2025-03-04T05:06:08.000500,/dev/ttyUSB0,binfile/morvik.bin,1000,12,8,125.0\r\n"
            "2025-03-04T05:07:00,2025-03-04T05:06:07.089000,,,,0,,0,0\r\n");

  MorvikSpendTimeReport m;
  m.timestamp = local_time(5, 6, 10);
  m.cmd_start_timestamp = start;
  m.serial = "COM5";
  // The comma and the quotes force the cell into quotes, with each inner quote doubled.
  m.file = "app, \"main\".bin";
  m.size = 4096;
  m.programming_time_ms = 32;  // whole numbers in real columns stay whole
  m.verification_time_ms = 0;
  CsvReportHelper::append(m);
  // With a time of 0 no speed is derived, so its cell is empty between 0 and 3.
  MorvikSpendTimeReport zero;
  zero.timestamp = local_time(5, 6, 11);
  zero.size = 10;
  zero.programming_time_ms = 0;
  zero.verification_time_ms = 3;
  CsvReportHelper::append(zero);
  EXPECT_EQ(read_file("logs/csv_report/program_one_bin.csv"),
            "timestamp,cmd_start_timestamp,serial,file,size,programming_time_ms,programming_speed_kBps,"
            "verification_time_ms\r\n"
            "2025-03-04T05:06:10,2025-03-04T05:06:07.089000,COM5,\"app, \"\"main\"\".bin\",4096,32,128.0,0\r\n"
            "2025-03-04T05:06:11,,,,10,0,,3\r\n");

  // This record derives nothing, so the row must match the assignments below, and columns left
  // unset come out as empty cells.
  ProgramFullSpendTimeReport full;
  full.timestamp = local_time(5, 6, 7, 90000);
  full.cmd_start_timestamp = start;
  full.serial = "COM5";
  full.xmodem_ram_file = "binfile/morvik.bin";
  full.xmodem_ram_size = 1000;  // loader resident in RRAM: no upload columns
  full.morvik_file = "app.bin";
  full.morvik_bin_size = 4096;
  full.wait_morvik_boot_event_time_ms = 41;
  full.morvik_init_ms = 17;
  full.full_programming_time_ms = 32;
  full.full_verification_time_ms = 0;
  CsvReportHelper::append(full);
  EXPECT_EQ(read_file("logs/csv_report/program_full_spend_time.csv"),
            "timestamp,cmd_start_timestamp,serial,xmodem_ram_file,xmodem_ram_size,xmodem_init_ms,xmodem_upload_ms,"
            "morvik_file,morvik_bin_size,wait_morvik_boot_event_time_ms,morvik_init_ms,full_programming_time_ms,"
            "full_verification_time_ms\r\n"
            "2025-03-04T05:06:07.090000,2025-03-04T05:06:07.089000,COM5,binfile/morvik.bin,1000,,,app.bin,4096,41,17,"
            "32,0\r\n");
}

TEST(TimingReports, RegisteredAtStartUpUnderTheirFileNames) {
  // The copy is taken before this test calls type(), so those calls cannot add the entries it
  // looks for.
  const auto models = CsvReportHelper::get_registered_models();
  EXPECT_EQ(models.at(&XmodemSpendTimeReport::type()), "xmodem_spend_time.csv");
  EXPECT_EQ(models.at(&MorvikSpendTimeReport::type()), "program_one_bin.csv");
  EXPECT_EQ(models.at(&ProgramFullSpendTimeReport::type()), "program_full_spend_time.csv");

  // A new record: the time of its creation, every other column absent.
  const auto before = std::chrono::system_clock::now();
  // The clock is read before the record is built, so its default timestamp cannot be earlier.
  const ProgramFullSpendTimeReport r;
  EXPECT_GE(r.timestamp, before);
  // Walking the dumped columns also covers ones added later: a new column with a default value
  // would fail here under its own name.
  for (const auto& [name, value] : record::dump(r)) {
    if (name != "timestamp") {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(value)) << name;
    }
  }
}

}  // namespace
}  // namespace morvik::csv_report
