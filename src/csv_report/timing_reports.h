// The timing report records: one row per loader upload (xmodem_spend_time.csv), per programmed
// image (program_one_bin.csv) and per complete programming run (program_full_spend_time.csv).
//
//   XmodemSpendTimeReport r;                   // timestamp = now; every other column absent
//   r.ram_size = 10240;
//   r.upload_ms = whole_milliseconds(upload_end - upload_start);
//   CsvReportHelper::append(r);                // derives upload_speed_kBps, writes the row
//
// Columns hold what their writers assign, unconverted: a real column (lib::Number) given a
// whole number holds, and is written as, a whole number. Durations are whole milliseconds cut
// toward zero; speeds are bytes per millisecond (kB/s), unrounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "csv_report/csv_report_helper.h"
#include "lib/number_text.h"
#include "record/record.h"

namespace morvik::csv_report {

// Whole milliseconds of a duration, the fraction cut off toward zero (12.9 ms -> 12).
template <class Rep, class Period>
std::int64_t whole_milliseconds(std::chrono::duration<Rep, Period> d) {
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// One upload of the loader image by XMODEM.
struct XmodemSpendTimeReport : CsvReportAutoCalculate {
  record::DateTime timestamp = std::chrono::system_clock::now();
  std::optional<record::DateTime> cmd_start_timestamp;
  std::optional<record::DateTime> xmodem_flow_start_timestamp;
  std::optional<std::string> serial;
  std::optional<std::string> ram_file;
  std::optional<std::int64_t> ram_size;
  std::optional<std::int64_t> init_ms;
  std::optional<std::int64_t> upload_ms;
  std::optional<lib::Number> upload_speed_kBps;

  // Absent ram_size and upload_ms become 0; the speed is ram_size / upload_ms (a real) when
  // both are non-zero, else the whole number 0.
  void update_before_save() override;
  static const record::RecordType& type();
};

// One image programmed through the loader.
struct MorvikSpendTimeReport : CsvReportAutoCalculate {
  record::DateTime timestamp = std::chrono::system_clock::now();
  std::optional<record::DateTime> cmd_start_timestamp;
  std::optional<std::string> serial;
  std::optional<std::string> file;
  std::optional<std::int64_t> size;
  std::optional<lib::Number> programming_time_ms;
  std::optional<lib::Number> programming_speed_kBps;
  std::optional<lib::Number> verification_time_ms;

  // The speed is size / programming_time_ms (a real) when both are present and the time is
  // above 0; otherwise the speed column keeps what it holds.
  void update_before_save() override;
  static const record::RecordType& type();
};

// One complete programming run; the programming task owns it and the operations add to it.
struct ProgramFullSpendTimeReport : CsvReportAutoCalculate {
  record::DateTime timestamp = std::chrono::system_clock::now();
  std::optional<record::DateTime> cmd_start_timestamp;
  std::optional<std::string> serial;
  std::optional<std::string> xmodem_ram_file;
  std::optional<std::int64_t> xmodem_ram_size;
  std::optional<std::int64_t> xmodem_init_ms;
  std::optional<std::int64_t> xmodem_upload_ms;
  std::optional<std::string> morvik_file;
  std::optional<std::int64_t> morvik_bin_size;
  std::optional<lib::Number> wait_morvik_boot_event_time_ms;
  std::optional<std::int64_t> morvik_init_ms;
  std::optional<std::int64_t> full_programming_time_ms;
  std::optional<std::int64_t> full_verification_time_ms;

  // Nothing is derived: every column holds what its writers left in it.
  void update_before_save() override {}
  static const record::RecordType& type();
};

}  // namespace morvik::csv_report
