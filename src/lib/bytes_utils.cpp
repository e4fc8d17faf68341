/*
 * Converts byte buffers to hex text and back. The optional, pointer and plain forms all go through
 * the ByteView overload, which alone fixes digit order and case, and hex_to_bytes reads either
 * spacing back.
 */
#include "lib/bytes_utils.h"

#include "error/plain_errors.h"

namespace morvik::lib {

std::string bytes_to_hex(ByteView data) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  if (data.empty()) return out;
  // Three characters per byte less the last blank: 3 bytes need 8. An empty buffer would wrap this
  // below zero, hence the early return.
  out.resize(data.size() * 3 - 1);
  char* p = out.data();
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) *p++ = ' ';
    *p++ = DIGITS[data[i] >> 4];
    *p++ = DIGITS[data[i] & 0x0F];
  }
  return out;
}

std::string bytes_to_plain_hex(ByteView data) {
  std::string out = bytes_to_hex(data);
  std::erase(out, ' ');
  return out;
}

std::string bytes_to_hex(const std::optional<Bytes>& data) {
  return data ? bytes_to_hex(ByteView(*data)) : "<None>";
}

std::string bytes_to_hex(const Bytes* data) {
  return data ? bytes_to_hex(ByteView(*data)) : "<None>";
}

Bytes hex_to_bytes(std::string_view text) {
  auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw error::ValueError("non-hexadecimal number found in fromhex() arg");
  };
  Bytes out;
  for (std::size_t i = 0; i < text.size();) {
    // Blanks are skipped only where a pair may start; in "0 1" the blank reaches nibble() and
    // throws.
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) throw error::ValueError("non-hexadecimal number found in fromhex() arg");
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    i += 2;
  }
  return out;
}

}  // namespace morvik::lib
