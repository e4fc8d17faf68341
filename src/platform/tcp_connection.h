// A TCP connection to a host and port, for the log handler that mirrors lines to a telnet peer:
// connected once, written whole, and woken from another thread by shutdown().
//
//   auto conn = std::make_shared<platform::TcpConnection>();
//   conn->connect("127.0.0.1", 4444);   // a name is looked up first
//   conn->send_all("log line\r\n");
//   conn->shutdown();                    // another thread's blocked send returns with an error
//
// Failures raise error::OsError ("[Errno 111] Connection refused: connect").
#pragma once

#include <string>

#include "platform/file_descriptor.h"

namespace morvik::platform {

// Released once, by whoever drops the last reference; shutdown() wakes a thread that is blocked
// on it without releasing the descriptor under that thread.
class TcpConnection {
 public:
  TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  void connect(const std::string& host, int port);
  void send_all(const std::string& data);
  void shutdown() noexcept;

 private:
  FileDescriptor fd_;
};

}  // namespace morvik::platform
