// The process-wide thread that hands every started receiver's pending bytes on to its
// observers (notify_once), once a tick. It never waits long for its set lock: after 0.1 s it
// skips the tick.
#pragma once

#include <string>

#include "deviceio/device_io_receiver_runner.h"

namespace morvik::deviceio {

class DeviceIoReceiverNotifyRunner : public DeviceIoReceiverRunner {
 public:
  DeviceIoReceiverNotifyRunner();
  ~DeviceIoReceiverNotifyRunner() override;
  std::string class_name() const override { return "DeviceIoReceiverNotifyRunner"; }

 protected:
  void polling() override;
  void log_auto_stopped() override;
};

// The process-wide notify runner, made on first use; its thread starts with its first receiver.
DeviceIoReceiverNotifyRunner& get_shared_notify_runner();

}  // namespace morvik::deviceio
