#include "operation/xmodem_operation.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <ios>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "csv_report/csv_report_helper.h"
#include "error/os_error.h"
#include "error/plain_errors.h"
#include "error/zorvane_error.h"
#include "error/enum_utils.h"
#include "lib/clock_time.h"
#include "lib/interrupt.h"
#include "logger/logging.h"
#include "operation/image_files.h"
#include "platform/input_file.h"
#include "lib/text_utils.h"

namespace morvik::operation {

namespace {

using Clock = std::chrono::steady_clock;

logging::Logger& logger() {
  static logging::Logger& l = logging::get_logger("Task.TaskOperation.xmodem_operation");
  return l;
}

constexpr int XMODEM_BAUDRATE = 115200;
constexpr double SERIAL_TIMEOUT_S = 3;
constexpr double RESET_PAUSE_S = 0.1;
constexpr double ASK_VERSION_LIMIT_S = 3.0;
constexpr double ASK_VERSION_READ_S = 0.1;
constexpr double ASK_VERSION_RETRY_PAUSE_S = 0.05;
// A read of the worker is cut into slices of this length, so that a worker left behind notices
// the end of its phase soon instead of at the end of a 60 s wait.
constexpr double GETC_SLICE_S = 0.1;
constexpr const char* NO_MODULE = "Xmodem serial module must be initialized";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool is_read_timeout(const error::DeviceIoModuleError& e) {
  return e.minor_error_code == static_cast<int>(error::DeviceIoModuleErrorCode::READ_TIMEOUT);
}

// Written by the worker, read by the phase once it has seen the worker end.
struct UploadResult {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool success = false;
  std::exception_ptr error;
};

}  // namespace

// The serial module of one phase, shared by the phase and its upload worker. Closing the phase
// detaches the module under the lock that every write of the worker holds, so no write of the
// worker can reach the line after the close.
struct XmodemOperation::Link {
  explicit Link(UploadFirstAction first_action) : first_action(first_action) {}

  std::shared_ptr<deviceio::SerialIoModule> current() const {
    std::lock_guard lock(mutex);
    return module;
  }

  void setup_fake_response_c() { fake_c.store(first_action != UploadFirstAction::WAIT_CRC); }

  Bytes getc(std::size_t size, lib::Number timeout) {
    const auto port = current();
    error::ensure(port != nullptr, NO_MODULE);
    if (fake_c.exchange(false)) {
      logger().debug("XMODEM getc: for upload enhance, respond with 'C'");
      return Bytes{xmodem::CRC};
    }
    const auto start = Clock::now();
    const auto deadline = lib::deadline_after(lib::clock_duration(timeout.value), start);
    for (;;) {
      const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      try {
        Bytes data = port->read(size, lib::Number(std::clamp(left, 0.001, GETC_SLICE_S)));
        logger().debug("XMODEM getc: read {} bytes in {:.3f}s", data.size(), seconds_since(start));
        return data;
      } catch (const error::DeviceIoModuleError& e) {
        if (!is_read_timeout(e)) throw;
      }
      if (Clock::now() >= deadline) {
        throw error::XmodemOperationError(fmt::format("XMODEM getc timeout after {}s, size={}", timeout, size),
                                          error::XmodemOperationErrorCode::XMODEM_GETC_TIMEOUT);
      }
      // The phase has closed its port: this worker was left behind.
      if (current() != port) throw error::AssertionFailure(NO_MODULE);
    }
  }

  std::size_t putc(ByteView data) {
    const auto start = Clock::now();
    std::size_t written = 0;
    {
      std::lock_guard lock(mutex);
      error::ensure(module != nullptr, NO_MODULE);
      written = module->write(data);
    }
    logger().debug("XMODEM putc: wrote {} bytes in {:.3f}s", written, seconds_since(start));
    return written;
  }

