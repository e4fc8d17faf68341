#include "deviceio/device_io_module.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "error/zorvane_error.h"
#include "lib/interrupt.h"
#include "logger/logging.h"

namespace morvik::deviceio {
namespace {

using error::DeviceIoModuleError;
using error::DeviceIoModuleErrorCode;
using Clock = std::chrono::steady_clock;

logging::Logger& logger() {
  static logging::Logger& l = logging::get_logger("deviceio.device_io_module");
  return l;
}

struct ReceiveBuffer {
  std::mutex lock;
  Bytes data;  // received and not yet taken, in arrival order
};

// Logs one read result; called with the buffer locked.
void pop_msg(const Bytes& data, bool is_pop_buffer) {
  auto& log = logger();
  if (!log.is_enabled_for(logging::DEBUG)) return;
  log.debug("[MR] {}, len: {} {}", lib::bytes_to_hex(data), data.size(), is_pop_buffer ? "" : ", not popped");
}

// The first n bytes (n <= size), removed when popping; called with the buffer locked.
Bytes take_front(Bytes& buffer, std::size_t n, bool is_pop_buffer) {
  Bytes out;
  if (is_pop_buffer && n == buffer.size()) {
    out.swap(buffer);
  } else {
    out.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (is_pop_buffer) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  pop_msg(out, is_pop_buffer);
  return out;
}

bool expired(Clock::time_point start, double timeout_s) {
  return timeout_s != 0 && std::chrono::duration<double>(Clock::now() - start).count() >= timeout_s;
}

}  // namespace

// Appends every chunk the receiver hands on to the module's receive buffer.
class DeviceIoModule::InternalObserver : public ByteStreamObserver {
 public:
  InternalObserver(std::shared_ptr<ReceiveBuffer> buffer, const DeviceIoReceiver* receiver)
      : buffer_(std::move(buffer)), receiver_(receiver) {}

  void on_bytes(ByteView data) override {
    auto& log = logger();
    const bool debug = log.is_enabled_for(logging::DEBUG);
    const std::string hex = debug ? lib::bytes_to_hex(data) : std::string();
    if (debug) log.debug("[MIR] {}", hex);
    std::lock_guard lock(buffer_->lock);
    // A chunk taken before a clear_read_buffer() that has happened since is a stale answer.
    if (receiver_->is_delivery_stale()) return;
    buffer_->data.insert(buffer_->data.end(), data.begin(), data.end());
    if (debug) log.debug("[MIR] {}, len: {}", hex, data.size());
  }

  std::string class_name() const override { return "_InternalObserver"; }

