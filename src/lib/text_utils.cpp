/*
 * Walks text one decoded UTF-8 sequence at a time to replace or escape what must not be printed
 * raw, and also shortens class names and prints whole lines.
 */
#include "lib/text_utils.h"

#include <cstdio>

#include <fmt/format.h>

#include "error/error_text.h"

namespace morvik::lib {

std::string replace_invalid_utf8(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const auto d = error::decode_utf8(text, i)) {
      out.append(text.substr(i, d->second));
      i += d->second;
    } else {
      out.append(replacement);
      // Skipping a single byte lets decoding pick up again at the next valid sequence.
      ++i;
    }
  }
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = error::decode_utf8(text, i);
    const char32_t cp = d ? d->first : 0;
    if (d && !(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))) {
      out.append(text.substr(i, d->second));
      i += d->second;
    } else if (d) {
      // The code point is written, not its bytes: U+009B, stored as C2 9B, becomes one \x9b.
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
      i += d->second;
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
    }
  }
  return out;
}

std::string short_class_name(const std::type_info& type) {
  const std::string name = error::demangled_name(type);
  // Cut the scope off, but not inside template arguments.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    // For "a::B<c::D>" only the first "::" is at depth 0, so the result is "B<c::D>".
    if (depth == 0 && name.compare(i, 2, "::") == 0) start = i + 2;
  }
  return name.substr(start);
}

void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace morvik::lib
