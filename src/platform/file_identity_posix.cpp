#include "platform/file_identity.h"

#include <cerrno>
#include <system_error>

#include "error/os_error.h"

namespace morvik::platform {

struct stat status_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) error::throw_os_error(errno, path.string());
  return st;
}

bool same_regular_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path in = fs::canonical(a, ec);
  if (ec) return false;
  const fs::path out = fs::canonical(b, ec);
  if (ec || !fs::is_regular_file(out, ec)) return false;
  return in == out || fs::equivalent(in, out, ec);
}

}  // namespace morvik::platform
