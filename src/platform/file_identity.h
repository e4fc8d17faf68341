// What a path names: its status and size after its links, and whether two paths name one file (an
// append that reads and writes back one archive must hold one lock over both).
//
//   if (!S_ISDIR(platform::status_of("out").st_mode)) ...
//   if (platform::same_regular_file("in.qvr", "link_to_in.qvr")) ...
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace morvik::platform {

// stat() of `path`; a failure throws OsError naming it.
struct stat status_of(const std::filesystem::path& path);

// Whether anything stands at `path` after its links, and whether that is a folder; both false
// where the path cannot be looked at.
bool path_exists(const std::filesystem::path& path) noexcept;
bool is_folder(const std::filesystem::path& path) noexcept;

// The size of the regular file `path` names; a folder or any other kind of file has none. The
// first throws OsError naming the path (EISDIR for a folder), the second gives nullopt.
std::uintmax_t regular_file_size(const std::filesystem::path& path);
std::optional<std::uintmax_t> regular_file_size_if_any(const std::filesystem::path& path) noexcept;

// True when `b` is a regular file and both paths lead to it; false when either is missing (the
// read then says why). The canonical paths decide first: another process's rename gives the file
// a new inode, so a comparison of inodes alone could see two files during it, but never changes
// where the paths lead. Then the inodes, for hard links: two paths, one file.
bool same_regular_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace morvik::platform
