// The process-wide thread that moves the bytes waiting at every started receiver's entry into
// that receiver's pending buffer (read_once), once a tick.
#pragma once

#include <string>

#include "deviceio/device_io_receiver_runner.h"

namespace morvik::deviceio {

class DeviceIoReceiverReadRunner : public DeviceIoReceiverRunner {
 public:
  DeviceIoReceiverReadRunner();
  ~DeviceIoReceiverReadRunner() override;
  std::string class_name() const override { return "DeviceIoReceiverReadRunner"; }

 protected:
  void polling() override;
  void log_auto_stopped() override;
};

// The process-wide read runner, made on first use; its thread starts with its first receiver.
DeviceIoReceiverReadRunner& get_shared_read_runner();

}  // namespace morvik::deviceio
