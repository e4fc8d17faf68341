// The two block checks of XMODEM: CRC-16/XMODEM (polynomial 0x1021, initial value 0, no
// reflection, no final XOR; sent high byte first) and the 8-bit additive checksum (the sum of
// the data bytes modulo 256).
//
//   std::uint16_t crc = xmodem::crc16_xmodem(block_data);   // "123456789" gives 0x31C3
//   std::uint8_t sum = xmodem::additive_checksum(block_data);
#pragma once

#include <cstdint>

#include "lib/bytes_utils.h"

namespace morvik::xmodem {

// `crc` continues an earlier computation over the bytes before `data`.
std::uint16_t crc16_xmodem(ByteView data, std::uint16_t crc = 0);
std::uint8_t additive_checksum(ByteView data);

}  // namespace morvik::xmodem
