// Moving a file to a new name only when that name is free, in one step: a name taken meanwhile
// can never be overwritten, and on failure the file stays where it was.
#pragma once

#include <filesystem>

namespace morvik::csv_report {

// Throws error::OsError ("[Errno 17] File exists: 'from' -> 'to'" and the like) on failure.
void move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace morvik::csv_report
