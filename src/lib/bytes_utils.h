// Hex text of byte buffers, as every traffic and debug log line shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morvik {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace morvik

namespace morvik::lib {

// "01 ab 00": two lower-case digits per byte, single blanks between; "" for an empty buffer.
std::string bytes_to_hex(ByteView data);
// "<None>" when there is no data at all.
std::string bytes_to_hex(const std::optional<Bytes>& data);
std::string bytes_to_hex(const Bytes* data);
inline std::string bytes_to_hex(const Bytes& data) { return bytes_to_hex(ByteView(data)); }
// Anything that is not a byte sequence has no hex form.
template <class T>
  requires(!std::is_convertible_v<const T&, ByteView>)
std::string bytes_to_hex(const T&) {
  return "<non-bytes>";
}

// "01ab00": two lower-case digits per byte with no separators, as digests are shown.
std::string bytes_to_plain_hex(ByteView data);

// Bytes from a text of hex pairs; blanks between pairs are allowed ("01 ab00").
// Throws ValueError on anything else.
Bytes hex_to_bytes(std::string_view text);

}  // namespace morvik::lib