 private:
  std::shared_ptr<ReceiveBuffer> buffer_;
  const DeviceIoReceiver* receiver_;  // the receiver that calls this observer
};

struct DeviceIoModule::Core {
  std::shared_ptr<DeviceIoEntryBase> entry;
  std::shared_ptr<ReceiveBuffer> buffer;
  double read_poll_interval = 0.001;
  std::shared_ptr<DeviceIoReceiver> receiver;
  std::shared_ptr<InternalObserver> internal_observer;
};

DeviceIoModule::DeviceIoModule(std::shared_ptr<DeviceIoEntryBase> entry, double read_poll_interval)
    : core_(std::make_shared<Core>()) {
  error::ensure(entry != nullptr, "DeviceIoModule needs an entry");
  core_->entry = std::move(entry);
  core_->buffer = std::make_shared<ReceiveBuffer>();
  core_->read_poll_interval = read_poll_interval;
  core_->receiver = std::make_shared<DeviceIoReceiver>(core_->entry);
  core_->internal_observer = std::make_shared<InternalObserver>(core_->buffer, core_->receiver.get());
  core_->receiver->register_observer(core_->internal_observer);
}

DeviceIoModule::~DeviceIoModule() {
  try {
    core_->receiver->stop();
  } catch (...) {
    // Nothing may leave a destructor; the runners log their own failures.
  }
}

std::size_t DeviceIoModule::write(ByteView data) {
  auto& log = logger();
  if (log.is_enabled_for(logging::DEBUG)) log.debug("[MW] {}, len: {}", lib::bytes_to_hex(data), data.size());
  return core_->entry->write(data);
}

Bytes DeviceIoModule::read(std::size_t size, lib::Number timeout, bool is_pop_buffer,
                           DeviceIoReadDetectorBase* read_detector) {
  // Holding the core keeps the buffer alive should the module be dropped meanwhile.
  const std::shared_ptr<Core> core = core_;
  ReceiveBuffer& buffer = *core->buffer;
  const double timeout_s = timeout.seconds();

  if (size != 0 && read_detector) {
    throw DeviceIoModuleError("Cannot specify both size and read_detector parameters",
                              DeviceIoModuleErrorCode::READ_AUGUMENT_ERROR);
  }

  if (size == 0 && !read_detector) {
    // Take-all: at once with no time-out, otherwise after the whole time-out.
    if (timeout_s != 0) lib::sleep_seconds(std::max(timeout_s, 0.0));
    std::lock_guard lock(buffer.lock);
    if (buffer.data.empty()) {
      if (timeout_s == 0) {
        throw DeviceIoModuleError("No data available in buffer for immediate read",
                                  DeviceIoModuleErrorCode::READ_IMMEDIATE_NO_DATA);
      }
      throw DeviceIoModuleError("Timeout waiting for data", DeviceIoModuleErrorCode::READ_TIMEOUT);
    }
    return take_front(buffer.data, buffer.data.size(), is_pop_buffer);
  }

  const double poll_s = core->read_poll_interval;
  std::size_t wanted = size;
  if (read_detector) {
    const auto start = Clock::now();
    for (bool first_pass = true;; first_pass = false) {
      if (expired(start, timeout_s)) {
        throw DeviceIoModuleError("Timeout waiting for data", DeviceIoModuleErrorCode::READ_TIMEOUT);
      }
      if (!first_pass) lib::sleep_seconds(poll_s);
      std::lock_guard lock(buffer.lock);
      const std::size_t drop_size = std::min(read_detector->detect_drop_size(buffer.data), buffer.data.size());
      if (drop_size > 0) {
        buffer.data.erase(buffer.data.begin(), buffer.data.begin() + static_cast<std::ptrdiff_t>(drop_size));
        auto& log = logger();
        if (log.is_enabled_for(logging::DEBUG)) {
          log.debug("[MR] Dropped {} bytes, buffer has {} bytes", drop_size, buffer.data.size());
        }
      }
      const std::size_t count = read_detector->detect_read_size(buffer.data);
      if (count == 0) continue;
      if (count <= buffer.data.size()) return take_front(buffer.data, count, is_pop_buffer);
      // The frame's length is known: wait for the rest, with a time-out of its own.
      wanted = count;
      break;
    }
  }

  const auto start = Clock::now();
  for (bool first_pass = true;; first_pass = false) {
    if (expired(start, timeout_s)) {
      throw DeviceIoModuleError(fmt::format("Timeout({}s) waiting for data", timeout),
                                DeviceIoModuleErrorCode::READ_TIMEOUT);
    }
    if (!first_pass) lib::sleep_seconds(poll_s);
    std::lock_guard lock(buffer.lock);
    if (buffer.data.size() >= wanted) return take_front(buffer.data, wanted, is_pop_buffer);
  }
}

void DeviceIoModule::register_observer(std::shared_ptr<ByteStreamObserver> observer) {
  core_->receiver->register_observer(std::move(observer));
}

void DeviceIoModule::unregister_observer(const std::shared_ptr<ByteStreamObserver>& observer) {
  core_->receiver->unregister_observer(observer);
}

void DeviceIoModule::clear_observers() {
  core_->receiver->clear_observers();
  core_->receiver->register_observer(core_->internal_observer);
}

void DeviceIoModule::clear_read_buffer() {
  const std::shared_ptr<Core> core = core_;
  // The entry's input, then what is in flight between the entry and this buffer, then the
  // buffer itself: a chunk taken before this point is dropped when it arrives.
  core->receiver->discard_pending([&core] { core->entry->clear_read_buffer(); });
  std::lock_guard lock(core->buffer->lock);
  core->buffer->data.clear();
  logger().debug("[MR] Clean the buffer in device IO");
}

bool DeviceIoModule::can_read() { return core_->entry->can_read(); }
bool DeviceIoModule::can_write() { return core_->entry->can_write(); }

const std::shared_ptr<DeviceIoEntryBase>& DeviceIoModule::entry() const { return core_->entry; }
DeviceIoReceiver& DeviceIoModule::receiver() const { return *core_->receiver; }

void DeviceIoModule::start_receiver() { core_->receiver->start(); }
void DeviceIoModule::stop_receiver() { core_->receiver->stop(); }

}  // namespace morvik::deviceio