  const UploadFirstAction first_action;
  mutable std::mutex mutex;  // guards `module`; held through each write
  std::shared_ptr<deviceio::SerialIoModule> module;
  std::atomic<bool> fake_c{false};
};

XmodemOperation::XmodemOperation(InitContext ctx, std::optional<record::DateTime> start_timestamp,
                                 std::shared_ptr<FullReport> full_report)
    : ctx_(std::move(ctx)),
      start_timestamp_(start_timestamp),
      full_report_(std::move(full_report)),
      link_(std::make_shared<Link>(ctx_.upload_first_action)) {
  auto& log = logger();
  log.info("XmodemOperation initialized:");
  log.info("  Xmodem serial: {}", lib::escape_controls(ctx_.xmodem_serial));
  log.info("  RAM image: {}", lib::escape_controls(ctx_.ram_image));
  log.info("  XMODEM128 mode: {}", ctx_.xmodem_128 ? "True" : "False");
  log.info("  Upload first action: {}.{}", EnumTraits<UploadFirstAction>::name, enum_name(ctx_.upload_first_action));
  log.info("  Wait time before upload: {}ms", ctx_.wait_time_before_upload_ms);
}

XmodemOperation::~XmodemOperation() = default;

std::shared_ptr<XmodemOperation::Link> XmodemOperation::link() const {
  std::lock_guard lock(link_mutex_);
  return link_;
}

std::shared_ptr<deviceio::SerialIoModule> XmodemOperation::xmodem_serial_module() const { return link()->current(); }

bool XmodemOperation::send_fake_response_c() const { return link()->fake_c.load(); }

void XmodemOperation::execute_ram_mode_phase() {
  auto& log = logger();
  log.info("=== Executing RAM mode phase ===");
  // Before the port: an image that cannot be uploaded must not cost a chip reset and time-outs.
  check_ram_image(ctx_.ram_image);
  const record::DateTime flow_start = std::chrono::system_clock::now();
  try {
    auto start = Clock::now();
    init_xmodem_serial();
    xmodem_command_reset();
    const std::int64_t init_ms = csv_report::whole_milliseconds(Clock::now() - start);

    start = Clock::now();
    upload_ram_code();
    const std::int64_t upload_ms = csv_report::whole_milliseconds(Clock::now() - start);

    csv_report::XmodemSpendTimeReport row;
    row.cmd_start_timestamp = start_timestamp_;
    row.serial = ctx_.xmodem_serial;
    row.ram_file = ctx_.ram_image;
    row.ram_size = image_file_size(ctx_.ram_image);
    row.xmodem_flow_start_timestamp = flow_start;
    row.init_ms = init_ms;
    row.upload_ms = upload_ms;
    csv_report::CsvReportHelper::append(row);

    if (full_report_) {
      full_report_->xmodem_init_ms = init_ms;
      full_report_->xmodem_upload_ms = upload_ms;
    }
    log.info("=== RAM mode phase completed successfully ===");
  } catch (...) {
    // The phase's own error goes on; a failure of the close would only hide it.
    try {
      close_xmodem_serial();
    } catch (...) {
    }
    throw;
  }
  close_xmodem_serial();
}

void XmodemOperation::init_xmodem_serial() {
  auto& log = logger();
  log.info("=== Initialize xmodem serial port ===");
  // Each phase gets its own link, so a worker of an earlier phase can never reach this port.
  auto link = std::make_shared<Link>(ctx_.upload_first_action);
  link->module = std::make_shared<deviceio::SerialIoModule>(ctx_.xmodem_serial, XMODEM_BAUDRATE, false, "ascii",
                                                            SERIAL_TIMEOUT_S);
  const auto module = link->module;
  {
    std::lock_guard lock(link_mutex_);
    link_ = std::move(link);
  }
  log.info("Opening xmodem serial port: {}", lib::escape_controls(ctx_.xmodem_serial));
  module->open();
  module->clear_read_buffer();
  log.info("Xmodem serial port {} initialized successfully", lib::escape_controls(ctx_.xmodem_serial));
}

void XmodemOperation::xmodem_command_reset() {
  const auto module = link()->current();
  if (!module) throw error::ValueError("xmodem serial module must be initialized");
  logger().debug("Executing xmodem command reset");
  const Bytes start{START_XMODEM}, cancel{xmodem::CAN};
  module->write(start);
  lib::sleep_seconds(RESET_PAUSE_S);
  module->write(cancel);
  lib::sleep_seconds(RESET_PAUSE_S);
  module->clear_read_buffer();
}

void XmodemOperation::upload_ram_code() {
  auto& log = logger();
  log.info("=== Upload RAM code via xmodem ===");
  const auto module = link()->current();
  error::ensure(module != nullptr, NO_MODULE);
  log.info("Starting RAM code upload: {}", lib::escape_controls(ctx_.ram_image));

  module->write(Bytes{START_XMODEM});
  lib::sleep_for(lib::clock_duration(std::chrono::milliseconds(ctx_.wait_time_before_upload_ms)));

  if (ctx_.upload_first_action == UploadFirstAction::ASK_VERSION) {
    log.debug("Asking for version");
    const auto start = Clock::now();
    for (;;) {
      if (seconds_since(start) > ASK_VERSION_LIMIT_S) {
        throw error::XmodemOperationError("Timeout waiting for version response",
                                          error::XmodemOperationErrorCode::XMODEM_ASK_VERSION_TIMEOUT);
      }
      module->write(Bytes{ASK_VERSION});
      try {
        const Bytes answer = module->read(1, ASK_VERSION_READ_S);
        log.debug("Version response: {}", lib::bytes_to_hex(answer));
        break;
      } catch (const error::DeviceIoModuleError& e) {
        if (!is_read_timeout(e)) throw;
      }
      lib::sleep_seconds(ASK_VERSION_RETRY_PAUSE_S);
      log.debug("Retrying for ask version...");
    }
  }

  log.info("{}", ctx_.xmodem_128 ? "Using XMODEM128" : "Using XMODEM1k");
  const xmodem::XmodemSender sender = make_sender();

  const auto start = Clock::now();
  {
    std::shared_ptr<std::istream> file = open_image_file(ctx_.ram_image);
    // A read error of the file then reaches the sender as the file's own failure, errno and
    // all, rather than as an early end of the image.
    file->exceptions(std::ios::badbit);
    const std::int64_t size = image_file_size(ctx_.ram_image);
    log.info("Uploading file: {} ({} bytes)", lib::escape_controls(ctx_.ram_image), size);
    // Leaving this block drops our hold on the file; a worker left behind keeps its own.
    try {
      xmodem_upload_with_timeout(sender, std::move(file), ctx_.upload_timeout_s());
    } catch (const std::ios_base::failure& e) {
      error::throw_os_error(platform::read_errno(e), ctx_.ram_image);
    }
  }
  log.info("RAM code upload completed successfully, took {:.3f}s", seconds_since(start));
}

xmodem::XmodemSender XmodemOperation::make_sender() const {
  // The callbacks hold the phase's link, never the operation: a worker may outlive both.
  const std::shared_ptr<Link> link = this->link();
  return xmodem::XmodemSender(
      [link](std::size_t size, lib::Number timeout) { return link->getc(size, timeout); },
      [link](ByteView data, lib::Number) { return link->putc(data); },
      ctx_.xmodem_128 ? xmodem::XmodemSender::Mode::XMODEM : xmodem::XmodemSender::Mode::XMODEM1K);
}

void XmodemOperation::xmodem_upload_with_timeout(const xmodem::XmodemSender& modem,
                                                 std::shared_ptr<std::istream> file_handle, double timeout_seconds) {
  auto result = std::make_shared<UploadResult>();
  std::thread worker([result, modem, file = std::move(file_handle), link = link()]() mutable {
    bool success = false;
    std::exception_ptr error;
    try {
      link->setup_fake_response_c();
      if (modem.send(*file)) {
        success = true;
        logger().info("Xmodem upload completed successfully");
      } else {
        logger().error("Xmodem upload failed");
        throw error::XmodemOperationError("Xmodem upload failed", error::XmodemOperationErrorCode::XMODEM_UPLOAD_FAILED);
      }
    } catch (...) {
      error = std::current_exception();
    }
    // Let go of the image and the port before reporting the end.
    file.reset();
    link.reset();
    std::lock_guard lock(result->mutex);
    result->success = success;
    result->error = error;
    result->done = true;
    result->ended.notify_all();
  });
  // Never joined: a worker left behind at the deadline must not hold up the task or the process.
  worker.detach();

  // Ctrl+C is looked at after each wait, so no wait is longer than the interrupt slice; an
  // interval of 0 still waits a little rather than spin.
  const auto interval = lib::wait_slice(lib::clock_duration(std::chrono::milliseconds(ctx_.check_join_timeout_ms)));
  const auto deadline = lib::deadline_after(timeout_seconds);
  std::unique_lock lock(result->mutex);
  while (!result->done) {
    if (Clock::now() > deadline) {
      throw error::XmodemOperationError(
          fmt::format("Xmodem upload timed out after {} seconds", lib::real_to_text(timeout_seconds)),
          error::XmodemOperationErrorCode::XMODEM_UPLOAD_TIMEOUT);
    }
    result->ended.wait_for(lock, interval, [&] { return result->done; });
    lock.unlock();
    lib::check_interrupt();
    lock.lock();
  }
  if (result->error) std::rethrow_exception(result->error);
  if (!result->success) {
    throw error::XmodemOperationError("Xmodem upload failed for unknown reason",
                                      error::XmodemOperationErrorCode::XMODEM_UPLOAD_FAILED);
  }
}

void XmodemOperation::setup_fake_response_c() { link()->setup_fake_response_c(); }

Bytes XmodemOperation::getc(std::size_t size, lib::Number timeout) { return link()->getc(size, timeout); }

std::size_t XmodemOperation::putc(ByteView data, lib::Number) { return link()->putc(data); }

void XmodemOperation::close_xmodem_serial() {
  const auto current = link();
  {
    std::lock_guard lock(current->mutex);
    const auto& module = current->module;
    if (!module || !module->is_open()) return;
    module->close();
    current->module.reset();
  }
  logger().info("Xmodem serial port closed");
}

}  // namespace morvik::operation
