// File access of the archive code: whole-file reads, plain writes and replacing writes, with
// failures as OsError texts in the usual "[Errno N] reason: 'path'" form.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace morvik::archive {

// Opens `path` for reading; a folder is refused (EISDIR) although open() would take it. Returns
// the descriptor, which the caller closes. Throws OsError.
int open_for_reading(const std::filesystem::path& path);

// The whole content of the file at `path`. Throws OsError.
std::string read_whole_file(const std::filesystem::path& path);

// Creates or truncates the file at `path` and writes `data`. Throws OsError; a failed write may
// leave part of the data.
void write_file(const std::filesystem::path& path, std::string_view data);

// Writes `data` to a new file beside `path` and renames it over `path` only when it is complete
// and synced, so a failure leaves what was at `path` untouched and leaves no temporary file.
// A symbolic link at `path` is followed, as a plain write would. Throws OsError.
void replace_file(const std::filesystem::path& path, std::string_view data);

}  // namespace morvik::archive
