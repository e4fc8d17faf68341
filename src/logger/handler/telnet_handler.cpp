#include "logger/handler/telnet_handler.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "error/os_error.h"
#include "error/plain_errors.h"
#include "lib/interrupt.h"
#include "logger/handler/mirror_common.h"
#include "platform/file_descriptor.h"

namespace morvik::logger::handler {
namespace {

MirrorClock& steady_seconds() {
  static MirrorClock clock;
  return clock;
}

constexpr auto TAKE_WAIT = std::chrono::milliseconds(200);
constexpr auto FAILURE_PAUSE = std::chrono::seconds(1);
constexpr double CLOSE_WAIT_S = 2.0;

void print_text(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void throw_errno(std::string_view what) {
  const int err = errno;
  throw error::OsError(fmt::format("{}: {}", error::errno_text(err), what));
}

// A socket released once, by whoever drops the last reference; shutdown() wakes a thread that
// is blocked on it without releasing the descriptor under that thread.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_.get() < 0) throw_errno("socket");
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void connect(const std::string& host, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      if (const int r = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); r != 0 || !found) {
        throw error::OsError(error::errno_text(r, ::gai_strerror(r)));
      }
      addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
      ::freeaddrinfo(found);
    }
    if (port < 0 || port > 65535) throw error::OsError(fmt::format("port must be 0-65535: {}", port));
    while (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINTR) throw_errno("connect");
    }
  }

  void send_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("send");
      }
      done += static_cast<std::size_t>(n);
    }
  }

  void shutdown() noexcept { ::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  platform::FileDescriptor fd_;
};

}  // namespace

struct TelnetHandler::State {
  explicit State(TelnetHandlerOptions o) : options(std::move(o)), queue(options.queue_maxsize) {
    if (!options.input) options.input = std::shared_ptr<std::istream>(&std::cin, [](std::istream*) {});
  }

  TelnetHandlerOptions options;
  LineQueue queue;
  std::atomic<bool> stop{false};

  std::mutex sock_mutex;
  std::shared_ptr<Socket> sock;

  WriterDone writer_done;

  std::shared_ptr<Socket> current_socket() {
    std::lock_guard lock(sock_mutex);
    return sock;
  }

  void connect() {
    if (current_socket()) return;
    auto s = std::make_shared<Socket>();
    {
      std::lock_guard lock(sock_mutex);
      sock = s;
    }
    s->connect(options.host, options.port);
    // close() may have run while the connect was under way: its shutdown did not reach a
    // socket that was not yet connected.
    if (stop.load()) throw error::OsError("connection closed");
  }

  void drop_connection() {
    std::shared_ptr<Socket> s;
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
        if (!std::getline(*options.input, answer)) throw error::OsError("EOF when reading a line");
        const std::string data = encode_text(*line, options.encoding);
        const std::shared_ptr<Socket> s = current_socket();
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
  if (writer_done) {
    state_->drop_connection();
  }
  Handler::close();
}

}  // namespace morvik::logger::handler
