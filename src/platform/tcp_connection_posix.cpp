/*
 * Wraps one IPv4 stream socket: the constructor makes it, connect() ties it to a peer, and
 * send_all() then writes whole buffers to that peer. Errors in these three become OsError, while
 * shutdown() ignores the result of its call.
 */
#include "platform/tcp_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "error/os_error.h"

namespace morvik::platform {
namespace {

[[noreturn]] void throw_errno(std::string_view what) {
  // errno is copied first because building the message may change it.
  const int err = errno;
  throw error::OsError(fmt::format("{}: {}", error::errno_text(err), what));
}

}  // namespace

TcpConnection::TcpConnection() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_.get() < 0) throw_errno("socket");
}

void TcpConnection::connect(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // A numeric address is parsed here without a lookup; other text is resolved, and the first IPv4
  // result is taken.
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
  // The cast above keeps 16 bits, so 65537 would become port 1; this stops such a value before a
  // connection is tried.
  if (port < 0 || port > 65535) throw error::OsError(fmt::format("port must be 0-65535: {}", port));
  while (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) throw_errno("connect");
  }
}

void TcpConnection::send_all(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL: a peer that left gives EPIPE here rather than a SIGPIPE for the process.
    const ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("send");
    }
    // send() may accept only part of the data, so the next round starts after the accepted bytes.
    done += static_cast<std::size_t>(n);
  }
}

void TcpConnection::shutdown() noexcept { ::shutdown(fd_.get(), SHUT_RDWR); }

}  // namespace morvik::platform
