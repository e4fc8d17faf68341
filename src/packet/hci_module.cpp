/*
 * Narrows the packet channel to HCI events: the base class frames, queues and waits, and both
 * reads settle the dynamic type before as_event casts the owning pointer down.
 */
#include "packet/hci_module.h"

#include "error/zorvane_error.h"
#include "packet/hci/hci_event_detector.h"
#include "packet/hci/hci_event_factory.h"

namespace morvik::packet {
namespace {

HciModule::EventPtr as_event(PacketModule::PacketPtr packet) {
  // The cast is unchecked, so callers must have proved the type first.
  return HciModule::EventPtr(static_cast<hci::HciEvent*>(packet.release()));
}

}  // namespace

HciModule::HciModule(std::shared_ptr<deviceio::DeviceIoModule> device_io_module)
    : PacketModule(std::move(device_io_module), std::make_shared<hci::HciEventDetector>(),
                   std::make_shared<hci::HciEventFactory>()) {}

HciModule::EventPtr HciModule::read_one(lib::Number timeout) {
  PacketPtr packet = PacketModule::read_one(timeout);
  if (!base::is_instance<hci::HciEvent>(*packet)) {
    throw error::HciModuleError("Read packet is not HciEvent", error::HciModuleErrorCode::READ_PACKET_TYPE_MISMATCH);
  }
  return as_event(std::move(packet));
}

HciModule::EventPtr HciModule::read_until(const EventCheckFunction& check_function, lib::Number timeout_s) {
  PacketPtr packet = PacketModule::read_until(
      [&check_function](base::PacketDataBase& p) {
        // The null test comes first, so a packet of another type is refused here and queued by the
        // base class, where a later read_one can meet it and throw.
        auto* event = dynamic_cast<hci::HciEvent*>(&p);
        return event != nullptr && check_function(*event);
      },
      timeout_s);
  return as_event(std::move(packet));
}

}  // namespace morvik::packet
