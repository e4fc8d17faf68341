#include "platform/file_space_linux.h"

#include <fcntl.h>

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

}  // namespace morvik::platform
