#include "platform/file_system_linux.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <cerrno>

namespace morvik::platform {

int reserve_file_space(int fd, off_t length) {
  if (length <= 0) return 0;
  for (;;) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) return 0;
    if (errno == EINTR) continue;
    // A kernel without the call counts as a file system that cannot reserve.
    return errno == ENOSYS ? EOPNOTSUPP : errno;
  }
}

bool is_proc_link(const std::filesystem::path& link) {
  struct statfs fs {};
  const std::filesystem::path folder = link.has_parent_path() ? link.parent_path() : std::filesystem::path(".");
  return ::statfs(folder.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace morvik::platform
