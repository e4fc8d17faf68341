// Image files and digests as the operations use them: whole files read into memory, their
// sizes, and SHA-256 digests. File-system failures raise OsError
// ("[Errno 2] No such file or directory: 'binfile/morvik.bin'"), which is not of the error
// family, so a run that meets one is not retried.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>

#include "lib/bytes_utils.h"

namespace morvik::operation {

Bytes read_whole_file(const std::filesystem::path& path);
// Opened for reading as raw bytes (close-on-exec).
std::shared_ptr<std::istream> open_image_file(const std::filesystem::path& path);
std::int64_t image_file_size(const std::filesystem::path& path);

// The size of the loader image. What is not a regular file (after links) is refused with
// ValueError "RAM image '/dev/zero' is not a regular file": a FIFO or a device has no size and
// may never end. A missing image is OsError ENOENT.
std::int64_t ram_image_size(const std::filesystem::path& path);
// Refuses a loader image that cannot be uploaded, before any port is opened: what ram_image_size
// refuses, and an empty file (ValueError "RAM image 'binfile/morvik.bin' is empty"), which would
// pass as an upload of nothing and leave the chip without a loader.
void check_ram_image(const std::filesystem::path& path);

// The 32-byte SHA-256 digest.
Bytes sha256_digest(ByteView data);

}  // namespace morvik::operation
