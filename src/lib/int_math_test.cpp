/*
 * Checks floor_mod over the sign combinations, exact multiples, the INT64_MIN edge and a zero
 * divisor.
 */
#include "lib/int_math.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace morvik::lib {
namespace {

TEST(IntMath, RemainderTakesTheDivisorsSign) {
  struct Row {
    std::int64_t a, b, r;
  };
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  // For -1 and 16, C++ gives remainder -1, and adding the divisor makes it 15.
  for (const Row& row : {Row{31, 16, 15}, Row{-1, 16, 15}, Row{5, -3, -1}, Row{-5, -3, -2}, Row{6, -3, 0},
                         Row{MIN, -1, 0}, Row{MIN, 16, 0}}) {
    EXPECT_EQ(floor_mod(row.a, row.b), row.r) << row.a << " mod " << row.b;
  }
  EXPECT_THROW(floor_mod(1, 0), error::ValueError);
}

}  // namespace
}  // namespace morvik::lib
