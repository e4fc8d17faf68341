#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "error/os_error.h"
#include "platform/file_descriptor.h"

namespace morvik::platform {
namespace fs = std::filesystem;

namespace {

// Writes `data` from the current position, or from `offset` when it is not 0 (a FIFO cannot
// seek, so a zero offset must not try).
void write_at(int fd, std::string_view data, std::int64_t offset, const fs::path& shown) {
  if (offset != 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) error::throw_os_error(errno, shown);
  write_all(fd, data, shown);
}

// New content of a regular file opened empty: `offset` zero bytes (a hole), then the data.
void write_new_content(int fd, std::string_view data, std::int64_t offset, const fs::path& shown) {
  if (offset > 0 && ::ftruncate(fd, static_cast<off_t>(offset)) != 0) error::throw_os_error(errno, shown);
  write_at(fd, data, offset, shown);
}

// Where a write to `path` really lands: symbolic links are followed as open() would.
fs::path resolve_links(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) return path;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;  // a loop: the open reports it
}

// How one output is written.
struct Style {
  int in_place_flags;        // open() flags where it is written in place
  bool replace_link;         // a symbolic link at the path is itself replaced (delete-then-create)
  bool refuse_unwritable;    // an existing file the user may not write is refused
};

constexpr Style SAVE{O_WRONLY | O_CREAT | O_TRUNC, false, true};
constexpr Style RECREATE{O_RDWR | O_CREAT | O_TRUNC, true, false};
// A merge that finds no file creates one where its open would: through a dangling link.
constexpr Style MERGE_NEW{O_RDWR | O_CREAT | O_TRUNC, false, false};

void write_in_place(const fs::path& path, const Style& style, std::string_view data, std::int64_t offset) {
  const int raw = open_interruptible(path, style.in_place_flags);
  if (raw < 0) error::throw_os_error(errno, path);
  FileDescriptor fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    write_new_content(fd.get(), data, offset, path);
  } else {
    write_at(fd.get(), data, offset, path);
  }
  close_checked(fd, path);
}

// A temporary file beside the target, removed again unless it was renamed into place.
class TempFile {
 public:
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
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  // Syncs, closes and renames it over `target`; failures are reported on `shown`.
  void commit(const fs::path& target, const fs::path& shown) {
    if (::fsync(fd_) != 0) error::throw_os_error(errno, shown);
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) error::throw_os_error(errno, shown);
    if (::rename(path_.c_str(), target.c_str()) != 0) error::throw_os_error(errno, shown);
    path_.clear();
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

void write_output(const fs::path& path, const Style& style, std::string_view data, std::int64_t offset) {
  if (offset < 0) error::throw_os_error(EINVAL, path);
  // What the path names after its links decides: only a regular file (or nothing) is replaced.
  struct stat named {};
  const bool exists = ::stat(path.c_str(), &named) == 0;
  if (exists && S_ISDIR(named.st_mode)) error::throw_os_error(EISDIR, path);
  if (exists && !S_ISREG(named.st_mode)) {
    write_in_place(path, style, data, offset);
    return;
  }

  // The entry the rename replaces: the link itself, or the file it leads to.
  const fs::path target = style.replace_link ? path : resolve_links(path);
  struct stat old {};
  const bool replaces_file = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // A file its owner may not write stays refused, as a write in place would refuse it, although
  // the rename alone would replace it.
  if (style.refuse_unwritable && replaces_file && ::access(target.c_str(), W_OK) != 0) {
    error::throw_os_error(errno, path);
  }

  TempFile temp;
  if (!temp.open(target)) {
    const int err = errno;
    // A folder that takes no new names can still hold a file that may be written.
    if (replaces_file && ::access(target.c_str(), W_OK) == 0) {
      write_in_place(target, style, data, offset);
      return;
    }
    error::throw_os_error(err, path);
  }
  // The replacement keeps the old file's permissions and, where we may set it, its owner (only
  // a privileged user may give a file away; otherwise it stays ours, as a new file would).
  if (replaces_file) {
    if (::fchown(temp.fd(), old.st_uid, old.st_gid) != 0) errno = 0;
    if (::fchmod(temp.fd(), old.st_mode & 07777) != 0) error::throw_os_error(errno, path);
  }
  write_new_content(temp.fd(), data, offset, path);
  temp.commit(target, path);
}

}  // namespace

void save_output_file(const fs::path& path, std::string_view data) { write_output(path, SAVE, data, 0); }

void recreate_output_file(const fs::path& path, std::string_view data, std::int64_t offset) {
  write_output(path, RECREATE, data, offset);
}

void merge_output_file(const fs::path& path, std::string_view data, std::int64_t offset) {
  if (offset < 0) error::throw_os_error(EINVAL, path);
  const int raw = open_interruptible(path, O_RDWR);
  if (raw < 0) {
    if (errno == ENOENT) return write_output(path, MERGE_NEW, data, offset);
    error::throw_os_error(errno, path);
  }
  FileDescriptor fd(raw);
  write_at(fd.get(), data, offset, path);
  close_checked(fd, path);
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
