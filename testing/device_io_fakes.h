// Test support for the device I/O layer: a device entry fed by hand, a small frame detector,
// a stand-in serial port, and a wait on a condition with a generous deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "deviceio/device_io_entry_base.h"
#include "deviceio/device_io_read_detector_base.h"
#include "platform/serial_port.h"
#include "lib/bytes_utils.h"
#include "testing/wait.h"

namespace morvik::testing {

// A device whose received bytes the test pushes. read() without a size takes everything
// pushed so far; `before_read` runs inside read() before the bytes are taken, `during_read`
// after.
class FakeDeviceIoEntry : public deviceio::DeviceIoEntryBase {
 public:
  void push(const Bytes& data) {
    std::lock_guard lock(mutex_);
    pending_.insert(pending_.end(), data.begin(), data.end());
  }

  void clear_write_buffer() override {}
  void clear_read_buffer() override {
    std::lock_guard lock(mutex_);
    pending_.clear();
    ++read_buffer_clears;
  }
  std::optional<Bytes> read(std::optional<std::size_t> = std::nullopt, std::optional<double> = std::nullopt) override {
    ++reads;
    if (before_read) before_read();
    Bytes out;
    {
      std::lock_guard lock(mutex_);
      out.swap(pending_);
    }
    if (during_read) during_read();
    if (out.empty()) return std::nullopt;
    return out;
  }
  std::size_t write(ByteView data) override {
    std::lock_guard lock(mutex_);
    written.insert(written.end(), data.begin(), data.end());
    return data.size();
  }
  bool can_read() override { return readable.load(); }
  bool can_write() override { return true; }

  std::atomic<bool> readable{true};
  std::atomic<int> reads{0};
  std::atomic<int> read_buffer_clears{0};
  std::function<void()> before_read;  // set before the entry is used
  std::function<void()> during_read;  // set before the entry is used
  Bytes written;

 private:
  std::mutex mutex_;
  Bytes pending_;
};

// Frames 04 <code> <n> <n bytes> with code 0E or FF. Bytes before the first 04 0E / 04 FF pair
// are dropped; without such a pair, all but a last byte that may begin one.
class TestFrameDetector : public deviceio::DeviceIoReadDetectorBase {
 public:
  std::size_t detect_drop_size(ByteView buffer) override {
    ++calls;
    for (std::size_t i = 0; i + 1 < buffer.size(); ++i) {
      if (buffer[i] == 0x04 && (buffer[i + 1] == 0x0E || buffer[i + 1] == 0xFF)) return i;
    }
    return buffer.empty() ? 0 : buffer.size() - 1;
  }
  std::size_t detect_read_size(ByteView buffer) override {
    if (buffer.size() < 3 || buffer[0] != 0x04) return 0;
    return static_cast<std::size_t>(buffer[2]) + 3;
  }
  std::atomic<int> calls{0};
};

// A serial port that lives in memory; `fail(step)` is called at the start of each step
// ("read", "in_waiting", "write", "reset_input_buffer", ...) and may throw.
class FakeSerialPort : public platform::SerialPort {
 public:
  explicit FakeSerialPort(platform::SerialSettings settings, std::function<void(const std::string&)> fail)
      : settings_(std::move(settings)), fail_(std::move(fail)) {}
  bool is_open() const override { return open_; }
  const std::string& name() const override { return settings_.port; }
  std::size_t in_waiting() override {
    step("in_waiting");
    return 1;
  }
  Bytes read(std::size_t n) override {
    step("read");
    return Bytes(n, 0x55);
  }
  double timeout() const override { return settings_.read_timeout_s; }
  void set_timeout(double seconds) override { settings_.read_timeout_s = seconds; }
  std::size_t write(ByteView data) override {
    step("write");
    return data.size();
  }
  void reset_input_buffer() override { step("reset_input_buffer"); }
  void reset_output_buffer() override { step("reset_output_buffer"); }
  void set_rts(bool) override { step("set_rts"); }
  void cancel_io() override {}
  void close() override { open_ = false; }
  int baudrate() const override { return settings_.baudrate; }

 private:
  void step(const std::string& name) {
    if (fail_) fail_(name);
  }
  platform::SerialSettings settings_;
  std::function<void(const std::string&)> fail_;
  std::atomic<bool> open_{true};
};

// A reset port with only an RTS line, for the RTS reset: pseudo-terminals refuse modem-line
// control. It reads nothing and swallows writes; a subclass says what a level does and hears the
// first close.
class RtsOnlyPort : public platform::SerialPort {
 public:
  explicit RtsOnlyPort(std::string name) : name_(std::move(name)) {}
  bool is_open() const override { return open_; }
  const std::string& name() const override { return name_; }
  std::size_t in_waiting() override { return 0; }
  Bytes read(std::size_t) override { return {}; }
  double timeout() const override { return 1.0; }
  void set_timeout(double) override {}
  std::size_t write(ByteView data) override { return data.size(); }
  void reset_input_buffer() override {}
  void reset_output_buffer() override {}
  void cancel_io() override {}
  void close() override {
    if (open_) on_close();
    open_ = false;
  }
  int baudrate() const override { return 115200; }

 protected:
  virtual void on_close() {}

 private:
  std::string name_;
  bool open_ = true;
};

// Replaces the serial-port factory for a scope.
class ScopedSerialPortFactory {
 public:
  explicit ScopedSerialPortFactory(platform::SerialPortFactory factory)
      : previous_(platform::set_serial_port_factory(std::move(factory))) {}
  ~ScopedSerialPortFactory() { platform::set_serial_port_factory(std::move(previous_)); }
  ScopedSerialPortFactory(const ScopedSerialPortFactory&) = delete;
  ScopedSerialPortFactory& operator=(const ScopedSerialPortFactory&) = delete;

 private:
  platform::SerialPortFactory previous_;
};

}  // namespace morvik::testing
