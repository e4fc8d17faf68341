// A mirror outlet that sends every record, as one line of text, over a TCP client connection
// (by default to a listener on the local machine). A logging call only formats and queues the
// line; the writer thread "TelnetLogWriter" connects on demand, asks the operator on the console
// to confirm each line (a prompt on standard output, one line read from standard input), and
// after any failure drops the line and the connection and pauses one second.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <thread>

#include "logger/logging.h"

namespace morvik::logger::handler {

struct TelnetHandlerOptions {
  std::string host = "127.0.0.1";
  int port = 5000;
  std::string encoding = "utf-8";
  std::string newline = "\r\n";
  int queue_maxsize = 1000;  // 0 or less: no bound
  // A background writer still blocked (on the console, a connect or a send) when close() stops
  // waiting is left to end on its own; it holds shared ownership of everything it uses.
  bool daemon_thread = true;
  // Where the operator's answers are read; none: standard input.
  std::shared_ptr<std::istream> input{};
};

class TelnetHandler : public logging::Handler {
 public:
  // Starts the writer and prints the start banner; connects nothing yet.
  explicit TelnetHandler(TelnetHandlerOptions options = {});
  ~TelnetHandler() override;

  // Formats, terminates and queues the line; a line that finds the queue full is dropped
  // silently. Never waits, never throws.
  void emit(const logging::LogRecord& record) override;
  // Stops the writer, waits for it at most 2 s, and closes the connection (shut down, so that a
  // writer blocked on it wakes). Lines still queued are discarded.
  void close() override;

  const TelnetHandlerOptions& options() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace morvik::logger::handler
