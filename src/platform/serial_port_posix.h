// The termios serial port behind the SerialPort interface. Callers open ports through
// open_serial_port (platform/serial_port.h); this header is for the factory and for tests that
// need the real port underneath a stand-in.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/file_descriptor.h"
#include "platform/serial_port.h"

namespace morvik::platform {

class PosixSerialPort : public SerialPort {
 public:
  // Opens the port; throws SerialPortError when it is absent, busy, held by another process
  // (exclusive) or refuses the settings.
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
  SerialPortLock run_lock() const override { return run_lock_; }

 private:
  int checked_fd() const;
  SerialSettings settings_;
  std::atomic<int> fd_{-1};
  FileDescriptor wake_fd_;  // eventfd that cancel_io() signals
  mutable std::mutex timeout_mutex_;
  SerialPortLock run_lock_;  // set by an exclusive opening
};

}  // namespace morvik::platform
