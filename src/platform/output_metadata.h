// What a file that replaces an old one takes from it (part of the output-file module; callers
// include output_file.h), in this order: its identity (owner and group), then its extended
// attributes (its POSIX ACL is one), and its mode last, once the content is written.
//
//   if (!output::kept_identity_and_attributes(fd, target, old.status)) ... write in place instead
//   ... write the content ...
//   output::take_mode(fd, old.status, path);
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace morvik::platform::output {

// Gives the new file `fd` the owner and group of the old file `old` (whose status is
// `old_status`), as far as the writer may, then every extended attribute of it, and drops an ACL
// that `fd` took from its folder and `old` lacks. False when one of them cannot be kept: a file
// that stayed another user's, lost its group or its ACL could become unreadable to its owner, or
// readable to others.
bool kept_identity_and_attributes(int fd, const std::filesystem::path& old, const struct stat& old_status);

// Gives `fd` the mode of `old_status`; OsError when it cannot.
void take_mode(int fd, const struct stat& old_status, const std::filesystem::path& shown);

}  // namespace morvik::platform::output
