/*
 * Works on entries relative to a folder's open descriptor; the stored path goes into error texts
 * and names, not into those system calls. Making a folder, creating a file and moving one share
 * first_free_name(), which takes an errno from a callback and goes on to the next numbered name on
 * EEXIST. ReplacingFile needs its calls in order: the constructor creates the temporary file,
 * write() fills it at a running offset, and commit() closes it and renames it into place.
 */
#include "platform/exclusive_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "error/os_error.h"
#include "platform/make_folders.h"
#include "platform/move_no_replace.h"

namespace morvik::platform {
namespace fs = std::filesystem;

namespace {

// Made as any folder or file is: the umask (or a default ACL) applies.
constexpr mode_t NEW_FOLDER_MODE = 0777;
constexpr mode_t NEW_FILE_MODE = 0666;
// Beyond this many taken names something is wrong with the folder, not busy: the last error stands.
constexpr int MAX_NUMBERED_NAMES = 1000;

// The number goes at the very end, since a dot in a folder name starts no extension: "run.d", 2
// gives "run.d_2".
std::string numbered_folder_name(std::string_view name, int n) { return fmt::format("{}_{}", name, n); }

// Tries `name`, then its numbered forms, until `make` succeeds or fails for another reason than
// a taken name. Returns the name it got; throws the failure naming the entry in `folder`.
template <class Make>
std::string first_free_name(const fs::path& folder, std::string_view name,
                            std::string (*numbered)(std::string_view, int), Make&& make) {
  int err = EEXIST;
  // The plain name is try 1, so the first numbered form is _2 and the last one tried is _1000.
  for (int n = 1; n <= MAX_NUMBERED_NAMES; ++n) {
    std::string candidate = n == 1 ? std::string(name) : numbered(name, n);
    err = make(candidate);
    if (err == 0) return candidate;
    // Only a taken name is worth another try; a full disk or a missing permission would fail the
    // same way under each number.
    if (err != EEXIST) break;
  }
  // Names the entry that was asked for, not the numbered candidate that failed last.
  error::throw_os_error(err, (folder / name).string());
}

}  // namespace

// Only the last extension counts: "a.tar.gz", 2 gives "a.tar_2.gz", and ".log", 2 gives ".log_2".
std::string numbered_file_name(std::string_view name, int n) {
  const fs::path p(name);
  return fmt::format("{}_{}{}", p.stem().string(), n, p.extension().string());
}

std::shared_ptr<const ExclusiveFolder> ExclusiveFolder::open(const fs::path& path) {
  make_folders(path);
  FileDescriptor fd(open_interruptible(path, O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) error::throw_os_error(errno, path.string());
  // Made absolute now, so that a later change of the working directory does not alter what the
  // path means.
  return std::make_shared<const ExclusiveFolder>(std::move(fd), fs::absolute(path).lexically_normal());
}

std::shared_ptr<const ExclusiveFolder> ExclusiveFolder::make_folder(std::string_view name) const {
  const std::string got = first_free_name(path_, name, numbered_folder_name, [this](const std::string& n) {
    // mkdirat() gives EEXIST for whatever stands at the name, a dangling link included, so such a
    // name is passed over.
    return ::mkdirat(fd_.get(), n.c_str(), NEW_FOLDER_MODE) == 0 ? 0 : errno;
  });
  // Another user may have swapped the new folder for a link since: that is refused, not followed.
  FileDescriptor fd(::openat(fd_.get(), got.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) error::throw_os_error(errno, (path_ / got).string());
  return std::make_shared<const ExclusiveFolder>(std::move(fd), path_ / got);
}

NewFile ExclusiveFolder::create_file(std::string_view name,
                                     const std::function<bool(const std::string&)>& also_taken) const {
  NewFile file;
  file.name = first_free_name(path_, name, numbered_file_name, [&](const std::string& n) {
    // Asked before the open, so that a refused name leaves no empty file behind.
    if (also_taken && also_taken(n)) return EEXIST;
    file.fd = FileDescriptor(
        ::openat(fd_.get(), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, NEW_FILE_MODE));
    return file.fd.get() >= 0 ? 0 : errno;
  });
  return file;
}

FileDescriptor ExclusiveFolder::reopen_to_append(std::string_view name) const {
  const std::string n(name);
  // Without O_CREAT a file that has gone missing is an error here, not silently a new one.
  FileDescriptor fd(::openat(fd_.get(), n.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) error::throw_os_error(errno, (path_ / n).string());
  return fd;
}

FileDescriptor ExclusiveFolder::open_to_read(std::string_view name) const {
  const std::string n(name);
  // Not waiting either: what stands there now may be a FIFO.
  FileDescriptor fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) error::throw_os_error(errno, (path_ / n).string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) error::throw_os_error(errno, (path_ / n).string());
  // Checked on the open descriptor, not by name, so the file examined is the one that will be
  // read. A folder also opens with O_RDONLY and is turned away here.
  if (!S_ISREG(st.st_mode)) error::throw_os_error(EINVAL, (path_ / n).string());
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string ExclusiveFolder::move_file(std::string_view name, const ExclusiveFolder& to, std::string_view to_name,
                                       const std::function<bool(const std::string&)>& also_taken) const {
  const std::string from(name);
  return first_free_name(to.path(), to_name, numbered_file_name, [&](const std::string& n) {
    if (also_taken && also_taken(n)) return EEXIST;
    return move_no_replace_at(fd_.get(), from.c_str(), to.fd(), n.c_str());
  });
}

bool ExclusiveFolder::has_entry(std::string_view name) const {
  struct stat st {};
  // The link itself is looked at, so a dangling one still counts as an entry.
  return ::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int ExclusiveFolder::remove_file(std::string_view name) const {
  return ::unlinkat(fd_.get(), std::string(name).c_str(), 0) == 0 ? 0 : errno;
}

// folder_ is declared before entry_ and so is set first; entry_ must use the member, as the
// parameter has been moved from.
ReplacingFile::ReplacingFile(std::shared_ptr<const ExclusiveFolder> folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)), entry_(folder_->fd()) {
  if (!entry_.create(name_, [this](const char* n) {
        return ::openat(folder_->fd(), n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                        NEW_FILE_MODE);
      })) {
    error::throw_os_error(errno, (folder_->path() / name_).string());
  }
  fd_ = entry_.take_fd();
}

void ReplacingFile::write(std::string_view data) {
  // Writes of 5 and then 3 bytes land at offsets 0 and 5. The offset moves on only once all the
  // data is written; a throw leaves it as it was.
  pwrite_all(fd_.get(), data, written_, folder_->path() / name_);
  written_ += static_cast<off_t>(data.size());
}

void ReplacingFile::commit() {
  // Closed before the rename, so that a write error reported only by close() leaves the old entry
  // in place. The descriptor is gone afterwards: no write() may follow.
  close_checked(fd_, folder_->path() / name_);
  if (const int err = entry_.rename_over(name_)) error::throw_os_error(err, (folder_->path() / name_).string());
}

struct stat file_status(int fd, const fs::path& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) error::throw_os_error(errno, shown.string());
  return st;
}

std::FILE* append_stream(FileDescriptor fd, const fs::path& shown) {
  std::FILE* f = ::fdopen(fd.get(), "a");
  if (!f) error::throw_os_error(errno, shown.string());
  // Released only once the stream exists: until then a failure lets `fd` close the descriptor, and
  // from here fclose() does, so it is not closed twice.
  fd.release();
  return f;
}

}  // namespace morvik::platform
