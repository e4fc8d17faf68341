// The device I/O module bound to one serial port: it builds its serial entry from the port
// settings and adds opening and closing the port together with the receiver that feeds the
// receive buffer, reopening at another baud rate, scoped use and a printed form.
//
//   SerialIoModule serial("/dev/ttyUSB0", 115200, false, "ascii", 3.0);
//   serial.open();                        // SerialIoEntryError PORT_OPEN_FAILED when it cannot
//   serial.write(request);
//   Bytes frame = serial.read(detector, 3);
//   serial.reopen_with_baudrate(1000000); // same buffer, observers and receiver afterwards
//   serial.close();
//
//   { SerialIoModule::Scope scope(serial); ... }   // opens; closes on leaving, also by an error
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "deviceio/device_io_module.h"
#include "deviceio/serial_io_entry.h"
#include "platform/serial_port.h"

namespace morvik::deviceio {

class SerialIoModule : public DeviceIoModule {
 public:
  // `timeout`: the port's read time-out in seconds (none stands for 0); `read_poll_interval`:
  // how often a waiting read looks at the receive buffer. Opens nothing.
  explicit SerialIoModule(std::string port, int baudrate = 115200, bool rtscts = false,
                          std::string stream_type = "ascii", std::optional<double> timeout = std::nullopt,
                          double read_poll_interval = 0.001);
  // Closes the port if it is still open (errors are dropped: nothing may leave a destructor).
  ~SerialIoModule() override;

  // Opens the port (discarding the input that waited there), then starts the receiver.
  void open();
  // Stops the receiver, then closes the port. Harmless on a closed module.
  void close();
  // Stops the receiver, reopens the port at the new rate, records the rate, starts the
  // receiver. On failure the receiver stays stopped and baudrate() keeps the old rate.
  void reopen_with_baudrate(int new_baudrate);

  std::shared_ptr<platform::SerialPort> serial_handle() const { return serial_entry_->serial_handle(); }
  const std::string& port() const { return port_; }
  int baudrate() const { return baudrate_; }
  bool is_open() const { return serial_entry_->is_open(); }
  SerialIoEntry& serial_entry() const { return *serial_entry_; }

  // "SerialIoModule(port='COM5', baudrate=115200, status=closed)"
  std::string str() const;

  // Scoped use: the constructor opens; leaving the scope closes. When the scope ends by an
  // error, that error goes on and a failure of the close is dropped; otherwise a failure of
  // the close reaches the caller.
  class Scope {
   public:
    explicit Scope(SerialIoModule& module);
    ~Scope() noexcept(false);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    SerialIoModule& module() const { return module_; }
    SerialIoModule* operator->() const { return &module_; }

   private:
    SerialIoModule& module_;
    int uncaught_at_entry_;
  };

 private:
  SerialIoModule(std::shared_ptr<SerialIoEntry> entry, std::string port, int baudrate, double read_poll_interval);

  std::shared_ptr<SerialIoEntry> serial_entry_;
  std::string port_;
  int baudrate_;
};

}  // namespace morvik::deviceio

template <>
struct fmt::formatter<morvik::deviceio::SerialIoModule> : fmt::formatter<std::string_view> {
  auto format(const morvik::deviceio::SerialIoModule& m, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(m.str(), ctx);
  }
};
