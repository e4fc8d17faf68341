/*
 * Sends log lines over TCP from one writer thread that asks for confirmation on the console before
 * each send. emit() only puts a line in the queue; worker() takes it, connects if needed, prompts,
 * encodes and sends. Handler and thread share State, so a detached writer can outlive the handler.
 * Shutdown sets the stop flag, wakes the queue, waits on writer_done and shuts the socket down to
 * release blocked I/O.
 */
#include "logger/handler/telnet_handler.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "error/os_error.h"
#include "error/plain_errors.h"
#include "lib/interrupt.h"
#include "logger/handler/mirror_common.h"
#include "platform/tcp_connection.h"

namespace morvik::logger::handler {
namespace {

MirrorClock& steady_seconds() {
  static MirrorClock clock;
  return clock;
}

constexpr auto TAKE_WAIT = std::chrono::milliseconds(200);
// This sleep is not cut short by a stop, so it has to stay below CLOSE_WAIT_S for close() to
// outlast it.
constexpr auto FAILURE_PAUSE = std::chrono::seconds(1);
constexpr double CLOSE_WAIT_S = 2.0;

void print_text(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // The prompt has no newline, so a buffered stdout could hold it back while the operator is
  // expected to answer.
  std::fflush(stdout);
}

}  // namespace

struct TelnetHandler::State {
  explicit State(TelnetHandlerOptions o) : options(std::move(o)), queue(options.queue_maxsize) {
    // std::cin is not ours to delete, hence the empty deleter.
    if (!options.input) options.input = std::shared_ptr<std::istream>(&std::cin, [](std::istream*) {});
  }

  // Must stay ahead of queue, whose initialiser reads options.queue_maxsize.
  TelnetHandlerOptions options;
  LineQueue queue;
  std::atomic<bool> stop{false};

  // Guards the pointer only. Connecting, sending and shutting down happen outside the lock, so
  // close() can reach a socket the writer is blocked on.
  std::mutex sock_mutex;
  std::shared_ptr<platform::TcpConnection> sock;

  WriterDone writer_done;

  std::shared_ptr<platform::TcpConnection> current_socket() {
    std::lock_guard lock(sock_mutex);
    return sock;
  }

  void connect() {
    if (current_socket()) return;
    auto s = std::make_shared<platform::TcpConnection>();
    {
      std::lock_guard lock(sock_mutex);
      // Published before connecting; if the connect throws, worker() clears it through
      // drop_connection().
      sock = s;
    }
    s->connect(options.host, options.port);
    // close() may have run while the connect was under way: its shutdown did not reach a
    // socket that was not yet connected.
    if (stop.load()) throw error::OsError("connection closed");
  }

  void drop_connection() {
    std::shared_ptr<platform::TcpConnection> s;
    {
      std::lock_guard lock(sock_mutex);
      s = std::exchange(sock, nullptr);
    }
    if (s) s->shutdown();
  }

  void worker() {
    while (!stop.load()) {
      std::optional<std::string> line = queue.take_for(TAKE_WAIT, stop);
      if (!line) continue;
      try {
        connect();
        print_text("TelnetHandler: _connect success\n");
        print_text("please connect with telnet and press enter to continue...");
        std::string answer;
        // Any answer will do, even an empty line. This read does not notice a stop; it ends only
        // with input or end of input.
        if (!std::getline(*options.input, answer)) throw error::OsError("EOF when reading a line");
        const std::string data = encode_text(*line, options.encoding);
        const std::shared_ptr<platform::TcpConnection> s = current_socket();
        // A second close() after the writer was detached clears the socket while the writer may
        // still sit in the read above.
        if (!s) throw error::OsError("connection closed");
        s->send_all(data);
      } catch (const std::exception&) {
        drop_connection();
        std::this_thread::sleep_for(FAILURE_PAUSE);
      }
    }
    writer_done.set();
  }

  void stop_writer() {
    stop.store(true);
    queue.wake();
  }
};

TelnetHandler::TelnetHandler(TelnetHandlerOptions options)
    : Handler(logging::NOTSET), state_(std::make_shared<State>(std::move(options))) {
  // Captures the shared state and not this, which may be destroyed first.
  thread_ = std::thread([state = state_] {
    pthread_setname_np(pthread_self(), "TelnetLogWriter");
    state->worker();
  });
  const std::string rule(80, '=');
  print_text(fmt::format("{}\nTelnetHandler started on {}:{}\n{}\n", rule, state_->options.host,
                         state_->options.port, rule));
}

TelnetHandler::~TelnetHandler() {
  if (!thread_.joinable()) return;
  state_->stop_writer();
  // A wait of 0 only asks whether the writer has finished; a background writer that has not is
  // detached, never joined.
  if (state_->options.daemon_thread && !state_->writer_done.wait(steady_seconds(), 0)) {
    if (auto s = state_->current_socket()) s->shutdown();
    thread_.detach();
  } else {
    thread_.join();
  }
}

const TelnetHandlerOptions& TelnetHandler::options() const { return state_->options; }

void TelnetHandler::emit(const logging::LogRecord& record) {
  try {
    std::string msg = format(record);
    const std::string& newline = state_->options.newline;
    if (!newline.empty() && !msg.ends_with(newline)) msg += newline;
    state_->queue.try_put(std::move(msg));  // a full queue drops the line silently
  } catch (...) {
    handle_error(record, std::current_exception());
  }
}

void TelnetHandler::close() {
  bool writer_done = true;
  if (thread_.joinable()) {
    state_->stop_writer();
    writer_done = state_->writer_done.wait(steady_seconds(), CLOSE_WAIT_S);
    if (!writer_done) {
      // Wake a send blocked on the connection; the descriptor is released by the last owner.
      if (auto s = state_->current_socket()) s->shutdown();
      if (state_->options.daemon_thread) {
        thread_.detach();
      } else {
        thread_.join();
        writer_done = true;
      }
    } else {
      thread_.join();
    }
  }
  // A detached writer keeps its socket, already shut down; its next send fails and it drops the
  // connection itself.
  if (writer_done) {
    state_->drop_connection();
  }
  Handler::close();
}

}  // namespace morvik::logger::handler
