/*
 * Runs the host's steps against the loader: opens the port, stacks the layers on it, changes the
 * rate, and programs, verifies, dumps and erases through the agent. init_morvik_serial has to come
 * first, because the steps that talk to the device need agent_, and get_prog_info has to precede
 * programming, because it stores the RAM buffer range that run_programming_phase hands on.
 * program_binary_file reads and erases, then passes to program_binary, which programs, verifies,
 * writes the timing row and adds to the shared full report. A failure leaves by exception, so the
 * later steps of that chain do not run.
 */
#include "operation/morvik_operation.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "csv_report/csv_report_helper.h"
#include "error/plain_errors.h"
#include "error/zorvane_error.h"
#include "lib/interrupt.h"
#include "logger/logging.h"
#include "operation/image_files.h"
#include "platform/serial_port.h"
#include "lib/text_utils.h"

namespace morvik::operation {

namespace {

using Clock = std::chrono::steady_clock;

logging::Logger& logger() {
  static logging::Logger& l = logging::get_logger("Task.TaskOperation.morvik_operation");
  return l;
}

constexpr double SERIAL_TIMEOUT_S = 3;
constexpr double BAUDRATE_SWITCH_PAUSE_S = 0.01;
constexpr std::size_t DIGEST_PREFIX = 16;

const char* true_false(bool v) { return v ? "True" : "False"; }

// The first 16 bytes of the local digest against the loader's, both as plain lower-case hex.
struct DigestTexts {
  std::string device;
  std::string local;
  bool match() const { return device == local; }
};

// Hashes the whole of data but keeps the first 16 bytes of the result, so the local text has 32
// digits. Both callers log the two texts before they test match(), which leaves the values in the
// log when the check fails.
DigestTexts compare_digests(ByteView device_digest, ByteView data) {
  const Bytes local = sha256_digest(data);
  // A device digest of another length than 16 bytes can never match the 32-digit local text.
  return {lib::bytes_to_plain_hex(device_digest), lib::bytes_to_plain_hex(ByteView(local).first(DIGEST_PREFIX))};
}

}  // namespace

// Bytes per millisecond equal kB/s with 1 kB as 1000 bytes: 102400 bytes in 2150 ms give 47.63.
// The zero test keeps the division from yielding inf or nan in the log.
std::string programming_rate_text(std::int64_t size, std::int64_t programming_ms) {
  if (programming_ms == 0) return "n/a";
  return fmt::format("{:.2f}", static_cast<double>(size) / static_cast<double>(programming_ms));
}

// Takes seconds and prints milliseconds, with the unit after the bracket. The rate is bytes per
// second over 1000: 65536 / 2.345678 / 1000 = 27.939.
std::string dump_time_text(std::int64_t size, double seconds) {
  const std::string rate =
      seconds == 0 ? std::string("n/a") : fmt::format("{:.3f}", static_cast<double>(size) / seconds / 1000.0);
  return fmt::format("{:.3f}({} kB/s) ms", seconds * 1000.0, rate);
}

// Starts with a comma because program_binary puts the text directly behind "kB/s" inside the
// bracket. The byte total alone decides whether there is any text; a zero chunk or packet count
// just drops its own part.
std::string skip_text(const agent::ProgramResult& result) {
  if (result.skiped_ff_size == 0) return "";
  std::string text = ",";
  if (result.skiped_ff_chunks != 0) text += fmt::format(" skip {} chunks,", result.skiped_ff_chunks);
  if (result.skiped_ff_packets != 0) text += fmt::format(" skip {} packets,", result.skiped_ff_packets);
  text += fmt::format(" total skip {} bytes", result.skiped_ff_size);
  return text;
}

MorvikOperation::MorvikOperation(InitContext ctx, std::optional<record::DateTime> start_timestamp,
                                 std::shared_ptr<FullReport> full_report)
    : ctx_(std::move(ctx)), start_timestamp_(start_timestamp), full_report_(std::move(full_report)) {
  logger().info("MorvikOperation initialized:");
  logger().info("  Morvik serial: {}", lib::escape_controls(ctx_.morvik_serial));
}

const WaitBootEventContext& MorvikOperation::default_wait_boot_event_context() {
  static const WaitBootEventContext ctx{};
  return ctx;
}

// ---- connection ----

void MorvikOperation::init_morvik_serial() {
  // Releases a port still held from an earlier call, so that the same device is not opened twice.
  close_morvik_serial();
  auto& log = logger();
  log.info("=== Initialize morvik serial port ===");
  // Checked before the module is built, so a refused rate leaves no module behind and touches no
  // port.
  const int baudrate = platform::checked_baudrate(ctx_.morvik_init_baudrate);
  morvik_serial_module_ =
      std::make_shared<deviceio::SerialIoModule>(ctx_.morvik_serial, baudrate, false, "ascii", SERIAL_TIMEOUT_S);
  log.info("Opening morvik serial port: {} at {} baudrate", lib::escape_controls(ctx_.morvik_serial),
           ctx_.morvik_init_baudrate);
  // Opened before the upper layers are built: when this throws on a first call, agent_ is still
  // null and the later steps refuse to run.
  morvik_serial_module_->open();
  hci_module_ = std::make_shared<packet::HciModule>(morvik_serial_module_);
  gateway_ = std::make_shared<gateway::HciGateway>(hci_module_);
  agent_ = std::make_shared<agent::MorvikAgent>(gateway_);
  log.info("Morvik serial port {} opened successfully", lib::escape_controls(ctx_.morvik_serial));
}

void MorvikOperation::wait_for_boot_event(const WaitBootEventContext& ctx) {
  // A ValueError with advice, where the other steps use ensure and raise an assertion failure.
  if (!agent_) throw error::ValueError("Agent not initialized - call init_morvik_serial first");
  logger().info("Waiting for boot event from device...");
  agent_->wait_boot_event(ctx.timeout);
  logger().info("Boot event received successfully!");
}

void MorvikOperation::change_baudrate(const ChangeBaudrateContext& ctx) {
  auto& log = logger();
  // Compared with the configured initial rate, not with the port's present one. From 115200, two
  // calls for 921600 therefore both send the command and reopen the port.
  if (ctx.baudrate == ctx_.morvik_init_baudrate) {
    log.info("=== Baudrate change phase ===");
    log.info("Programming baudrate is the same as init baudrate, skip change baudrate");
    return;
  }
  error::ensure(morvik_serial_module_ != nullptr);
  error::ensure(agent_ != nullptr);
  log.info("=== Baudrate change phase ===");
  log.info("Changing baudrate to {}...", ctx.baudrate);
  // A rate outside the packet's field is refused by the packet itself ("Cannot pack value")
  // before anything is sent. One that fits the field but not the port is refused here, before
  // the loader is asked to switch to a rate the port could not follow.
  if (ctx.baudrate >= 0 && ctx.baudrate <= std::numeric_limits<std::uint32_t>::max()) {
    // Called for its exception; the converted rate is not needed until the reopen below.
    platform::checked_baudrate(ctx.baudrate);
  }
  // Sent at the old rate. If the loader refuses, the exception leaves here and the port keeps the
  // rate both sides still use.
  agent_->set_baudrate(ctx.baudrate, ctx.delay_us);
  // The loader switches once its answer has left; the fixed pause covers that, whatever
  // delay_us asked of the loader.
  lib::sleep_seconds(BAUDRATE_SWITCH_PAUSE_S);
  morvik_serial_module_->reopen_with_baudrate(platform::checked_baudrate(ctx.baudrate));
}

bool MorvikOperation::get_prog_info() {
  error::ensure(agent_ != nullptr);
  auto& log = logger();
  log.info("=== Send prog info request ===");
  const agent::DeviceInfo info = agent_->get_device_info();
  // Kept for run_programming_phase, which passes both values to the agent; until this step has run
  // they are 0.
  ram_buffer_start_ = info.ram_buffer_start;
  ram_buffer_size_ = info.ram_buffer_size;
  log.info("Prog info response received:");
  log.info(" App version: 0x{:04X}", info.app_version);
  log.info("  Protocol version: 0x{:04X}", info.protocol_version);
  log.info("  RAM buffer start: 0x{:08X}", info.ram_buffer_start);
  log.info("  RAM buffer size: 0x{:08X}", info.ram_buffer_size);
  return true;
}

void MorvikOperation::close_morvik_serial() {
  // Makes a repeated close harmless: after the first one the pointer is null and the call returns
  // without a log line.
  if (!morvik_serial_module_ || !morvik_serial_module_->is_open()) return;
  morvik_serial_module_->close();
  logger().info("Morvik serial port closed");
  // Drops this object's reference only. The packet module, gateway and agent stay, so agent() is
  // not null after a close, but the port beneath them is closed.
  morvik_serial_module_.reset();
}

// ---- dump and erase ----

Bytes MorvikOperation::dump_binary(const DumpBinaryContext& ctx) {
  error::ensure(agent_ != nullptr);
  auto& log = logger();
  log.info("=== Dumping data ===");
  log.info("  target_address: 0x{:08X}", ctx.address);
  log.info("  size: 0x{:08X}", ctx.size);
  log.info("  check_sha256: {}", true_false(ctx.check_dump_sha256));
  log.info("  timeout: {} s", ctx.dump_timeout_s);
  // A steady clock, so that a change of the system time during the dump cannot distort the
  // measured duration.
  const auto start = Clock::now();
  Bytes data = agent_->dump_data(ctx.address, ctx.size, lib::Number(ctx.dump_timeout_s));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  log.info("Dump time: {}", dump_time_text(ctx.size, seconds));
  // Done after the time was taken, so the digest request does not count as dump time. A mismatch
  // throws, and the data is then not returned.
  if (ctx.check_dump_sha256) check_sha256(ctx.address, ctx.size, data);
  log.info("=== Dump completed ===");
  return data;
}

void MorvikOperation::check_sha256(std::int64_t target_address, std::int64_t size, ByteView binary_data) {
  error::ensure(agent_ != nullptr);
  // The loader hashes its own storage range, so this compares what is stored on the chip with what
  // arrived here. The caller must pass the address and size that binary_data stands for.
  const Bytes device_digest = agent_->cal_sha256_from_device(target_address, size);
  const DigestTexts digests = compare_digests(device_digest, binary_data);
  logger().info("SHA256 from device: {}", digests.device);
  logger().info("SHA256 from dumped: {}", digests.local);
  if (!digests.match()) {
    throw error::MorvikTaskError(fmt::format("SHA256 mismatch: {} != {}", digests.device, digests.local),
                                 error::MorvikTaskErrorCode::DUMP_CHECK_SHA256_MISMATCH);
  }
}

void MorvikOperation::erase_data(const EraseDataContext& ctx) {
  auto& log = logger();
  // Tested before the agent, so erasing nothing works without a connection.
  if (ctx.erase_size == 0) {
    log.debug("Erase size is 0, skip erase");
    return;
  }
  error::ensure(agent_ != nullptr);
  if (ctx.partition_name.empty()) {
    log.info("=== Erasing data from 0x{:08X} with size 0x{:08X} ===", ctx.target_address, ctx.erase_size);
  } else {
    // The partition name comes from outside the program; its control characters are escaped so
    // that they cannot act on a terminal showing the log.
    log.info("=== Erasing {} from 0x{:08X} with size 0x{:08X} ===", lib::escape_controls(ctx.partition_name),
             ctx.target_address, ctx.erase_size);
  }
  const auto start = Clock::now();
  agent_->erase(ctx.target_address, ctx.erase_size, ctx.erase_timeout);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  log.info("Erase time: {:.0f} ms", std::nearbyint(ms));
  log.info("=== Erase completed ===");
}

// ---- programming ----

void MorvikOperation::program_binary_file(const ProgramBinFileContext& ctx) {
  auto& log = logger();
  log.info("=== Programming binary file: {} ===", lib::escape_controls(ctx.bin_file_path));
  if (ctx.bin_file_path.empty()) {
    throw error::MorvikTaskError("No bin_file_path specified", error::MorvikTaskErrorCode::PROG_FILE_NOT_EXIST);
  }
  log.info("Reading firmware binary: {}", lib::escape_controls(ctx.bin_file_path));
  // Read completely before anything is erased: a missing or unreadable file leaves the storage as
  // it was.
  Bytes data = read_whole_file(ctx.bin_file_path);
  const auto size = static_cast<std::int64_t>(data.size());
  // An erase size of 0 means no erase and passes. Any other size must cover the image: 4096 for a
  // file of 5000 bytes is refused before a command goes out.
  if (ctx.erase_size != 0 && ctx.erase_size < size) {
    throw error::MorvikTaskError(
        fmt::format("Erase size {} is smaller than binary size {}", ctx.erase_size, size),
        error::MorvikTaskErrorCode::PROG_ERASE_SIZE_SMALLER_THAN_BINARY_SIZE);
  }
  if (ctx.erase_size != 0) {
    EraseDataContext erase;
    erase.target_address = ctx.target_address;
    erase.erase_size = ctx.erase_size;
    erase.erase_timeout = ctx.erase_timeout;
    erase_data(erase);
  }
  ProgramBinaryContext program;
  // Copies the settings both context types share, such as the target address and the check flags,
  // in one assignment. A field added to the base is carried along without a change here.
  static_cast<ProgramBinaryContextBase&>(program) = ctx;
  program.binary_title = ctx.bin_file_path;
  // The size was taken above because data must not be relied on after this move.
  program.binary_data = std::move(data);
  // True when the erase covered the whole image, for example 0x8000 erased for 0x8000 bytes; with
  // no erase it is false for any image that has bytes. The agent receives it together with the
  // setting for skipping 0xFF packets.
  program.is_storage_erased = ctx.erase_size >= size;
  program_binary(program);
}

void MorvikOperation::program_binary(const ProgramBinaryContext& ctx) {
  auto& log = logger();
  const auto size = static_cast<std::int64_t>(ctx.binary_data.size());
  // A file's path or an archive's partition name: shown, not obeyed, by a terminal.
  const std::string title = lib::escape_controls(ctx.binary_title);
  log.info("=== Programming {} start ===", title);
  auto start = Clock::now();
  // Timed apart from the verification, as the row and the full report have a column for each.
  const agent::ProgramResult result = run_programming_phase(ctx);
  const std::int64_t programming_ms = csv_report::whole_milliseconds(Clock::now() - start);
  log.info("Programming {} time: {} ms({} kB/s{})", title, programming_ms,
           programming_rate_text(size, programming_ms), skip_text(result));
  log.info("=== Programming {} successfully ===", title);

  log.info("=== Verifying {} SHA256 start ===", title);
  start = Clock::now();
  // Throws on a mismatch, so a failed image gets neither a timing row nor a share in the totals.
  // With the check disabled it returns at once and the lines and the row below are still written.
  run_verification_phase(ctx);
  const std::int64_t verification_ms = csv_report::whole_milliseconds(Clock::now() - start);
  log.info("Verification time: {} ms", verification_ms);
  log.info("=== Verifying {} SHA256 successfully ===", title);

  csv_report::MorvikSpendTimeReport row;
  row.cmd_start_timestamp = start_timestamp_;
  row.serial = ctx_.morvik_serial;
  // The title as given, not the escaped form used for the log.
  row.file = ctx.binary_title;
  row.size = size;
  row.programming_time_ms = lib::Number(programming_ms);
  row.verification_time_ms = lib::Number(verification_ms);
  csv_report::CsvReportHelper::append(row);

  // Stands after the append, so the image's row is already written when the report is missing.
  error::ensure(full_report_ != nullptr, "full_report must be set to add the image's times");
  // The task starts the size at 0, so the column ends as the total of the programmed images.
  if (full_report_->morvik_bin_size) *full_report_->morvik_bin_size += size;
  // A column that holds no value stays without one; adding needs a start value set by the owner of
  // the report.
  if (full_report_->full_programming_time_ms) *full_report_->full_programming_time_ms += programming_ms;
  if (full_report_->full_verification_time_ms) *full_report_->full_verification_time_ms += verification_ms;
  log.info("=== Binary file programming completed: {}({} bytes) ===", title, size);
}

// Translates the context into the agent's recipe and adds the loader's RAM buffer range, which the
// context does not hold. Without an earlier get_prog_info that range would be 0 with size 0. The
// agent's result carries the skipped sizes that program_binary puts into its log line.
agent::ProgramResult MorvikOperation::run_programming_phase(const ProgramBinaryContext& ctx) {
  error::ensure(agent_ != nullptr);
  auto& log = logger();
  const auto size = static_cast<std::int64_t>(ctx.binary_data.size());
  log.info("Firmware binary size: {} bytes (0x{:08X})", size, size);
  log.info("Starting firmware programming...");
  log.info("Target storage address: 0x{:08X}", ctx.target_address);
  agent::ProgramBinariesRecipeConfig settings;
  settings.data = ctx.binary_data;
  settings.target_storage_addr = ctx.target_address;
  settings.check_ram_xor = ctx.check_ram_xor;
  settings.check_rram_xor = ctx.check_rram_xor;
  settings.ram_buffer_start = ram_buffer_start_;
  settings.ram_buffer_size = ram_buffer_size_;
  settings.count_group_packets = ctx.count_group_packets;
  settings.group_index_check_rsp = ctx.group_index_check_rsp;
  settings.skip_send_ff_packets = ctx.skip_send_ff_packets;
  settings.is_storage_erased = ctx.is_storage_erased;
  return agent_->program_binaries(std::move(settings));
}

// Asks the loader for the digest of exactly the programmed range and compares it with that of the
// image in memory, not of the file on disk. Returning means verified or disabled; a mismatch logs
// an error and throws PROG_CHECK_SHA256_MISMATCH.
void MorvikOperation::run_verification_phase(const ProgramBinaryContext& ctx) {
  auto& log = logger();
  if (!ctx.check_program_sha256) {
    log.info("SHA256 verification disabled, skipping verification");
    return;
  }
  error::ensure(agent_ != nullptr);
  log.info("Starting SHA256 verification...");
  const Bytes device_digest =
      agent_->cal_sha256_from_device(ctx.target_address, static_cast<std::int64_t>(ctx.binary_data.size()));
  const DigestTexts digests = compare_digests(device_digest, ctx.binary_data);
  log.info("SHA256 from device: {}", digests.device);
  log.info("SHA256 from local:  {}", digests.local);
  if (!digests.match()) {
    log.error("SHA256 verification FAILED!");
    throw error::MorvikTaskError("SHA256 verification failed - hash mismatch",
                                 error::MorvikTaskErrorCode::PROG_CHECK_SHA256_MISMATCH);
  }
  log.info("SHA256 verification PASSED!");
}

}  // namespace morvik::operation
