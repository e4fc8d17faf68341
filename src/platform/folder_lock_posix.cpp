#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "error/os_error.h"
#include "lib/interrupt.h"

namespace morvik::platform {

FolderLock::FolderLock(const std::filesystem::path& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_ < 0) error::throw_os_error(errno, folder);
  // The interrupt handler is installed without SA_RESTART, so Ctrl+C ends the wait with EINTR;
  // any other signal just resumes it.
  while (::flock(fd_, LOCK_EX) != 0) {
    const int err = errno;
    if (err == EINTR) {
      try {
        lib::check_interrupt();
        continue;
      } catch (...) {
        ::close(fd_);
        throw;
      }
    }
    ::close(fd_);
    error::throw_os_error(err, folder);
  }
}

FolderLock::~FolderLock() {
  // Unlock before closing: a child forked meanwhile still shares the descriptor until it runs
  // its program, and would otherwise keep the lock that long.
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

}  // namespace morvik::platform
