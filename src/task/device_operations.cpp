#include "task/device_operations.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "csv_report/csv_report_helper.h"
#include "error/plain_errors.h"

namespace morvik::task {

void DeviceOperations::bring_up_to_loader_port(operation::MorvikBootSource mode) {
  reset_operation->execute_reset_phase();
  if (mode == operation::MorvikBootSource::RAM) xmodem_operation->execute_ram_mode_phase();
  morvik_operation->init_morvik_serial();
}

std::int64_t file_size_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    throw error::OsError(fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path));
  }
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

std::shared_ptr<csv_report::ProgramFullSpendTimeReport> new_program_full_report(record::DateTime start_timestamp,
                                                                                const std::string& serial,
                                                                                const std::string& ram_image,
                                                                                const std::string& input_path) {
  auto report = std::make_shared<csv_report::ProgramFullSpendTimeReport>();
  report->cmd_start_timestamp = start_timestamp;
  report->serial = serial;
  report->xmodem_ram_file = ram_image;
  report->xmodem_ram_size = file_size_of(ram_image);
  report->morvik_file = input_path;
  file_size_of(input_path);
  report->morvik_bin_size = 0;
  report->full_programming_time_ms = 0;
  report->full_verification_time_ms = 0;
  return report;
}

void append_program_full_report(csv_report::ProgramFullSpendTimeReport& report,
                                const DeviceOperations::LoaderStartTimes& times) {
  report.morvik_init_ms = times.init_ms;
  // A real column, but it holds whole milliseconds and is written as such ("41", not "41.0").
  report.wait_morvik_boot_event_time_ms = lib::Number(static_cast<long long>(times.boot_wait_ms));
  csv_report::CsvReportHelper::append(report);
}

}  // namespace morvik::task
