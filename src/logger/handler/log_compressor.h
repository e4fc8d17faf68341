// Compression of finished log files: one zstd frame, or a 7z archive holding the log as its one
// LZMA2 entry. Each result is written under a temporary name beside the target and renamed over
// the target only when complete, so a failure never leaves a half-written file under the final
// name. Source and result are named relative to their open folder, and the source is never read
// through a link.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "error/enum_utils.h"
#include "platform/exclusive_folder.h"

namespace morvik::logger::handler {

enum class LogCompressorType : int { NONE = 0, ZSTD = 1, SEVEN_ZIP = 2 };

// The compression level of both formats (zstd level, LZMA preset).
inline constexpr int LOG_COMPRESSION_LEVEL = 5;

using LogFolder = std::shared_ptr<const platform::ExclusiveFolder>;

// Compresses the file `source` of `folder` into `target` beside it as one zstd frame, streamed
// in chunks. An empty or missing source makes nothing and returns false. Throws OsError on any
// failure; `target` is then untouched.
bool compress_file_zstd(const LogFolder& folder, std::string_view source, std::string_view target);

// Writes a 7z archive `target` beside `source` with it as its only entry, named `entry_name`,
// LZMA2 at preset 5. As above otherwise.
bool compress_file_7z(const LogFolder& folder, std::string_view source, std::string_view target,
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
