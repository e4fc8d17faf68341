// Enumerations with names (and optional text values) known at run time. It sits with the errors:
// the error-code enumerations are made with it, and it throws ValueError itself.
//
// Each enumeration specialises EnumTraits with its type name and member list:
//   template <> struct EnumTraits<Colour> {
//     static constexpr std::string_view name = "Colour";
//     static constexpr std::array members{EnumMember<Colour>{Colour::RED, "RED", "red"}, ...};
//   };
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "error/plain_errors.h"

namespace morvik {

template <class E>
struct EnumMember {
  E value;
  std::string_view name;
  std::string_view text = {};  // the member's text value, for enumerations of text
};

template <class E>
struct EnumTraits;

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
  EnumTraits<E>::name;
  EnumTraits<E>::members;
};

template <Enumeration E>
constexpr std::int64_t enum_value(E e) {
  return static_cast<std::int64_t>(e);
}

template <Enumeration E>
constexpr bool enum_has_value(std::int64_t v) {
  for (const auto& m : EnumTraits<E>::members) {
    if (enum_value(m.value) == v) return true;
  }
  return false;
}

// The member's upper-case name; "?" for a value that is no member.
template <Enumeration E>
constexpr std::string_view enum_name(E e) {
  for (const auto& m : EnumTraits<E>::members) {
    if (m.value == e) return m.name;
  }
  return "?";
}

// The member's text value (enumerations of text).
template <Enumeration E>
constexpr std::string_view enum_text(E e) {
  for (const auto& m : EnumTraits<E>::members) {
    if (m.value == e) return m.text;
  }
  return {};
}

// The member with this integer value; a value that no member carries is a ValueError.
template <Enumeration E>
E enum_from_int(std::int64_t v) {
  for (const auto& m : EnumTraits<E>::members) {
    if (enum_value(m.value) == v) return m.value;
  }
  throw error::ValueError(fmt::format("{} is not a valid {}", v, EnumTraits<E>::name));
}

// The member whose text value equals `text` exactly (case included); names are not accepted.
template <Enumeration E>
E enum_from_text(std::string_view text) {
  for (const auto& m : EnumTraits<E>::members) {
    if (!m.text.empty() && m.text == text) return m.value;
  }
  throw error::ValueError(fmt::format("'{}' is not a valid {}", text, EnumTraits<E>::name));
}

}  // namespace morvik
