#include "archive/archive_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "error/os_error.h"
#include "error/plain_errors.h"
#include "lib/interrupt.h"
#include "error/error_text.h"
#include "lib/text_utils.h"
#include "platform/file_descriptor.h"

namespace morvik::archive {
namespace fs = std::filesystem;

namespace {

// Reads in pieces this large, small enough that a Ctrl+C is noticed within a fraction of a second.
constexpr std::size_t CHUNK = 1 << 20;

}  // namespace

int open_for_reading(const fs::path& path) {
  // A FIFO waits here for its writer; a Ctrl+C ends the wait.
  const int fd = platform::open_interruptible(path, O_RDONLY);
  if (fd < 0) error::throw_os_error(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    error::throw_os_error(err, path);
  }
  return fd;
}

namespace {

// Up to `size` bytes straight into one buffer of that size, in reads of at most CHUNK bytes with
// a Ctrl+C check between them. Fewer when the file ends sooner. The buffer is reserved whole but
// grows into its memory a read at a time: touching a large buffer's pages at once (as a
// zero-filled one of the full size would) takes seconds that no Ctrl+C could cut short.
std::string read_known_size(int fd, std::size_t size, const fs::path& path) {
  std::string data;
  data.reserve(size);
  while (data.size() < size) {
    lib::check_interrupt();
    const std::size_t got = data.size();
    data.resize(got + std::min(CHUNK, size - got));  // within the reserve: never moved
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    const int err = errno;
    data.resize(got + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (err == EINTR) continue;
      error::throw_os_error(err, path);
    }
    if (n == 0) break;
  }
  return data;
}

}  // namespace

std::string read_whole_file(const fs::path& path, std::size_t limit) {
  platform::FileDescriptor fd(open_for_reading(path));
  const auto too_large = [&] {
    return error::ValueError(fmt::format("File {} is larger than {} bytes, more than a command can hold",
                                         error::quote_literal(path.string()), limit));
  };
  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    if (size > limit) throw too_large();
    // A regular file says its size: one buffer of it, nothing to join at the end.
    data = read_known_size(fd.get(), static_cast<std::size_t>(size), path);
    if (data.size() < size) return data;  // it ended sooner
  }
  // The rest: all of a device or FIFO, or what a file gained after fstat(). Pieces of at most
  // CHUNK bytes rather than one growing buffer: an input that never ends is refused at the limit
  // without the doubled peak of a reallocation.
  std::vector<std::string> pieces;
  std::size_t total = data.size();
  const auto buf = std::make_unique<char[]>(CHUNK);
  for (;;) {
    lib::check_interrupt();
    const ssize_t n = ::read(fd.get(), buf.get(), CHUNK);
    if (n < 0) {
      if (errno == EINTR) continue;
      error::throw_os_error(errno, path);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > limit) throw too_large();
    std::string_view got(buf.get(), static_cast<std::size_t>(n));
    while (!got.empty()) {
      if (pieces.empty() || pieces.back().size() == CHUNK) pieces.emplace_back().reserve(CHUNK);
      const std::size_t take = std::min(got.size(), CHUNK - pieces.back().size());
      pieces.back().append(got.substr(0, take));
      got.remove_prefix(take);
    }
  }
  if (data.empty() && pieces.size() == 1) return std::move(pieces.front());
  data.reserve(total);
  for (std::string& piece : pieces) {
    data += piece;
    std::string().swap(piece);
  }
  return data;
}

}  // namespace morvik::archive
