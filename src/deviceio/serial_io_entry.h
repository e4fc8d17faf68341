// One serial port as a device entry: open, close, reopen at another baud rate, read what has
// arrived, write bytes or a text, discard the input or output buffer. Thread-safe: the shared
// read thread reads while the owner's thread writes; opening and closing take both sides' locks.
//
// Every chunk read or written as bytes is also logged, as "[R] ..." / "[W] ...", on the raw-
// traffic logger `uart`.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "deviceio/device_io_entry_base.h"
#include "platform/serial_port.h"

namespace morvik::deviceio {

class SerialIoEntry : public DeviceIoEntryBase {
 public:
  // `stream_type` says how a text given to write() becomes bytes: "ascii" (its UTF-8 bytes) or
  // "hex" (hex pairs, ASCII whitespace around them allowed). `timeout`: the port's read time-out
  // in seconds; none stands for 0. The write time-out is 1 s. Opens nothing.
  SerialIoEntry(std::string port, int baudrate, bool rtscts = false, std::string stream_type = "ascii",
                std::optional<double> timeout = std::nullopt);
  ~SerialIoEntry() override = default;
  SerialIoEntry(const SerialIoEntry&) = delete;
  SerialIoEntry& operator=(const SerialIoEntry&) = delete;

  // Closes a port already held, opens the port at the stored settings and discards the input
  // that waited there. SerialIoEntryError PORT_OPEN_FAILED when it cannot, also when another
  // process holds the port: from its first opening until close(), the entry holds the port's
  // run lock (platform::SerialPortLock; a run that holds it beyond that keeps a copy, as
  // hold_serial_port gives one).
  void open();
  // Closes and drops the port object, if one is held, and lets go of the port's run lock.
  void close();
  bool is_open() const;
  // Closes the port, takes the new rate (kept even when the open fails), opens again; the run
  // lock stays held throughout.
  void reopen_with_baudrate(int new_baudrate);

  // Without a size: at once, the bytes waiting, or none. With a size: up to `size` bytes within
  // the read time-out (`timeout` replaces it for this call). None when closed; never empty
  // bytes. SerialIoEntryError READ_FAILED on a port failure.
  std::optional<Bytes> read(std::optional<std::size_t> size = std::nullopt,
                            std::optional<double> timeout = std::nullopt) override;
  // The count the port reports; 0 when no port is open. SerialIoEntryError WRITE_FAILED when the
  // port fails or cannot take the bytes within the write time-out.
  std::size_t write(ByteView data) override;
  // A text, converted by the stream type (ValueError, before anything is sent, when it cannot).
  std::size_t write(std::string_view text);

  void flush_input();
  void flush_output();
  void clear_read_buffer() override { flush_input(); }
  void clear_write_buffer() override { flush_output(); }
  bool can_read() override { return is_open(); }
  bool can_write() override { return is_open(); }

  // The platform port object, or null while none is held.
  std::shared_ptr<platform::SerialPort> serial_handle() const;
  const std::string& port() const { return port_; }
  int baudrate() const { return baudrate_.load(std::memory_order_relaxed); }
  bool rtscts() const { return rtscts_; }
  const std::string& stream_type() const { return stream_type_; }
  std::optional<double> timeout() const { return timeout_; }

 private:
  std::size_t write_bytes(ByteView data);
  // Closes and drops the port object, keeping the run lock. For callers that hold both locks.
  void close_port();
  // The held port when it is open, else null. For callers that hold com_read_lock_ or
  // com_write_lock_ (or ser_mutex_): ser_ changes only under all of them, so the read thread's
  // path takes no further lock and no reference.
  platform::SerialPort* open_port() const;
  // Replaces the held port and hands back the previous one.
  std::shared_ptr<platform::SerialPort> exchange_handle(std::shared_ptr<platform::SerialPort> port);

  std::mutex com_read_lock_;   // the reading side; taken first by open and close
  std::mutex com_write_lock_;  // the writing side; taken second by open and close
  const std::string port_;
  std::atomic<int> baudrate_;
  const bool rtscts_;
  const std::optional<double> timeout_;
  // Replaced by open and close (under both locks and ser_mutex_); read by is_open and
  // serial_handle under ser_mutex_ alone. A plain mutex guards the pointer itself: the hand-over
  // between the owner's thread and the read thread is then an ordering that ThreadSanitizer
  // sees, which libstdc++'s atomic<shared_ptr> is not.
  mutable std::mutex ser_mutex_;
  std::shared_ptr<platform::SerialPort> ser_;
  // The run's lock on the port, kept across reopenings; changed under both locks.
  platform::SerialPortLock run_lock_;
  const std::string stream_type_;
};

// Takes the run lock of `port` before anything else touches the port or the chip behind it
// (platform::SerialPortLock::take): a run holds its ports before it resets the chip. A port
// that another process holds is refused as open() refuses it (SerialIoEntryError
// PORT_OPEN_FAILED). Entries that open the port later share the lock while it is kept.
platform::SerialPortLock hold_serial_port(const std::string& port);

}  // namespace morvik::deviceio
