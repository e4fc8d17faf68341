// Making a folder with its missing parents, as every part of the program makes the folders it
// writes into (logs, reports, exports).
//
//   platform::make_folders("logs/csv_report");
#pragma once

#include <filesystem>

namespace morvik::platform {

// Makes `folder` with its missing parents; an existing folder is no error. A failure is an
// OsError naming the folder asked for ("[Errno 28] No space left on device: 'logs/tool'"), as
// every other file error reads.
void make_folders(const std::filesystem::path& folder);

}  // namespace morvik::platform
