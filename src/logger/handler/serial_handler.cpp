#include "logger/handler/serial_handler.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/serial_port.h"
#include "error/plain_errors.h"
#include "lib/bytes_utils.h"
#include "lib/interrupt.h"

namespace morvik::logger::handler {
namespace {
// Stands for "no write time-out": the port layer takes a number of seconds.
constexpr double UNLIMITED_WRITE_TIMEOUT_S = 1e9;
constexpr auto TAKE_WAIT = std::chrono::milliseconds(200);
constexpr double DRAIN_S = 1.0;
constexpr double CLOSE_WAIT_S = 5.0;
}  // namespace

// Everything the writer uses, shared between the handler and the writer so that a writer that
// outlives close() (or the handler) never touches freed memory.
struct SerialHandler::State {
  explicit State(SerialHandlerOptions o) : options(std::move(o)), queue(options.queue_maxsize) {
    if (!options.clock) options.clock = std::make_shared<MirrorClock>();
  }

  SerialHandlerOptions options;
  LineQueue queue;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> dropped{0};

  std::mutex port_mutex;
  std::shared_ptr<platform::SerialPort> ser;  // created and closed by the writer only
  bool abandoned = false;                     // close() gave up waiting: no new port may be opened

  WriterDone writer_done;

  void open_port() {
    {
      std::lock_guard lock(port_mutex);
      if (ser && ser->is_open()) return;
      if (abandoned) throw platform::SerialPortError("serial log handler is closed");
    }
    platform::SerialSettings settings;
    settings.port = options.port;
    settings.baudrate = options.baudrate;
    settings.read_timeout_s = 0.0;
    settings.write_timeout_s = options.write_timeout.value_or(UNLIMITED_WRITE_TIMEOUT_S);
    std::shared_ptr<platform::SerialPort> port = platform::open_serial_port(settings);
    std::lock_guard lock(port_mutex);
    ser = port;
    if (abandoned) port->cancel_io();  // close() gave up in between
  }

  void safe_write(const std::string& data) {
    std::shared_ptr<platform::SerialPort> port;
    {
      std::lock_guard lock(port_mutex);
      port = ser;
    }
    if (!port || !port->is_open()) {
      open_port();
      std::lock_guard lock(port_mutex);
      port = ser;
    }
    port->write(ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    port->flush();
  }

  void close_quiet() {
    std::shared_ptr<platform::SerialPort> port;
    {
      std::lock_guard lock(port_mutex);
      port = std::exchange(ser, nullptr);
    }
    if (port) {
      try {
        port->close();
      } catch (...) {
      }
    }
  }

  void worker() {
    double backoff = options.reconnect_backoff_base;
    while (!stop.load()) {
      std::optional<std::string> msg = queue.take_for(TAKE_WAIT, stop);
      if (!msg) continue;
      try {
        safe_write(encode_text(*msg, options.encoding));
        backoff = options.reconnect_backoff_base;
      } catch (const error::OsError&) {  // port failures (SerialPortError) and system failures
        if (!options.reconnect) continue;
        if (!queue.try_put(std::move(*msg))) dropped.fetch_add(1);
        close_quiet();
        options.clock->sleep(backoff);
        backoff = std::min(backoff * 2.0, options.reconnect_backoff_max);
      } catch (const std::exception&) {
        dropped.fetch_add(1);
      }
    }
    const double drain_until = options.clock->now() + DRAIN_S;
    while (options.clock->now() < drain_until) {
      std::optional<std::string> msg = queue.try_take();
      if (!msg) break;
      try {
        safe_write(encode_text(*msg, options.encoding));
      } catch (...) {
        break;
      }
    }
    close_quiet();
    writer_done.set();
  }

  void stop_writer() {
    stop.store(true);
    queue.wake();
  }

  // Wakes a write or flush under way; the writer then closes the port itself.
  void abandon() {
    std::lock_guard lock(port_mutex);
    abandoned = true;
    if (ser) ser->cancel_io();
  }
};

SerialHandler::SerialHandler(SerialHandlerOptions options)
    : Handler(logging::NOTSET), state_(std::make_shared<State>(std::move(options))) {
  thread_ = std::thread([state = state_] {
    pthread_setname_np(pthread_self(), "SerialLogWriter");
    state->worker();
  });
}

SerialHandler::~SerialHandler() {
  if (!thread_.joinable()) return;
  state_->stop_writer();
  if (state_->options.daemon_thread && !state_->writer_done.wait(*state_->options.clock, 0)) {
    state_->abandon();
    thread_.detach();
  } else {
    thread_.join();
  }
}

const SerialHandlerOptions& SerialHandler::options() const { return state_->options; }

std::uint64_t SerialHandler::dropped_count() const { return state_->dropped.load(); }

void SerialHandler::emit(const logging::LogRecord& record) {
  try {
    std::string msg = format(record);
    const std::string& newline = state_->options.newline;
    if (!newline.empty() && !msg.ends_with(newline)) msg += newline;
    if (state_->queue.try_put(msg)) return;
    if (state_->options.drop_policy == "drop_old") {
      state_->queue.try_take();
      if (!state_->queue.try_put(std::move(msg))) state_->dropped.fetch_add(1);
    } else {
      state_->dropped.fetch_add(1);
    }
  } catch (...) {
    handle_error(record, std::current_exception());
  }
}

void SerialHandler::close() {
  if (thread_.joinable()) {
    state_->stop_writer();
    if (state_->writer_done.wait(*state_->options.clock, CLOSE_WAIT_S)) {
      thread_.join();
    } else {
      // The writer may be inside a write on the port: closing the descriptor under it could let
      // the write land on a reused descriptor. Its I/O is cancelled instead, and the writer,
      // which owns the port, closes it on its way out.
      state_->abandon();
      if (state_->options.daemon_thread) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }
  Handler::close();
}

}  // namespace morvik::logger::handler
