// The chip's own byte encoding: little-endian fields, XOR and CRC-16, and the event frames it
// sends. Written apart from the host's packet classes on purpose, so that a mistake on one side
// cannot hide behind the same mistake on the other.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/bytes_utils.h"

namespace morvik::testing::sim::wire {

inline constexpr std::uint8_t COMMAND_INDICATOR = 0x01;
inline constexpr std::uint8_t EVENT_INDICATOR = 0x04;
inline constexpr std::uint8_t COMMAND_COMPLETE = 0x0E;
inline constexpr std::uint8_t VENDOR_EVENT = 0xFF;
inline constexpr std::uint8_t BOOT_SUB_EVENT = 0x70;

inline constexpr std::uint16_t OP_INFO = 0xF870;
inline constexpr std::uint16_t OP_BLOCK_CLEAN = 0xF871;
inline constexpr std::uint16_t OP_BAUDRATE = 0xF872;
inline constexpr std::uint16_t OP_WRITE_DATA = 0xF873;
inline constexpr std::uint16_t OP_APPLY = 0xF874;
inline constexpr std::uint16_t OP_XOR_CHECK = 0xF875;
inline constexpr std::uint16_t OP_SHA256 = 0xF876;
inline constexpr std::uint16_t OP_DUMP = 0xF877;
inline constexpr std::uint16_t OP_THROUGHPUT = 0xF880;
inline constexpr std::uint16_t OP_LATENCY = 0xF881;

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
inline void put_le16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::uint8_t xor_of(const std::uint8_t* p, std::size_t n) {
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x ^= p[i];
  return x;
}
inline std::uint8_t xor_of(ByteView b) { return xor_of(b.data(), b.size()); }

// XMODEM CRC-16: polynomial 0x1021, initial value 0.
std::uint16_t crc16_xmodem(const std::uint8_t* p, std::size_t n);

// Command Complete: 04 0E plen 01 <opcode LE> <status> <params>.
Bytes command_complete(std::uint16_t opcode, std::uint8_t status, ByteView params = {});
// Boot status event: 04 FF plen 70 <app_ver text>.
Bytes boot_event(std::string_view app_ver);

// Replaces a byte as a receiver clocked at the wrong rate would see it. The result is never a
// byte that starts a frame or a block (it lies in 0xF0..0xFF).
inline std::uint8_t garble(std::uint8_t b) { return static_cast<std::uint8_t>(0xF0 | ((b * 7 + 3) & 0x0F)); }

}  // namespace morvik::testing::sim::wire
