// The in-place write of an output (part of the output-file module; callers include output_file.h):
// a device or a FIFO is written where it is, and so is a regular file whose name a rename cannot
// serve, once the space for its new length is held. The caller holds the file's exclusive lock
// (ReplacedFileLock), so that no other run writes it meanwhile.
//
//   output::write_in_place("dump.bin", output::RECREATE, {.offset = 0, .data = bytes});
#pragma once

#include <filesystem>

#include "platform/file_descriptor.h"
#include "platform/output_content.h"

namespace morvik::platform::output {

// Writes `content` into what `fd` names when that is a device or a FIFO, and closes it; false,
// with nothing written, for a regular file.
bool wrote_unless_regular(FileDescriptor& fd, const NewContent& content, const std::filesystem::path& path);

// Opens `path` write-only and writes `content` there: a device or a FIFO as it comes, a regular
// file whole, from its commit point (the start of the write, once the space is held) on, cut to
// the new length and synced as `style` says.
void write_in_place(const std::filesystem::path& path, const Style& style, const NewContent& content);

}  // namespace morvik::platform::output
