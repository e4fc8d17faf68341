/*
 * Moves bytes from the entry to the observers in two steps: read_once appends to buf_, and
 * notify_once swaps buf_ out whole and delivers it with no lock held. A generation number ties
 * discards to both steps: discard_pending raises it, the read step drops bytes taken under an
 * older number, and the notify step records the number of its chunk so that an observer can ask
 * whether it is stale. Where the two locks nest, read_gate_ comes before buf_lock_.
 */
#include "deviceio/device_io_receiver.h"

#include <algorithm>

#include "deviceio/device_io_receiver_notify_runner.h"
#include "deviceio/device_io_receiver_read_runner.h"
#include "error/plain_errors.h"
#include "error/zorvane_error.h"
#include "logger/logging.h"

namespace morvik::deviceio {
namespace {
logging::Logger& logger() {
  static logging::Logger& l = logging::get_logger("deviceio.device_io_receiver");
  return l;
}
}  // namespace

// The list starts empty but is never null, so the other methods dereference it unchecked.
DeviceIoReceiver::DeviceIoReceiver(std::shared_ptr<DeviceIoEntryBase> io_entry)
    : io_(std::move(io_entry)), observers_(std::make_shared<const ObserverList>()) {}

void DeviceIoReceiver::register_observer(std::shared_ptr<ByteStreamObserver> observer) {
  error::ensure(observer != nullptr, "DeviceIoReceiver: observer must not be null");
  std::lock_guard lock(observers_mutex_);
  if (std::find(observers_->begin(), observers_->end(), observer) != observers_->end()) return;
  auto next = std::make_shared<ObserverList>(*observers_);
  // Taken before the move below, which leaves observer null.
  const std::string name = observer->class_name();
  next->push_back(std::move(observer));
  observers_ = std::move(next);
  logger().debug("DeviceIoReceiver: registered {}", name);
}

void DeviceIoReceiver::unregister_observer(const std::shared_ptr<ByteStreamObserver>& observer) {
  std::lock_guard lock(observers_mutex_);
  const auto it = std::find(observers_->begin(), observers_->end(), observer);
  if (it == observers_->end()) return;
  auto next = std::make_shared<ObserverList>(*observers_);
  // The iterator belongs to the old list, so only its offset is used in the copy.
  next->erase(next->begin() + (it - observers_->begin()));
  observers_ = std::move(next);
  logger().debug("DeviceIoReceiver: unregistered {}", observer->class_name());
}

// A delivery that already holds its snapshot still reaches the removed observers.
void DeviceIoReceiver::clear_observers() {
  std::lock_guard lock(observers_mutex_);
  observers_ = std::make_shared<const ObserverList>();
}

void DeviceIoReceiver::read_once() {
  if (!io_->can_read()) return;
  // Bytes read under an older generation were taken before a discard and must not be kept.
  std::uint64_t generation = 0;
  std::optional<Bytes> data;
  {
    std::lock_guard gate(read_gate_);
    generation = generation_.load(std::memory_order_acquire);
    data = io_->read();
  }
  if (after_entry_read_for_test) after_entry_read_for_test();
  if (!data || data->empty()) return;
  auto& log = logger();
  const bool debug = log.is_enabled_for(logging::DEBUG);
  // Formatted before buf_lock_ is taken, so a delivery or discard does not wait for it.
  const std::string hex = debug ? lib::bytes_to_hex(*data) : std::string();
  std::lock_guard lock(buf_lock_);
  // Discards raise the number under this same lock, so none can slip in between the check and the
  // append. Bytes read under 3 are dropped once it is 4.
  if (generation_.load(std::memory_order_relaxed) != generation) return;
  buf_.insert(buf_.end(), data->begin(), data->end());
  buf_size_.store(buf_.size(), std::memory_order_release);
  // Logged under the lock so that the lines follow the order of the appends.
  if (debug) log.debug("[MRR] {}", hex);
}

void DeviceIoReceiver::notify_once() {
  if (buf_size_.load(std::memory_order_acquire) == 0) return;
  Bytes chunk;
  {
    std::lock_guard lock(buf_lock_);
    chunk.swap(buf_);
    buf_size_.store(0, std::memory_order_relaxed);
    // Read under the same lock as the swap, so the number belongs to exactly this chunk.
    delivery_generation_ = generation_.load(std::memory_order_relaxed);
  }
  // A discard can empty the buffer between the unlocked size check and the swap.
  if (chunk.empty()) return;
  auto& log = logger();
  if (log.is_enabled_for(logging::DEBUG)) log.debug("[MRN] {}", lib::bytes_to_hex(chunk));
  notify(chunk);
}

void DeviceIoReceiver::notify(ByteView data) {
  std::shared_ptr<const ObserverList> observers;
  {
    std::lock_guard lock(observers_mutex_);
    observers = observers_;
  }
  for (const auto& observer : *observers) {
    // Caught per observer, so that one failure does not keep the chunk from those after it.
    try {
      if (!observer->is_receiving()) continue;
      observer->on_bytes(data);
    } catch (const std::exception& e) {
      auto& log = logger();
      if (log.is_enabled_for(logging::ERROR)) {
        log.exception("Observer {} failed: {}", observer->class_name(), error::exception_text(e));
      }
    }
  }
}

void DeviceIoReceiver::discard_pending(const std::function<void()>& flush_entry) {
  if (flush_entry) flush_entry();
  // Waits for an entry read under way. Its bytes are then either cleared here or, if not yet
  // appended, refused for their older generation.
  std::lock_guard gate(read_gate_);
  std::lock_guard lock(buf_lock_);
  buf_.clear();
  buf_size_.store(0, std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_release);
}

bool DeviceIoReceiver::is_delivery_stale() const {
  return generation_.load(std::memory_order_acquire) != delivery_generation_;
}

void DeviceIoReceiver::start() {
  if (is_running()) return;
  // Throws std::bad_weak_ptr if no shared_ptr owns the receiver.
  const auto self = shared_from_this();
  get_shared_read_runner().add_receiver(self);
  get_shared_notify_runner().add_receiver(self);
  is_running_.store(true, std::memory_order_relaxed);
  logger().debug("DeviceIoReceiver {}: started", id());
}

void DeviceIoReceiver::stop() {
  if (!is_running()) return;
  // Keeps the receiver alive to the end of this call while the runners give up their shares.
  const auto self = shared_from_this();
  get_shared_read_runner().remove_receiver(self);
  get_shared_notify_runner().remove_receiver(self);
  is_running_.store(false, std::memory_order_relaxed);
  logger().debug("DeviceIoReceiver {}: stopped", id());
}

}  // namespace morvik::deviceio
