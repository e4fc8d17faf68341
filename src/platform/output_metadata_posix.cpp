#include "platform/output_metadata.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "error/os_error.h"

namespace morvik::platform::output {
namespace fs = std::filesystem;

namespace {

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

}  // namespace

bool kept_identity_and_attributes(int fd, const fs::path& old, const struct stat& old_status) {
  return take_identity(fd, old_status) && copy_attributes(old, fd);
}

void take_mode(int fd, const struct stat& old_status, const fs::path& shown) {
  // The mode last: a chmod sets an ACL's mask from the group bits, which then equal the old
  // ones. Not when it is already so: the file may now be another user's, whose mode a writer
  // with the right to give files away but not to change others' cannot set.
  const mode_t mode = old_status.st_mode & 07777;
  struct stat now {};
  if (::fstat(fd, &now) != 0) error::throw_os_error(errno, shown);
  if ((now.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) error::throw_os_error(errno, shown);
}

}  // namespace morvik::platform::output
