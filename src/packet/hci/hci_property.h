// HciProperty: one named field of a packet class, a view on a stretch of the packet's buffer.
//
// A field reads as no value whenever the buffer does not hold it (never an error); a write grows
// the buffer with zero bytes as far as the field reaches, never removes bytes, makes the whole
// buffer valid again and then runs the field's change callback. Descriptors are class-level
// constants shared by all packets of their class and its subclasses:
//   static constexpr HciProperty<HciFormat::U16_LE> OPCODE{"opcode", 1};
//   static constexpr auto DATA = HciProperty<HciFormat::BYTES>("data", 12).with_end(&end_fn);
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

#include "lib/bytes_utils.h"
#include "packet/hci/hci_packet_base.h"

namespace morvik::packet::hci {

enum class HciFormat {
  U8,        // "B"
  U16_LE,    // "<H"
  U32_LE,    // "<I"
  BYTES,     // "s": a byte string; `end`, not the format, bounds it
  BYTES_16,  // "16s": declared with a count, which bounds neither reads nor writes
};

// The layout code as error messages name it.
constexpr std::string_view format_code(HciFormat format) {
  switch (format) {
    case HciFormat::U8: return "B";
    case HciFormat::U16_LE: return "<H";
    case HciFormat::U32_LE: return "<I";
    case HciFormat::BYTES: return "s";
    case HciFormat::BYTES_16: return "16s";
  }
  return "?";
}

constexpr bool is_bytes_format(HciFormat format) {
  return format == HciFormat::BYTES || format == HciFormat::BYTES_16;
}

// Width of a fixed layout; 0 for byte strings.
constexpr std::size_t format_size(HciFormat format) {
  switch (format) {
    case HciFormat::U8: return 1;
    case HciFormat::U16_LE: return 2;
    case HciFormat::U32_LE: return 4;
    default: return 0;
  }
}

// Computes a position from other fields of the packet. No value when a field it needs reads as
// no value; a negative result also means "absent". Other failures (a failed assertion) pass on.
using PositionFunction = std::optional<std::int64_t> (*)(const HciPacketBase&);
// Run after every write of its field. Ordinary failures it raises are dropped.
using ChangeCallback = void (*)(HciPacketBase&);

// A field position: a fixed offset from byte 0 of the packet, or a position function.
class HciPosition {
 public:
  template <std::integral I>
  constexpr HciPosition(I offset) : offset_(static_cast<std::int64_t>(offset)) {}  // NOLINT: implicit
  constexpr HciPosition(PositionFunction function) : function_(function) {}        // NOLINT: implicit

  std::optional<std::size_t> resolve(const HciPacketBase& packet) const {
    std::int64_t position = offset_;
    if (function_) {
      const std::optional<std::int64_t> computed = function_(packet);
      if (!computed) return std::nullopt;
      position = *computed;
    }
    if (position < 0) return std::nullopt;
    return static_cast<std::size_t>(position);
  }

  constexpr bool is_function() const { return function_ != nullptr; }
  constexpr std::int64_t offset() const { return offset_; }

 private:
  std::int64_t offset_ = 0;
  PositionFunction function_ = nullptr;
};

namespace detail {
// ValueError "Cannot pack value {value} with format {fmt}: {reason}".
[[noreturn]] void throw_pack_error(std::int64_t value, HciFormat format);
// Calls the callback, dropping ordinary failures (a Ctrl+C interrupt passes).
void run_change_callback(ChangeCallback callback, HciPacketBase& packet);

template <std::size_t N>
using UnsignedOfSize = std::conditional_t<N == 1, std::uint8_t,
                                          std::conditional_t<N == 2, std::uint16_t, std::uint32_t>>;
}  // namespace detail

template <HciFormat F>
class HciProperty {
 public:
  static constexpr bool IS_BYTES = is_bytes_format(F);
  static constexpr std::size_t SIZE = format_size(F);
  // What a read gives: an unsigned integer of the field's width, or a byte string.
  using value_type = std::conditional_t<IS_BYTES, Bytes, detail::UnsignedOfSize<SIZE>>;
  // What a write takes: any integer (values the width cannot hold are refused), or bytes.
  using argument_type = std::conditional_t<IS_BYTES, ByteView, std::int64_t>;
  using expected_type = std::conditional_t<IS_BYTES, std::string_view, std::int64_t>;

  constexpr HciProperty(std::string_view name, HciPosition start) : name_(name), start_(start) {}

  // Declaration-only: the value the field should hold. Nothing writes or compares it.
  constexpr HciProperty with_expected(expected_type value) const {
    HciProperty copy = *this;
    copy.expected_ = value;
    return copy;
  }
  // One past the field's last byte.
  constexpr HciProperty with_end(HciPosition end) const {
    HciProperty copy = *this;
    copy.end_ = end;
    return copy;
  }
  constexpr HciProperty with_on_change(ChangeCallback callback) const {
    HciProperty copy = *this;
    copy.on_change_ = callback;
    return copy;
  }

