/*
 * Makes a pseudo-terminal pair and plays the device on the master end while a host opens the slave
 * through a symlink. The slave's own descriptor stays open here, so the host's line settings can
 * be read back from it. Reads and writes go through a non-blocking master with poll and a
 * deadline. vanish() closes both ends early and sets them to -1, so the destructor does not close
 * them twice.
 */
#include "platform/serial_speed_linux.h"
#include "testing/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/serial_port.h"

namespace morvik::testing {
namespace {
using Clock = std::chrono::steady_clock;
// Clamped at 0 because poll takes a negative timeout as a wait without end.
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}
}  // namespace

PtyPair::PtyPair() {
  char name[128] = {};
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    throw std::runtime_error(std::string("openpty failed: ") + std::strerror(errno));
  }
  slave_path_ = name;
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // Raw from the start: bytes written before the host configures the line must not be echoed
  // or edited.
  struct termios tio {};
  tcgetattr(slave_, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave_, TCSANOW, &tio);

  std::string tmpl = (std::filesystem::temp_directory_path() / "morvik_pty_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  link_ = dir_ / "port";
  std::filesystem::create_symlink(slave_path_, link_);
}

PtyPair::~PtyPair() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void PtyPair::write(ByteView data) {
  // A write may take only part of the data. The 5 seconds cover the whole call, not each part, and
  // stop a test from hanging when no one reads the slave.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(master_, data.data() + done, data.size() - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("pty write failed");
    if (Clock::now() >= deadline) throw std::runtime_error("pty write timed out");
    pollfd p{master_, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
}

Bytes PtyPair::read_exact(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Bytes out;
  while (out.size() < n) {
    std::uint8_t buf[4096];
    // Asks for no more than is still missing, so later bytes stay in the terminal for the next
    // read: with n 5000 and a full first read of 4096, the next asks for at most 904.
    const ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
    if (r > 0) {
      out.insert(out.end(), buf, buf + r);
      continue;
    }
    if (Clock::now() >= deadline) break;
    pollfd p{master_, POLLIN, 0};
    ::poll(&p, 1, std::min(ms_left(deadline), 50));
  }
  return out;
}

Bytes PtyPair::read_available(std::chrono::milliseconds wait, std::chrono::milliseconds settle) {
  Bytes out;
  auto deadline = Clock::now() + wait;
  for (;;) {
    std::uint8_t buf[4096];
    const ssize_t r = ::read(master_, buf, sizeof buf);
    if (r > 0) {
      out.insert(out.end(), buf, buf + r);
      // Each arrival replaces the deadline with the settle time, so the call returns after a quiet
      // gap; a steady stream keeps it reading.
      deadline = Clock::now() + settle;
      continue;
    }
    if (Clock::now() >= deadline) return out;
    pollfd p{master_, POLLIN, 0};
    ::poll(&p, 1, std::max(1, std::min(ms_left(deadline), 50)));
  }
}

void PtyPair::drain() { read_available(std::chrono::milliseconds(0), std::chrono::milliseconds(20)); }

int PtyPair::host_baudrate() const { return platform::get_terminal_speed(slave_); }

struct termios PtyPair::host_termios() const {
  struct termios tio {};
  tcgetattr(slave_, &tio);
  return tio;
}

bool PtyPair::host_raw_8n1() const {
  const struct termios t = host_termios();
  const bool raw = !(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) && !(t.c_oflag & OPOST) &&
                   !(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP));
  const bool eight_n_one = (t.c_cflag & CSIZE) == CS8 && !(t.c_cflag & PARENB) && !(t.c_cflag & CSTOPB);
  return raw && eight_n_one;
}

void PtyPair::vanish() {
  std::error_code ec;
  // The link goes first, so the path cannot lead to a slave number that a new terminal reuses once
  // both ends are closed.
  std::filesystem::remove(link_, ec);
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
}

bool port_held_elsewhere(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("could not open " + path + ": " + std::strerror(errno));
  // The lock belongs to this new open file, so it conflicts even with one that this same process
  // holds through another open. Only EWOULDBLOCK counts as held; other failures give false.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also lets go of a lock it took
  return held;
}

}  // namespace morvik::testing
