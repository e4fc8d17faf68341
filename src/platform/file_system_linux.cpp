#include "platform/file_system_linux.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

namespace morvik::platform {

namespace {

int fallocate_retried(int fd, int mode, off_t at, off_t length) {
  for (;;) {
    if (::fallocate(fd, mode, at, length) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// The holes of bytes [0, size): the ranges a reservation fills with blocks.
std::vector<std::pair<off_t, off_t>> holes_of(int fd, off_t size) {
  std::vector<std::pair<off_t, off_t>> holes;
  for (off_t at = 0; at < size;) {
    const off_t hole = ::lseek(fd, at, SEEK_HOLE);
    if (hole < 0 || hole >= size) break;
    off_t data = ::lseek(fd, hole, SEEK_DATA);
    if (data < 0 || data > size) data = size;  // ENXIO: a hole up to the end
    holes.emplace_back(hole, data - hole);
    at = data;
  }
  return holes;
}

}  // namespace

int reserve_file_space(int fd, off_t old_size, off_t length) {
  if (length <= 0) return 0;
  const std::vector<std::pair<off_t, off_t>> holes = holes_of(fd, std::min(old_size, length));
  const int err = fallocate_retried(fd, FALLOC_FL_KEEP_SIZE, 0, length);
  // A kernel without the call counts as a file system that cannot reserve.
  if (err == ENOSYS || err == EOPNOTSUPP) return EOPNOTSUPP;
  if (err == 0) return 0;
  // What a failed reservation took stays allocated: punch it out again, so that the file and the
  // disk hold as many blocks as before. The content reads the same (holes read as zeros).
  constexpr int PUNCH = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
  for (const auto& [at, size] : holes) fallocate_retried(fd, PUNCH, at, size);
  // Blocks past the end are freed by a truncation (a hole is not punched there).
  if (length > old_size) (void)!::ftruncate(fd, old_size);
  return err;
}

bool has_holes(int fd, off_t size) {
  if (size <= 0) return false;
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  if (hole >= 0 && hole < size) return true;
  // Some file systems (ext2) answer SEEK_HOLE with the end of the file: fewer blocks than the
  // size needs tells of a hole there.
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_blocks * 512 < size - (st.st_blksize > 0 ? st.st_blksize - 1 : 0);
}

bool folder_takes_no_new_names(int fd) {
  // statx reads the flags through any descriptor, O_PATH included.
  struct statx sx {};
  constexpr std::uint64_t FLAGS = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 && (sx.stx_attributes_mask & FLAGS) == FLAGS) {
    return (sx.stx_attributes & FLAGS) != 0;
  }
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;  // no inode flags here
  return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

mode_t current_umask() {
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask);
  }
  // Without /proc the umask can only be read by setting it; this is the common value.
  return 022;
}

bool is_proc_link(const std::filesystem::path& link) {
  struct statfs fs {};
  const std::filesystem::path folder = link.has_parent_path() ? link.parent_path() : std::filesystem::path(".");
  return ::statfs(folder.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace morvik::platform
