#include "task/task_dump_bin_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "error/os_error.h"
#include "error/plain_errors.h"
#include "error/enum_utils.h"
#include "logger/logging.h"
#include "platform/advisory_lock.h"
#include "platform/file_identity.h"
#include "platform/output_file.h"
#include "task/device_task.h"

namespace morvik::task {
namespace {

namespace fs = std::filesystem;

logging::Logger& logger() {
  static logging::Logger& log = logging::get_logger("Task.task_dump_bin_file");
  return log;
}

fs::path folder_of(const fs::path& output) { return output.has_parent_path() ? output.parent_path() : fs::path("."); }

}  // namespace

void check_dump_output(const fs::path& output, std::int64_t offset, bool merge) {
  if (offset < 0) throw error::ValueError(fmt::format("negative output_offset {}", offset));
  // open("") fails so; it must fail before the device is touched, not after the dump.
  if (output.empty()) error::throw_os_error(ENOENT, output);
  const fs::path folder = folder_of(output);
  if (!S_ISDIR(platform::status_of(folder).st_mode)) error::throw_os_error(ENOTDIR, folder);
  if (merge) platform::check_output_mergeable(output);
}

void write_dump_output(const fs::path& output, ByteView data, std::int64_t offset, bool merge,
                       const platform::ReplacedFileLock& held) {
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (merge) {
    platform::merge_output_file(output, bytes, offset, held);
  } else {
    platform::recreate_output_file(output, bytes, offset, held);
  }
}

TaskDumpBinFile::TaskDumpBinFile(TaskDumpBinFileContext& ctx) : ctx_(ctx), ops_(DeviceOperations::build(ctx)) {}

void TaskDumpBinFile::run() {
  run_in_device_frame(logger(), "TaskDumpBinFile", enum_text(ctx_.morvik_mode), [this] { run_body(); },
                      {[this] { ops_.stop_reset_support(); }, [this] { ops_.close_loader_port(); }});
}

void TaskDumpBinFile::run_body() {
  // Before any device step: a dump that could not be written is not worth taking.
  check_dump_output(ctx_.output, ctx_.output_offset, ctx_.merge_exist_file);
  ops_.bring_up_to_loader_port(ctx_.morvik_mode);
  auto& morvik = *ops_.morvik_operation;
  morvik.wait_for_boot_event();
  morvik.get_prog_info();
  morvik.change_baudrate(ctx_.to_change_baudrate_context());
  const Bytes data = morvik.dump_binary(ctx_.to_dump_binary_context());
  // Another run's dump into the same file, written in place at the same time, would interleave
  // with this one.
  const platform::ReplacedFileLock lock(ctx_.output, platform::LockKind::EXCLUSIVE,
                                        [](const std::string& line) { logger().info("{}", line); });
  write_dump_output(ctx_.output, data, ctx_.output_offset, ctx_.merge_exist_file, lock);
}

}  // namespace morvik::task
