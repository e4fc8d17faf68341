/*
 * Programs a binary file through the loader and fills in a full report of the run. The constructor
 * prepares the report and the device operations; run() then starts the loader, programs the file
 * and completes the report inside the shared device frame.
 */
#include "task/task_program_bin_file.h"

#include <chrono>

#include "error/enum_utils.h"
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
  // The report must exist before the operations are built, because they receive it together with
  // the same start timestamp.
  full_report_ = new_program_full_report(start_timestamp_, ctx_.serial, ctx_.ram_image, ctx_.bin_path);
  ops_ = DeviceOperations::build(ctx_, start_timestamp_, full_report_);
}

void TaskProgramBinFile::run() {
  run_in_device_frame(logger(), "TaskProgrammingBinFile", enum_text(ctx_.morvik_mode), [this] { run_body(); },
                      {[this] { ops_.stop_reset_support(); }, [this] { ops_.close_loader_port(); }});
}

void TaskProgramBinFile::run_body() {
  const auto times = ops_.start_loader_for_programming(ctx_);
  ops_.morvik_operation->program_binary_file(ctx_.to_program_binary_file_context());
  // Reached only when programming did not throw, so a failed run skips this step.
  append_program_full_report(*full_report_, times);
}

}  // namespace morvik::task
