// File reads of the archive code, with failures as OsError texts in the usual
// "[Errno N] reason: 'path'" form. Long reads go in chunks with a Ctrl+C check between them.
// (Saved archives and exported payloads are written through platform/output_file.h.)
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace morvik::archive {

// Opens `path` for reading; a folder is refused (EISDIR) although open() would take it. Returns
// the descriptor, which the caller closes. Throws OsError (KeyboardInterrupt for a Ctrl+C while
// a FIFO waits for its writer).
int open_for_reading(const std::filesystem::path& path);

// The whole content of the file at `path`. Throws OsError; a file of more than `limit` bytes (a
// device or FIFO that never ends included) is refused with ValueError. The read that passes the
// limit may take up to one piece (1 MiB) more than it before the refusal, none of which is kept.
std::string read_whole_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace morvik::archive
