// Linux-only: disk space for a file's new content, taken before any of its old content changes.
#pragma once

#include <sys/types.h>

namespace morvik::platform {

// Allocates the blocks of bytes [0, length) of the regular file open as `fd` without changing its
// size (fallocate with FALLOC_FL_KEEP_SIZE), so that a full disk or quota fails here and not half
// way through a write. Returns 0, EOPNOTSUPP where the file system cannot reserve space, or the
// errno of the failure (ENOSPC, EDQUOT, EFBIG, ...).
int reserve_file_space(int fd, off_t length);

}  // namespace morvik::platform
