#include "task/task_program_qvr_file.h"

#include <chrono>

#include "archive/qvr_file_parser.h"
#include "error/enum_utils.h"
#include "lib/text_utils.h"
#include "logger/logging.h"
#include "platform/advisory_lock.h"
#include "task/device_task.h"

namespace morvik::task {
namespace {

logging::Logger& logger() {
  static logging::Logger& log = logging::get_logger("Task.task_program_qvr_file");
  return log;
}

}  // namespace

TaskProgramQvrFile::TaskProgramQvrFile(TaskProgramQvrFileContext& ctx)
    : ctx_(ctx), start_timestamp_(std::chrono::system_clock::now()) {
  full_report_ = new_program_full_report(start_timestamp_, ctx_.serial, ctx_.ram_image, ctx_.qvr_path);
  ops_ = DeviceOperations::build(ctx_, start_timestamp_, full_report_);
  logger().info("TaskProgramminQvrFile initialized:");
  logger().info("  Program binary: {}", lib::escape_controls(ctx_.qvr_path));
}

void TaskProgramQvrFile::run() {
  run_in_device_frame(logger(), "TaskProgramminQvrFile", enum_text(ctx_.morvik_mode), [this] { run_body(); },
                      {[this] { ops_.stop_reset_support(); }, [this] { ops_.close_loader_port(); }});
}

void TaskProgramQvrFile::run_body() {
  logger().info("Create QVR parser for file: {}", lib::escape_controls(ctx_.qvr_path));
  std::vector<archive::EraseFlashCommand> erase_flashs;
  std::vector<archive::EraseRramCommand> erase_rrams;
  std::vector<archive::FlashCommand> load_flashs;
  std::vector<archive::RramCommand> load_rrams;
  {
    // Read under the archive's shared lock, so that no append changes it halfway; the commands
    // are copies, and the device steps need no lock.
    const platform::ReplacedFileLock lock(ctx_.qvr_path, platform::LockKind::SHARED,
                                          [](const std::string& line) { logger().info("{}", line); });
    const archive::QvrFileParser parser(ctx_.qvr_path);
    erase_flashs = parser.get_erase_flash_commands();
    erase_rrams = parser.get_erase_rram_commands();
    load_flashs = parser.get_flash_commands();
    load_rrams = parser.get_rram_commands();
  }
  // The partition names come from the file and reach the log and the reports.
  for (auto& f : load_flashs) f.partition_name = lib::escape_controls(f.partition_name);
  for (auto& r : load_rrams) r.partition_name = lib::escape_controls(r.partition_name);
  if (load_flashs.empty() && load_rrams.empty()) {
    logger().warning("No commands found in QVR file");
    return;
  }

  const auto times = ops_.start_loader_for_programming(ctx_);
  auto& morvik = *ops_.morvik_operation;

  if (!erase_flashs.empty()) logger().info("Would erase {} flash regions from QVR file", erase_flashs.size());
  if (!erase_rrams.empty()) logger().info("Would erase {} rram regions from QVR file", erase_rrams.size());
  if (!load_rrams.empty()) logger().info("Would program {} rram blocks from QVR file", load_rrams.size());
  if (!load_flashs.empty()) logger().info("Would program {} flash blocks from QVR file", load_flashs.size());

  auto erase = [&](std::int64_t address, std::int64_t size, const std::string& name) {
    operation::EraseDataContext e;
    e.target_address = address;
    e.erase_size = size;
    e.partition_name = name;
    e.erase_timeout = ctx_.erase_timeout;
    morvik.erase_data(e);
  };
  for (const auto& r : erase_rrams) erase(r.region_start, r.region_size, "");
  for (const auto& f : erase_flashs) erase(f.address, f.region_size, "");
  for (const auto& f : load_flashs) erase(f.address, f.partition_size, f.partition_name);

  for (const auto& r : load_rrams) {
    morvik.program_binary(ctx_.to_program_binary_context(r.partition_name, r.image, r.address, false));
  }
  for (const auto& f : load_flashs) {
    // The erase above covers the image only when its partition is at least as long; otherwise
    // the flash beyond the partition was never erased, and a fill of 0xFF there must still be
    // written.
    const bool erased = f.partition_size >= static_cast<std::int64_t>(f.image.size());
    morvik.program_binary(ctx_.to_program_binary_context(f.partition_name, f.image, f.address, erased));
  }

  append_program_full_report(*full_report_, times);
}

}  // namespace morvik::task
