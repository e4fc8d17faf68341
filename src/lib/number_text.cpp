/*
 * Takes the shortest scientific digits from std::to_chars apart into sign, digits and exponent,
 * then lays them out again in fixed or exponent form. Number::str uses this for reals and prints
 * integers without a decimal part.
 */
#include "lib/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace morvik::lib {

std::string real_to_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exponent = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  // 2.5e16 has digits "25" and exponent 16, so it becomes "2.5e+16"; a one-digit exponent is
  // padded, as in "1e-05".
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    const int a = std::abs(exponent);
    if (a < 10) out += "0";
    out += std::to_string(a);
    return out;
  }
  std::string out = sign;
  if (exponent < 0) {
    // 0.0001 has exponent -4, giving three zeros before the digit.
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    // 1e15 has one digit and int_len 16, so 15 zeros are appended before ".0".
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return out;
}

std::string Number::str() const {
  if (is_real) return real_to_text(value);
  return fmt::format("{}", static_cast<long long>(value));
}

}  // namespace morvik::lib
