// The packet module of the loader link: HCI event framing and the HCI event factory, and reads
// that hand only HCI events to the caller.
//
//   HciModule hci(serial);   // serial: the loader's open device module
//   auto evt = hci.read_until([](hci::HciEvent& e) { return base::is_instance<X::EventCC>(e); }, 5.0);
#pragma once

#include <functional>
#include <memory>

#include "deviceio/device_io_module.h"
#include "packet/hci/loader_commands.h"
#include "packet/packet_module.h"

namespace morvik::packet {

class HciModule : public PacketModule {
 public:
  using EventPtr = std::unique_ptr<hci::HciEvent>;
  using EventCheckFunction = std::function<bool(hci::HciEvent&)>;

  // A new HciEventDetector and a new HciEventFactory for each module.
  explicit HciModule(std::shared_ptr<deviceio::DeviceIoModule> device_io_module);

  // HciModuleError READ_PACKET_TYPE_MISMATCH when the packet is not an HciEvent (it is dropped).
  EventPtr read_one(lib::Number timeout = 0.0);

  // Packets that are not HciEvents never reach check_function: they count as not wanted.
  EventPtr read_until(const EventCheckFunction& check_function, lib::Number timeout_s = 0.0);
};

}  // namespace morvik::packet
