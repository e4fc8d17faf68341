#include "logger/handler/telnet_handler.h"
#include "testing/wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <istream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace morvik::logger::handler {
namespace {

using morvik::testing::wait_until;

using namespace std::chrono_literals;

logging::LogRecord record(const std::string& message) {
  logging::LogRecord r;
  r.name = "uart";
  r.levelno = logging::DEBUG;
  r.created = std::chrono::system_clock::now();
  r.message = message;
  return r;
}


// The operator at the console: the test types lines; a reader blocks until it does.
class Console : public std::streambuf {
 public:
  void type(const std::string& text) {
    {
      std::lock_guard lock(mutex_);
      typed_ += text;
    }
    cv_.notify_all();
  }
  void end_input() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  // True once a reader waits for input that has not been typed yet.
  bool wait_for_reader() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [this] { return waiting_ > 0 && pos_ >= typed_.size(); });
  }

 protected:
  int_type underflow() override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return pos_ < typed_.size() || ended_; });
    --waiting_;
    if (pos_ >= typed_.size()) return traits_type::eof();
    current_ = typed_[pos_++];
    setg(&current_, &current_, &current_ + 1);
    return traits_type::to_int_type(current_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string typed_;
  std::size_t pos_ = 0;
  bool ended_ = false;
  int waiting_ = 0;
  char current_ = 0;
};

struct ConsoleInput : std::istream {
  ConsoleInput() : std::istream(&console) {}
  Console console;
};

// A listener on the loopback address standing in for the operator's telnet client.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error("listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // A connection waits to be accepted.
  bool pending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  int accept() const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Bytes that have arrived on a connection without waiting; "<eof>" once the peer closed it.
std::string available(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) out += "<eof>";
    return out;
  }
}

// Reads exactly n bytes (or up to the end of the connection), waiting up to 10 s.
std::string receive(int fd, std::size_t n) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

const std::string PROMPT = "please connect with telnet and press enter to continue...";
const std::string CONNECTED = "TelnetHandler: _connect success\n";

TEST(TelnetHandlerTest, ConstructionPrintsTheBannerAndConnectsNothing) {
  Listener listener;
  ::testing::internal::CaptureStdout();
  TelnetHandler h(TelnetHandlerOptions{.port = listener.port(), .input = std::make_shared<ConsoleInput>()});
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string rule(80, '=');
  EXPECT_EQ(out, rule + "\nTelnetHandler started on 127.0.0.1:" + std::to_string(listener.port()) + "\n" + rule + "\n");
  EXPECT_EQ(h.options().host, "127.0.0.1");
  h.close();  // idle writer: ends at once
  EXPECT_FALSE(listener.pending());
}

TEST(TelnetHandlerTest, EachLineWaitsForTheOperatorAndUsesOneConnection) {
  Listener listener;
  auto input = std::make_shared<ConsoleInput>();
  ::testing::internal::CaptureStdout();
  TelnetHandler h(TelnetHandlerOptions{.port = listener.port(), .queue_maxsize = 2, .input = input});

  h.handle(record("one"));
  const int conn = listener.accept();
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(input->console.wait_for_reader());
  EXPECT_EQ(available(conn), "");  // nothing before Enter
  // The writer holds "one"; two more fit in the queue, the next is dropped silently.
  for (const char* m : {"two", "three\r\n", "four"}) h.handle(record(m));
  input->console.type("\n");
  EXPECT_EQ(receive(conn, 5), "one\r\n");
  ASSERT_TRUE(input->console.wait_for_reader());
  input->console.type("\n");
  EXPECT_EQ(receive(conn, 5), "two\r\n");
  ASSERT_TRUE(input->console.wait_for_reader());
  input->console.type("\n");
  EXPECT_EQ(receive(conn, 7), "three\r\n");
  h.handle(record("five"));
  ASSERT_TRUE(input->console.wait_for_reader());
  input->console.type("\n");
  EXPECT_EQ(receive(conn, 6), "five\r\n");  // "four" was dropped
  EXPECT_FALSE(listener.pending());          // the same connection throughout
  h.close();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(out, CONNECTED + PROMPT), 4u);
  EXPECT_EQ(receive(conn, 1), "");  // closed
  ::close(conn);
}

TEST(TelnetHandlerTest, ReconnectsAfterThePeerClosesTheConnection) {
  Listener listener;
  auto input = std::make_shared<ConsoleInput>();
  ::testing::internal::CaptureStdout();
  TelnetHandler h(TelnetHandlerOptions{.port = listener.port(), .input = input});
  h.handle(record("first"));
  int conn = listener.accept();
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(input->console.wait_for_reader());
  input->console.type("\n");
  EXPECT_EQ(receive(conn, 7), "first\r\n");
  ::close(conn);

  // Sends on the dead connection fail sooner or later; the line of the failed send is dropped
  // and, after a pause, the next line opens a new connection (before its prompt).
  int next = -1;
  for (int i = 0; i < 10 && next < 0; ++i) {
    h.handle(record("again"));
    ASSERT_TRUE(input->console.wait_for_reader());
    if (listener.pending()) next = listener.accept();
    input->console.type("\n");
  }
  ASSERT_GE(next, 0);
  EXPECT_EQ(receive(next, 7), "again\r\n");
  h.close();
  ::testing::internal::GetCapturedStdout();
  ::close(next);
}

TEST(TelnetHandlerTest, CloseDoesNotWaitForTheOperatorAndClosesTheConnection) {
  Listener listener;
  auto input = std::make_shared<ConsoleInput>();
  ::testing::internal::CaptureStdout();
  auto h = std::make_shared<TelnetHandler>(TelnetHandlerOptions{.port = listener.port(), .input = input});
  h->handle(record("held"));
  const int conn = listener.accept();
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(input->console.wait_for_reader());
  h->close();  // gives up on the writer after its wait
  EXPECT_EQ(receive(conn, 1), "");  // the connection is closed; nothing was sent
  ::close(conn);

  // Once the operator answers, the writer fails on the closed connection and ends; it releases
  // what it shared with the handler.
  h.reset();
  input->console.type("\n");
  EXPECT_TRUE(wait_until([&] { return input.use_count() == 1; }));
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace morvik::logger::handler
