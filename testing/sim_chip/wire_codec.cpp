/*
 * Computes the XMODEM checksum and builds the two kinds of event frame the chip sends. Both
 * builders derive the length byte from their payload and throw when it would not fit.
 */
#include "testing/sim_chip/wire_codec.h"

#include <stdexcept>

namespace morvik::testing::sim::wire {

// Works bit by bit from the top, without a table; "123456789" gives 31C3 and empty input 0.
std::uint16_t crc16_xmodem(const std::uint8_t* p, std::size_t n) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ (p[i] << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

Bytes command_complete(std::uint16_t opcode, std::uint8_t status, ByteView params) {
  // The one-byte length also counts the four fixed bytes, which leaves 251 for parameters.
  if (params.size() > 255 - 4) throw std::length_error("event parameters too long");
  Bytes out;
  out.reserve(7 + params.size());
  out.push_back(EVENT_INDICATOR);
  out.push_back(COMMAND_COMPLETE);
  out.push_back(static_cast<std::uint8_t>(4 + params.size()));
  out.push_back(0x01);  // the loader takes one command at a time
  put_le16(out, opcode);
  out.push_back(status);
  out.insert(out.end(), params.begin(), params.end());
  return out;
}

Bytes boot_event(std::string_view app_ver) {
  if (app_ver.size() > 254) throw std::length_error("boot event text too long");
  Bytes out{EVENT_INDICATOR, VENDOR_EVENT, static_cast<std::uint8_t>(1 + app_ver.size()), BOOT_SUB_EVENT};
  out.insert(out.end(), app_ver.begin(), app_ver.end());
  return out;
}

}  // namespace morvik::testing::sim::wire
