// The text helpers that error texts are made of: quoted literals for debug forms, type names, and
// the UTF-8 decoding they rest on. They live here so that the error family needs nothing above it.
//   error::quote_literal("a\tb")         // the text 'a\tb', tab escaped
//   error::demangled_name(typeid(e))    // "std::out_of_range"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace morvik::error {

// Decodes one UTF-8 code point at text[i] (i < text.size()); returns the code point and its
// length in bytes, or nothing for an invalid sequence (overlong forms, surrogates and values
// above U+10FFFF included).
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view text, std::size_t i);

// A text as a quoted literal for debug forms: single quotes, or double quotes when the text
// holds a single quote and no double quote; backslash, the enclosing quote, \t \n \r and
// non-printable characters escaped (\xhh, \uhhhh, \Uhhhhhhhh). Input is UTF-8; a byte that is
// not part of valid UTF-8 shows as \xhh.
std::string quote_literal(std::string_view text);

// The demangled C++ name of a type ("std::out_of_range").
std::string demangled_name(const std::type_info& type);

}  // namespace morvik::error
