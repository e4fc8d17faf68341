#include "platform/file_system_linux.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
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

// Whether the extents that hold bytes [0, size) of `fd` leave a gap (FIEMAP); nothing where the
// file system has no extent map.
std::optional<bool> holes_in_extent_map(int fd, off_t size) {
  constexpr unsigned BATCH = 64;
  union {
    fiemap map;
    char bytes[sizeof(fiemap) + BATCH * sizeof(fiemap_extent)];
  } request{};
  auto covered = static_cast<std::uint64_t>(0);
  const auto end = static_cast<std::uint64_t>(size);
  while (covered < end) {
    std::memset(&request, 0, sizeof request);
    request.map.fm_start = covered;
    request.map.fm_length = end - covered;
    request.map.fm_flags = FIEMAP_FLAG_SYNC;  // delayed allocations count as held
    request.map.fm_extent_count = BATCH;
    if (::ioctl(fd, FS_IOC_FIEMAP, &request.map) != 0) return std::nullopt;
    if (request.map.fm_mapped_extents == 0) return true;
    for (unsigned i = 0; i < request.map.fm_mapped_extents; ++i) {
      const fiemap_extent& extent = request.map.fm_extents[i];
      if (extent.fe_logical > covered) return true;
      covered = std::max<std::uint64_t>(covered, extent.fe_logical + extent.fe_length);
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) return covered < end;
    }
  }
  return false;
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
  // Some file systems (ext2) answer SEEK_HOLE with the end of the file: their extent map shows
  // the holes.
  if (const std::optional<bool> mapped = holes_in_extent_map(fd, size)) return *mapped;
  // Without one, fewer blocks than the size needs tells of a hole (a count that includes the
  // file system's own blocks can hide a small one).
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

bool is_proc_link(const std::filesystem::path& link) {
  struct statfs fs {};
  const std::filesystem::path folder = link.has_parent_path() ? link.parent_path() : std::filesystem::path(".");
  return ::statfs(folder.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace morvik::platform
