// A recursive folder copy into a place that other users may write to (the fail copies of the
// logs in a shared working folder): nothing that stands at the destination can make the copy
// write anywhere else.
//
//   platform::copy_folder("/work/logs/tool/20250901_134503_None", "logs", "tool_fail/2/20250901_134503_None");
//
// - Destination folders are never entered through symbolic links: a link where a folder goes is
//   removed and a real folder made in its place.
// - A file (or link) is written under a hidden temporary name in its destination folder and
//   renamed over the entry, so a link standing there is replaced, never written through.
// - Symbolic links in the source are copied as links; FIFOs, sockets and devices are skipped
//   and never opened.
// - File modes are kept; folders the copy makes take the source folder's mode.
// - What exists at the destination and is not in the source stays.
// - The walk holds one name per folder level and a bounded number of descriptors, however deep
//   the tree; folders more than MAX_COPY_DEPTH levels below `source` are left out.
//
// Failures raise error::OsError naming the path ("[Errno 20] Not a directory: 'logs/tool_fail'");
// a path deeper than a dozen components is named by its first and last ones around "...".
#pragma once

#include <cstddef>
#include <filesystem>

namespace morvik::platform {

// Twice the depth that a path within PATH_MAX can reach (each level takes at least two bytes):
// only a tree built level by level relative to folders goes deeper, and no log folder does.
// The walk keeps about a hundred bytes per level, so the limit is one of sense, not of memory.
inline constexpr std::size_t MAX_COPY_DEPTH = 4096;

struct FolderCopyResult {
  // The first source folder that was left out for lying deeper than MAX_COPY_DEPTH, shortened
  // for a message; empty when the whole tree was copied.
  std::filesystem::path too_deep;
};

// Copies the folder `source` to `base / destination`. `base` is an existing folder, opened as
// open() opens it; the folders of the relative path `destination` are made as needed.
FolderCopyResult copy_folder(const std::filesystem::path& source, const std::filesystem::path& base,
                             const std::filesystem::path& destination);
// The same from the folder open as `source_folder` (named `source` in messages), which stays the
// caller's.
FolderCopyResult copy_folder(int source_folder, const std::filesystem::path& source,
                             const std::filesystem::path& base, const std::filesystem::path& destination);

// Copies the file `source` to `target`, which is replaced when it exists (links followed as
// open() follows them): a log copied aside on request. A failure is an OsError naming `target`.
void copy_file_over(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace morvik::platform
