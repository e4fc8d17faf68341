#include "platform/input_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ios>
#include <system_error>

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

}  // namespace morvik::platform
