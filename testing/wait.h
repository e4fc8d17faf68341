// Waiting on a condition in tests, with a generous deadline instead of a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace morvik::testing {

// Checks `condition` every millisecond until it holds or `deadline` has passed.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace morvik::testing
