// An owned file descriptor, which every owner of a descriptor holds; and, for the code that reads
// and writes files the user names (archives, exports, dumps), opens that a Ctrl+C can end and
// whole writes.
//
//   platform::FileDescriptor fd(platform::open_interruptible(path, O_WRONLY | O_CREAT | O_TRUNC));
//   if (fd.get() < 0) error::throw_os_error(errno, path);
//   platform::write_all(fd.get(), data, path);
//   platform::close_checked(fd, path);
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace morvik::platform {

// Closes on every way out; close() reports a failed close to whoever needs it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  int get() const { return fd_; }
  // Closes now; returns the errno of a failed close, else 0.
  int close();
  // Hands the descriptor over to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// open() with O_CLOEXEC and O_NOCTTY added, which a signal does not break off: a FIFO waiting
// for its other end is ended by a Ctrl+C (KeyboardInterrupt on the main thread), any other
// signal resumes the wait. Returns the descriptor, or -1 with errno set.
int open_interruptible(const std::filesystem::path& path, int flags, mode_t mode = 0666);

// Writes all of `data` from the current position in chunks, with a Ctrl+C check between them, so
// that a large write is stopped within a fraction of a second. Throws OsError naming `shown`
// (KeyboardInterrupt for a Ctrl+C).
void write_all(int fd, std::string_view data, const std::filesystem::path& shown);

// Writes all of `data` at offset `at` (pwrite), with no Ctrl+C check: a write in place must not
// stop half way. Throws OsError naming `shown`.
void pwrite_all(int fd, std::string_view data, off_t at, const std::filesystem::path& shown);

// Closes `fd` now; a failed close throws OsError naming `shown`.
void close_checked(FileDescriptor& fd, const std::filesystem::path& shown);

// Reads up to `size` bytes from the current position into `buffer` (EINTR retried, no Ctrl+C
// check); 0 at the end of the file. Throws OsError naming `shown`.
std::size_t read_some(int fd, char* buffer, std::size_t size, const std::filesystem::path& shown);

// read_some() for a read that may wait (a FIFO, a device): a Ctrl+C that breaks it off ends it
// (KeyboardInterrupt on the main thread), any other signal resumes it.
std::size_t read_interruptible(int fd, char* buffer, std::size_t size, const std::filesystem::path& shown);

}  // namespace morvik::platform
