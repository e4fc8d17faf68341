// Files that other processes read and append to as well (the CSV timing reports): what is
// appended arrives whole or not at all, in one write through one opening, and no open waits for
// the other end of a FIFO.
//
//   platform::append_whole("logs/csv_report/timing.csv", "a,b\r\n1,2\r\n");
//   std::optional<std::string> head = platform::read_head("logs/csv_report/timing.csv", 4096);
//
// Failures raise error::OsError naming the path; a Ctrl+C raises error::KeyboardInterrupt.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvik::platform {

// Appends `text` at the end of the file at `path` (created when missing). The open never waits:
// a FIFO that nobody reads fails at once (ENXIO) instead of holding the run for ever. A regular
// file whose last line lacks its line end gets "\r\n" first, so that `text` starts a line of its
// own; an append that fails is cut back to the length the file had, or the file removed when the
// append created it, so that no reader ever meets part of it. Only a regular file (or a missing
// one) is opened read-write: opened so, a FIFO would count this process as its reader.
void append_whole(const std::filesystem::path& path, std::string text);

// Appends `text` as it stands (no line end added, nothing cut back on failure); the open never
// waits either.
void append_as_is(const std::filesystem::path& path, std::string_view text);

// The first `max_bytes` of the file at `path` (fewer at its end; a FIFO gives what it holds at
// this moment). Nothing when it cannot be opened or read.
std::optional<std::string> read_head(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace morvik::platform
