#include "task/archive_tasks.h"

#include <filesystem>
#include <system_error>

#include "archive/qvr_file_parser.h"
#include "lib/interrupt.h"
#include "lib/text_utils.h"
#include "logger/logging.h"
#include "platform/advisory_lock.h"
#include "platform/file_identity.h"

namespace morvik::task {

namespace {

using record::RecordBuilder;

using record::required;

constexpr const char* INPUT_QVR = "Path to input .qvr file";
constexpr const char* OUTPUT_QVR = "Path to output .qvr file";
constexpr const char* BIN_PATH = "Path to binary file to append";
constexpr const char* ADDRESS = "Address of binary file to append";
constexpr const char* REGION_SIZE = "Region size of binary file to append (for erasing)";
constexpr const char* EXTRA_INFO = "Extra info for appended command";

constexpr const char* APPEND_STARTED = "=== TaskQvrAppendBin Task Started ===";
constexpr const char* APPEND_COMPLETED = "=== TaskQvrAppendBin Task Completed ===";

// The flash and RRAM erase contexts carry the same fields; only the record name differs.
template <class C>
record::RecordType erase_context_type(const char* name) {
  return RecordBuilder<C>(name)
      .template parents<record::MultiPydanticInheritBase>()
      .field("input_qvr_path", &C::input_qvr_path, required, INPUT_QVR)
      .field("output_qvr_path", &C::output_qvr_path, required, OUTPUT_QVR)
      .field("address", &C::address, required, ADDRESS)
      .field("size", &C::size, required, REGION_SIZE)
      .build();
}

// A wait for another process's lock says so in the task's log.
platform::LockWaitNotice lock_notice(logging::Logger& log) {
  return [&log](const std::string& line) { log.info("{}", line); };
}

// The archive at `path`, read under its shared lock: no writer changes or replaces it meanwhile.
archive::QvrFileParser read_archive(logging::Logger& log, const std::string& path) {
  const platform::ReplacedFileLock lock(path, platform::LockKind::SHARED, lock_notice(log));
  return archive::QvrFileParser(path);
}

// The append tasks: log the start line, read the input archive, add one command, write the
// result to the output path. The caller logs the completion line where its task has one.
template <class Context, class Append>
void append_to_archive(logging::Logger& log, const Context& ctx, Append append) {
  log.info("{}", APPEND_STARTED);
  if (platform::same_regular_file(ctx.input_qvr_path, ctx.output_qvr_path)) {
    // Parallel appends to one archive would each save what they read and lose the others'
    // commands: the read and the save go under one exclusive lock. (A second lock of the same
    // file, shared for the read, would wait for this one.)
    const platform::ReplacedFileLock lock(ctx.output_qvr_path, platform::LockKind::EXCLUSIVE, lock_notice(log));
    archive::QvrFileParser parser(ctx.input_qvr_path);
    append(parser);
    parser.save(ctx.output_qvr_path, lock);
    return;
  }
  // Two files: each lock is held only for its own read or write, never one while waiting for the
  // other, so that two appends that read each other's output cannot wait for each other forever.
  archive::QvrFileParser parser = read_archive(log, ctx.input_qvr_path);
  append(parser);
  const platform::ReplacedFileLock lock(ctx.output_qvr_path, platform::LockKind::EXCLUSIVE, lock_notice(log));
  parser.save(ctx.output_qvr_path, lock);
}

}  // namespace

const record::RecordType& TaskQvrAppendFlashBinContext::type() {
  using C = TaskQvrAppendFlashBinContext;
  static const record::RecordType t = RecordBuilder<C>("TaskQvrAppendFlashBinContext")
                                          .parents<record::MultiPydanticInheritBase>()
                                          .field("input_qvr_path", &C::input_qvr_path, required, INPUT_QVR)
                                          .field("output_qvr_path", &C::output_qvr_path, required, OUTPUT_QVR)
                                          .field("bin_path", &C::bin_path, required, BIN_PATH)
                                          .field("address", &C::address, required, ADDRESS)
                                          .field("erasing_region_size", &C::erasing_region_size, required, REGION_SIZE)
                                          .field("extra_info", &C::extra_info, required, EXTRA_INFO)
                                          .build();
  return t;
}

const record::RecordType& TaskQvrAppendFlashEraseContext::type() {
  static const record::RecordType t =
      erase_context_type<TaskQvrAppendFlashEraseContext>("TaskQvrAppendFlashEraseContext");
  return t;
}

const record::RecordType& TaskQvrAppendRramBinContext::type() {
  using C = TaskQvrAppendRramBinContext;
  static const record::RecordType t = RecordBuilder<C>("TaskQvrAppendRramBinContext")
                                          .parents<record::MultiPydanticInheritBase>()
                                          .field("input_qvr_path", &C::input_qvr_path, required, INPUT_QVR)
                                          .field("output_qvr_path", &C::output_qvr_path, required, OUTPUT_QVR)
                                          .field("bin_path", &C::bin_path, required, BIN_PATH)
                                          .field("address", &C::address, required, ADDRESS)
                                          .field("extra_info", &C::extra_info, required, EXTRA_INFO)
                                          .build();
  return t;
}

const record::RecordType& TaskQvrAppendRramEraseContext::type() {
  static const record::RecordType t =
      erase_context_type<TaskQvrAppendRramEraseContext>("TaskQvrAppendRramEraseContext");
  return t;
}

const record::RecordType& TaskQvrShowContext::type() {
  using C = TaskQvrShowContext;
  static const record::RecordType t = RecordBuilder<C>("TaskQvrShowContext")
                                          .parents<record::MultiPydanticInheritBase>()
                                          .field("qvr_path", &C::qvr_path, required, "Path to .qvr file to show")
                                          .build();
  return t;
}

const record::RecordType& TaskExportQvrFilesContext::type() {
  using C = TaskExportQvrFilesContext;
  static const record::RecordType t =
      RecordBuilder<C>("TaskExportQvrFilesContext")
          .parents<record::MultiPydanticInheritBase>()
          .field("qvr_path", &C::qvr_path, required, "Path to .qvr file to export")
          .field("export_dir", &C::export_dir, required, "Export directory for extracted files")
          .build();
  return t;
}

void TaskQvrAppendFlashBin::run() {
  static auto& log = logging::get_logger("Task.task_qvr_append_flash_bin");
  append_to_archive(log, ctx, [this](archive::QvrFileParser& parser) {
    parser.append_flash(ctx.bin_path, ctx.address, ctx.erasing_region_size, ctx.extra_info);
  });
  log.info("{}", APPEND_COMPLETED);
}

void TaskQvrAppendFlashErase::run() {
  static auto& log = logging::get_logger("Task.task_qvr_append_flash_erase");
  append_to_archive(log, ctx,
                    [this](archive::QvrFileParser& parser) { parser.append_erase_flash(ctx.address, ctx.size); });
  log.info("{}", APPEND_COMPLETED);
}

void TaskQvrAppendRramBin::run() {
  static auto& log = logging::get_logger("Task.task_qvr_append_rram_bin");
  append_to_archive(log, ctx, [this](archive::QvrFileParser& parser) {
    parser.append_rram(ctx.bin_path, ctx.address, ctx.extra_info);
  });
  // This task has always ended without a completion line; scripts may count the lines.
}

void TaskQvrAppendRramErase::run() {
  static auto& log = logging::get_logger("Task.task_qvr_append_rram_erase");
  append_to_archive(log, ctx,
                    [this](archive::QvrFileParser& parser) { parser.append_erase_rram(ctx.address, ctx.size); });
  log.info("{}", APPEND_COMPLETED);
}

void TaskQvrShow::run() {
  static auto& log = logging::get_logger("Task.task_qvr_show");
  log.info("=== TaskShowQvr Task Started ===");
  const archive::QvrFileParser parser = read_archive(log, ctx.qvr_path);
  for (const std::string& line : parser.get_all_info()) {
    lib::check_interrupt();
    // The lines hold the archive's texts: no control character of theirs reaches a terminal.
    log.info("{}", lib::escape_controls(line));
  }
}

void TaskExportQvrFiles::run() {
  static auto& log = logging::get_logger("Task.task_qvr_export_files");
  log.info("=== TaskExportQvrFiles Task Started ===");
  const archive::QvrFileParser parser = read_archive(log, ctx.qvr_path);
  parser.export_binaries(ctx.export_dir);
}

}  // namespace morvik::task
