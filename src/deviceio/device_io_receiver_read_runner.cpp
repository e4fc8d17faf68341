#include "deviceio/device_io_receiver_read_runner.h"

namespace morvik::deviceio {
namespace {
logging::Logger& logger() {
  static logging::Logger& l = logging::get_logger("deviceio.device_io_receiver_read_runner");
  return l;
}
}  // namespace

DeviceIoReceiverReadRunner::DeviceIoReceiverReadRunner() : DeviceIoReceiverRunner(logger(), "ReadRunner") {}

DeviceIoReceiverReadRunner::~DeviceIoReceiverReadRunner() { shutdown(); }

void DeviceIoReceiverReadRunner::polling() {
  // A failure to copy the set is not caught: it ends the thread through the base's loop.
  for (const auto& receiver : copy_receivers()) {
    try {
      receiver->read_once();
    } catch (const std::exception& e) {
      log_receiver_failure(*receiver, e);
    }
  }
}

void DeviceIoReceiverReadRunner::log_auto_stopped() {
  log_.debug("[{} {}] DeviceIoReceiverRunner: auto-stopped", tag_, id());
}

DeviceIoReceiverReadRunner& get_shared_read_runner() {
  // Built once, thread-safely, after the loggers it uses; destroyed (thread stopped and
  // joined) with the process's static objects.
  static DeviceIoReceiverReadRunner runner;
  return runner;
}

}  // namespace morvik::deviceio
