/*
 * Creates a folder chain and turns the library's error code into an OsError.
 */
#include "platform/make_folders.h"

#include <system_error>

#include "error/os_error.h"

namespace morvik::platform {

void make_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // ec does not tell which parent failed.
  if (ec) error::throw_os_error(ec.value(), folder.string());
}

}  // namespace morvik::platform