  constexpr std::string_view name() const { return name_; }
  constexpr HciFormat format() const { return F; }
  constexpr std::string_view fmt() const { return format_code(F); }
  constexpr const HciPosition& start() const { return start_; }
  constexpr const std::optional<HciPosition>& end() const { return end_; }
  constexpr const std::optional<expected_type>& expected() const { return expected_; }
  constexpr ChangeCallback on_change() const { return on_change_; }

  // The field's value, or no value when the packet does not hold it. Looks at the whole
  // buffer, not at the valid size, and never changes the packet.
  std::optional<value_type> get(const HciPacketBase& packet) const {
    const Bytes& buffer = packet.payload_;
    if (buffer.empty()) return std::nullopt;
    const std::optional<std::size_t> start = start_.resolve(packet);
    if (!start || *start >= buffer.size()) return std::nullopt;
    if constexpr (IS_BYTES) {
      std::size_t end = buffer.size();
      if (end_) {
        const std::optional<std::size_t> declared = end_->resolve(packet);
        // An end before the start is treated like an absent one.
        if (!declared || *declared > buffer.size() || *declared < *start) return std::nullopt;
        end = *declared;
      }
      return Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(*start),
                   buffer.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
      const std::size_t end = *start + SIZE;
      if (end_) {
        // A declared end must lie exactly one width after the start.
        const std::optional<std::size_t> declared = end_->resolve(packet);
        if (!declared || *declared != end) return std::nullopt;
      }
      if (buffer.size() < end) return std::nullopt;
      value_type value = 0;
      for (std::size_t i = SIZE; i-- > 0;) {
        value = static_cast<value_type>(value << 8 | buffer[*start + i]);
      }
      return value;
    }
  }

  void set(HciPacketBase& packet, argument_type value) const {
    Bytes& buffer = packet.payload_;
    if constexpr (IS_BYTES) {
      Bytes own_copy;
      if (overlaps(value, buffer)) {  // e.g. a field written from the packet's own payload
        own_copy.assign(value.begin(), value.end());
        value = own_copy;
      }
      if (const std::optional<std::size_t> start = start_.resolve(packet)) {
        if (end_) {
          const std::optional<std::size_t> end = end_->resolve(packet);
          if (end && *end >= *start) {
            const std::size_t field_size = *end - *start;
            const std::size_t copied = std::min(field_size, value.size());
            if (buffer.size() < *end) buffer.resize(*end, 0);
            auto out = std::copy_n(value.begin(), copied, buffer.begin() + static_cast<std::ptrdiff_t>(*start));
            std::fill_n(out, field_size - copied, std::uint8_t{0});
          }
        } else {
          if (buffer.size() < *start + value.size()) buffer.resize(*start + value.size(), 0);
          std::copy(value.begin(), value.end(), buffer.begin() + static_cast<std::ptrdiff_t>(*start));
        }
      }
    } else {
      if (const std::optional<std::size_t> start = start_.resolve(packet)) {
        std::optional<std::size_t> end = *start + SIZE;
        if (end_) end = end_->resolve(packet);
        if (end) {
          if (buffer.size() < *end) buffer.resize(*end, 0);
          // The zero bytes appended above stay even when the value is refused.
          if (value < 0 || static_cast<std::uint64_t>(value) > MAX) detail::throw_pack_error(value, F);
          if (buffer.size() < *start + SIZE) buffer.resize(*start + SIZE, 0);
          auto v = static_cast<std::uint64_t>(value);
          for (std::size_t i = 0; i < SIZE; ++i, v >>= 8) buffer[*start + i] = static_cast<std::uint8_t>(v);
        }
      }
    }
    packet.adjust_payload_size(buffer.size());
    if (on_change_) detail::run_change_callback(on_change_, packet);
  }

 private:
  static constexpr std::uint64_t MAX = IS_BYTES ? 0 : (std::uint64_t{1} << (8 * SIZE)) - 1;

  static bool overlaps(ByteView value, const Bytes& buffer) {
    if (value.empty() || buffer.empty()) return false;
    const std::less<const std::uint8_t*> before;
    return before(value.data(), buffer.data() + buffer.size()) &&
           before(buffer.data(), value.data() + value.size());
  }

  std::string_view name_;
  HciPosition start_;
  std::optional<HciPosition> end_;
  std::optional<expected_type> expected_;
  ChangeCallback on_change_ = nullptr;
};

// Shorthands for field declarations.
using U8 = HciProperty<HciFormat::U8>;
using U16 = HciProperty<HciFormat::U16_LE>;
using U32 = HciProperty<HciFormat::U32_LE>;
using Str = HciProperty<HciFormat::BYTES>;
using Str16 = HciProperty<HciFormat::BYTES_16>;

}  // namespace morvik::packet::hci
