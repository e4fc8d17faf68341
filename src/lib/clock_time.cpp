/*
 * Converts seconds to clock ticks and adds durations to time points, clamping at the clock's ends
 * because overflow in either step would be undefined behaviour.
 */
#include "lib/clock_time.h"

#include <cmath>

namespace morvik::lib {

namespace {

constexpr double TICKS_PER_SECOND =
    static_cast<double>(SteadyDuration::period::den) / static_cast<double>(SteadyDuration::period::num);
// 2^63, the first tick count past the clock's end; exact as a double, unlike INT64_MAX.
constexpr double TICK_LIMIT = -static_cast<double>(std::numeric_limits<SteadyDuration::rep>::min());

}  // namespace

bool clock_holds(double seconds) noexcept {
  const double ticks = seconds * TICKS_PER_SECOND;
  // The upper bound is exclusive since 2^63 is one tick too many, while -2^63 is itself a valid
  // count.
  return std::isfinite(ticks) && ticks < TICK_LIMIT && ticks >= -TICK_LIMIT;
}

SteadyDuration clock_duration(double seconds) noexcept {
  if (std::isnan(seconds)) return SteadyDuration::zero();
  if (clock_holds(seconds)) return SteadyDuration(static_cast<SteadyDuration::rep>(seconds * TICKS_PER_SECOND));
  return seconds > 0 ? SteadyDuration::max() : SteadyDuration::min();
}

SteadyTime deadline_after(SteadyDuration d, SteadyTime from) noexcept {
  if (d <= SteadyDuration::zero()) return from;
  // Compares without forming the sum, which could overflow; d is positive here, so the subtraction
  // cannot.
  if (from.time_since_epoch() > SteadyTime::max().time_since_epoch() - d) return SteadyTime::max();
  return from + d;
}

}  // namespace morvik::lib
