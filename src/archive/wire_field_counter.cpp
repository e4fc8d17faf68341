/*
 * A state machine walks the protobuf wire format across blocks of input. expect_ says what the
 * next byte belongs to: feed() gathers varints and passes over payloads, and on_tag() picks the
 * state that follows a finished tag. All progress lives in members, so a block may end anywhere,
 * even inside a varint. NOTHING is final: later calls consume no bytes.
 */
#include "archive/wire_field_counter.h"

#include <algorithm>

namespace morvik::archive {

namespace {

// A tag is a 32-bit varint; any other varint has at most 64 bits.
constexpr int MAX_TAG_BYTES = 5;
constexpr int MAX_VARINT_BYTES = 10;

}  // namespace

bool WireFieldCounter::feed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && expect_ != Expect::NOTHING && within_limit()) {
    if (expect_ == Expect::SKIP) {
      const std::uint64_t take = std::min<std::uint64_t>(skip_, bytes.size() - i);
      skip_ -= take;
      i += static_cast<std::size_t>(take);
      if (skip_ == 0) expect_ = Expect::TAG;
      continue;
    }
    const auto byte = static_cast<std::uint8_t>(bytes[i++]);
    // Seven bits per byte, lowest group first: 0x96 0x01 gives 0x16 | 1 << 7 = 150. The byte limit
    // below keeps the shift at 63 or less.
    value_ |= std::uint64_t{byte & 0x7Fu} << (7 * varint_bytes_);
    ++varint_bytes_;
    if (byte & 0x80) {
      if (varint_bytes_ == (expect_ == Expect::TAG ? MAX_TAG_BYTES : MAX_VARINT_BYTES)) expect_ = Expect::NOTHING;
      continue;
    }
    const std::uint64_t value = value_;
    value_ = 0;
    varint_bytes_ = 0;
    switch (expect_) {
      case Expect::TAG:
        on_tag(value);
        break;
      case Expect::LENGTH:
        skip_ = value;
        expect_ = value == 0 ? Expect::TAG : Expect::SKIP;
        break;
      default:  // the value of a varint field
        expect_ = Expect::TAG;
        break;
    }
  }
  return within_limit();
}

void WireFieldCounter::on_tag(std::uint64_t tag) {
  if (tag >> 3 == 0) {
    expect_ = Expect::NOTHING;
    return;
  }
  switch (tag & 7) {
    case 0:
      expect_ = Expect::VARINT;
      break;
    case 1:
      skip_ = 8;
      expect_ = Expect::SKIP;
      break;
    case 2:
      expect_ = Expect::LENGTH;
      break;
    case 3:
      // expect_ stays TAG, since a group has no length and its fields follow directly; the group
      // itself is counted below.
      ++depth_;
      break;
    case 4:
      // Closes a group rather than being a field of its own.
      if (depth_ == 0) {
        expect_ = Expect::NOTHING;
      } else {
        --depth_;
      }
      return;
    case 5:
      skip_ = 4;
      expect_ = Expect::SKIP;
      break;
    default:
      expect_ = Expect::NOTHING;
      return;
  }
  ++count_;
}

}  // namespace morvik::archive
