// Moving a file to a new name only when that name is free, in one step: a name taken meanwhile
// can never be overwritten, and on failure the file stays where it was.
//
//   platform::move_no_replace("logs/csv_report/a.csv", "logs/csv_report/a_backup_20250901_134503.csv");
#pragma once

#include <filesystem>

namespace morvik::platform {

// Throws error::OsError ("[Errno 17] File exists: 'from' -> 'to'" and the like) on failure.
void move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The same relative to open folders (AT_FDCWD for the working folder); returns 0 or the errno of
// the failure.
int move_no_replace_at(int from_folder, const char* from, int to_folder, const char* to);

}  // namespace morvik::platform
