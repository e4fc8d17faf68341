// Integer remainder that rounds toward minus infinity, so the result takes the divisor's sign
// (-1 mod 16 is 15, 5 mod -3 is -1), as the loader protocol's grouping rules are written. A zero
// divisor is refused with ValueError instead of a C++ fault.
#pragma once

#include <cstdint>

#include "error/plain_errors.h"

namespace morvik::lib {

inline std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  if (b == 0) throw error::ValueError("integer division or modulo by zero");
  if (b == -1) return 0;  // also keeps INT64_MIN % -1 (which overflows) out
  std::int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

}  // namespace morvik::lib
