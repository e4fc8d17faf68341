#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "error/os_error.h"
#include "lib/interrupt.h"
#include "platform/file_descriptor.h"
#include "platform/file_system_linux.h"

namespace morvik::platform {
namespace fs = std::filesystem;

namespace {

// How one kind of output is written.
struct Style {
  bool refuse_unwritable;  // an existing file the user may not write is refused
  bool sync;               // the new content reaches the disk before it takes the file's name
};

constexpr Style SAVE{.refuse_unwritable = true, .sync = true};
constexpr Style EXPORT{.refuse_unwritable = true, .sync = false};
constexpr Style RECREATE{.refuse_unwritable = false, .sync = true};

// The kernel follows at most this many links in one path.
constexpr int MAX_LINKS = 40;

// Writes `data` from the current position, or from `offset` when it is not 0 (a FIFO cannot
// seek, so a zero offset must not try). A Ctrl+C is noticed between chunks: a device or a FIFO
// may take its time.
void write_at(int fd, std::string_view data, std::int64_t offset, const fs::path& shown) {
  if (offset != 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) error::throw_os_error(errno, shown);
  write_all(fd, data, shown);
}

// Writes all of `data` at `at` with no Ctrl+C check: a write in place must not stop half way.
void pwrite_all(int fd, std::string_view data, off_t at, const fs::path& shown) {
  while (!data.empty()) {
    const std::size_t size = std::min<std::size_t>(data.size(), std::size_t{1} << 30);
    const ssize_t n = ::pwrite(fd, data.data(), size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      error::throw_os_error(errno, shown);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
}

// New content of a regular file opened empty: `offset` zero bytes (a hole), then the data.
void write_new_content(int fd, std::string_view data, std::int64_t offset, const fs::path& shown) {
  if (offset > 0 && ::ftruncate(fd, static_cast<off_t>(offset)) != 0) error::throw_os_error(errno, shown);
  write_at(fd, data, offset, shown);
}

void sync_checked(int fd, const fs::path& shown) {
  if (::fsync(fd) != 0) error::throw_os_error(errno, shown);
}

// Where the chain of symbolic links that starts at a path ends.
struct LinkEnd {
  fs::path path;        // the entry a rename must replace, or the name open(O_CREAT) would create
  bool through_proc;    // a link of /proc on the way: the path names an open file, not a name
};

LinkEnd link_end(fs::path path) {
  bool through_proc = false;
  for (int hops = 0; hops <= MAX_LINKS; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {path, through_proc};
    through_proc = through_proc || is_proc_link(path);
    std::error_code ec;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) return {path, through_proc};
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  error::throw_os_error(ELOOP, path);
}

// The new length of a file that gets `offset` bytes and then `data`; EFBIG where off_t ends.
off_t new_length(std::int64_t offset, std::string_view data, const fs::path& shown) {
  if (data.size() > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max() - offset)) {
    error::throw_os_error(EFBIG, shown);
  }
  return static_cast<off_t>(offset + static_cast<std::int64_t>(data.size()));
}

// Space for `length` bytes of the regular file `fd`, taken before its old content changes: a
// file-size limit or a full disk fails here. Where the file system cannot reserve, the limit
// check stands alone.
void reserve(int fd, off_t length, const fs::path& shown) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(length) > limit.rlim_cur) {
    error::throw_os_error(EFBIG, shown);
  }
  const int err = reserve_file_space(fd, length);
  if (err != 0 && err != EOPNOTSUPP) error::throw_os_error(err, shown);
}

// Writes `data` at `offset` into what `fd` names when that is a device or a FIFO, and closes
// it; false, with nothing written, for a regular file.
bool wrote_unless_regular(FileDescriptor& fd, std::string_view data, std::int64_t offset, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) error::throw_os_error(errno, path);
  if (S_ISREG(st.st_mode)) return false;
  write_at(fd.get(), data, offset, path);
  close_checked(fd, path);
  return true;
}

