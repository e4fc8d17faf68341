// Ctrl+C handling: the signal handler only sets a flag; the main thread notices it in its
// waits, which are sliced so that no wait outlasts a request to stop by more than 10 ms.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>

#include "lib/clock_time.h"

namespace morvik::lib {

inline constexpr std::chrono::milliseconds INTERRUPT_SLICE{10};

// Async-signal-safe: marks an interrupt as pending.
void request_interrupt() noexcept;
// True while an interrupt is pending (not consumed).
bool interrupt_pending() noexcept;
// On the main thread: throws KeyboardInterrupt once for a pending interrupt. Other threads
// never receive it.
void check_interrupt();
// Clears a pending interrupt without raising it (tests).
void clear_interrupt() noexcept;
// The thread that receives interrupts; by default the thread that started the process.
void set_main_thread() noexcept;
bool is_main_thread() noexcept;

// Sleeps on the steady clock in slices, checking for an interrupt between slices.
void sleep_for(std::chrono::steady_clock::duration d);
// Seconds beyond the clock sleep until its end; NaN does not sleep (see clock_duration).
inline void sleep_seconds(double s) { sleep_for(clock_duration(s)); }

// The length of one wait of a polling loop asked to poll every `d`: at least a millisecond, so
// that a zero or negative interval cannot spin, and at most the interrupt slice.
inline std::chrono::steady_clock::duration wait_slice(std::chrono::steady_clock::duration d) {
  return std::clamp<std::chrono::steady_clock::duration>(d, std::chrono::milliseconds(1), INTERRUPT_SLICE);
}

// Installs the handler of SIGINT, SIGTERM, SIGHUP and SIGQUIT that calls request_interrupt(), and
// opens the run to interrupts again (see commit_run).
void install_interrupt_handler();

// The commit point of a run's output (its rename, or the start of its in-place write): from here
// on the run completes. A pending interrupt is dropped and later signals no longer mark one, so
// that the run cannot end "interrupted" with its new output in place.
void commit_run() noexcept;

}  // namespace morvik::lib
