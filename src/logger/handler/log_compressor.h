// Compression of finished log files: one zstd frame, or a 7z archive holding the log as its one
// LZMA2 entry. Each result is written under a temporary name beside the target and renamed over
// the target only when complete, so a failure never leaves a half-written file under the final
// name.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "error/enum_utils.h"

namespace morvik::logger::handler {

enum class LogCompressorType : int { NONE = 0, ZSTD = 1, SEVEN_ZIP = 2 };

// The compression level of both formats (zstd level, LZMA preset).
inline constexpr int LOG_COMPRESSION_LEVEL = 5;

// Compresses `source` into `target` as one zstd frame, streamed in chunks. Throws OsError on any
// failure; `target` is then untouched.
void compress_file_zstd(const std::filesystem::path& source, const std::filesystem::path& target);

// Writes a 7z archive at `target` with `source` as its only entry, named `entry_name`, LZMA2 at
// preset 5. Throws OsError on any failure; `target` is then untouched.
void compress_file_7z(const std::filesystem::path& source, const std::filesystem::path& target,
                      std::string_view entry_name);

}  // namespace morvik::logger::handler

namespace morvik {
template <>
struct EnumTraits<logger::handler::LogCompressorType> {
  static constexpr std::string_view name = "LogCompressorType";
  static constexpr std::array members{
      EnumMember<logger::handler::LogCompressorType>{logger::handler::LogCompressorType::NONE, "NONE"},
      EnumMember<logger::handler::LogCompressorType>{logger::handler::LogCompressorType::ZSTD, "ZSTD"},
      EnumMember<logger::handler::LogCompressorType>{logger::handler::LogCompressorType::SEVEN_ZIP, "SEVEN_ZIP"},
  };
};
}  // namespace morvik