// Writes a device or FIFO (or a file whose name cannot be used for a rename) where it is.
void write_in_place(const fs::path& path, const Style& style, std::string_view data, std::int64_t offset) {
  const int raw = open_interruptible(path, O_WRONLY);
  if (raw < 0) error::throw_os_error(errno, path);
  FileDescriptor fd(raw);
  if (wrote_unless_regular(fd, data, offset, path)) return;
  // The old content is its only copy: nothing changes before the new size is reserved, and once
  // the write has begun it runs to the end (a Ctrl+C waits for it).
  const off_t length = new_length(offset, data, path);
  reserve(fd.get(), length, path);
  static const std::string zeros(std::size_t{1} << 20, '\0');
  for (off_t at = 0; at < static_cast<off_t>(offset);) {
    const auto size = static_cast<std::size_t>(std::min<std::int64_t>(offset - at, std::int64_t{1} << 20));
    pwrite_all(fd.get(), std::string_view(zeros).substr(0, size), at, path);
    at += static_cast<off_t>(size);
  }
  pwrite_all(fd.get(), data, static_cast<off_t>(offset), path);
  if (::ftruncate(fd.get(), length) != 0) error::throw_os_error(errno, path);
  if (style.sync) sync_checked(fd.get(), path);
  close_checked(fd, path);
  lib::check_interrupt();
}

// A temporary file beside the target, removed again unless it was renamed into place.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() { discard(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Opens a fresh hidden name beside `target`; returns false with errno set when the folder
  // refuses it.
  bool open(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    const std::string name = target.filename().string().substr(0, 200);
    for (;;) {
      path_ = target.parent_path() / fmt::format(".{}.{}-{}.tmp", name, ::getpid(), counter.fetch_add(1));
      const int fd = open_interruptible(path_, O_WRONLY | O_CREAT | O_EXCL);
      if (fd >= 0) {
        fd_ = fd;
        return true;
      }
      if (errno != EEXIST) {
        path_.clear();
        return false;
      }
    }
  }

  int fd() const { return fd_; }

  // Writes the new content (`offset` zero bytes, a hole, then `data`), syncs it where the style
  // asks, and renames it over `target`: returns 0, or the errno of a failed rename (the temporary
  // file is then still there). Other failures throw OsError naming `shown`.
  int fill_and_commit(const Style& style, std::string_view data, std::int64_t offset, const fs::path& target,
                      const fs::path& shown) {
    write_new_content(fd_, data, offset, shown);
    if (style.sync) sync_checked(fd_, shown);
    return commit(target, shown);
  }

  // Gives it the owner and group of `old`, as far as the writer may; false when one of them
  // cannot be kept. Before any chmod, which a chown would undo for the set-id bits.
  bool take_identity(const struct stat& old) const {
    struct stat mine {};
    if (::fstat(fd_, &mine) != 0) return false;
    if (mine.st_uid != old.st_uid) return ::fchown(fd_, old.st_uid, old.st_gid) == 0;
    if (mine.st_gid != old.st_gid) return ::fchown(fd_, static_cast<uid_t>(-1), old.st_gid) == 0;
    return true;
  }

  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  int commit(const fs::path& target, const fs::path& shown) {
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) error::throw_os_error(errno, shown);
    if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
    path_.clear();
    return 0;
  }

  fs::path path_;
  int fd_ = -1;
};

// A missing path: a new file where open(O_CREAT) would make it, under a temporary name first.
void create_file(const fs::path& path, const Style& style, std::string_view data, std::int64_t offset) {
  const fs::path target = link_end(path).path;
  // "out/" names a folder that open(O_CREAT) would refuse to make a file of.
  if (!target.has_filename()) error::throw_os_error(EISDIR, path);
  TempFile temp;
  if (!temp.open(target)) error::throw_os_error(errno, path);
  if (const int err = temp.fill_and_commit(style, data, offset, target, path)) error::throw_os_error(err, path);
}

// Failures of the temporary name, or of its rename, that a write in place avoids.
bool rename_refused(int err) { return err == EACCES || err == EPERM || err == EBUSY || err == EXDEV; }

