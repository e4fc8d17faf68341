// Removing files by their path: the run's own short-lived files, and a report that is cleared.
//
//   platform::remove_file_quietly("logs/openocd/openocd_7AWQV5.log");
//   platform::remove_file_if_present("logs/csv_report/program_one_bin.csv");
#pragma once

#include <filesystem>

namespace morvik::platform {

// Removes the file at `path` when it is there; a failure goes unreported (the clean-up of a
// run's own files, which must not hide the run's result).
void remove_file_quietly(const std::filesystem::path& path);

// Removes the file at `path`; a missing file is no error, any other failure an OsError naming it.
void remove_file_if_present(const std::filesystem::path& path);

}  // namespace morvik::platform
