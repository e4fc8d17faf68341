/*
 * Asks the system what a path leads to, and either throws an OsError naming the path or turns the
 * failure into false or nullopt.
 */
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

bool path_exists(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  // The error_code overload returns false on a failure; an exception leaving this noexcept
  // function would end the program.
  return std::filesystem::exists(path, ec);
}

bool is_folder(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::uintmax_t regular_file_size(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) error::throw_os_error(ec.value(), path);
  return size;
}

std::optional<std::uintmax_t> regular_file_size_if_any(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

bool same_regular_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path in = fs::canonical(a, ec);
  // canonical() fails for a path that does not exist, so beyond these checks both were found.
  if (ec) return false;
  const fs::path out = fs::canonical(b, ec);
  if (ec || !fs::is_regular_file(out, ec)) return false;
  // Hard links have different canonical paths and are matched by equivalent(), which compares
  // device and inode.
  return in == out || fs::equivalent(in, out, ec);
}

}  // namespace morvik::platform
