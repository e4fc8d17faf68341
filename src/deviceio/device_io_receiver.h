// The receive stage between one device entry and the observers of its byte stream. The shared
// read thread moves what the entry has received into the pending buffer (read_once); the
// shared notify thread hands everything pending, as one chunk, to the receiving observers
// (notify_once). Reading the device thus never waits for the consumers of the bytes.
//
// Always held by shared_ptr: the runners share ownership while the receiver is started, and a
// receiver removed during a tick may still be served once in that tick.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "deviceio/byte_stream_observer.h"
#include "deviceio/device_io_entry_base.h"
#include "lib/bytes_utils.h"

namespace morvik::deviceio {

class DeviceIoReceiver : public std::enable_shared_from_this<DeviceIoReceiver> {
 public:
  explicit DeviceIoReceiver(std::shared_ptr<DeviceIoEntryBase> io_entry);
  DeviceIoReceiver(const DeviceIoReceiver&) = delete;
  DeviceIoReceiver& operator=(const DeviceIoReceiver&) = delete;

  // An observer is listed at most once; a second registration is ignored.
  void register_observer(std::shared_ptr<ByteStreamObserver> observer);
  void unregister_observer(const std::shared_ptr<ByteStreamObserver>& observer);
  void clear_observers();

  // One read step (read thread): what the entry holds goes to the pending buffer.
  void read_once();
  // One delivery step (notify thread): everything pending goes to the observers as one chunk.
  void notify_once();

  // Joins the shared read runner, then the shared notify runner; stop leaves them in the same
  // order. Both do nothing when already in that state.
  void start();
  void stop();
  bool is_running() const { return is_running_.load(std::memory_order_relaxed); }

  // Drops the pending bytes and everything the read and notify threads hold in flight (taken
  // from the entry but not yet appended, or copied for hand-over but not yet delivered), so
  // that no byte received before the call is handed on after it. `flush_entry` (the entry's own
  // input discard) runs first. Whatever a read step takes from the entry before the discard
  // ends is dropped (nothing but stale bytes can arrive before the caller's next request goes
  // out); a read step never straddles the end of a discard, so one that reads the answer to that
  // request keeps it.
  void discard_pending(const std::function<void()>& flush_entry = {});
  // For an observer, inside on_bytes: true when the chunk being delivered was taken before a
  // discard_pending() that has happened since.
  bool is_delivery_stale() const;

  // Test seam: runs in a read step after the entry read, before its bytes are appended.
  std::function<void()> after_entry_read_for_test;

  // The identity number that log lines show.
  std::uintptr_t id() const { return reinterpret_cast<std::uintptr_t>(this); }

 private:
  void notify(ByteView data);

  using ObserverList = std::vector<std::shared_ptr<ByteStreamObserver>>;

  std::shared_ptr<DeviceIoEntryBase> io_;

  // Copy on write: notify() walks a snapshot, so registration never races a delivery.
  mutable std::mutex observers_mutex_;
  std::shared_ptr<const ObserverList> observers_;

  // Held by a read step from taking the generation to the end of its entry read, and by a
  // discard while it moves to the next generation, so that no read takes an answer that came
  // after the discard under the generation before it. The entry's flush (which logs) runs
  // outside it, so the shared read thread never waits on the caller's logging.
  std::mutex read_gate_;
  std::mutex buf_lock_;
  Bytes buf_;                                   // guarded by buf_lock_
  std::atomic<std::size_t> buf_size_{0};        // lets the notify step skip an empty buffer
  std::atomic<std::uint64_t> generation_{0};    // bumped under buf_lock_ by discard_pending()
  std::uint64_t delivery_generation_ = 0;       // notify thread only: the chunk's generation

  std::atomic<bool> is_running_{false};
};

}  // namespace morvik::deviceio
