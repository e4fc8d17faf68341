#include "task/device_operations.h"

#include "csv_report/csv_report_helper.h"
#include "deviceio/serial_io_entry.h"
#include "operation/image_files.h"

namespace morvik::task {

void DeviceOperations::bring_up_to_loader_port(operation::MorvikBootSource mode) {
  // A loader image that cannot be uploaded is refused before the chip is reset for it.
  if (mode == operation::MorvikBootSource::RAM) operation::check_ram_image(xmodem_operation->ctx().ram_image);
  // The ports the run opens for the chip are held first: a run whose port another process holds
  // is refused before it resets the chip under that process, and the run keeps them from phase to
  // phase (the upload's port closes before the loader's opens).
  std::vector<platform::SerialPortLock> locks;
  if (mode == operation::MorvikBootSource::RAM) {
    locks.push_back(deviceio::hold_serial_port(xmodem_operation->ctx().xmodem_serial));
  }
  locks.push_back(deviceio::hold_serial_port(morvik_operation->ctx().morvik_serial));
  port_locks = std::move(locks);
  reset_operation->execute_reset_phase();
  if (mode == operation::MorvikBootSource::RAM) xmodem_operation->execute_ram_mode_phase();
  morvik_operation->init_morvik_serial();
}

std::shared_ptr<csv_report::ProgramFullSpendTimeReport> new_program_full_report(record::DateTime start_timestamp,
                                                                                const std::string& serial,
                                                                                const std::string& ram_image,
                                                                                const std::string& input_path) {
  auto report = std::make_shared<csv_report::ProgramFullSpendTimeReport>();
  report->cmd_start_timestamp = start_timestamp;
  report->serial = serial;
  report->xmodem_ram_file = ram_image;
  report->xmodem_ram_size = operation::ram_image_size(ram_image);
  report->morvik_file = input_path;
  operation::image_file_size(input_path);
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
