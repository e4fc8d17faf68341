// What the two process-wide receiver runners share: a set of receivers (shared ownership), the
// lock that guards it, and a polling thread that starts with the first receiver and is stopped
// and joined after the last one leaves.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "deviceio/device_io_receiver.h"
#include "deviceio/polling_thread_base.h"
#include "logger/logging.h"

namespace morvik::deviceio {

class DeviceIoReceiverRunner : public deviceio::PollingThreadBase {
 public:
  // Subclasses call shutdown() in their destructor, while their polling() still exists.
  ~DeviceIoReceiverRunner() override;

  // Adds a receiver (once); starts the thread when it is the first one.
  void add_receiver(std::shared_ptr<DeviceIoReceiver> receiver);
  // Removes a receiver; stops and joins the thread when it was the last one.
  void remove_receiver(const std::shared_ptr<DeviceIoReceiver>& receiver);

  std::uintptr_t id() const { return reinterpret_cast<std::uintptr_t>(this); }

  // Stops and joins the thread and lets go of every receiver. Runs before the process's static
  // objects go away, so that no runner thread outlives what it touches.
  void shutdown() noexcept;

 protected:
  // `tag` opens the runner's log lines: "[<tag> <id>] ...".
  DeviceIoReceiverRunner(logging::Logger& log, std::string tag);

  using ReceiverList = std::vector<std::shared_ptr<DeviceIoReceiver>>;
  // A copy of the set, taken under the set lock; receivers are called outside it.
  ReceiverList copy_receivers() const;
  // The error line for a receiver call that failed (call inside the catch block).
  void log_receiver_failure(const DeviceIoReceiver& receiver, const std::exception& error);
  virtual void log_auto_stopped() = 0;

  logging::Logger& log_;
  const std::string tag_;
  mutable std::mutex receivers_lock_;
  ReceiverList receivers_;  // guarded by receivers_lock_

 private:
  // Serialises add_receiver/remove_receiver, whose start/stop decision is taken outside the
  // set lock, when they come from more than one thread.
  std::mutex membership_mutex_;
};

inline constexpr const char* RECEIVER_CLASS_NAME = "DeviceIoReceiver";

}  // namespace morvik::deviceio
