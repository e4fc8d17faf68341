/*
 * Drives the RTS line of one serial port held open from construction to shutdown. The constructor
 * opens it and asserts RTS, so a later reset_bboot_mode starts from a known level and only has to
 * drop the line and raise it again. module_stop closes the port yet leaves ser set, so resets have
 * to come before it; the destructor goes through module_stop too.
 */
#include "reset_support/rts_reset_support.h"

#include <chrono>

#include "error/plain_errors.h"
#include "error/zorvane_error.h"
#include "lib/interrupt.h"
#include "lib/text_utils.h"
#include "logger/logging.h"

namespace morvik::reset_support {
namespace {

logging::Logger& logger() {
  static logging::Logger& log = logging::get_logger("reset_support.rts_reset_support");
  return log;
}

constexpr auto RTS_PULSE = std::chrono::milliseconds(10);

}  // namespace

RtsResetSupport::RtsResetSupport(std::string reset_serial) {
  logger().info("RtsResetSupport initialized");
  serial = std::move(reset_serial);
  try {
    platform::SerialSettings settings;
    settings.port = serial;
    settings.baudrate = 115200;
    settings.read_timeout_s = 1.0;
    settings.rtscts = false;
    ser = platform::open_serial_port(settings);
  } catch (const std::exception&) {
    ser.reset();
    throw error::ResetSupportError("Failed to open rts reset support serial port: " + lib::escape_controls(serial),
                                   error::ResetSupportErrorCode::PORT_OPEN_FAILED);
  }
  // Outside the try block: a failure here propagates as thrown, not as PORT_OPEN_FAILED.
  ser->set_rts(true);
}

RtsResetSupport::~RtsResetSupport() {
  // A destructor is noexcept by default, so an exception leaving it would end the process.
  try {
    logger().info("RtsResetSupport deleted");
    module_stop();
  } catch (...) {
  }
}

void RtsResetSupport::reset_bboot_mode(int /*timeout_ms*/) {
  error::ensure(ser != nullptr);
  ser->set_rts(false);
  lib::sleep_for(RTS_PULSE);
  ser->set_rts(true);
  logger().info("RtsResetSupport: Bboot reset completed");
}

void RtsResetSupport::reset_normal_boot(int /*timeout_ms*/) {
  logger().error("RtsResetSupport: reset_normal_boot - Not implemented yet");
  throw error::ResetSupportError("RTS normal boot reset not implemented yet",
                                 error::ResetSupportErrorCode::NOT_IMPLEMENTED);
}

void RtsResetSupport::module_stop() {
  if (ser) ser->close();
}

}  // namespace morvik::reset_support
