#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include "error/os_error.h"
#include "lib/interrupt.h"
#include "platform/file_descriptor.h"
#include "platform/file_system_linux.h"
#include "platform/temporary_entry.h"

namespace morvik::platform {
namespace fs = std::filesystem;

namespace {

// How one kind of output is written.
struct Style {
  bool refuse_unwritable;  // an existing file the user may not write is refused
  bool sync;               // the new content (and its name) reaches the disk
  bool commits_run;        // the output is the run's result: its commit point commits the run
};

constexpr Style SAVE{.refuse_unwritable = true, .sync = true, .commits_run = true};
constexpr Style EXPORT{.refuse_unwritable = true, .sync = false, .commits_run = false};
constexpr Style RECREATE{.refuse_unwritable = false, .sync = true, .commits_run = true};

// The kernel follows at most this many links in one path.
constexpr int MAX_LINKS = 40;

// What is told of each folder sync after a rename (tests).
void (*g_folder_sync_observer)(const fs::path&) = nullptr;

// Writes `data` from the current position, or from `offset` when it is not 0 (a FIFO cannot
// seek, so a zero offset must not try). A Ctrl+C is noticed between chunks: a device or a FIFO
// may take its time.
void write_at(int fd, std::string_view data, std::int64_t offset, const fs::path& shown) {
  if (offset != 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) error::throw_os_error(errno, shown);
  write_all(fd, data, shown);
}

// Writes bytes [from, to) of the new content (`offset` zero bytes, then `data`) at their places,
// whole: a write in place does not stop for an interrupt.
void write_range(int fd, std::string_view data, std::int64_t offset, off_t from, off_t to, const fs::path& shown) {
  static const std::string zeros(std::size_t{1} << 20, '\0');
  for (off_t at = from; at < std::min<off_t>(to, static_cast<off_t>(offset));) {
    const auto size = static_cast<std::size_t>(std::min<off_t>(std::min<off_t>(to, offset) - at, zeros.size()));
    pwrite_all(fd, std::string_view(zeros).substr(0, size), at, shown);
    at += static_cast<off_t>(size);
  }
  const off_t begin = std::max<off_t>(from, static_cast<off_t>(offset));
  if (begin < to) {
    const auto skip = static_cast<std::size_t>(begin - offset);
    pwrite_all(fd, data.substr(skip, static_cast<std::size_t>(to - begin)), begin, shown);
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

// Runs the steps that follow the commit point (a sync, the cut to the new length). A failure of
// one is still an error, as the disk did not confirm the new content, but the content is in
// place: its text says so, lest the step be run again (an append would append twice).
template <typename Steps>
void after_commit(const Steps& steps) {
  try {
    steps();
  } catch (const error::OsError& e) {
    throw error::OsError(std::string(e.what()) +
                         " (the new content is in place, but the disk did not confirm that it is stored)");
  }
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

// Space for `length` bytes of the regular file `fd`, now `old_size` long, held before its old
// content changes: a file-size limit or a full disk fails here with the old content whole. Where
// the file system cannot reserve, the file grows by its new tail first (given back if that
// fails), and a file with holes, which the new content could need blocks for, is refused.
// Returns where the new content still to be written ends.
off_t hold_space(int fd, off_t old_size, std::string_view data, std::int64_t offset, off_t length,
                const fs::path& shown) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(length) > limit.rlim_cur) {
    error::throw_os_error(EFBIG, shown);
  }
  const int err = reserve_file_space(fd, old_size, length);
  if (err == 0) return length;
  if (err != EOPNOTSUPP) error::throw_os_error(err, shown);
  if (has_holes(fd, std::min(old_size, length))) error::throw_os_error(EOPNOTSUPP, shown);
  if (length <= old_size) return length;
  try {
    write_range(fd, data, offset, old_size, length, shown);
  } catch (...) {
    (void)!::ftruncate(fd, old_size);
    throw;
  }
  return old_size;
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
  const off_t length = new_length(offset, data, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) error::throw_os_error(errno, path);
  // The old content is its only copy: once the write has begun, no signal may stop it half way.
  // An interrupt noticed before the space is held leaves the file as it was; from the commit on a
  // signal marks none, and nothing before the end of the write looks at a mark (pwrite_all, unlike
  // write_all, does not; the writes and the reservation retry a call that a signal breaks off).
  lib::check_interrupt();
  const off_t rest = hold_space(fd.get(), st.st_size, data, offset, length, path);
  if (style.commits_run) lib::commit_run();
  write_range(fd.get(), data, offset, 0, rest, path);
  after_commit([&] {
    if (::ftruncate(fd.get(), length) != 0) error::throw_os_error(errno, path);
    if (style.sync) sync_checked(fd.get(), path);
    close_checked(fd, path);
  });
  // One that came during an export's write takes effect now that the file is whole.
  lib::check_interrupt();
}

// The folder of an output's final name, open for the temporary file beside it: made, renamed
// and removed relative to this descriptor, so that a path near PATH_MAX still works.
class Folder {
 public:
  Folder(const fs::path& target, const fs::path& shown)
      : fd_(open_folder(target.has_parent_path() ? target.parent_path() : fs::path("."))) {
    if (fd_.get() < 0) error::throw_os_error(errno, shown);
  }
  int fd() const { return fd_.get(); }
  // Syncs the folder, so that the new name survives a power cut.
  void sync(const fs::path& shown) const {
    // A folder that could only be opened as a path cannot be synced by us.
    if ((::fcntl(fd_.get(), F_GETFL) & O_PATH) == O_PATH) return;
    sync_checked(fd_.get(), shown);
    if (g_folder_sync_observer != nullptr) g_folder_sync_observer(folder_path_);
  }
  bool takes_no_new_names() const { return folder_takes_no_new_names(fd_.get()); }

 private:
  int open_folder(const fs::path& folder) {
    folder_path_ = folder;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder we may enter but not list still takes names.
    if (fd < 0 && errno == EACCES) return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
  }

  fs::path folder_path_;
  FileDescriptor fd_;
};

// Gives `fd` the owner and group of `old`, as far as the writer may; false when one of them
// cannot be kept. Before any chmod, which a chown would undo for the set-id bits.
bool take_identity(int fd, const struct stat& old) {
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) return false;
  if (mine.st_uid != old.st_uid) return ::fchown(fd, old.st_uid, old.st_gid) == 0;
  if (mine.st_gid != old.st_gid) return ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
  return true;
}

// The value of the extended attribute `name` of `path` (`fd` when `path` is empty); false when
// it cannot be read.
bool attribute_value(const fs::path& path, int fd, const char* name, std::string& value) {
  for (;;) {
    const ssize_t size = path.empty() ? ::fgetxattr(fd, name, nullptr, 0) : ::lgetxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) return false;
    value.assign(static_cast<std::size_t>(size), '\0');
    const ssize_t n = path.empty() ? ::fgetxattr(fd, name, value.data(), value.size())
                                   : ::lgetxattr(path.c_str(), name, value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;  // grown since its size was asked: ask again
  }
}

// The extended attribute that holds a file's POSIX ACL.
constexpr const char* ACCESS_ACL = "system.posix_acl_access";

// Copies every extended attribute of the file `old` (its POSIX ACL is one) onto `fd`, and drops
// an ACL that `fd` has and `old` lacks; false when one cannot be read, set or dropped.
bool copy_attributes(const fs::path& old, int fd) {
  std::string names;
  for (;;) {
    const ssize_t size = ::llistxattr(old.c_str(), nullptr, 0);
    if (size < 0) return errno == ENOTSUP;  // a file system without attributes has none to keep
    names.assign(static_cast<std::size_t>(size), '\0');
    const ssize_t n = ::llistxattr(old.c_str(), names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<std::size_t>(n));
      break;
    }
    if (errno != ERANGE) return false;
  }
  std::string value;
  std::string present;
  bool has_access_acl = false;
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const char* name = names.c_str() + at;
    has_access_acl = has_access_acl || std::string_view(name) == ACCESS_ACL;
    if (!attribute_value(old, -1, name, value)) return false;
    // One the new file already has as it should (a security label given at creation) may be
    // one the writer could not set.
    if (attribute_value({}, fd, name, present) && present == value) continue;
    if (::fsetxattr(fd, name, value.data(), value.size(), 0) != 0) return false;
  }
  // An ACL that the new file took from its folder's default ACL is not the old file's.
  return has_access_acl || ::fgetxattr(fd, ACCESS_ACL, nullptr, 0) < 0 || ::fremovexattr(fd, ACCESS_ACL) == 0;
}

