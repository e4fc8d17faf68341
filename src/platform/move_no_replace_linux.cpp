#include "platform/move_no_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "error/os_error.h"

namespace morvik::platform {

int move_no_replace_at(int from_folder, const char* from, int to_folder, const char* to) {
  if (::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the no-replace rename: a hard link fails on a taken name just as well.
  if (::linkat(from_folder, from, to_folder, to, 0) != 0) return errno;
  if (::unlinkat(from_folder, from, 0) != 0) {
    const int err = errno;
    ::unlinkat(to_folder, to, 0);
    return err;
  }
  return 0;
}

void move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (const int err = move_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str())) {
    throw error::os_error(err, from.string(), to.string());
  }
}

}  // namespace morvik::platform
