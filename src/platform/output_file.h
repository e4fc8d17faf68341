// Output files the user names (an archive that an append saves, a dump's output): the one way
// they are written, so that no output path is ever lost or replaced by mistake.
//
// - A path that names, after its links, anything but a regular file (a device, a FIFO, a socket,
//   /dev/stdout) is opened and written in place; it is never deleted, renamed over or replaced.
// - A regular file or a missing path gets its new content under a hidden temporary name beside
//   it, synced and renamed over it only when complete, keeping the old file's mode: a failure or
//   a Ctrl+C leaves the old content and no temporary file. Where the folder refuses a temporary
//   file but the file itself may be written, it is written in place instead.
// - A merge writes into the existing file in place.
//
//   platform::save_output_file("app.qvr", bytes);                  // as open(path, "wb") writes
//   platform::check_output_mergeable("dump.bin");                 // before a merge is worth taking
//   platform::merge_output_file("dump.bin", bytes, 0x1000);       // in place, the rest kept
//
// Failures raise error::OsError ("[Errno 13] Permission denied: 'dump.bin'"); a Ctrl+C between
// chunks raises error::KeyboardInterrupt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace morvik::platform {

// The new content of the file at `path`, written where open() would write it: through symbolic
// links, and a file the user may not write stays refused.
void save_output_file(const std::filesystem::path& path, std::string_view data);

// A new file at `path` holding `offset` zero bytes and then `data`, as deleting the path and
// creating it anew would leave it: a symbolic link at `path` is replaced itself, and a read-only
// file in a writable folder is replaced too. A negative offset is refused (EINVAL).
void recreate_output_file(const std::filesystem::path& path, std::string_view data, std::int64_t offset);

// Writes `data` at `offset` into the existing file at `path` (through links) without truncating
// it: the bytes outside the written range stay, a gap past the old end reads as zeros. A missing
// file is created (through a dangling link, as open() would) like a new file of recreate_output_file.
void merge_output_file(const std::filesystem::path& path, std::string_view data, std::int64_t offset);

// Refuses, before any work is spent on it, an existing file at `path` that cannot be opened for
// reading and writing. A missing file passes.
void check_output_mergeable(const std::filesystem::path& path);

}  // namespace morvik::platform
