// Result records of the loader agent and the programming recipe.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "lib/bytes_utils.h"

namespace morvik::agent {

// What the loader reports about itself (its information answer).
struct DeviceInfo {
  std::int64_t app_version;
  std::int64_t protocol_version;
  std::int64_t ram_buffer_start;
  std::int64_t ram_buffer_size;  // the programming recipe writes the image in chunks of this size
  std::optional<std::int64_t> num_flash = std::nullopt;
  std::optional<Bytes> flash_ids = std::nullopt;

  // "DeviceInfo(app_ver=0x0012, protocol_ver=0x0001, ram_buffer=0x00000200+0x00000100)"
  std::string str() const;
};

// What one programming run left out because it was all 0xFF.
struct ProgramResult {
  std::int64_t skiped_ff_size = 0;     // bytes of skipped chunks and packets together
  std::int64_t skiped_ff_packets = 0;  // write-data packets not sent
  std::int64_t skiped_ff_chunks = 0;   // RAM-buffer chunks not written (erased storage only)
};

// The loader's times of a latency test, in milliseconds.
struct DiagnoTputResult {
  std::int64_t write_time_ram;
  std::int64_t erase_time_storage;
  std::int64_t write_time_storage;

  // "DiagnoTputResult(write_time_ram=1, erase_time_storage=20, write_time_storage=300)"
  std::string str() const;
};

}  // namespace morvik::agent

template <>
struct fmt::formatter<morvik::agent::DeviceInfo> : fmt::formatter<std::string_view> {
  auto format(const morvik::agent::DeviceInfo& r, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.str(), ctx);
  }
};

template <>
struct fmt::formatter<morvik::agent::DiagnoTputResult> : fmt::formatter<std::string_view> {
  auto format(const morvik::agent::DiagnoTputResult& r, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.str(), ctx);
  }
};
