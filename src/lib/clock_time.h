// Time values on the steady clock: conversions of seconds (and of whole units) to the clock's
// duration, and deadlines, that saturate at the clock's ends instead of overflowing.
//
//   const auto d = lib::clock_duration(timeout_s);            // 1e300 s gives duration::max()
//   const auto deadline = lib::deadline_after(d);             // now + d, at most time_point::max()
//   if (!lib::clock_holds(std::chrono::milliseconds(ms))) ...  // refuse a value beyond the clock
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>

namespace morvik::lib {

using SteadyDuration = std::chrono::steady_clock::duration;
using SteadyTime = std::chrono::steady_clock::time_point;

// True when `seconds` is finite and the clock can count it without saturating.
bool clock_holds(double seconds) noexcept;

// Seconds as a clock duration, saturated to duration::max() or min() beyond the clock. NaN gives
// zero: a NaN must be refused before it gets here, and should one slip through, a wait of zero
// ends at once (an error the user sees) where max() would wait without end.
SteadyDuration clock_duration(double seconds) noexcept;

namespace detail {
// How many clock ticks one unit of Period is; units finer than the clock's tick are not offered.
template <class Period>
constexpr std::int64_t ticks_per_unit() {
  using Ratio = std::ratio_divide<Period, SteadyDuration::period>;
  static_assert(Ratio::den == 1, "a unit finer than the clock's tick");
  return Ratio::num;
}
}  // namespace detail

template <class Period>
constexpr bool clock_holds(std::chrono::duration<std::int64_t, Period> d) noexcept {
  constexpr std::int64_t per = detail::ticks_per_unit<Period>();
  constexpr std::int64_t most = std::numeric_limits<SteadyDuration::rep>::max() / per;
  constexpr std::int64_t least = std::numeric_limits<SteadyDuration::rep>::min() / per;
  return d.count() >= least && d.count() <= most;
}

// A whole number of units as a clock duration, saturated beyond the clock.
template <class Period>
constexpr SteadyDuration clock_duration(std::chrono::duration<std::int64_t, Period> d) noexcept {
  if (clock_holds(d)) return SteadyDuration(d.count() * detail::ticks_per_unit<Period>());
  return d.count() > 0 ? SteadyDuration::max() : SteadyDuration::min();
}

// The time `d` after `from`, saturated to time_point::max(); a negative or zero `d` gives `from`
// (already due), so that a deadline never lies before the moment it was set.
SteadyTime deadline_after(SteadyDuration d, SteadyTime from) noexcept;
inline SteadyTime deadline_after(SteadyDuration d) { return deadline_after(d, std::chrono::steady_clock::now()); }
inline SteadyTime deadline_after(double seconds) { return deadline_after(clock_duration(seconds)); }

}  // namespace morvik::lib
