// A new entry under a hidden temporary name in a folder, made relative to an open descriptor of
// that folder (so that a path near PATH_MAX still works), and removed again unless it was
// renamed over its place. The name is ".BASE.PID-N.tmp", kept within NAME_MAX by shortening BASE.
//
//   platform::TemporaryEntry temporary(folder_fd);
//   if (!temporary.create("app.qvr", [&](const char* name) {
//         return ::openat(folder_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); })) {
//     error::throw_os_error(errno, path);
//   }
//   platform::FileDescriptor fd = temporary.take_fd();
//   ... write fd.get() ...
//   if (const int err = temporary.rename_over("app.qvr")) error::throw_os_error(err, path);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file_descriptor.h"

namespace morvik::platform {

class TemporaryEntry {
 public:
  // `folder` stays owned by the caller and must outlive the entry.
  explicit TemporaryEntry(int folder) : folder_(folder) {}
  ~TemporaryEntry() { discard(); }
  TemporaryEntry(const TemporaryEntry&) = delete;
  TemporaryEntry& operator=(const TemporaryEntry&) = delete;

  // What `make` returns for an entry made without a descriptor (a symbolic link).
  static constexpr int NO_DESCRIPTOR = -2;

  // Makes the entry: `make` creates it at the name it is given and returns a descriptor (or
  // NO_DESCRIPTOR), or -1 with errno set; a name already taken is retried with the next.
  // Returns false, with errno set and nothing made, when the folder refuses it.
  bool create(std::string_view base, const std::function<int(const char*)>& make);

  // The descriptor that `make` returned, handed over to the caller (the entry closes one never
  // taken); -1 after NO_DESCRIPTOR.
  FileDescriptor take_fd() { return std::move(fd_); }
  // The entry's name in the folder.
  const std::string& name() const { return name_; }

  // rename() of the entry over `name` in the same folder (a link standing there is replaced
  // itself, nothing is written through it). Returns 0, or the errno of a refused rename, the
  // entry then still being there.
  int rename_over(const std::string& name);

  // Removes the entry now, if it is still there.
  void discard();

 private:
  int folder_;
  std::string name_;
  FileDescriptor fd_;
};

}  // namespace morvik::platform
