// Small text helpers shared by error texts and log lines.
#pragma once

#include <string>
#include <string_view>

namespace morvik::lib {

// A text as a quoted literal for debug forms: single quotes, or double quotes when the text
// holds a single quote and no double quote; backslash, the enclosing quote, \t \n \r and
// non-printable characters escaped (\xhh, \uhhhh, \Uhhhhhhhh). Input is UTF-8; a byte that is
// not part of valid UTF-8 shows as \xhh.
std::string quote_literal(std::string_view text);

// Replaces every invalid UTF-8 sequence by '?', leaving valid text unchanged.
std::string sanitize_utf8(std::string_view text);

// The same with U+FFFD, the replacement character, for each invalid byte: bytes read from
// outside (a child's output, a file) that must become valid text.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace morvik::lib
