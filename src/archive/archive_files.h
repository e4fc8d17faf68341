// The bin files that an append puts into an archive, read whole within what a command can hold.
// Failures are OsError texts in the usual "[Errno N] reason: 'path'" form; long reads go in
// chunks with a Ctrl+C check between them (platform/input_file.h). Saved archives and exported
// payloads are written through platform/output_file.h.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace morvik::archive {

// The whole content of the file at `path`. Throws OsError; a file of more than `limit` bytes (a
// device or FIFO that never ends included) is refused with ValueError. The read that passes the
// limit may take up to one chunk (1 MiB) more than it before the refusal, none of which is kept.
std::string read_whole_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace morvik::archive
