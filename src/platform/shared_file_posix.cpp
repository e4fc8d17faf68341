#include "platform/shared_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error/os_error.h"
#include "platform/file_descriptor.h"

namespace morvik::platform {
namespace fs = std::filesystem;

namespace {

FileDescriptor open_without_waiting(const fs::path& path, int flags) {
  FileDescriptor fd(open_interruptible(path, flags | O_NONBLOCK));
  if (fd.get() < 0) error::throw_os_error(errno, path);
  return fd;
}

// Only the open must not wait: a reader that takes its time over a FIFO must not turn the writes
// into EAGAIN.
void write_and_close(FileDescriptor& fd, const fs::path& path, std::string_view text) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) error::throw_os_error(errno, path);
  write_all(fd.get(), text, path);
  close_checked(fd, path);
}

}  // namespace

void append_as_is(const fs::path& path, std::string_view text) {
  FileDescriptor fd = open_without_waiting(path, O_WRONLY | O_APPEND | O_CREAT);
  write_and_close(fd, path, text);
}

void append_whole(const fs::path& path, std::string text) {
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  const bool readable = !existed || S_ISREG(before.st_mode);
  FileDescriptor fd = open_without_waiting(path, readable ? O_RDWR | O_APPEND | O_CREAT : O_WRONLY | O_APPEND);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) error::throw_os_error(errno, path);
  if (!S_ISREG(st.st_mode)) {
    write_and_close(fd, path, text);
    return;
  }
  // A file whose last row lacks its line end (cut short, or edited by hand) would glue this text
  // onto it; end that row first.
  char last = 0;
  if (readable && st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n' &&
      last != '\r') {
    text.insert(0, "\r\n");
  }
  try {
    write_all(fd.get(), text, path);
  } catch (...) {
    if (existed) {
      [[maybe_unused]] const int cut = ::ftruncate(fd.get(), st.st_size);
    } else {
      struct stat now {};
      if (::stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
        ::unlink(path.c_str());
      }
    }
    throw;
  }
  close_checked(fd, path);
}

std::optional<std::string> read_head(const fs::path& path, std::size_t max_bytes) {
  FileDescriptor fd(open_interruptible(path, O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  std::string raw(max_bytes, '\0');
  std::size_t got = 0;
  try {
    while (got < raw.size()) {
      const std::size_t n = read_some(fd.get(), raw.data() + got, raw.size() - got, path);
      if (n == 0) break;
      got += n;
    }
  } catch (const error::OsError&) {
    return std::nullopt;
  }
  raw.resize(got);
  return raw;
}

}  // namespace morvik::platform
