// The host's end of a line to a simulated chip, for the chip's own tests: a real serial port on
// the pseudo-terminal, raw bytes in and out.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/serial_port_posix.h"
#include "platform/serial_port.h"
#include "lib/bytes_utils.h"
#include "testing/pty_pair.h"

namespace morvik::testing::sim {

inline Bytes hex(std::string_view text) { return lib::hex_to_bytes(text); }

class TestHost {
 public:
  explicit TestHost(const PtyPair& pty, int baudrate = 115200) : path_(pty.port()) { open(baudrate); }

  // Opens as the real host does: what arrived before the open is discarded.
  void open(int baudrate) {
    port_.reset();
    port_ = std::make_unique<platform::PosixSerialPort>(platform::SerialSettings{path_, baudrate, 5.0, 5.0, false});
    port_->reset_input_buffer();
  }
  void close() { port_.reset(); }

  void send(const Bytes& bytes) { port_->write(bytes); }
  void send(std::string_view hex_text) { send(hex(hex_text)); }

  // Exactly n bytes, or fewer when `timeout` passes first.
  Bytes read(std::size_t n, double timeout_s = 5.0) {
    port_->set_timeout(timeout_s);
    return port_->read(n);
  }
  // Everything that arrives until the line has been quiet for `quiet`.
  Bytes read_until_quiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    port_->set_timeout(std::chrono::duration<double>(quiet).count());
    Bytes all;
    for (;;) {
      Bytes got = port_->read(4096);
      if (got.empty()) return all;
      all.insert(all.end(), got.begin(), got.end());
    }
  }
  // One read that returns as soon as anything has arrived.
  Bytes read_some(double timeout_s = 5.0) {
    port_->set_timeout(timeout_s);
    Bytes first = port_->read(1);
    if (first.empty()) return first;
    port_->set_timeout(0.0);
    Bytes rest = port_->read(4096);
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  }

  platform::SerialPort& port() { return *port_; }

 private:
  std::string path_;
  std::unique_ptr<platform::SerialPort> port_;
};

}  // namespace morvik::testing::sim
