#include "platform/file_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "error/os_error.h"
#include "lib/interrupt.h"

namespace morvik::platform {

namespace {
// Small enough that a Ctrl+C is noticed within a fraction of a second on a slow disk.
constexpr std::size_t CHUNK = 1 << 20;
}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::close() {
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

int open_interruptible(const std::filesystem::path& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0 || errno != EINTR) return fd;
    lib::check_interrupt();
  }
}

namespace {
enum class Between { CHECK_INTERRUPT, NOTHING };

// The one write loop: from the current position (`at` < 0) or at `at`, in chunks, with a Ctrl+C
// check between them where asked.
void write_loop(int fd, std::string_view data, off_t at, Between between, const std::filesystem::path& shown) {
  while (!data.empty()) {
    if (between == Between::CHECK_INTERRUPT) lib::check_interrupt();
    const std::size_t size = std::min(data.size(), CHUNK);
    const ssize_t n = at < 0 ? ::write(fd, data.data(), size) : ::pwrite(fd, data.data(), size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      error::throw_os_error(errno, shown);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    if (at >= 0) at += n;
  }
}

// The one read loop: a read that a signal broke off is tried again, with a Ctrl+C check in between
// where asked.
std::size_t read_loop(int fd, char* buffer, std::size_t size, Between between, const std::filesystem::path& shown) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) error::throw_os_error(errno, shown);
    if (between == Between::CHECK_INTERRUPT) lib::check_interrupt();
  }
}
}  // namespace

void write_all(int fd, std::string_view data, const std::filesystem::path& shown) {
  write_loop(fd, data, -1, Between::CHECK_INTERRUPT, shown);
}

void pwrite_all(int fd, std::string_view data, off_t at, const std::filesystem::path& shown) {
  write_loop(fd, data, at, Between::NOTHING, shown);
}

void close_checked(FileDescriptor& fd, const std::filesystem::path& shown) {
  if (const int err = fd.close()) error::throw_os_error(err, shown);
}

std::size_t read_some(int fd, char* buffer, std::size_t size, const std::filesystem::path& shown) {
  return read_loop(fd, buffer, size, Between::NOTHING, shown);
}

std::size_t read_interruptible(int fd, char* buffer, std::size_t size, const std::filesystem::path& shown) {
  return read_loop(fd, buffer, size, Between::CHECK_INTERRUPT, shown);
}

}  // namespace morvik::platform
