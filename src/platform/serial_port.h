// The platform's serial port: open by name with 8N1 raw settings at any baud rate, count of
// waiting bytes, reads with a read time-out, writes with a write time-out, flushes, the RTS
// line, close. Failures are SerialPortError (an OsError, outside the error family); the layers
// above wrap them into their own errors.
//
// SerialPort is an interface so that a test can stand in for a port (pseudo-terminals refuse
// modem-line control). The real one is PosixSerialPort (platform/serial_port_posix.h), reached
// through open_serial_port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "error/plain_errors.h"
#include "lib/bytes_utils.h"

namespace morvik::platform {

class SerialPortError : public error::OsError {
 public:
  using error::OsError::OsError;
  const char* kind() const noexcept override { return "SerialException"; }
};

// A write that could not complete within the write time-out.
class SerialTimeoutError : public SerialPortError {
 public:
  using SerialPortError::SerialPortError;
  const char* kind() const noexcept override { return "SerialTimeoutException"; }
};

struct SerialSettings {
  std::string port;
  int baudrate = 115200;
  double read_timeout_s = 0.0;   // 0: a read returns at once with what has arrived
  double write_timeout_s = 1.0;  // a write that cannot complete in this time fails
  bool rtscts = false;
  // Takes the port for this run: an exclusive advisory lock (flock) that every morvikhost takes
  // before it touches the port's settings or sends a byte. A port that another process holds is
  // refused at once (SerialPortError "... another process holds it"). Within this process the
  // lock is shared by every exclusive opening of the same device, and outlives a closed port for
  // as long as its run_lock() is kept (a reopen at another rate opens under it).
  bool exclusive = false;
};

// A run's hold on a serial port: the exclusive advisory lock of SerialSettings::exclusive. Copies
// share one hold, and so does every hold on the same device within this process; the device stays
// held while any of them is kept, across the closings and reopenings of its ports. A run keeps
// one from its first opening of a port, through its phases and attempts, to its end.
//
//   SerialPortLock held = SerialPortLock::take(port);   // before the chip is reset
//   ... ports opened and closed at any rate ...
//   held = {};                                           // let go (or when the last copy goes)
class SerialPortLock {
 public:
  // What keeps the lock, known to the port implementation alone.
  struct Held;

  SerialPortLock() = default;  // holds nothing
  explicit SerialPortLock(std::shared_ptr<const Held> held) : held_(std::move(held)) {}

  // Takes the hold ahead of the port's first opening, as an exclusive opening takes it
  // (SerialPortError "... another process holds it" when another process holds the port); it
  // changes no setting and sends nothing, and keeps the device open meanwhile.
  static SerialPortLock take(const std::string& port);

  explicit operator bool() const { return held_ != nullptr; }

 private:
  std::shared_ptr<const Held> held_;
};

// A rate from the command line as the port's speed type takes it. A negative rate, or one that
// does not fit, is refused (ValueError "Not a valid baudrate: 4295082496") rather than cut down
// to some other rate that the port would then be opened at. 0 passes, as the port takes it.
inline int checked_baudrate(std::int64_t baudrate) {
  if (baudrate < 0 || baudrate > std::numeric_limits<int>::max()) {
    throw error::ValueError("Not a valid baudrate: " + std::to_string(baudrate));
  }
  return static_cast<int>(baudrate);
}

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  virtual bool is_open() const = 0;
  virtual const std::string& name() const = 0;
  // Bytes waiting in the input buffer.
  virtual std::size_t in_waiting() = 0;
  // Up to n bytes: returns when n have arrived or the read time-out has passed.
  virtual Bytes read(std::size_t n) = 0;
  virtual double timeout() const = 0;
  virtual void set_timeout(double seconds) = 0;
  // Writes all bytes or throws (SerialTimeoutError after the write time-out). Returns the count.
  virtual std::size_t write(ByteView data) = 0;
  // Waits until the written bytes have left the output buffer (bounded by the write time-out;
  // SerialTimeoutError after it). Ports without an output buffer of their own have nothing to
  // wait for.
  virtual void flush() {}
  virtual void reset_input_buffer() = 0;
  virtual void reset_output_buffer() = 0;
  virtual void set_rts(bool asserted) = 0;
  // Wakes a blocked read or write, which then fails; for owners that close the port while
  // another thread may still use it.
  virtual void cancel_io() = 0;
  virtual void close() = 0;
  virtual int baudrate() const = 0;
  // The run's lock on the port, taken by an exclusive opening; empty without one. Keeping it keeps
  // the port held after close().
  virtual SerialPortLock run_lock() const { return {}; }
};

// Opens a port through the current factory (PosixSerialPort unless a test replaced it).
using SerialPortFactory = std::function<std::unique_ptr<SerialPort>(const SerialSettings&)>;
std::unique_ptr<SerialPort> open_serial_port(const SerialSettings& settings);
// Replaces the factory; an empty function restores the real one. Returns the previous factory.
SerialPortFactory set_serial_port_factory(SerialPortFactory factory);

}  // namespace morvik::platform
