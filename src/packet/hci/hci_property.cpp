/*
 * Supports field writes with two helpers: one reports a value outside its format's range as a
 * ValueError, the other runs a change callback and swallows its standard exceptions.
 */
#include "packet/hci/hci_property.h"

#include <exception>

#include <fmt/format.h>

#include "error/plain_errors.h"

namespace morvik::packet::hci::detail {

void throw_pack_error(std::int64_t value, HciFormat format) {
  // One byte gives (1 << 8) - 1 = 255. The shift is defined only for formats narrower than 8
  // bytes.
  const std::uint64_t max = (std::uint64_t{1} << (8 * format_size(format))) - 1;
  throw error::ValueError(fmt::format("Cannot pack value {} with format {}: format requires 0 <= number <= {}",
                                      value, format_code(format), max));
}

void run_change_callback(ChangeCallback callback, HciPacketBase& packet) {
  try {
    callback(packet);
  } catch (const std::exception&) {
    // A failing callback leaves the write standing and is not reported.
  }
}

}  // namespace morvik::packet::hci::detail
