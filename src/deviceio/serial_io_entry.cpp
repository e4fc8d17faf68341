/*
 * Works one serial port through a shared port object that open() installs, close_port() removes
 * and reads, writes and flushes borrow. Reads and input flushes hold com_read_lock_, writes and
 * output flushes hold com_write_lock_, so the two directions run side by side; opening and closing
 * take both, read lock first, and thereby wait for transfers in progress. Text is turned into
 * bytes before it joins the byte path in write_bytes(). Failures while opening, reading or writing
 * go through guarded(), which gives them the operation's error code.
 */
#include "deviceio/serial_io_entry.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "error/plain_errors.h"
#include "error/zorvane_error.h"
#include "logger/logging.h"
#include "lib/text_utils.h"

namespace morvik::deviceio {
namespace {

using error::SerialIoEntryError;
using error::SerialIoEntryErrorCode;

constexpr double WRITE_TIMEOUT_S = 1.0;

// The reference is looked up on the first call and kept; C++ makes that first initialisation safe
// when two threads arrive together.
logging::Logger& logger() {
  static logging::Logger& l = logging::get_logger("deviceio.serial_io_entry");
  return l;
}
logging::Logger& uart_logger() {
  static logging::Logger& l = logging::get_logger("uart");
  return l;
}

// Runs one guarded step: any failure becomes the operation's SerialIoEntryError, carrying the
// failure as its nested cause. The user's Ctrl+C is not a port failure and passes through.
template <class Step>
auto guarded(SerialIoEntryErrorCode code, std::string_view what, const std::string& port, Step&& step) {
  try {
    return step();
  } catch (const error::KeyboardInterrupt&) {
    // This handler has to stand before the catch-all, which would otherwise wrap the interrupt as
    // well.
    throw;
  } catch (...) {
    const auto cause = logging::ExceptionInfo::from_current();
    // Must run inside the handler: throw_with_nested attaches the exception being handled at that
    // moment.
    std::throw_with_nested(
        SerialIoEntryError(fmt::format("{}{}, {}", what, lib::escape_controls(port), cause.message), code));
  }
}

// The six characters are spelled out because std::isspace depends on the locale and is undefined
// for negative char values.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex pairs, either case, with ASCII whitespace before, between and after the bytes.
Bytes hex_text_to_bytes(std::string_view text) {
  Bytes out;
  // No step in the loop header: whitespace advances by one, a pair by two.
  for (std::size_t i = 0; i < text.size();) {
    if (is_ascii_space(text[i])) {
      ++i;
      continue;
    }
    const int high = hex_digit(text[i]);
    // A missing second digit counts as invalid, so "0A 1" fails at position 4, just past the end.
    // Whitespace inside a pair fails too: "0 A" stops at position 1.
    const int low = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
    if (high < 0 || low < 0) {
      throw error::ValueError(fmt::format("non-hexadecimal number found in fromhex() arg at position {}",
                                          high < 0 ? i : i + 1));
    }
    // For "1b" the digits are 1 and 11, giving 16 + 11 = 27, or 0x1B.
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    i += 2;
  }
  return out;
}

}  // namespace

SerialIoEntry::SerialIoEntry(std::string port, int baudrate, bool rtscts, std::string stream_type,
                             std::optional<double> timeout)
    : port_(std::move(port)),
      baudrate_(baudrate),
      rtscts_(rtscts),
      timeout_(timeout),
      stream_type_(std::move(stream_type)) {}

// The returned reference keeps the object alive after the entry drops it, but close() still shuts
// the port underneath the holder.
std::shared_ptr<platform::SerialPort> SerialIoEntry::serial_handle() const {
  std::lock_guard lock(ser_mutex_);
  return ser_;
}

// The previous port leaves through the return value, so if this was its last reference it is
// destroyed in the caller, after ser_mutex_ is released.
std::shared_ptr<platform::SerialPort> SerialIoEntry::exchange_handle(std::shared_ptr<platform::SerialPort> port) {
  std::lock_guard lock(ser_mutex_);
  std::swap(ser_, port);
  return port;
}

// The pointer is borrowed: once the caller's lock is released, open() or close() may destroy the
// object.
platform::SerialPort* SerialIoEntry::open_port() const {
  return ser_ && ser_->is_open() ? ser_.get() : nullptr;
}

// Takes ser_mutex_ alone, so it need not wait for a read that is sitting out its time-out. The
// answer can be outdated as soon as it is returned.
bool SerialIoEntry::is_open() const {
  std::lock_guard lock(ser_mutex_);
  return open_port() != nullptr;
}

void SerialIoEntry::open() {
  std::lock_guard read_lock(com_read_lock_);
  std::lock_guard write_lock(com_write_lock_);
  auto& log = logger();
  log.debug("[SR] _com_read_lock in open");
  if (const auto held = ser_) {
    // A failure here passes unchanged, and the old port object stays held.
    if (held->is_open()) held->close();
    // The old port is dropped before the new one is tried, so an opening that fails leaves the
    // entry with none.
    exchange_handle(nullptr);
  }
  guarded(SerialIoEntryErrorCode::PORT_OPEN_FAILED, "Failed to open serial port: ", port_, [&] {
    platform::SerialSettings settings{port_, baudrate(), timeout_.value_or(0.0), WRITE_TIMEOUT_S, rtscts_};
    settings.exclusive = true;
    std::shared_ptr<platform::SerialPort> port = platform::open_serial_port(settings);
    // A port that brings no lock leaves the one already held in place.
    if (auto run_lock = port->run_lock()) run_lock_ = std::move(run_lock);
    // Stored before the input is discarded: if that step fails, open() throws with the new port
    // still held, and a later open() or close() shuts it.
    exchange_handle(port);
    // Bytes that arrived before this moment are never read.
    port->reset_input_buffer();
    log.debug("[SR] _com_read_lock opened");
  });
}

void SerialIoEntry::close() {
  std::lock_guard read_lock(com_read_lock_);
  std::lock_guard write_lock(com_write_lock_);
  // The run's hold on the port ends here too, whether or not closing succeeds.
  const auto run_lock = std::exchange(run_lock_, {});
  // The local run_lock outlives this call, so the port is shut before the entry's share of the
  // lock goes.
  close_port();
}

// The handle is taken out first, so is_open() turns false before the close itself runs. With no
// port held, only the log line results.
void SerialIoEntry::close_port() {
  logger().debug("[SR] _com_read_lock in close");
  // Dropped whether or not closing succeeds; a failure of the close passes unchanged.
  if (const auto held = exchange_handle(nullptr)) held->close();
}

void SerialIoEntry::reopen_with_baudrate(int new_baudrate) {
  {
    // The run's lock stays held in between: no other process can take the port while it is shut.
    std::lock_guard read_lock(com_read_lock_);
    std::lock_guard write_lock(com_write_lock_);
    // The block ends here to release both mutexes, which open() takes again and which are not
    // recursive. A read or write that slips in between finds no port. If closing throws, the new
    // rate is not stored.
    close_port();
  }
  // Must precede open(), which builds its settings from baudrate(). Relaxed order is enough
  // because no other data is published through this value.
  baudrate_.store(new_baudrate, std::memory_order_relaxed);
  open();
}

std::optional<Bytes> SerialIoEntry::read(std::optional<std::size_t> size, std::optional<double> timeout) {
  // Held through the whole wait for data, so open(), close() and flush_input() can be delayed by
  // up to the read's time-out, while writes go on.
  std::lock_guard lock(com_read_lock_);
  return guarded(SerialIoEntryErrorCode::READ_FAILED, "Failed to read from serial port: ", port_,
                 [&]() -> std::optional<Bytes> {
                   auto* const port = open_port();
                   if (!port) return std::nullopt;
                   std::optional<double> previous;
                   if (timeout) {
                     // Saved so that both ways out can restore it: read(8, 0.2) on a port set to
                     // 3.0 reads with 0.2 and leaves 3.0 behind.
                     previous = port->timeout();
                     port->set_timeout(*timeout);
                   }
                   Bytes data;
                   // Keeps an idle poll apart from a sized read that got nothing: the first
                   // returns without logging, the second logs "[SR] None".
                   bool nothing_waiting = false;
                   try {
                     if (!size) {
                       // Only what is already waiting: this form never waits.
                       if (port->in_waiting() == 0) {
                         nothing_waiting = true;
                       } else {
                         // The count is asked for again, so bytes that arrived since the check are
                         // taken too. It cannot have shrunk through another read here, as the read
                         // lock is held.
                         data = port->read(port->in_waiting());
                       }
                     } else {
                       data = port->read(*size);
                     }
                   } catch (...) {
                     if (previous) port->set_timeout(*previous);
                     throw;
                   }
                   if (previous) port->set_timeout(*previous);
                   if (nothing_waiting) return std::nullopt;

                   auto& log = logger();
                   auto& uart = uart_logger();
                   if (data.empty()) {
                     log.debug("[SR] None");
                     return std::nullopt;
                   }
                   // Both levels are checked first so that the hex text is built only when a
                   // logger will take it.
                   const bool debug = log.is_enabled_for(logging::DEBUG);
                   const bool traffic = uart.is_enabled_for(logging::INFO);
                   if (debug || traffic) {
                     const std::string hex = lib::bytes_to_hex(data);
                     if (debug) log.debug("[SR] {}, len: {}", hex, data.size());
                     if (traffic) uart.info("[R] {}", hex);
                   }
                   return data;
                 });
}

// Logs before taking the write lock and before looking at the port, so a write on a closed entry
// still leaves its lines although it returns 0.
std::size_t SerialIoEntry::write(ByteView data) {
  auto& log = logger();
  auto& uart = uart_logger();
  const bool debug = log.is_enabled_for(logging::DEBUG);
  const bool traffic = uart.is_enabled_for(logging::INFO);
  if (debug || traffic) {
    const std::string hex = lib::bytes_to_hex(data);
    if (debug) log.debug("[SW] {}, len: {}", hex, data.size());
    if (traffic) uart.info("[W] {}", hex);
  }
  return write_bytes(data);
}

// The stream type is checked here, not in the constructor, so an unknown one surfaces at the first
// text write. This form logs the debug line with the original text, but no "[W]" line.
std::size_t SerialIoEntry::write(std::string_view text) {
  Bytes data;
  if (stream_type_ == "ascii") {
    data.assign(text.begin(), text.end());  // the text's UTF-8 bytes
  } else if (stream_type_ == "hex") {
    data = hex_text_to_bytes(text);
  } else {
    throw error::ValueError(fmt::format("Unsupported stream type: {}", stream_type_));
  }
  auto& log = logger();
  if (log.is_enabled_for(logging::DEBUG)) {
    log.debug("[SW] {}, len: {} ({})", lib::bytes_to_hex(data), data.size(), text);
  }
  return write_bytes(data);
}

std::size_t SerialIoEntry::write_bytes(ByteView data) {
  // Covers the whole port write, so the bytes of two concurrent writers do not mix.
  std::lock_guard lock(com_write_lock_);
  auto* const port = open_port();
  if (!port) return 0;
  return guarded(SerialIoEntryErrorCode::WRITE_FAILED, "Failed to write to serial port: ", port_,
                 [&] { return port->write(data); });
}

void SerialIoEntry::flush_input() {
  // Logged before the read lock is taken: the shared read thread, which needs that lock, must
  // never wait on this thread's logging.
  logger().debug("[SR] _com_read_lock in flush_input");
  std::lock_guard lock(com_read_lock_);
  // Not run through guarded(): a failure of the discard reaches the caller as the port threw it,
  // and a closed port is no error. flush_output() does the same.
  if (auto* const port = open_port()) port->reset_input_buffer();
}

void SerialIoEntry::flush_output() {
  std::lock_guard lock(com_write_lock_);
  logger().debug("[SW] _com_write_lock in flush_output");
  if (auto* const port = open_port()) port->reset_output_buffer();
}

// The caller must keep the returned lock, since discarding it gives up this hold at once. The code
// and message prefix match those of open(), so one handler serves both.
platform::SerialPortLock hold_serial_port(const std::string& port) {
  return guarded(SerialIoEntryErrorCode::PORT_OPEN_FAILED, "Failed to open serial port: ", port,
                 [&] { return platform::SerialPortLock::take(port); });
}

}  // namespace morvik::deviceio
