// Conversions to the steady clock at and beyond its ends, checked against limits written out
// here rather than taken from the helper.
#include "lib/clock_time.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error/plain_errors.h"
#include "lib/interrupt.h"
#include "testing/blocked_call.h"
#include "testing/child_step.h"
#include "testing/wait.h"

namespace morvik::lib {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// The clock counts nanoseconds in 64 bits: about 292 years either way.
constexpr double CLOCK_END_S = 9223372036.854775807;

TEST(ClockTime, SecondsSaturateAtTheClocksEnds) {
  struct Row {
    double seconds;
    bool held;
    SteadyDuration expected;
  };
  const std::vector<Row> rows = {
      {0.0, true, nanoseconds(0)},
      {1.5, true, nanoseconds(1'500'000'000)},
      {-0.25, true, nanoseconds(-250'000'000)},
      {1e-9, true, nanoseconds(1)},
      {9.2e9, true, nanoseconds(9'200'000'000'000'000'000)},
      {CLOCK_END_S, false, SteadyDuration::max()},  // rounds to 2^63 ns, one past the end
      {9.3e9, false, SteadyDuration::max()},
      {-9.3e9, false, SteadyDuration::min()},
      {static_cast<double>(I64_MAX), false, SteadyDuration::max()},
      {1e300, false, SteadyDuration::max()},
      {-1e300, false, SteadyDuration::min()},
      {INF, false, SteadyDuration::max()},
      {-INF, false, SteadyDuration::min()},
      {NAN_, false, nanoseconds(0)},  // zero: a stray NaN ends a wait at once, never hangs one
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.seconds);
    EXPECT_EQ(clock_holds(r.seconds), r.held);
    EXPECT_EQ(clock_duration(r.seconds), r.expected);
  }
}

TEST(ClockTime, WholeUnitsSaturateAtTheClocksEnds) {
  constexpr std::int64_t MS_END = I64_MAX / 1'000'000;  // the last whole millisecond the clock counts
  struct Row {
    std::int64_t ms;
    bool held;
    SteadyDuration expected;
  };
  const std::vector<Row> rows = {
      {0, true, nanoseconds(0)},
      {11, true, nanoseconds(11'000'000)},
      {-200, true, nanoseconds(-200'000'000)},
      {MS_END, true, nanoseconds(MS_END * 1'000'000)},
      {MS_END + 1, false, SteadyDuration::max()},
      {-MS_END, true, nanoseconds(-MS_END * 1'000'000)},
      {-MS_END - 1, false, SteadyDuration::min()},
      {I64_MAX, false, SteadyDuration::max()},
      {I64_MIN, false, SteadyDuration::min()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ms);
    EXPECT_EQ(clock_holds(milliseconds(r.ms)), r.held);
    EXPECT_EQ(clock_duration(milliseconds(r.ms)), r.expected);
  }
  EXPECT_EQ(clock_duration(seconds(I64_MAX)), SteadyDuration::max());
  EXPECT_EQ(clock_duration(std::chrono::microseconds(I64_MIN)), SteadyDuration::min());
  EXPECT_EQ(clock_duration(nanoseconds(I64_MAX)), SteadyDuration::max());
  EXPECT_TRUE(clock_holds(nanoseconds(I64_MIN)));
}

TEST(ClockTime, DeadlinesNeitherOverflowNorLieBeforeTheirStart) {
  const SteadyTime late = SteadyTime::max() - seconds(1);
  const SteadyTime early{seconds(100)};
  struct Row {
    const char* name;
    SteadyTime from;
    SteadyDuration d;
    SteadyTime expected;
  };
  const std::vector<Row> rows = {
      {"plain", early, seconds(5), early + seconds(5)},
      {"zero", early, SteadyDuration::zero(), early},
      {"negative", early, -seconds(5), early},
      {"most negative", early, SteadyDuration::min(), early},
      {"to the last tick", late, seconds(1), SteadyTime::max()},
      {"past the end", late, seconds(2), SteadyTime::max()},
      {"longest", early, SteadyDuration::max(), SteadyTime::max()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(deadline_after(r.d, r.from), r.expected);
  }
  const SteadyTime before = std::chrono::steady_clock::now();
  EXPECT_EQ(deadline_after(INF), SteadyTime::max());
  EXPECT_GE(deadline_after(NAN_), before);
}

TEST(ClockTime, WaitSlicesNeverSpinNorOutlastTheInterruptSlice) {
  struct Row {
    SteadyDuration asked;
    SteadyDuration expected;
  };
  const std::vector<Row> rows = {
      {SteadyDuration::zero(), milliseconds(1)},
      {-milliseconds(5), milliseconds(1)},
      {SteadyDuration::min(), milliseconds(1)},
      {nanoseconds(1), milliseconds(1)},
      {milliseconds(3), milliseconds(3)},
      {milliseconds(11), INTERRUPT_SLICE},
      {SteadyDuration::max(), INTERRUPT_SLICE},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.asked.count());
    EXPECT_EQ(wait_slice(r.asked), r.expected);
  }
}

// Whether the thread `tid` is blocked in a sleep system call.
bool asleep(pid_t tid) {
  return testing::blocked_in(tid, SYS_clock_nanosleep) || testing::blocked_in(tid, SYS_nanosleep);
}

// A sleep until the clock's end lasts until something ends it, and stays sliced: an interrupt
// that comes once it is asleep ends it. (A sleep that overflowed would return at once, and one
// sleep to the end would outlast the child's alarm.)
TEST(ClockTime, SleepsBeyondTheClockLastUntilInterrupted) {
  const std::vector<std::function<void()>> sleeps = {
      [] { sleep_seconds(1e300); },
      [] { sleep_seconds(INF); },
      [] { sleep_seconds(CLOCK_END_S); },
      [] { sleep_for(SteadyDuration::max()); },
  };
  for (std::size_t i = 0; i < sleeps.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string result = testing::run_in_child(
        [&]() -> std::string {
          const pid_t tid = ::gettid();
          std::atomic<bool> returned{false};
          // The interrupt comes only once the sleep has passed its first check and is asleep.
          std::thread stopper([&] {
            testing::wait_until([&] { return returned.load() || asleep(tid); }, seconds(60));
            request_interrupt();
          });
          struct JoinAtEnd {
            std::atomic<bool>& returned;
            std::thread& stopper;
            ~JoinAtEnd() {
              returned.store(true);
              stopper.join();
            }
          } join_at_end{returned, stopper};
          sleeps[i]();
          return "returned";
        },
        seconds(10));
    EXPECT_EQ(result, "KeyboardInterrupt");
  }
  EXPECT_NO_THROW(sleep_seconds(NAN_));
  EXPECT_NO_THROW(sleep_seconds(-INF));
}

}  // namespace
}  // namespace morvik::lib
