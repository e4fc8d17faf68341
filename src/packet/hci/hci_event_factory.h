// Builds the most specific event class for one received HCI event frame.
#pragma once

#include <memory>

#include "lib/bytes_utils.h"
#include "packet/base/packet_factory_base.h"
#include "packet/hci/loader_commands.h"

namespace morvik::packet::hci {

class HciEventFactory : public base::PacketFactoryBase {
 public:
  // Always an HciEvent (see create_event).
  std::unique_ptr<base::PacketDataBase> create_packet(ByteView data) const override;

  // A Command Complete event of one of the ten loader opcodes as that family's EventCC, a
  // vendor event with sub-event 0x70 as HciBootStatusEvent::EventVS, otherwise the generic
  // class its event code selects. Never fails; a frame too short for a field gives the less
  // specific class. The event holds its own copy of `data`. Logs to "packet.hci.hci_event_factory".
  std::unique_ptr<HciEvent> create_event(ByteView data) const;
};

}  // namespace morvik::packet::hci
