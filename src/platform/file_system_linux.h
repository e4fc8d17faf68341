// Linux-only file-system calls of the output files: disk space taken before a file's old content
// changes, and the links of /proc that name an open file rather than a path.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace morvik::platform {

// Allocates the blocks of bytes [0, length) of the regular file open as `fd` without changing its
// size (fallocate with FALLOC_FL_KEEP_SIZE), so that a full disk or quota fails here and not half
// way through a write. Returns 0, EOPNOTSUPP where the file system cannot reserve space, or the
// errno of the failure (ENOSPC, EDQUOT, EFBIG, ...).
int reserve_file_space(int fd, off_t length);

// Whether the symbolic link `link` lives on /proc (/proc/self/fd/1, where /dev/stdout leads): such
// a link names an open file, and its text names a path that may since lead elsewhere or nowhere.
bool is_proc_link(const std::filesystem::path& link);

}  // namespace morvik::platform
