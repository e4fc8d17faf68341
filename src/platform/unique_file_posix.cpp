/*
 * Creates a new file with a random part in its name and returns it open, together with its path.
 */
#include "platform/unique_file.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "error/os_error.h"

namespace morvik::platform {

UniqueFile create_unique_file(const std::filesystem::path& folder, std::string_view start, std::string_view end) {
  std::string name = (folder / (std::string(start) + "XXXXXX" + std::string(end))).string();
  // mkostemps() fills in the X's inside `name` itself; the size tells it how many characters after
  // them to leave alone.
  const int fd = ::mkostemps(name.data(), static_cast<int>(end.size()), O_CLOEXEC);
  if (fd < 0) error::throw_os_error(errno, name);
  return UniqueFile{FileDescriptor(fd), name};
}

}  // namespace morvik::platform
