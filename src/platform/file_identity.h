// Whether two paths name one file: an append that reads and writes back one archive must hold one
// lock over both.
//
//   if (platform::same_regular_file("in.qvr", "link_to_in.qvr")) ...
#pragma once

#include <filesystem>

namespace morvik::platform {

// True when `b` is a regular file and both paths lead to it; false when either is missing (the
// read then says why). The canonical paths decide first: another process's rename gives the file
// a new inode, so a comparison of inodes alone could see two files during it, but never changes
// where the paths lead. Then the inodes, for hard links: two paths, one file.
bool same_regular_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace morvik::platform
