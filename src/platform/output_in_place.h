// The in-place writes of an output (part of the output-file module; callers include
// output_file.h): a device or a FIFO is written where it is, and so is a regular file whose name a
// rename cannot serve, once the space for its new length is held, and a merge into an existing
// file. The caller holds the file's exclusive lock (ReplacedFileLock), so that no other run writes
// it meanwhile.
//
//   output::write_in_place("dump.bin", output::RECREATE, {.offset = 0, .data = bytes});
//   if (!output::merged_in_place("dump.bin", {.offset = 0x1000, .data = bytes})) ... it is missing
#pragma once

#include <filesystem>

#include "platform/output_content.h"

namespace morvik::platform::output {

// Opens `path` write-only and writes `content` there: a device or a FIFO as it comes, a regular
// file whole, from its commit point (the start of the write, once the space is held) on, cut to
// the new length and synced as `style` says.
void write_in_place(const std::filesystem::path& path, const Style& style, const NewContent& content);

// Writes `content` into the file at `path` where it is, a device or a FIFO as write_in_place
// does; what a regular file holds outside the written range stays, and a failure leaves it as far
// as it was written. False, with nothing written, when nothing is at `path`.
bool merged_in_place(const std::filesystem::path& path, const NewContent& content);

}  // namespace morvik::platform::output