// Failures of the temporary name, or of its rename, that a write in place avoids.
bool rename_refused(int err) { return err == EACCES || err == EPERM || err == EBUSY || err == EXDEV; }

// The file an output replaces: its status, and whether the writer may write it (a file the
// user may not write can only be replaced, as deleting and creating it anew would).
struct OldFile {
  struct stat status;
  bool writable;
};

// Writes the new content under a temporary name beside `target` (an existing file `old`, or
// none) and renames it over `target`. Returns false, with nothing changed, where the file must
// be written in place instead.
bool replaced_through_temporary(const fs::path& target, const OldFile* old, const Style& style,
                                std::string_view data, std::int64_t offset, const fs::path& path) {
  const bool may_go_in_place = old != nullptr && old->writable;
  const Folder folder(target, path);
  // An append-only folder would take the temporary file but never let it go again: an old file
  // is written in place, a new one refused (a half-written file there could never be removed).
  if (folder.takes_no_new_names()) {
    if (may_go_in_place) return false;
    error::throw_os_error(EPERM, path);
  }
  const std::string name = target.filename().string();
  TemporaryEntry temporary(folder.fd());
  // A copy of an old file is readable by its writer alone until it has the old file's owner,
  // group and attributes. A new file is made as open(O_CREAT) would make it (the umask, or the
  // folder's default ACL): it shows no one more than the finished file will.
  const mode_t creation_mode = old != nullptr ? 0600 : 0666;
  if (!temporary.create(name, [&](const char* n) {
        return ::openat(folder.fd(), n, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, creation_mode);
      })) {
    if (may_go_in_place && rename_refused(errno)) return false;
    error::throw_os_error(errno, path);
  }
  FileDescriptor fd(temporary.fd());
  // The temporary file goes, the file is written in place. One given to another user may not be
  // removable in a sticky folder until it is the writer's again.
  const auto in_place_instead = [&] {
    (void)!::fchownat(folder.fd(), temporary.name().c_str(), ::geteuid(), ::getegid(), AT_SYMLINK_NOFOLLOW);
    return false;
  };
  // A file that stayed another user's, lost its group or its ACL could become unreadable to its
  // owner, or readable to others.
  if (old != nullptr && !(take_identity(fd.get(), old->status) && copy_attributes(target, fd.get())) &&
      may_go_in_place) {
    return in_place_instead();
  }
  write_new_content(fd.get(), data, offset, path);
  if (old != nullptr) {
    // The mode last: a chmod sets an ACL's mask from the group bits, which then equal the old
    // ones. Not when it is already so: the file may now be another user's, whose mode a writer
    // with the right to give files away but not to change others' cannot set.
    const mode_t mode = old->status.st_mode & 07777;
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) error::throw_os_error(errno, path);
    if ((now.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) error::throw_os_error(errno, path);
  }
  if (style.sync) sync_checked(fd.get(), path);
  close_checked(fd, path);
  // The rename is the commit point: an interrupt noticed before it leaves the old file; one that
  // comes after this check is too late for this file.
  lib::check_interrupt();
  if (const int err = temporary.rename_over(name)) {
    // Refused as in a sticky folder, or for a bind-mounted file.
    if (may_go_in_place && rename_refused(err)) return in_place_instead();
    error::throw_os_error(err, path);
  }
  if (style.commits_run) lib::commit_run();
  if (style.sync) after_commit([&] { folder.sync(path); });
  return true;
}

