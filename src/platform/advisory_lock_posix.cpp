#include "platform/advisory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error/os_error.h"
#include "lib/interrupt.h"
#include "platform/file_descriptor.h"

namespace morvik::platform {

namespace {

// Takes the exclusive lock of `fd`, waiting for other holders. The interrupt handler is
// installed without SA_RESTART, so Ctrl+C ends the wait with EINTR; any other signal just
// resumes it. Closes `fd` on failure.
void lock_or_close(int fd, const std::filesystem::path& shown) {
  while (::flock(fd, LOCK_EX) != 0) {
    const int err = errno;
    if (err == EINTR) {
      try {
        lib::check_interrupt();
        continue;
      } catch (...) {
        ::close(fd);
        throw;
      }
    }
    ::close(fd);
    error::throw_os_error(err, shown);
  }
}

// Unlock before closing: a child forked meanwhile still shares the descriptor until it runs its
// program, and would otherwise keep the lock that long.
void unlock_and_close(int fd) {
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace

FolderLock::FolderLock(const std::filesystem::path& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_ < 0) error::throw_os_error(errno, folder);
  lock_or_close(fd_, folder);
}

FolderLock::~FolderLock() { unlock_and_close(fd_); }

ReplacedFileLock::ReplacedFileLock(const std::filesystem::path& path) {
  for (;;) {
    // Non-blocking: the path may have been made a FIFO since it was looked at.
    const int fd = open_interruptible(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) error::throw_os_error(errno, path);
    lock_or_close(fd, path);
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) {
      const int err = errno;
      unlock_and_close(fd);
      error::throw_os_error(err, path);
    }
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      fd_ = fd;
      return;
    }
    // Replaced while we waited: the holder before us renamed its new archive over it.
    unlock_and_close(fd);
  }
}

ReplacedFileLock::~ReplacedFileLock() { unlock_and_close(fd_); }

}  // namespace morvik::platform
