/*
 * Couples one serial entry with the receiver inherited from DeviceIoModule. The receiver starts
 * only after the entry has opened, and closing or reopening stops it before the port is touched.
 * Scope ties that pair to a block.
 */
#include "deviceio/serial_io_module.h"

#include <exception>

#include "error/plain_errors.h"

namespace morvik::deviceio {

// port is copied into both arguments because their evaluation order is unspecified, so a move in
// one could empty the other.
SerialIoModule::SerialIoModule(std::string port, int baudrate, bool rtscts, std::string stream_type,
                               std::optional<double> timeout, double read_poll_interval)
    : SerialIoModule(std::make_shared<SerialIoEntry>(port, baudrate, rtscts, std::move(stream_type), timeout), port,
                     baudrate, read_poll_interval) {}

// The base is initialised first, from a copy of the pointer, so the later move leaves both sharing
// one entry.
SerialIoModule::SerialIoModule(std::shared_ptr<SerialIoEntry> entry, std::string port, int baudrate,
                               double read_poll_interval)
    : DeviceIoModule(entry, read_poll_interval),
      serial_entry_(std::move(entry)),
      port_(std::move(port)),
      baudrate_(baudrate) {}

SerialIoModule::~SerialIoModule() {
  try {
    close();
  } catch (...) {
    // Nothing may leave a destructor.
  }
}

void SerialIoModule::open() {
  serial_entry_->open();
  start_receiver();
}

void SerialIoModule::close() {
  stop_receiver();
  serial_entry_->close();
}

void SerialIoModule::reopen_with_baudrate(int new_baudrate) {
  stop_receiver();
  serial_entry_->reopen_with_baudrate(new_baudrate);
  baudrate_ = new_baudrate;
  start_receiver();
}

std::string SerialIoModule::str() const {
  return fmt::format("SerialIoModule(port='{}', baudrate={}, status={})", port_, baudrate_,
                     is_open() ? "open" : "closed");
}

SerialIoModule::Scope::Scope(SerialIoModule& module)
    : module_(module), uncaught_at_entry_(std::uncaught_exceptions()) {
  module_.open();
}

SerialIoModule::Scope::~Scope() noexcept(false) {
  // Counts are compared because a Scope may itself live inside unwinding: 1 at entry and 1 on
  // leaving is a normal exit.
  if (std::uncaught_exceptions() > uncaught_at_entry_) {
    // Leaving by an error: that error goes on; a failing close must not replace it.
    try {
      module_.close();
    } catch (...) {
    }
    return;
  }
  module_.close();
}

}  // namespace morvik::deviceio
