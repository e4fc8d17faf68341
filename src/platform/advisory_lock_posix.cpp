#include "platform/advisory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error/error_text.h"
#include "error/os_error.h"
#include "lib/interrupt.h"
#include "platform/file_descriptor.h"

namespace morvik::platform {

namespace {

// The errors of a file system that has no locks to give (NFS without its lock service, some
// FUSE and network file systems): the file is used without one, as other programs would.
bool locks_refused(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == EINVAL || err == ENOSYS;
}

// Tells `notice` once which file is waited for.
class WaitNotice {
 public:
  WaitNotice(const std::filesystem::path& shown, const LockWaitNotice& notice) : shown_(shown), notice_(notice) {}
  void give() {
    if (given_) return;
    given_ = true;
    if (notice_) notice_("Waiting for another process that holds " + error::quote_literal(shown_.string()) + "...");
  }

 private:
  const std::filesystem::path& shown_;
  const LockWaitNotice& notice_;
  bool given_ = false;
};

// Takes the lock `operation` (LOCK_SH or LOCK_EX) of `fd`, waiting for other holders. Returns
// false where the file system refuses locks; throws OsError naming `shown` for any other
// failure. The first second is polled in slices that check for Ctrl+C; then the notice is given
// and the wait blocks. The interrupt handler is installed without SA_RESTART, so Ctrl+C ends that
// wait with EINTR; any other signal just resumes it.
bool take_lock(int fd, int operation, const std::filesystem::path& shown, WaitNotice& notice) {
  const auto notice_at = std::chrono::steady_clock::now() + LOCK_WAIT_NOTICE_AFTER;
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    const int err = errno;
    if (err == EWOULDBLOCK) {
      if (std::chrono::steady_clock::now() >= notice_at) break;
      lib::sleep_for(lib::INTERRUPT_SLICE);
      continue;
    }
    if (err == EINTR) {
      lib::check_interrupt();
      continue;
    }
    if (locks_refused(err)) return false;
    error::throw_os_error(err, shown);
  }
  notice.give();
  for (;;) {
    lib::check_interrupt();
    if (::flock(fd, operation) == 0) return true;
    const int err = errno;
    if (err == EINTR) continue;
    if (locks_refused(err)) return false;
    error::throw_os_error(err, shown);
  }
}

// Unlock before closing: a child forked meanwhile still shares the descriptor until it runs its
// program, and would otherwise keep the lock that long.
void unlock(const FileDescriptor& fd) {
  if (fd.get() >= 0) ::flock(fd.get(), LOCK_UN);
}

// Opens the regular file that `path` names for its lock, or returns no descriptor. Read access is enough,
// and so is write access: a dump output may be writable only. Anything else is not opened (a
// FIFO's writer would take us for its reader); non-blocking, and closed again when it is no
// regular file, as the path may have been made a FIFO since it was looked at.
FileDescriptor open_regular_file(const std::filesystem::path& path) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return FileDescriptor();
  for (const int access : {O_RDONLY, O_WRONLY}) {
    FileDescriptor fd(::open(path.c_str(), access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
      if (errno == EACCES) continue;
      return fd;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) return fd;
    return FileDescriptor();
  }
  return FileDescriptor();
}

}  // namespace

FolderLock::FolderLock(const std::filesystem::path& folder, const LockWaitNotice& notice) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) error::throw_os_error(errno, folder);
  WaitNotice waiting(folder, notice);
  if (take_lock(fd.get(), LOCK_EX, folder, waiting)) fd_ = std::move(fd);
}

FolderLock::~FolderLock() { unlock(fd_); }

ReplacedFileLock::ReplacedFileLock(const std::filesystem::path& path, LockKind kind, const LockWaitNotice& notice) {
  WaitNotice waiting(path, notice);
  for (;;) {
    FileDescriptor fd = open_regular_file(path);
    if (fd.get() < 0) return;
    if (!take_lock(fd.get(), kind == LockKind::SHARED ? LOCK_SH : LOCK_EX, path, waiting)) return;
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0) {
      const int err = errno;
      ::flock(fd.get(), LOCK_UN);
      error::throw_os_error(err, path);
    }
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      fd_ = std::move(fd);
      return;
    }
    // Replaced while we waited: the holder before us renamed its new archive over it.
    ::flock(fd.get(), LOCK_UN);
  }
}

ReplacedFileLock::~ReplacedFileLock() { unlock(fd_); }

}  // namespace morvik::platform