// An existing regular file `named` (what stat(path) gave).
void replace_file(const fs::path& path, const struct stat& named, const Style& style, std::string_view data,
                  std::int64_t offset) {
  const int unwritable = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
  if (unwritable != 0 && style.refuse_unwritable) error::throw_os_error(unwritable, path);
  const bool writable = unwritable == 0;
  // The entry a rename would replace must be the file itself. A link of /proc names a file by its
  // descriptor: its text may lead elsewhere or nowhere, and even where it leads to the file, that
  // open file (our own standard output, say) must keep receiving what is written to it.
  const LinkEnd end = link_end(path);
  const fs::path& target = end.path;
  struct stat old {};
  const bool same_file = !end.through_proc && ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
                         old.st_dev == named.st_dev && old.st_ino == named.st_ino;
  // A rename would split a file with several links. (A file the user may not write can only be
  // replaced, as deleting and creating it anew would.)
  if (!same_file || (writable && named.st_nlink > 1)) return write_in_place(path, style, data, offset);

  TempFile temp;
  if (!temp.open(target)) {
    const int err = errno;
    if (writable && rename_refused(err)) return write_in_place(path, style, data, offset);
    error::throw_os_error(err, path);
  }
  // A file that stayed another user's, or lost its group, could become unreadable to its owner.
  if (!temp.take_identity(old) && writable) {
    temp.discard();
    return write_in_place(path, style, data, offset);
  }
  if (::fchmod(temp.fd(), old.st_mode & 07777) != 0) error::throw_os_error(errno, path);
  if (const int err = temp.fill_and_commit(style, data, offset, target, path)) {
    // Refused as in a sticky folder, or for a bind-mounted file: the content is still here.
    if (!writable || !rename_refused(err)) error::throw_os_error(err, path);
    temp.discard();
    write_in_place(path, style, data, offset);
  }
}

void write_output(const fs::path& path, const Style& style, std::string_view data, std::int64_t offset) {
  if (offset < 0) error::throw_os_error(EINVAL, path);
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) {
    // Only a path that is not there is missing: a loop or a refused folder is reported.
    if (errno != ENOENT || path.empty()) error::throw_os_error(errno, path);
    return create_file(path, style, data, offset);
  }
  if (S_ISDIR(named.st_mode)) error::throw_os_error(EISDIR, path);
  if (S_ISSOCK(named.st_mode)) error::throw_os_error(ENXIO, path);  // as open() refuses it
  if (!S_ISREG(named.st_mode)) return write_in_place(path, style, data, offset);
  replace_file(path, named, style, data, offset);
}

}  // namespace

void save_output_file(const fs::path& path, std::string_view data) { write_output(path, SAVE, data, 0); }

void export_output_file(const fs::path& path, std::string_view data) { write_output(path, EXPORT, data, 0); }

void recreate_output_file(const fs::path& path, std::string_view data, std::int64_t offset) {
  write_output(path, RECREATE, data, offset);
}

void merge_output_file(const fs::path& path, std::string_view data, std::int64_t offset) {
  if (offset < 0) error::throw_os_error(EINVAL, path);
  const int raw = open_interruptible(path, O_WRONLY);
  if (raw < 0) {
    if (errno == ENOENT) return write_output(path, RECREATE, data, offset);
    error::throw_os_error(errno, path);
  }
  FileDescriptor fd(raw);
  if (wrote_unless_regular(fd, data, offset, path)) return;
  pwrite_all(fd.get(), data, static_cast<off_t>(offset), path);
  close_checked(fd, path);
  lib::check_interrupt();
}

void check_output_mergeable(const fs::path& path) {
  // Non-blocking, so that a FIFO without a reader does not hold the check up.
  const int raw = open_interruptible(path, O_RDWR | O_NONBLOCK);
  if (raw < 0) {
    if (errno == ENOENT) return;
    error::throw_os_error(errno, path);
  }
  FileDescriptor checked(raw);
}

}  // namespace morvik::platform
