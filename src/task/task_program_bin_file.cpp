#include "task/task_program_bin_file.h"

#include <chrono>

#include "csv_report/csv_report_helper.h"
#include "lib/enum_utils.h"
#include "logger/logging.h"
#include "task/device_task.h"

namespace morvik::task {
namespace {

logging::Logger& logger() {
  static logging::Logger& log = logging::get_logger("Task.task_program_bin_file");
  return log;
}

}  // namespace

TaskProgramBinFile::TaskProgramBinFile(TaskProgramBinFileContext& ctx)
    : ctx_(ctx), start_timestamp_(std::chrono::system_clock::now()) {
  full_report_ = std::make_shared<csv_report::ProgramFullSpendTimeReport>();
  full_report_->cmd_start_timestamp = start_timestamp_;
  full_report_->serial = ctx_.serial;
  full_report_->xmodem_ram_file = ctx_.ram_image;
  full_report_->xmodem_ram_size = file_size_of(ctx_.ram_image);
  full_report_->morvik_file = ctx_.bin_path;
  // Read here so that a missing input fails before anything is opened; the loader operation
  // adds each programmed image's size to a column that starts at 0, so the row holds the
  // programmed bytes (the file's size) once.
  file_size_of(ctx_.bin_path);
  full_report_->morvik_bin_size = 0;
  full_report_->full_programming_time_ms = 0;
  full_report_->full_verification_time_ms = 0;
  ops_ = DeviceOperations::build(ctx_, start_timestamp_, full_report_);
}

void TaskProgramBinFile::run() {
  run_in_device_frame(logger(), "TaskProgrammingBinFile", enum_text(ctx_.morvik_mode), [this] { run_body(); },
                      {[this] { ops_.stop_reset_support(); }, [this] { ops_.close_loader_port(); }});
}

void TaskProgramBinFile::run_body() {
  ops_.bring_up_to_loader_port(ctx_.morvik_mode);
  auto& morvik = *ops_.morvik_operation;

  const auto wait_start = std::chrono::steady_clock::now();
  morvik.wait_for_boot_event();
  const std::int64_t wait_boot_event_spend_time = whole_ms_since(wait_start);

  const auto init_start = std::chrono::steady_clock::now();
  morvik.change_baudrate(ctx_.to_change_baudrate_context());
  morvik.get_prog_info();
  const std::int64_t init_spend_time = whole_ms_since(init_start);

  morvik.program_binary_file(ctx_.to_program_binary_file_context());

  full_report_->morvik_init_ms = init_spend_time;
  full_report_->wait_morvik_boot_event_time_ms = lib::Number(static_cast<double>(wait_boot_event_spend_time));
  csv_report::CsvReportHelper::append(*full_report_);
}

}  // namespace morvik::task
