/*
 * Counts the script entries and unknown fields of a protobuf-encoded archive while its bytes
 * arrive, without building any message. feed() is a state machine: expect_ says what the next byte
 * belongs to, on_tag() classifies a field, and on_length() enters a known message or skips the
 * payload. frames_ holds the open messages with their absolute end positions. All state outlives a
 * call, so the input may be split at any byte.
 */
#include "archive/archive_field_counter.h"

#include <algorithm>
#include <limits>

#include "archive/qvr_isp.pb.h"

namespace morvik::archive {

namespace {

namespace pb = google::protobuf;

// A tag is a 32-bit varint; any other varint has at most 64 bits.
constexpr int MAX_TAG_BYTES = 5;
// A varint byte carries seven bits, so 32 bits need five bytes and 64 bits need ten.
constexpr int MAX_VARINT_BYTES = 10;

enum WireType : std::uint32_t { VARINT = 0, FIXED64 = 1, LENGTH_DELIMITED = 2, START_GROUP = 3, END_GROUP = 4, FIXED32 = 5 };

WireType declared_wire_type(const pb::FieldDescriptor& field) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return FIXED64;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return FIXED32;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return LENGTH_DELIMITED;
    default:
      return VARINT;
  }
}

}  // namespace

// The outermost frame ends at the largest 64-bit position because the total length is not known in
// advance.
ArchiveFieldCounter::ArchiveFieldCounter(std::uint64_t max_commands, std::uint64_t max_unknown_fields)
    : max_commands_(max_commands),
      max_unknown_fields_(max_unknown_fields),
      script_(Archive::descriptor()->FindFieldByNumber(Archive::kScriptFieldNumber)),
      frames_{{Archive::descriptor(), std::numeric_limits<std::uint64_t>::max()}} {}

bool ArchiveFieldCounter::feed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && expect_ != Expect::NOTHING && within_limits()) {
    if (expect_ == Expect::SKIP) {
      // A payload may reach past this piece: with 100 bytes to skip and 30 left, 30 are taken and
      // 70 wait for the next call.
      const std::uint64_t take = std::min<std::uint64_t>(skip_, bytes.size() - i);
      skip_ -= take;
      i += static_cast<std::size_t>(take);
      position_ += take;
      if (skip_ == 0) expect_ = Expect::TAG;
      continue;
    }
    // Checked before a byte is read; after a pop the loop checks again, since several nested
    // messages can end at the same position.
    if (position_ == frames_.back().end) {
      // A message ends between two of its fields, with no unknown group left open in it.
      if (expect_ != Expect::TAG || varint_bytes_ != 0 || unknown_groups_ != 0) {
        expect_ = Expect::NOTHING;
        break;
      }
      frames_.pop_back();
      continue;
    }
    const auto byte = static_cast<std::uint8_t>(bytes[i++]);
    ++position_;
    // Low bits come first: 0x96 0x01 gives 22 + (1 << 7) = 150.
    value_ |= std::uint64_t{byte & 0x7Fu} << (7 * varint_bytes_);
    ++varint_bytes_;
    if (byte & 0x80) {
      // A continuation bit on the last byte allowed makes the varint too long, and counting stops
      // for good.
      if (varint_bytes_ == (expect_ == Expect::TAG ? MAX_TAG_BYTES : MAX_VARINT_BYTES)) expect_ = Expect::NOTHING;
      continue;
    }
    const std::uint64_t value = value_;
    value_ = 0;
    varint_bytes_ = 0;
    switch (expect_) {
      case Expect::TAG:
        // The runtime keeps the low 32 bits of a five-byte tag.
        on_tag(static_cast<std::uint32_t>(value));
        break;
      case Expect::LENGTH:
        on_length(value);
        break;
      default:  // the value of a varint field
        expect_ = Expect::TAG;
        break;
    }
  }
  // Reports the limits alone; malformed input ends the counting but does not by itself make this
  // false.
  return within_limits();
}

void ArchiveFieldCounter::on_tag(std::uint32_t tag) {
  const std::uint32_t number = tag >> 3;
  const std::uint32_t wire_type = tag & 7;
  if (number == 0 || wire_type > FIXED32) {
    expect_ = Expect::NOTHING;
    return;
  }
  if (wire_type == END_GROUP) {
    // Closes a group rather than being a field of its own.
    if (unknown_groups_ == 0) {
      expect_ = Expect::NOTHING;
    } else {
      --unknown_groups_;
    }
    return;
  }
  // Inside an unknown group the numbers have no known meaning, so each field there counts as
  // unknown.
  const pb::FieldDescriptor* field =
      unknown_groups_ == 0 ? frames_.back().type->FindFieldByNumber(static_cast<int>(number)) : nullptr;
  if (field != nullptr && wire_type == declared_wire_type(*field)) {
    // Compared by descriptor, so an equal field number in another message type is not counted.
    if (field == script_) ++commands_;
    descend_into_ = field->type() == pb::FieldDescriptor::TYPE_MESSAGE ? field->message_type() : nullptr;
  } else {
    ++unknown_fields_;
    descend_into_ = nullptr;
  }
  switch (wire_type) {
    case VARINT:
      expect_ = Expect::VARINT;
      break;
    case FIXED64:
      skip(8);
      break;
    case LENGTH_DELIMITED:
      expect_ = Expect::LENGTH;
      break;
    // expect_ stays at TAG, since the group's fields follow directly.
    case START_GROUP:
      ++unknown_groups_;
      break;
    default:
      skip(4);
      break;
  }
}

void ArchiveFieldCounter::on_length(std::uint64_t length) {
  // Subtracting avoids the wrap-around that position_ + length could suffer. With end 50 and
  // position 40, a length of 10 passes and 11 stops the counting.
  if (length > frames_.back().end - position_) {
    expect_ = Expect::NOTHING;
  } else if (descend_into_ != nullptr) {
    frames_.push_back({descend_into_, position_ + length});
    expect_ = Expect::TAG;
  } else {
    skip(length);
  }
}

void ArchiveFieldCounter::skip(std::uint64_t bytes) {
  if (bytes > frames_.back().end - position_) {
    expect_ = Expect::NOTHING;
  } else {
    skip_ = bytes;
    // With nothing to skip, the next byte is already a tag.
    expect_ = bytes == 0 ? Expect::TAG : Expect::SKIP;
  }
}

}  // namespace morvik::archive
