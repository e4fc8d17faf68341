// Linux-only file-system calls of the output files: disk space taken before a file's old content
// changes (and given back when it cannot all be taken), the inode flags of a folder, the umask,
// and the links of /proc that name an open file rather than a path.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace morvik::platform {

// Allocates the blocks of bytes [0, length) of the regular file open as `fd`, now `old_size`
// bytes long, without changing its size (fallocate with FALLOC_FL_KEEP_SIZE), so that a full disk
// or quota fails here and not half way through a write. A reservation that fails gives back what
// it took: the blocks past `old_size` and those it put into the file's holes. Returns 0,
// EOPNOTSUPP where the file system cannot reserve space, or the errno of the failure (ENOSPC,
// EDQUOT, EFBIG, ...).
int reserve_file_space(int fd, off_t old_size, off_t length);

// Whether bytes [0, size) of the regular file `fd` hold a hole: where nothing can be reserved,
// writing there could need blocks that a full disk no longer has.
bool has_holes(int fd, off_t size);

// Whether the folder open as `fd` is append-only or immutable: it takes no new
// names, and a temporary file made in an append-only one could never be removed again.
bool folder_takes_no_new_names(int fd);

// Whether the symbolic link `link` lives on /proc (/proc/self/fd/1, where /dev/stdout leads): such
// a link names an open file, and its text names a path that may since lead elsewhere or nowhere.
bool is_proc_link(const std::filesystem::path& link);

}  // namespace morvik::platform
