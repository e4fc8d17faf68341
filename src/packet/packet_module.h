// A request/response channel of packets over one byte channel. Frames are read one at a time
// through a frame detector and turned into packet objects by a factory; packets that no reader
// wanted are queued, oldest first, and offered to later reads before the device is read again.
//
//   PacketModule pm(device, detector, factory);
//   pm.write(cmd);                                   // clears the read side, then writes
//   pm.write(cmd, /*is_clean_read_buffer=*/false);   // keeps buffered and queued answers
//   auto answer = pm.write_and_wait(cmd, [&] { return pm.read_until(is_answer, 5.0); });
//
// The write lock is plain (not re-entrant) and is held from the clearing of the read side to the
// end of the wait function: a wait function must read only, never write through the same module.
// Reads take no lock; all calls come from one thread. Time-outs are seconds.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "deviceio/device_io_module.h"
#include "deviceio/device_io_read_detector_base.h"
#include "error/plain_errors.h"
#include "lib/bytes_utils.h"
#include "lib/number_text.h"
#include "packet/base/packet_data_base.h"
#include "packet/base/packet_factory_base.h"

namespace morvik::packet {

// Tags of the module's debug lines.
inline constexpr const char* LOG_READ = "PR";
inline constexpr const char* LOG_CREATE_PACKET = "PCP";
inline constexpr const char* LOG_OUTPUT_PACKET = "POP";
inline constexpr const char* LOG_WRITE = "PW";
inline constexpr const char* LOG_POP_UNMATCHED = "PPU";
inline constexpr const char* LOG_APPEND_UNMATCHED = "PAU";

namespace detail {
// What a wait function returns when it has no answer: an empty pointer or an empty optional.
template <class R>
bool is_nothing(const R& result) {
  if constexpr (requires { result == nullptr; }) {
    return result == nullptr;
  } else if constexpr (requires { result.has_value(); }) {
    return !result.has_value();
  } else {
    return false;
  }
}
}  // namespace detail

class PacketModule {
 public:
  using PacketPtr = std::unique_ptr<base::PacketDataBase>;
  using CheckFunction = std::function<bool(base::PacketDataBase&)>;

  // None of the three may be missing (AssertionFailure). The module never opens or closes the
  // device.
  PacketModule(std::shared_ptr<deviceio::DeviceIoModule> device_io_module,
               std::shared_ptr<deviceio::DeviceIoReadDetectorBase> read_detector,
               std::shared_ptr<base::PacketFactoryBase> packet_factory);
  virtual ~PacketModule() = default;
  PacketModule(const PacketModule&) = delete;
  PacketModule& operator=(const PacketModule&) = delete;

  // The oldest queued packet, else the next packet from the device; the time-out goes to the
  // device read unchanged (0 there means no limit).
  PacketPtr read_one(lib::Number timeout = 0.0);

  // The first packet, queued or new, for which check_function holds; every new packet that does
  // not match is queued. A time-out of 0 looks into the queue only. PacketModuleError
  // READ_UNTIL_TIMEOUT when the time is used up at the start of a pass; a device read that gets
  // no frame raises the device's READ_TIMEOUT, which passes unchanged.
  PacketPtr read_until(const CheckFunction& check_function, lib::Number timeout = 0.0);

  // Writes the packet; with is_clean_read_buffer the device read buffer and the queue are
  // emptied first. PacketModuleError WRITE_NOT_ENTIRELY when the channel takes fewer bytes.
  void write(base::PacketDataBase& packet, bool is_clean_read_buffer = true);

  // The same write, then wait_function() while the write lock is still held. Its result is
  // returned; a result that is nothing (an empty pointer or optional) fails the assertion
  // "Wait function must return a value" once the lock is free again.
  template <class WaitFunction>
  std::invoke_result_t<WaitFunction&> write_and_wait(base::PacketDataBase& packet, WaitFunction&& wait_function,
                                                     bool is_clean_read_buffer = true) {
    auto result = [&] {
      const Bytes data = serialise_for_write(packet);
      std::lock_guard lock(write_lock_);
      write_locked(packet, data, is_clean_read_buffer);
      return wait_function();
    }();
    error::ensure(!detail::is_nothing(result), "Wait function must return a value");
    return result;
  }

  // Packets read and not yet claimed, oldest first.
  std::size_t unmatched_count() const { return unmatched_packets_.size(); }

  deviceio::DeviceIoModule& device_io_module() const { return *device_io_module_; }

 protected:
  // Reads and parses one new packet (PR, PCP).
  PacketPtr read_new(lib::Number timeout = 0.0);

 private:
  // PW line, then the packet's bytes.
  Bytes serialise_for_write(base::PacketDataBase& packet);
  // Steps under the write lock: clearing, writing, the full-write check.
  void write_locked(base::PacketDataBase& packet, const Bytes& data, bool is_clean_read_buffer);

  std::shared_ptr<deviceio::DeviceIoModule> device_io_module_;
  std::shared_ptr<deviceio::DeviceIoReadDetectorBase> read_detector_;
  std::shared_ptr<base::PacketFactoryBase> packet_factory_;
  std::deque<PacketPtr> unmatched_packets_;
  std::mutex write_lock_;
};

}  // namespace morvik::packet
