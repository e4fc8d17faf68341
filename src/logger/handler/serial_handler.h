// A mirror outlet that sends every record, as one line of text, out of a serial port. A logging
// call only formats and queues the line (bounded queue, drop policy when full); the writer thread
// "SerialLogWriter" opens the port at the first line, writes and flushes line by line, and after
// a port failure puts the line back, closes the port and tries again after a pause that doubles
// up to a maximum.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "logger/handler/mirror_common.h"
#include "logger/logging.h"

namespace morvik::logger::handler {

struct SerialHandlerOptions {
  std::string port{};  // required
  int baudrate = 115200;
  std::string encoding = "utf-8";
  std::string newline = "\r\n";
  std::optional<double> write_timeout = 1.0;  // seconds; none: a write may block without limit
  int queue_maxsize = 1000;                   // 0 or less: no bound
  std::string drop_policy = "drop_new";       // "drop_old", or anything else for drop_new
  bool reconnect = true;
  double reconnect_backoff_base = 0.5;
  double reconnect_backoff_max = 5.0;
  // A background writer is left running when close() gives up waiting for it (it holds shared
  // ownership of everything it uses); otherwise close() and the destructor wait for it to end.
  bool daemon_thread = true;
  std::shared_ptr<MirrorClock> clock{};  // none: the real clock
};

class SerialHandler : public logging::Handler {
 public:
  // Starts the writer; the port is opened by the writer at the first line.
  explicit SerialHandler(SerialHandlerOptions options);
  ~SerialHandler() override;

  // Lines lost to a full queue and lines whose encoding or writing failed for a reason other
  // than the port.
  std::uint64_t dropped_count() const;

  // Formats, terminates and queues the line; never waits on the port, never throws.
  void emit(const logging::LogRecord& record) override;
  // Stops the writer, which first writes what is queued for at most about one second, then
  // closes the port. When the writer does not end within 5 s its port I/O is cancelled and the
  // writer closes the port itself once it wakes. May be called again.
  void close() override;

  const SerialHandlerOptions& options() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace morvik::logger::handler
