#include "platform/output_in_place.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include "error/os_error.h"
#include "lib/interrupt.h"
#include "platform/file_descriptor.h"
#include "platform/file_system_linux.h"

namespace morvik::platform::output {
namespace fs = std::filesystem;

namespace {

// Writes the content from the current position, or from its offset when that is not 0 (a FIFO
// cannot seek, so a zero offset must not try). A Ctrl+C is noticed between chunks: a device or a
// FIFO may take its time.
void write_at(int fd, const NewContent& content, const fs::path& shown) {
  if (content.offset != 0 && ::lseek(fd, static_cast<off_t>(content.offset), SEEK_SET) < 0) {
    error::throw_os_error(errno, shown);
  }
  write_all(fd, content.data, shown);
}

// Writes bytes [from, to) of the new content at their places, whole: a write in place does not
// stop for an interrupt.
void write_range(int fd, const NewContent& content, off_t from, off_t to, const fs::path& shown) {
  static const std::string zeros(std::size_t{1} << 20, '\0');
  const auto offset = static_cast<off_t>(content.offset);
  for (off_t at = from; at < std::min<off_t>(to, offset);) {
    const auto size = static_cast<std::size_t>(std::min<off_t>(std::min<off_t>(to, offset) - at, zeros.size()));
    pwrite_all(fd, std::string_view(zeros).substr(0, size), at, shown);
    at += static_cast<off_t>(size);
  }
  const off_t begin = std::max<off_t>(from, offset);
  if (begin < to) {
    const auto skip = static_cast<std::size_t>(begin - offset);
    pwrite_all(fd, content.data.substr(skip, static_cast<std::size_t>(to - begin)), begin, shown);
  }
}

// Space for `length` bytes of the regular file `fd`, now `old_size` long, held before its old
// content changes: a file-size limit or a full disk fails here with the old content whole. Where
// the file system cannot reserve, the file grows by its new tail first (given back if that
// fails), and a file with holes, which the new content could need blocks for, is refused.
// Returns where the new content still to be written ends.
off_t hold_space(int fd, off_t old_size, const NewContent& content, off_t length, const fs::path& shown) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(length) > limit.rlim_cur) {
    error::throw_os_error(EFBIG, shown);
  }
  const int err = reserve_file_space(fd, old_size, length);
  if (err == 0) return length;
  if (err != EOPNOTSUPP) error::throw_os_error(err, shown);
  if (has_holes(fd, std::min(old_size, length))) error::throw_os_error(EOPNOTSUPP, shown);
  if (length <= old_size) return length;
  try {
    write_range(fd, content, old_size, length, shown);
  } catch (...) {
    (void)!::ftruncate(fd, old_size);
    throw;
  }
  return old_size;
}

// Writes `content` into what `fd` names when that is a device or a FIFO, and closes it; false,
// with nothing written, for a regular file.
bool wrote_unless_regular(FileDescriptor& fd, const NewContent& content, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) error::throw_os_error(errno, path);
  if (S_ISREG(st.st_mode)) return false;
  write_at(fd.get(), content, path);
  close_checked(fd, path);
  return true;
}

}  // namespace

off_t NewContent::length(const fs::path& shown) const {
  if (data.size() > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max() - offset)) {
    error::throw_os_error(EFBIG, shown);
  }
  return static_cast<off_t>(offset + static_cast<std::int64_t>(data.size()));
}

void sync_checked(int fd, const fs::path& shown) {
  if (::fsync(fd) != 0) error::throw_os_error(errno, shown);
}

void write_in_place(const fs::path& path, const Style& style, const NewContent& content) {
  const int raw = open_interruptible(path, O_WRONLY);
  if (raw < 0) error::throw_os_error(errno, path);
  FileDescriptor fd(raw);
  if (wrote_unless_regular(fd, content, path)) return;
  const off_t length = content.length(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) error::throw_os_error(errno, path);
  // The old content is its only copy: once the write has begun, no signal may stop it half way.
  // An interrupt noticed before the space is held leaves the file as it was; from the commit on a
  // signal marks none, and nothing before the end of the write looks at a mark (pwrite_all, unlike
  // write_all, does not; the writes and the reservation retry a call that a signal breaks off).
  off_t rest = 0;
  commit_point(style, [&] {
    rest = hold_space(fd.get(), st.st_size, content, length, path);
    return 0;
  });
  write_range(fd.get(), content, 0, rest, path);
  after_commit([&] {
    if (::ftruncate(fd.get(), length) != 0) error::throw_os_error(errno, path);
    if (style.sync) sync_checked(fd.get(), path);
    close_checked(fd, path);
  });
  // One that came during an export's write takes effect now that the file is whole.
  lib::check_interrupt();
}

bool merged_in_place(const fs::path& path, const NewContent& content) {
  const int raw = open_interruptible(path, O_WRONLY);
  if (raw < 0) {
    if (errno == ENOENT) return false;
    error::throw_os_error(errno, path);
  }
  FileDescriptor fd(raw);
  if (wrote_unless_regular(fd, content, path)) return true;
  // As any write in place: whole once begun, and the run's result from its start.
  commit_point(MERGE, [] { return 0; });
  pwrite_all(fd.get(), content.data, static_cast<off_t>(content.offset), path);
  close_checked(fd, path);
  return true;
}

}  // namespace morvik::platform::output
