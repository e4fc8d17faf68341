#include "xmodem/xmodem_checksum.h"

#include <array>

namespace morvik::xmodem {

namespace {

// One entry per value of the high byte: the CRC of that byte shifted through the polynomial.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> CRC_TABLE = make_crc_table();

}  // namespace

std::uint16_t crc16_xmodem(ByteView data, std::uint16_t crc) {
  for (const std::uint8_t b : data) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ CRC_TABLE[((crc >> 8) ^ b) & 0xFF]);
  }
  return crc;
}

std::uint8_t additive_checksum(ByteView data) {
  unsigned sum = 0;
  for (const std::uint8_t b : data) sum += b;
  return static_cast<std::uint8_t>(sum & 0xFF);
}

}  // namespace morvik::xmodem
