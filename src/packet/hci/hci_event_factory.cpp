/*
 * Turns one received frame into the most specific event object it can. The frame is first parsed
 * as a plain event to read its event code; that code, then the echoed opcode or the sub-event,
 * picks the class, and the object is built afresh from the same bytes. A frame that matches no
 * narrower class comes back in the last general form reached, so an unknown opcode or sub-event is
 * not an error here.
 */
#include "packet/hci/hci_event_factory.h"

#include <cstdint>

#include "logger/logging.h"

namespace morvik::packet::hci {
namespace {

logging::Logger& log() {
  static logging::Logger& logger = logging::get_logger("packet.hci.hci_event_factory");
  return logger;
}

// Parses into the concrete class but returns the common event type, so the cases of the switch
// below share one return type.
template <class Event>
std::unique_ptr<HciEvent> make(ByteView data) {
  return std::make_unique<Event>(Event::from_bytes(data));
}

// The answer class of each loader command family, by the opcode the event echoes.
std::unique_ptr<HciEvent> make_family_event(std::uint16_t opcode, ByteView data) {
  switch (opcode) {
    case HciProgInfoRsp::OPCODE_VALUE: return make<HciProgInfoRsp::EventCC>(data);
    case HciProgBlkClean::OPCODE_VALUE: return make<HciProgBlkClean::EventCC>(data);
    case HciProgBaudrateSet::OPCODE_VALUE: return make<HciProgBaudrateSet::EventCC>(data);
    case HciProgWriteData::OPCODE_VALUE: return make<HciProgWriteData::EventCC>(data);
    case HciProgApplyBlk::OPCODE_VALUE: return make<HciProgApplyBlk::EventCC>(data);
    case HciProgXorCheck::OPCODE_VALUE: return make<HciProgXorCheck::EventCC>(data);
    case HciProgSha256Check::OPCODE_VALUE: return make<HciProgSha256Check::EventCC>(data);
    case HciProgDump::OPCODE_VALUE: return make<HciProgDump::EventCC>(data);
    case HciDiagnoTput::OPCODE_VALUE: return make<HciDiagnoTput::EventCC>(data);
    case HciDiagnoLatency::OPCODE_VALUE: return make<HciDiagnoLatency::EventCC>(data);
    // Null tells the caller to keep the general Command Complete event.
    default: return nullptr;
  }
}

}  // namespace

// Gives the same object as create_event, handed out through the abstract packet type.
std::unique_ptr<base::PacketDataBase> HciEventFactory::create_packet(ByteView data) const {
  return create_event(data);
}

std::unique_ptr<HciEvent> HciEventFactory::create_event(ByteView data) const {
  auto& lg = log();
  // Text forms are built only for a handler that takes them; received events have no
  // serialisation hook, so skipping them changes nothing else.
  const bool debug = lg.is_enabled_for(logging::DEBUG);

  HciEvent event = HciEvent::from_bytes(data);
  if (debug) lg.debug("create {}", event.text_form());

  if (event.evtcode() == HCI_EVT_COMMAND_COMPLETE) {
    HciEventCommandComplete complete = HciEventCommandComplete::from_bytes(data);
    if (debug) lg.debug("the evtcode is 0x0E, create {}", complete.text_form());
    // An event that yields no opcode skips the family lookup and is returned in its general form.
    if (const std::optional<std::uint16_t> opcode = complete.opcode()) {
      if (auto family_event = make_family_event(*opcode, data)) {
        if (debug) lg.debug("the opcode is {:04X}, create {}", *opcode, family_event->text_form());
        return family_event;
      }
    }
    return std::make_unique<HciEventCommandComplete>(std::move(complete));
  }

  if (event.evtcode() == HCI_EVT_VENDOR_SPECIFIC) {
    HciEventVendorSpecific vendor = HciEventVendorSpecific::from_bytes(data);
    if (debug) lg.debug("the evtcode is 0xFF, create {}", vendor.text_form());
    // Only this sub-event has a class of its own here; others stay general vendor events.
    if (vendor.sub_event() == HCI_SUB_EVT_BOOT_STATUS) {
      auto boot = make<HciBootStatusEvent::EventVS>(data);
      if (debug) lg.debug("the subevte is 0x70, create {}", boot->text_form());
      return boot;
    }
    return std::make_unique<HciEventVendorSpecific>(std::move(vendor));
  }

  return std::make_unique<HciEvent>(std::move(event));
}

}  // namespace morvik::packet::hci