// A missing path: a new file where open(O_CREAT) would make it, under a temporary name first.
void create_file(const fs::path& path, const Style& style, std::string_view data, std::int64_t offset) {
  const fs::path target = link_end(path).path;
  // "out/" names a folder that open(O_CREAT) would refuse to make a file of.
  if (!target.has_filename()) error::throw_os_error(EISDIR, path);
  replaced_through_temporary(target, nullptr, style, data, offset, path);
}

// An existing regular file `named` (what stat(path) gave).
void replace_file(const fs::path& path, const struct stat& named, const Style& style, std::string_view data,
                  std::int64_t offset) {
  const int unwritable = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
  if (unwritable != 0 && style.refuse_unwritable) error::throw_os_error(unwritable, path);
  OldFile old{.status = {}, .writable = unwritable == 0};
  // The entry a rename would replace must be the file itself. A link of /proc names a file by its
  // descriptor: its text may lead elsewhere or nowhere, and even where it leads to the file, that
  // open file (our own standard output, say) must keep receiving what is written to it.
  const LinkEnd end = link_end(path);
  const fs::path& target = end.path;
  const bool same_file = !end.through_proc && ::lstat(target.c_str(), &old.status) == 0 &&
                         S_ISREG(old.status.st_mode) && old.status.st_dev == named.st_dev &&
                         old.status.st_ino == named.st_ino;
  // A rename would split a file with several links.
  if (!same_file || (old.writable && named.st_nlink > 1)) return write_in_place(path, style, data, offset);
  if (!replaced_through_temporary(target, &old, style, data, offset, path)) write_in_place(path, style, data, offset);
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
  // As any write in place: whole once begun, and the run's result from its start.
  lib::check_interrupt();
  lib::commit_run();
  pwrite_all(fd.get(), data, static_cast<off_t>(offset), path);
  close_checked(fd, path);
}

void set_folder_sync_observer(void (*observer)(const fs::path& folder)) { g_folder_sync_observer = observer; }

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
