// The buffered byte-stream endpoint that every layer above a device talks to. Its receiver
// feeds what the entry receives into the module's receive buffer (on the shared read and
// notify threads); callers take bytes from that buffer with read() on their own thread:
//
//   module.read()                        everything buffered, at once (or READ_IMMEDIATE_NO_DATA)
//   module.read(0, 0.5)                  waits the whole 0.5 s, then everything buffered
//   module.read(4, 1)                    exactly 4 bytes, waiting up to 1 s ("Timeout(1s) ...")
//   module.read(detector, 5.0)           one whole frame framed by the detector
//   module.read(4, 1, /*is_pop_buffer=*/false)   a peek: the bytes stay buffered
//
// Time-outs are seconds; 0 means no limit for the size and frame reads. A time-out keeps
// whether it was given as an integer or a real, so that the message shows "1s" or "5.0s".
//
// The module's state lives in a shared core, so a read under way on another thread stays safe
// when the module is closed and dropped meanwhile: it ends by its time-out.
#pragma once

#include <cstddef>
#include <memory>

#include "deviceio/byte_stream_observer.h"
#include "deviceio/device_io_entry_base.h"
#include "deviceio/device_io_read_detector_base.h"
#include "deviceio/device_io_receiver.h"
#include "lib/bytes_utils.h"
#include "lib/number_text.h"

namespace morvik::deviceio {

class DeviceIoModule {
 public:
  explicit DeviceIoModule(std::shared_ptr<DeviceIoEntryBase> entry, double read_poll_interval = 0.001);
  // Stops the receiver, so the shared threads no longer serve this module.
  virtual ~DeviceIoModule();
  DeviceIoModule(const DeviceIoModule&) = delete;
  DeviceIoModule& operator=(const DeviceIoModule&) = delete;

  // Passes the bytes to the entry; the count it reports.
  std::size_t write(ByteView data);

  // Never returns an empty result: it raises DeviceIoModuleError when it cannot deliver.
  Bytes read(std::size_t size = 0, lib::Number timeout = 0, bool is_pop_buffer = true,
             DeviceIoReadDetectorBase* read_detector = nullptr);
  // One frame framed by the detector.
  Bytes read(DeviceIoReadDetectorBase& read_detector, lib::Number timeout = 0, bool is_pop_buffer = true) {
    return read(0, timeout, is_pop_buffer, &read_detector);
  }

  void register_observer(std::shared_ptr<ByteStreamObserver> observer);
  void unregister_observer(const std::shared_ptr<ByteStreamObserver>& observer);
  // Removes every observer but keeps the module's own, so the module still receives.
  void clear_observers();

  // Discards the entry's input, whatever the receiver holds in flight and the receive buffer:
  // no byte received before the call is read after it, so a late answer to an earlier request
  // can never be taken for the answer to the next one.
  void clear_read_buffer();

  bool can_read();
  bool can_write();

  const std::shared_ptr<DeviceIoEntryBase>& entry() const;
  DeviceIoReceiver& receiver() const;

 protected:
  // From now on chunks arrive (for the derived module's open).
  void start_receiver();
  // No more chunks arrive; the buffer keeps what it holds (for the derived module's close).
  void stop_receiver();

 private:
  struct Core;
  class InternalObserver;
  std::shared_ptr<Core> core_;
};

}  // namespace morvik::deviceio
