/*
 * Gives a temporary folder entry its life cycle: create() makes it, rename_over() moves it to its
 * final name, and discard() removes one that was not moved. A non-empty name_ means that there is
 * still an entry to remove.
 */
#include "platform/temporary_entry.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

namespace morvik::platform {

bool TemporaryEntry::create(std::string_view base, const std::function<int(const char*)>& make) {
  static std::atomic<unsigned> counter{0};
  for (;;) {
    const std::string suffix = fmt::format(".{}-{}.tmp", ::getpid(), counter.fetch_add(1));
    // A file name of NAME_MAX bytes leaves no room for the dot and the suffix: its copy is cut.
    const std::size_t room = NAME_MAX - 1 - suffix.size();
    // With a NAME_MAX of 255 and the 11-byte suffix ".1234-0.tmp", room is 243, so the whole name
    // has at most 255 bytes.
    name_ = "." + std::string(base.substr(0, room)) + suffix;
    const int fd = make(name_.c_str());
    if (fd != -1) {
      if (fd != NO_DESCRIPTOR) fd_ = FileDescriptor(fd);
      return true;
    }
    const int err = errno;
    // Cleared so that discard() does not unlink an entry that somebody else holds under this name.
    name_.clear();
    if (err != EEXIST) {
      errno = err;
      return false;
    }
  }
}

int TemporaryEntry::rename_over(const std::string& name) {
  if (::renameat(folder_, name_.c_str(), folder_, name.c_str()) != 0) return errno;
  name_.clear();
  return 0;
}

void TemporaryEntry::discard() {
  if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
  name_.clear();
}

}  // namespace morvik::platform
