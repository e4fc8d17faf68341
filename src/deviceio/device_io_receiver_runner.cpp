/*
 * Ties the life of one polling thread to a set of receivers: a first member starts it, and the
 * last one to leave stops and joins it. Membership changes and shutdown() run whole under
 * membership_mutex_ and take receivers_lock_ inside it, just for the list. Copying the set needs
 * receivers_lock_ alone, so a tick can still finish while stop() waits for the thread.
 */
#include "deviceio/device_io_receiver_runner.h"

#include <algorithm>

#include "error/zorvane_error.h"

namespace morvik::deviceio {

DeviceIoReceiverRunner::DeviceIoReceiverRunner(logging::Logger& log, std::string tag)
    : log_(log), tag_(std::move(tag)) {}

DeviceIoReceiverRunner::~DeviceIoReceiverRunner() { shutdown(); }

void DeviceIoReceiverRunner::add_receiver(std::shared_ptr<DeviceIoReceiver> receiver) {
  std::lock_guard membership(membership_mutex_);
  bool is_first_receiver = false;
  {
    std::lock_guard lock(receivers_lock_);
    if (std::find(receivers_.begin(), receivers_.end(), receiver) != receivers_.end()) return;
    is_first_receiver = receivers_.empty();
    // Read before the move below, which leaves `receiver` null.
    const std::uintptr_t receiver_id = receiver->id();
    receivers_.push_back(std::move(receiver));
    log_.debug("[{} {}] added receiver id={} class={}", tag_, id(), receiver_id, RECEIVER_CLASS_NAME);
  }
  // Outside the set lock: a starting or stopping thread may need it for its tick.
  if (is_first_receiver && !is_alive()) {
    start();
    log_.debug("[{} {}] auto-started thread={}", tag_, id(), name());
  }
}

void DeviceIoReceiverRunner::remove_receiver(const std::shared_ptr<DeviceIoReceiver>& receiver) {
  std::lock_guard membership(membership_mutex_);
  bool is_last_receiver = false;
  {
    std::lock_guard lock(receivers_lock_);
    const auto it = std::find(receivers_.begin(), receivers_.end(), receiver);
    if (it == receivers_.end()) return;
    receivers_.erase(it);
    log_.debug("[{} {}] removed receiver id={} class={}", tag_, id(), receiver->id(), RECEIVER_CLASS_NAME);
    is_last_receiver = receivers_.empty();
  }
  if (is_last_receiver && is_alive()) {
    // Still under membership_mutex_, so an add from another thread waits until this thread has
    // been joined and then sees is_alive() false.
    stop();
    log_auto_stopped();
  }
}

DeviceIoReceiverRunner::ReceiverList DeviceIoReceiverRunner::copy_receivers() const {
  std::lock_guard lock(receivers_lock_);
  return receivers_;
}

void DeviceIoReceiverRunner::log_receiver_failure(const DeviceIoReceiver& receiver, const std::exception& error) {
  if (!log_.is_enabled_for(logging::ERROR)) return;
  log_.exception("[{} {}] receiver id={} class={} failed: {}", tag_, id(), receiver.id(), RECEIVER_CLASS_NAME,
                 error::exception_text(error));
}

void DeviceIoReceiverRunner::shutdown() noexcept {
  std::lock_guard membership(membership_mutex_);
  if (is_alive()) stop();
  ReceiverList dropped;
  {
    std::lock_guard lock(receivers_lock_);
    // The swap empties the set under its lock but leaves the releasing of the receivers until that
    // lock is free again.
    dropped.swap(receivers_);
  }
  // The receivers (and what they own) go here, after the thread has ended.
}

}  // namespace morvik::deviceio
