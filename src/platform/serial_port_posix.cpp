/*
 * Drives a serial port through termios on a non-blocking descriptor, and keeps other processes off
 * it with an advisory lock. open_serial_port uses a replacement factory if one is set, else builds
 * a PosixSerialPort, whose constructor opens the device, takes the lock when asked, applies the
 * settings and only then publishes the descriptor. Reads and writes try the descriptor first, then
 * poll it together with an eventfd that cancel_io signals. A process-wide map shares the lock by
 * device, so it can outlast the port that took it.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error/os_error.h"
#include "lib/clock_time.h"
#include "lib/text_utils.h"
#include "platform/file_descriptor.h"
#include "platform/serial_port_posix.h"
#include "platform/serial_speed_linux.h"

namespace morvik::platform {
namespace {

using error::errno_text;

// The port's name as the error texts show it: a name from the command line, escaped.
std::string shown(const std::string& port) { return lib::escape_controls(port); }

}  // namespace

// A run's lock on a port belongs to the open file description that took it. A duplicate of that
// descriptor keeps it after the port that took it is closed; a later exclusive opening of the
// same device in this process shares it instead of locking again, which its own description
// could not do while ours holds the lock.
struct SerialPortLock::Held {
  FileDescriptor keep;
};

namespace {

// The holds of this process by device, for the openings that share them.
struct RunLocks {
  std::mutex mutex;
  // The key is the device node itself, so a symlink and its target share one entry. The pointers
  // are weak: the map alone keeps no device locked.
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<const SerialPortLock::Held>> held;
};

RunLocks& run_locks() {
  static RunLocks locks;
  return locks;
}

SerialPortLock take_run_lock(int fd, const std::string& port) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    throw SerialPortError(fmt::format("could not open port {}: {}", shown(port), errno_text(errno)));
  }
  RunLocks& locks = run_locks();
  // Held from the look-up to the store: two threads opening one device at once would otherwise
  // both try to lock, and the second would be refused as if another process had it.
  std::lock_guard lock(locks.mutex);
  auto& held = locks.held;
  std::erase_if(held, [](const auto& entry) { return entry.second.expired(); });
  const auto key = std::make_pair(st.st_dev, st.st_ino);
  if (auto ours = held[key].lock()) return SerialPortLock(std::move(ours));
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      throw SerialPortError(fmt::format("could not open port {}: another process holds it", shown(port)));
    }
    throw SerialPortError(fmt::format("could not lock port {}: {}", shown(port), errno_text(errno)));
  }
  // The duplicate shares fd's open file description, so the lock survives the caller closing fd.
  // Close-on-exec keeps a program started from here from inheriting the hold.
  const int keep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (keep < 0) throw SerialPortError(fmt::format("could not lock port {}: {}", shown(port), errno_text(errno)));
  auto ours = std::make_shared<const SerialPortLock::Held>(SerialPortLock::Held{FileDescriptor(keep)});
  held[key] = ours;
  return SerialPortLock(std::move(ours));
}

// Opens the device itself, settings untouched; O_NOCTTY keeps it from becoming our controlling terminal.
int open_port(const std::string& port) {
  // O_NONBLOCK keeps the open from waiting for a carrier, and later lets read and write return at
  // once, so that poll does the waiting under a deadline.
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw SerialPortError(
        errno_text(err, fmt::format("could not open port {}: {}", shown(port), error::os_error(err, port).what())));
  }
  return fd;
}

std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}
SerialPortFactory& factory() {
  static SerialPortFactory f;
  return f;
}

using Clock = std::chrono::steady_clock;

// Milliseconds for one poll, 0 once the deadline has passed. The cap only splits a long wait: with
// 90 s left the caller polls for at most 60000 ms, loops, and asks again for the rest.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

PosixSerialPort::PosixSerialPort(const SerialSettings& settings) : settings_(settings) {
  // Closed on every failure below; the port keeps it once it is set up.
  FileDescriptor fd(open_port(settings.port));
  // Before any setting changes: a port that another run holds is left exactly as it is.
  if (settings.exclusive) run_lock_ = take_run_lock(fd.get(), settings.port);
  struct termios tio {};
  if (tcgetattr(fd.get(), &tio) != 0) {
    throw SerialPortError(fmt::format("Could not configure port: {}", errno_text(errno)));
  }
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CSIZE);
  tio.c_cflag |= CS8;
  if (settings.rtscts) {
    tio.c_cflag |= CRTSCTS;
  } else {
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  }
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd.get(), TCSANOW, &tio) != 0) {
    throw SerialPortError(fmt::format("Could not configure port: {}", errno_text(errno)));
  }
  // After tcsetattr, since tio still holds the speed the port had before and would put it back.
  set_terminal_speed(fd.get(), settings.baudrate);
  wake_fd_ = FileDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_fd_.get() < 0) throw SerialPortError(errno_text(errno));
  // Last, so the port counts as open only when every step has succeeded; from here the object
  // closes the descriptor.
  fd_.store(fd.release());
}

PosixSerialPort::~PosixSerialPort() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

int PosixSerialPort::checked_fd() const {
  const int fd = fd_.load();
  if (fd < 0) throw SerialPortError("Attempting to use a port that is not open");
  return fd;
}

std::size_t PosixSerialPort::in_waiting() {
  int n = 0;
  if (ioctl(checked_fd(), FIONREAD, &n) != 0) throw SerialPortError(errno_text(errno));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

double PosixSerialPort::timeout() const {
  std::lock_guard lock(timeout_mutex_);
  return settings_.read_timeout_s;
}

void PosixSerialPort::set_timeout(double seconds) {
  std::lock_guard lock(timeout_mutex_);
  settings_.read_timeout_s = seconds;
}

// A time-out is no error: what has arrived so far is returned, perhaps nothing. The time-out is
// sampled once, so set_timeout affects the next read, not one already waiting.
Bytes PosixSerialPort::read(std::size_t n) {
  const int fd = checked_fd();
  Bytes out;
  if (n == 0) return out;
  out.reserve(n);
  const auto deadline = lib::deadline_after(timeout());
  for (;;) {
    std::uint8_t buf[4096];
    // Comes before the deadline check, so a zero time-out still collects waiting bytes. With n =
    // 5000 the first call asks for 4096 and, if all come, the next for 904.
    const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r > 0) {
      out.insert(out.end(), buf, buf + r);
      if (out.size() >= n) return out;
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      throw SerialPortError(fmt::format("read failed: {}", errno_text(errno)));
    }
    const int wait = remaining_ms(deadline);
    if (wait <= 0 && Clock::now() >= deadline) return out;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    const int p = ::poll(fds, 2, wait);
    if (p < 0 && errno != EINTR) throw SerialPortError(fmt::format("read failed: {}", errno_text(errno)));
    if (p > 0 && (fds[1].revents & POLLIN)) throw SerialPortError("read cancelled: port closing");
    if (p > 0 && (fds[0].revents & (POLLERR | POLLNVAL))) {
      throw SerialPortError("device reports readiness to read but returned no data "
                            "(device disconnected or multiple access on port?)");
    }
  }
}

// The deadline is checked only when the device takes nothing. When this throws, part of the data
// may already have been handed over.
std::size_t PosixSerialPort::write(ByteView data) {
  const int fd = checked_fd();
  const auto deadline = lib::deadline_after(settings_.write_timeout_s);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      throw SerialPortError(fmt::format("write failed: {}", errno_text(errno)));
    }
    if (Clock::now() >= deadline) throw SerialTimeoutError("Write timeout");
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd_.get(), POLLIN, 0}};
    const int p = ::poll(fds, 2, std::max(1, remaining_ms(deadline)));
    if (p < 0 && errno != EINTR) throw SerialPortError(fmt::format("write failed: {}", errno_text(errno)));
    if (p > 0 && (fds[1].revents & POLLIN)) throw SerialPortError("write cancelled: port closing");
    if (p > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
      throw SerialPortError(fmt::format("write failed: {}", errno_text(EIO)));
    }
  }
  return done;
}

void PosixSerialPort::flush() {
  // Polls the output queue rather than blocking in tcdrain(), so that cancel_io() can wake it.
  const int fd = checked_fd();
  const auto deadline = lib::deadline_after(settings_.write_timeout_s);
  for (;;) {
    int pending = 0;
    if (ioctl(fd, TIOCOUTQ, &pending) != 0) throw SerialPortError(fmt::format("flush failed: {}", errno_text(errno)));
    if (pending <= 0) return;
    if (Clock::now() >= deadline) throw SerialTimeoutError("Write timeout");
    pollfd wake{wake_fd_.get(), POLLIN, 0};
    // Only the wake descriptor is polled, which makes this a pause that cancel_io can cut short:
    // with 12 ms left it waits 5, with 0 left it waits 1, then the queue is asked again.
    if (::poll(&wake, 1, std::clamp(remaining_ms(deadline), 1, 5)) > 0) {
      throw SerialPortError("flush cancelled: port closing");
    }
  }
}

void PosixSerialPort::reset_input_buffer() {
  if (tcflush(checked_fd(), TCIFLUSH) != 0) throw SerialPortError(errno_text(errno));
}

void PosixSerialPort::reset_output_buffer() {
  if (tcflush(checked_fd(), TCOFLUSH) != 0) throw SerialPortError(errno_text(errno));
}

void PosixSerialPort::set_rts(bool asserted) {
  int bits = TIOCM_RTS;
  // These requests change only the bits given, so the other modem lines keep their state.
  if (ioctl(checked_fd(), asserted ? TIOCMBIS : TIOCMBIC, &bits) != 0) throw SerialPortError(errno_text(errno));
}

void PosixSerialPort::cancel_io() {
  if (wake_fd_.get() >= 0) {
    const std::uint64_t one = 1;
    // Nothing here reads the eventfd back, so it stays signalled: later waits on this port fail
    // too, not just the current one.
    [[maybe_unused]] const ssize_t w = ::write(wake_fd_.get(), &one, sizeof one);
  }
}

// The exchange hands the descriptor to one caller, so a second close or the destructor finds -1
// and does nothing. run_lock_ is left alone and keeps the device held until the object goes.
void PosixSerialPort::close() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0 && ::close(fd) != 0) throw SerialPortError(errno_text(errno));
}

std::unique_ptr<SerialPort> open_serial_port(const SerialSettings& settings) {
  SerialPortFactory f;
  {
    std::lock_guard lock(factory_mutex());
    // Copied so that it runs outside the mutex: a factory that itself calls open_serial_port would
    // otherwise deadlock.
    f = factory();
  }
  if (f) return f(settings);
  return std::make_unique<PosixSerialPort>(settings);
}

SerialPortLock SerialPortLock::take(const std::string& port) {
  // The lock lives on in its own duplicate of this descriptor.
  const FileDescriptor fd(open_port(port));
  return take_run_lock(fd.get(), port);
}

SerialPortFactory set_serial_port_factory(SerialPortFactory f) {
  std::lock_guard lock(factory_mutex());
  return std::exchange(factory(), std::move(f));
}

}  // namespace morvik::platform
