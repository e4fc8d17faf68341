#include "platform/input_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ios>
#include <memory>
#include <system_error>
#include <vector>

#include "error/os_error.h"
#include "lib/interrupt.h"

namespace morvik::platform {

int read_errno(const std::ios_base::failure& e) {
  const std::error_category& category = e.code().category();
  const bool from_the_system = category == std::system_category() || category == std::generic_category();
  return from_the_system && e.code().value() != 0 ? e.code().value() : EIO;
}

InputFile::InputFile(const std::filesystem::path& path) : std::istream(nullptr) {
  rdbuf(&buf_);
  buf_.fd = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (buf_.fd.get() < 0) {
    open_error_ = errno;
    setstate(std::ios::failbit);
    errno = open_error_;  // for callers that read errno, as after a std::ifstream
  }
}

InputFile::~InputFile() = default;

InputFile::Buffer::int_type InputFile::Buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (fd.get() < 0) return traits_type::eof();
  for (;;) {
    const ssize_t n = ::read(fd.get(), data, sizeof data);
    if (n > 0) {
      setg(data, data, data + n);
      return traits_type::to_int_type(*gptr());
    }
    if (n == 0) return traits_type::eof();
    if (errno == EINTR) continue;
    // The stream turns this into badbit, or passes it on under exceptions(badbit).
    throw std::ios_base::failure("read failed", std::error_code(errno, std::system_category()));
  }
}

namespace fs = std::filesystem;

namespace {

// Reads in chunks this large, small enough that a Ctrl+C is noticed within a fraction of a second.
constexpr std::size_t CHUNK = 1 << 20;

}  // namespace

FileDescriptor open_for_reading(const fs::path& path) {
  // A FIFO waits here for its writer; a Ctrl+C ends the wait.
  FileDescriptor fd(open_interruptible(path, O_RDONLY));
  if (fd.get() < 0) error::throw_os_error(errno, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) error::throw_os_error(S_ISDIR(st.st_mode) ? EISDIR : errno, path);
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
    const std::size_t n = read_interruptible(fd, data.data() + got, data.size() - got, path);
    data.resize(got + n);
    if (n == 0) break;
  }
  return data;
}

}  // namespace

std::optional<std::string> read_whole_file_within(const fs::path& path, std::size_t limit) {
  FileDescriptor fd = open_for_reading(path);
  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    if (size > limit) return std::nullopt;
    // A regular file says its size: one buffer of it, nothing to join at the end.
    data = read_known_size(fd.get(), static_cast<std::size_t>(size), path);
    if (data.size() < size) return data;  // it ended sooner
  }
  // The rest: all of a device or FIFO, or what a file gained after fstat(). Chunks of at most
  // CHUNK bytes rather than one growing buffer: an input that never ends is refused at the limit
  // without the doubled peak of a reallocation.
  std::vector<std::string> chunks;
  std::size_t total = data.size();
  const auto buf = std::make_unique<char[]>(CHUNK);
  for (;;) {
    lib::check_interrupt();
    const std::size_t n = read_interruptible(fd.get(), buf.get(), CHUNK, path);
    if (n == 0) break;
    total += n;
    if (total > limit) return std::nullopt;
    std::string_view got(buf.get(), n);
    while (!got.empty()) {
      if (chunks.empty() || chunks.back().size() == CHUNK) chunks.emplace_back().reserve(CHUNK);
      const std::size_t take = std::min(got.size(), CHUNK - chunks.back().size());
      chunks.back().append(got.substr(0, take));
      got.remove_prefix(take);
    }
  }
  if (data.empty() && chunks.size() == 1) return std::move(chunks.front());
  data.reserve(total);
  for (std::string& chunk : chunks) {
    data += chunk;
    std::string().swap(chunk);
  }
  return data;
}

}  // namespace morvik::platform
