/*
 * Checks the range rule of checked_baudrate against a table of rates, each with the value it must
 * return or none when it must be refused.
 */
#include "platform/serial_port.h"

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morvik::platform {
namespace {

TEST(CheckedBaudrate, TakesWhatFitsThePortAndRefusesTheRest) {
  struct Case {
    std::int64_t rate;
    std::optional<int> taken;  // none: refused
  };
  // The upper edge is tested from both sides: INT_MAX passes, while 1 << 31, one more, is refused.
  const std::vector<Case> cases = {
      {115200, 115200},
      {1000000, 1000000},
      {0, 0},  // passed on to the port as before
      {INT_MAX, INT_MAX},
      {-1, std::nullopt},
      {INT64_MIN, std::nullopt},
      {std::int64_t{1} << 31, std::nullopt},
      {(std::int64_t{1} << 32) + 115200, std::nullopt},  // would wrap to 115200
      {INT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    if (c.taken) {
      EXPECT_EQ(checked_baudrate(c.rate), *c.taken);
      continue;
    }
    try {
      checked_baudrate(c.rate);
      // Reached only when nothing was thrown; an exception of another type escapes the catch and
      // fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const error::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Not a valid baudrate: " + std::to_string(c.rate));
    }
  }
}

}  // namespace
}  // namespace morvik::platform
