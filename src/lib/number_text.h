// Numbers in messages are written as users of the tool have always seen them: a real keeps
// its ".0" ("Timeout(5.0s)") while an integer does not ("Timeout(1s)").
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace morvik::lib {

// Shortest round-trip text of a real with at least one decimal: 5.0, 0.1, 1e-05, 2.5e+16,
// inf, nan. Fixed notation for decimal exponents from -4 to 15, exponent form otherwise.
std::string real_to_text(double value);

// A number that remembers whether it was given as an integer or as a real.
struct Number {
  double value = 0;
  bool is_real = false;

  constexpr Number() = default;
  constexpr Number(int v) : value(v), is_real(false) {}  // NOLINT: implicit on purpose
  constexpr Number(long v) : value(static_cast<double>(v)), is_real(false) {}  // NOLINT
  constexpr Number(long long v) : value(static_cast<double>(v)), is_real(false) {}  // NOLINT
  constexpr Number(double v) : value(v), is_real(true) {}  // NOLINT

  std::string str() const;
  double seconds() const { return value; }
  friend bool operator==(const Number& a, const Number& b) { return a.value == b.value; }
};

}  // namespace morvik::lib

template <>
struct fmt::formatter<morvik::lib::Number> : fmt::formatter<std::string_view> {
  auto format(const morvik::lib::Number& n, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(n.str(), ctx);
  }
};
