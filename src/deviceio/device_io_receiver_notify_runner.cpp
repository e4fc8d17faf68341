/*
 * Delivers pending bytes by passes over the registered receivers. A pass copies the list under
 * receivers_lock_ and calls notify_once with that lock released, so a slow observer does not hold
 * up registration. If the lock is not free in time the pass ends early, and the bytes stay pending
 * in their receivers.
 */
#include "deviceio/device_io_receiver_notify_runner.h"

#include <chrono>
#include <thread>

#include "error/zorvane_error.h"

namespace morvik::deviceio {
namespace {
logging::Logger& logger() {
  static logging::Logger& l = logging::get_logger("deviceio.device_io_receiver_notify_runner");
  return l;
}
constexpr std::chrono::milliseconds SET_LOCK_WAIT{100};
// At this pace a wait of 100 ms allows about 200 tries at most.
constexpr std::chrono::microseconds SET_LOCK_RETRY{500};

// Takes the lock within `wait` (measured on the steady clock), or gives up. Retries try_lock
// rather than a timed lock, whose clock-based wait thread checkers cannot follow.
bool lock_within(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!lock.try_lock()) {
    // Checked after a failed try, so even a zero wait tries once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(SET_LOCK_RETRY);
  }
  return true;
}
}  // namespace

DeviceIoReceiverNotifyRunner::DeviceIoReceiverNotifyRunner() : DeviceIoReceiverRunner(logger(), "NotifyRunner") {}

DeviceIoReceiverNotifyRunner::~DeviceIoReceiverNotifyRunner() { shutdown(); }

void DeviceIoReceiverNotifyRunner::polling() {
  ReceiverList receivers;
  try {
    // Deferred because lock_within must find the lock not yet owned.
    std::unique_lock lock(receivers_lock_, std::defer_lock);
    if (!lock_within(lock, SET_LOCK_WAIT)) return;
    receivers = receivers_;
  } catch (const std::exception& e) {
    log_.warning("[{} {}] failed to acquire lock: {}", tag_, id(), error::exception_text(e));
    return;
  }
  for (const auto& receiver : receivers) {
    // Caught per receiver, so the remaining ones are still served.
    try {
      receiver->notify_once();
    } catch (const std::exception& e) {
      log_receiver_failure(*receiver, e);
    }
  }
}

void DeviceIoReceiverNotifyRunner::log_auto_stopped() { log_.debug("DeviceIoReceiverRunner: auto-stopped"); }

DeviceIoReceiverNotifyRunner& get_shared_notify_runner() {
  static DeviceIoReceiverNotifyRunner runner;
  return runner;
}

}  // namespace morvik::deviceio
