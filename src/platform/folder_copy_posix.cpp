#include "platform/folder_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "error/os_error.h"
#include "platform/file_descriptor.h"
#include "platform/temporary_entry.h"

namespace morvik::platform {
namespace fs = std::filesystem;

namespace {

// The folders above the copy itself: made as any folder is, the umask applies.
constexpr mode_t MADE_FOLDER_MODE = 0777;
// Another user may swap an entry between our calls; after this many rounds the last error stands.
constexpr int ATTEMPTS = 8;
constexpr std::size_t CHUNK = 1 << 16;

// A destination folder, made when missing. A link standing where it goes is removed (the link,
// never what it leads to) and a real folder made instead; anything else there is an error.
int open_made_folder(int parent, const std::string& name, mode_t mode, const fs::path& shown) {
  int err = 0;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    err = errno;
    if (err == ENOENT) {
      if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) error::throw_os_error(errno, shown);
      continue;
    }
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) error::throw_os_error(errno, shown);
      continue;
    }
    break;
  }
  error::throw_os_error(err, shown);
}

void copy_file(int source_folder, int destination_folder, const std::string& name, const fs::path& source,
               const fs::path& destination) {
  // Without waiting and without following: the entry may have become a FIFO or a link since it was
  // looked at.
  FileDescriptor in(::openat(source_folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0) error::throw_os_error(errno, source);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) error::throw_os_error(errno, source);
  if (!S_ISREG(st.st_mode)) return;

  TemporaryEntry temporary(destination_folder);
  if (!temporary.create("copy", [&](const char* n) {
        return ::openat(destination_folder, n, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      })) {
    error::throw_os_error(errno, destination);
  }
  FileDescriptor out(temporary.fd());
  std::string buffer(CHUNK, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error::throw_os_error(errno, source);
    }
    if (n == 0) break;
    write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), destination);
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) error::throw_os_error(errno, destination);
  close_checked(out, destination);
  if (const int err = temporary.rename_over(name)) error::throw_os_error(err, destination);
}

void copy_link(int source_folder, int destination_folder, const std::string& name, const fs::path& source,
               const fs::path& destination) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(source_folder, name.c_str(), target.data(), target.size());
    if (n < 0) error::throw_os_error(errno, source);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  TemporaryEntry temporary(destination_folder);
  if (!temporary.create("copy", [&](const char* n) { return ::symlinkat(target.c_str(), destination_folder, n); })) {
    error::throw_os_error(errno, destination);
  }
  if (const int err = temporary.rename_over(name)) error::throw_os_error(err, destination);
}

std::vector<std::string> entry_names(int folder, const fs::path& shown) {
  const int fd = ::dup(folder);
  if (fd < 0) error::throw_os_error(errno, shown);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    error::throw_os_error(err, shown);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) error::throw_os_error(err, shown);
  return names;
}

void copy_contents(int source_folder, int destination_folder, const fs::path& source, const fs::path& destination) {
  for (const std::string& name : entry_names(source_folder, source)) {
    const fs::path from = source / name;
    const fs::path to = destination / name;
    struct stat st {};
    if (::fstatat(source_folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      error::throw_os_error(errno, from);
    }
    if (S_ISDIR(st.st_mode)) {
      FileDescriptor sub_source(::openat(source_folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub_source.get() < 0) error::throw_os_error(errno, from);
      FileDescriptor sub_destination(open_made_folder(destination_folder, name, st.st_mode & 07777, to));
      copy_contents(sub_source.get(), sub_destination.get(), from, to);
    } else if (S_ISREG(st.st_mode)) {
      copy_file(source_folder, destination_folder, name, from, to);
    } else if (S_ISLNK(st.st_mode)) {
      copy_link(source_folder, destination_folder, name, from, to);
    }
    // FIFOs, sockets and devices are no logs: opening a FIFO would wait for a writer.
  }
}

}  // namespace

void copy_folder(const fs::path& source, const fs::path& base, const fs::path& destination) {
  FileDescriptor source_folder(open_interruptible(source, O_RDONLY | O_DIRECTORY));
  if (source_folder.get() < 0) error::throw_os_error(errno, source);
  struct stat st {};
  if (::fstat(source_folder.get(), &st) != 0) error::throw_os_error(errno, source);

  std::optional<FileDescriptor> folder;
  folder.emplace(open_interruptible(base, O_RDONLY | O_DIRECTORY));
  if (folder->get() < 0) error::throw_os_error(errno, base);
  fs::path shown = base;
  for (auto it = destination.begin(); it != destination.end(); ++it) {
    shown /= *it;
    const mode_t mode = std::next(it) == destination.end() ? (st.st_mode & 07777) : MADE_FOLDER_MODE;
    const int next = open_made_folder(folder->get(), it->string(), mode, shown);
    folder.emplace(next);
  }
  copy_contents(source_folder.get(), folder->get(), source, shown);
}

}  // namespace morvik::platform
