// The one-byte XOR checksum of the loader protocol.
#pragma once

#include <cstdint>

#include "lib/bytes_utils.h"

namespace morvik::packet {

// XOR of all bytes from 0. Logs "[xor_bytes] data: <hex>" and "[xor_bytes] checksum: 0xHH" at
// debug level on "lib.checksum".
std::uint8_t xor_bytes(ByteView data);
// No buffer at all: logs the data line with "<None>" and throws ValueError.
std::uint8_t xor_bytes(const Bytes* data);

}  // namespace morvik::packet
