// Image files and digests as the operations use them: whole files read into memory, their
// sizes, and SHA-256 digests. File-system failures raise OsError
// ("[Errno 2] No such file or directory: 'binfile/morvik.bin'"), which is not of the error
// family, so a run that meets one is not retried.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>

#include "lib/bytes_utils.h"

namespace morvik::operation {

Bytes read_whole_file(const std::filesystem::path& path);
// Opened for reading as raw bytes.
std::shared_ptr<std::ifstream> open_image_file(const std::filesystem::path& path);
std::int64_t image_file_size(const std::filesystem::path& path);

// The 32-byte SHA-256 digest.
Bytes sha256_digest(ByteView data);

}  // namespace morvik::operation
