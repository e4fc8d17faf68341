/*
 * Both functions use std::filesystem::remove() and differ in whether its error is dropped or
 * thrown.
 */
#include "platform/file_removal.h"

#include <system_error>

#include "error/os_error.h"

namespace morvik::platform {

void remove_file_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

void remove_file_if_present(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // A missing file leaves `ec` clear, so it passes.
  if (ec) error::throw_os_error(ec.value(), path.string());
}

}  // namespace morvik::platform
