// Small text helpers for log lines and console texts.
#pragma once

#include <string>
#include <string_view>
#include <typeinfo>

namespace morvik::lib {

// Replaces each byte that is not part of valid UTF-8 by `replacement` (by default U+FFFD, the
// replacement character), leaving valid text unchanged: bytes read from outside (a child's
// output, a file) that must become valid text.
std::string replace_invalid_utf8(std::string_view text, std::string_view replacement = "\xEF\xBF\xBD");

// The same with '?', as console and mirror texts show what cannot be encoded.
inline std::string sanitize_utf8(std::string_view text) { return replace_invalid_utf8(text, "?"); }

// The text with every control character (U+0000 to U+001F, U+007F, U+0080 to U+009F) and every
// byte that is not part of valid UTF-8 written as \xhh, so that text from a file or a device
// cannot move the cursor, retitle a terminal or start a forged log line; printable text, UTF-8
// included, stays as it is.
//   lib::escape_controls("a\x1b[2J\r\n")   // "a\\x1b[2J\\x0d\\x0a"
std::string escape_controls(std::string_view text);

// The class's own name without its scopes ("ResetSupportBase"); template arguments are kept.
std::string short_class_name(const std::type_info& type);

// Writes one line (the text and a line feed) to standard output and flushes it. A failure to
// print is not the caller's concern.
void print_line(std::string_view text);

}  // namespace morvik::lib
