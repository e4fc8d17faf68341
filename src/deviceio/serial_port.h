// The platform's serial port: open by name with 8N1 raw settings at any baud rate, count of
// waiting bytes, reads with a read time-out, writes with a write time-out, flushes, the RTS
// line, close. Failures are SerialPortError (an OsError, outside the error family); the layers
// above wrap them into their own errors.
//
// SerialPort is an interface so that a test can stand in for a port (pseudo-terminals refuse
// modem-line control). PosixSerialPort is the real one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error/plain_errors.h"
#include "lib/bytes_utils.h"

namespace morvik::deviceio {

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
};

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
};

class PosixSerialPort : public SerialPort {
 public:
  // Opens the port; throws SerialPortError when it is absent, busy or refuses the settings.
  explicit PosixSerialPort(const SerialSettings& settings);
  ~PosixSerialPort() override;

  bool is_open() const override { return fd_.load() >= 0; }
  const std::string& name() const override { return settings_.port; }
  std::size_t in_waiting() override;
  Bytes read(std::size_t n) override;
  double timeout() const override;
  void set_timeout(double seconds) override;
  std::size_t write(ByteView data) override;
  void flush() override;
  void reset_input_buffer() override;
  void reset_output_buffer() override;
  void set_rts(bool asserted) override;
  void cancel_io() override;
  void close() override;
  int baudrate() const override { return settings_.baudrate; }

 private:
  int checked_fd() const;
  SerialSettings settings_;
  std::atomic<int> fd_{-1};
  int wake_fd_ = -1;  // eventfd that cancel_io() signals
  mutable std::mutex timeout_mutex_;
};

// Opens a port through the current factory (PosixSerialPort unless a test replaced it).
using SerialPortFactory = std::function<std::unique_ptr<SerialPort>(const SerialSettings&)>;
std::unique_ptr<SerialPort> open_serial_port(const SerialSettings& settings);
// Replaces the factory; an empty function restores the real one. Returns the previous factory.
SerialPortFactory set_serial_port_factory(SerialPortFactory factory);

// Speed setting of an open terminal at any rate (termios2; kept in its own unit because its
// kernel header clashes with <termios.h>). Throw SerialPortError.
void set_terminal_speed(int fd, int baudrate);
int get_terminal_speed(int fd);

}  // namespace morvik::deviceio
