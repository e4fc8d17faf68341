/*
 * Builds the one-line texts that the fmt formatters of these records print.
 */
#include "agent/morvik_agent_types.h"

namespace morvik::agent {

// The widths are minimums: 0x12 prints as 0x0012, while 0x12345 keeps its five digits.
std::string DeviceInfo::str() const {
  return fmt::format("DeviceInfo(app_ver=0x{:04X}, protocol_ver=0x{:04X}, ram_buffer=0x{:08X}+0x{:08X})", app_version,
                     protocol_version, ram_buffer_start, ram_buffer_size);
}

std::string DiagnoTputResult::str() const {
  return fmt::format("DiagnoTputResult(write_time_ram={}, erase_time_storage={}, write_time_storage={})",
                     write_time_ram, erase_time_storage, write_time_storage);
}

}  // namespace morvik::agent
