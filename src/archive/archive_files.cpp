#include "archive/archive_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "error/os_error.h"
#include "error/plain_errors.h"

namespace morvik::archive {
namespace fs = std::filesystem;

namespace {

// Closes on every way out; a failing close is checked by whoever needs it.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and returns the errno of a failed close, else 0.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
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
  return path;  // a loop: the open below reports it
}

}  // namespace

int open_for_reading(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) error::throw_os_error(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    error::throw_os_error(err, path);
  }
  return fd;
}

std::string read_whole_file(const fs::path& path) {
  Descriptor fd(open_for_reading(path));
  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error::throw_os_error(errno, path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

void write_file(const fs::path& path, std::string_view data) {
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (raw < 0) error::throw_os_error(errno, path);
  Descriptor fd(raw);
  if (const int err = write_all(fd.get(), data)) error::throw_os_error(err, path);
  if (const int err = fd.close()) error::throw_os_error(err, path);
}

void replace_file(const fs::path& path, std::string_view data) {
  const fs::path target = resolve_links(path);
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) error::throw_os_error(EISDIR, path);
  // A file its owner may not write stays refused, as a write in place would refuse it, although
  // the rename alone would replace it.
  if (exists && ::access(target.c_str(), W_OK) != 0) error::throw_os_error(errno, path);

  // A hidden name beside the target, so the rename stays within one file system.
  static std::atomic<unsigned> counter{0};
  const std::string name = target.filename().string().substr(0, 200);
  fs::path temp;
  int raw = -1;
  while (raw < 0) {
    temp = target.parent_path() / fmt::format(".{}.{}-{}.tmp", name, ::getpid(), counter.fetch_add(1));
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) error::throw_os_error(errno, path);
  }
  Descriptor fd(raw);
  auto fail = [&](int err) {
    if (fd.get() >= 0) fd.close();
    ::unlink(temp.c_str());
    error::throw_os_error(err, path);
  };
  // The replaced file keeps its permissions and, where we may set it, its owner.
  if (exists) {
    // Only a privileged user may give a file away; otherwise it stays ours, as a new file would.
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) errno = 0;
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) fail(errno);
  }
  if (const int err = write_all(fd.get(), data)) fail(err);
  if (::fsync(fd.get()) != 0) fail(errno);
  if (const int err = fd.close()) fail(err);
  if (::rename(temp.c_str(), target.c_str()) != 0) fail(errno);
}

}  // namespace morvik::archive
