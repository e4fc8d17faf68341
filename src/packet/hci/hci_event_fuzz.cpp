// Arbitrary bytes through the event detector, as the device module drives it over a growing
// receive buffer, and every frame it cuts through the event factory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string_view>

#include "lib/bytes_utils.h"
#include "logger/logging.h"
#include "packet/hci/hci_event_detector.h"
#include "packet/hci/hci_event_factory.h"
#include "packet/hci/loader_commands.h"

namespace {

using namespace morvik;
using namespace morvik::packet::hci;

// Aborts rather than throws, so a broken rule ends the process and libFuzzer keeps the input;
// unlike assert, the check also stays in builds with NDEBUG.
void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// Takes every record so that the factory builds its text forms.
class NullHandler : public logging::Handler {
 public:
  void emit(const logging::LogRecord& record) override { (void)format(record); }
};

// Reads b[i + 1], so callers must make sure that i + 1 is below b.size().
bool is_pair(ByteView b, std::size_t i) {
  return b[i] == 0x04 && (b[i + 1] == 0x0E || b[i + 1] == 0xFF);
}

// The class the factory must choose, worked out from the raw bytes.
std::string_view expected_class(ByteView f) {
  if (f.size() >= 2 && f[1] == 0x0E) {
    // The opcode takes bytes 4 and 5, low byte first, so it needs a frame of at least 6 bytes: 73
    // F8 gives 0x73 | 0xF800 = 0xF873. A shorter frame stays a plain Command Complete.
    if (f.size() >= 6) {
      switch (f[4] | f[5] << 8) {
        case 0xF870: return "HciProgInfoRsp.EventCC";
        case 0xF871: return "HciProgBlkClean.EventCC";
        case 0xF872: return "HciProgBaudrateSet.EventCC";
        case 0xF873: return "HciProgWriteData.EventCC";
        case 0xF874: return "HciProgApplyBlk.EventCC";
        case 0xF875: return "HciProgXorCheck.EventCC";
        case 0xF876: return "HciProgSha256Check.EventCC";
        case 0xF877: return "HciProgDump.EventCC";
        case 0xF880: return "HciDiagnoTput.EventCC";
        case 0xF881: return "HciDiagnoLatency.EventCC";
        default: break;
      }
    }
    return "HciEventCommandComplete";
  }
  if (f.size() >= 2 && f[1] == 0xFF) {
    return f.size() >= 4 && f[3] == 0x70 ? "HciBootStatusEvent.EventVS" : "HciEventVendorSpecific";
  }
  return "HciEvent";
}

// Checks both directions: a value missing from a long enough frame fails just as a value read out
// of a frame too short for it.
template <class T>
void present_iff(const std::optional<T>& v, bool present, const char* what) {
  require(v.has_value() == present, what);
}

// Reads every field of the event's class; checks the ones whose presence is plain to see.
void read_fields(HciEvent& e, ByteView f) {
  present_iff(e.pktype(), !f.empty(), "pktype");
  present_iff(e.evtcode(), f.size() >= 2, "evtcode");
  present_iff(e.plen(), f.size() >= 3, "plen");
  if (auto* cc = dynamic_cast<HciEventCommandComplete*>(&e)) {
    present_iff(cc->opcode(), f.size() >= 6, "opcode");
    present_iff(cc->status(), f.size() >= 7, "status");
  }
  if (auto* vs = dynamic_cast<HciEventVendorSpecific*>(&e)) present_iff(vs->sub_event(), f.size() >= 4, "sub_event");
  if (auto* b = dynamic_cast<HciBootStatusEvent::EventVS*>(&e)) present_iff(b->app_ver(), f.size() > 4, "app_ver");
  if (auto* i = dynamic_cast<HciProgInfoRsp::EventCC*>(&e)) {
    present_iff(i->ram_buffer_size(), f.size() >= 19, "ram_buffer_size");
    present_iff(i->flash_ids(), f.size() > 20, "flash_ids");
    (void)i->app_ver(), (void)i->protocol_ver(), (void)i->ram_buffer_start(), (void)i->num_flash();
  }
  if (auto* w = dynamic_cast<HciProgWriteData::EventCC*>(&e)) present_iff(w->seq_no(), f.size() >= 8, "seq_no");
  if (auto* x = dynamic_cast<HciProgXorCheck::EventCC*>(&e)) present_iff(x->xor_(), f.size() >= 8, "xor");
  if (auto* s = dynamic_cast<HciProgSha256Check::EventCC*>(&e)) {
    const auto digest = s->sha256_first_16_bytes();
    // The digest is whatever follows the first 7 bytes, so a 23-byte frame gives 16 bytes and a
    // 10-byte frame gives 3. It may be absent only when nothing follows them.
    require(digest ? digest->size() == f.size() - 7 : f.size() <= 7, "sha256");
  }
  if (auto* d = dynamic_cast<HciProgDump::EventCC*>(&e)) {
    (void)d->start_address();
    const auto n = d->data_length();
    const auto data = d->data();
    const auto x = d->xor_();
    // The data starts at offset 12 and the XOR byte comes right after it: a length of 4 puts it at
    // offset 16, so the frame needs 17 bytes. An absent length counts as 0.
    const std::size_t xor_at = 12 + n.value_or(0);
    // With a length of 4 the data may be absent from a 15-byte frame but not from a 16-byte one;
    // data cut short is never accepted as present.
    require(data ? data->size() == n.value_or(0) : f.size() < xor_at || f.size() <= 12, "dump data");
    present_iff(x, f.size() > xor_at, "dump xor");
  }
  if (auto* l = dynamic_cast<HciDiagnoLatency::EventCC*>(&e)) {
    present_iff(l->write_time_storage(), f.size() >= 19, "write_time_storage");
    (void)l->write_time_ram(), (void)l->erase_time_storage();
  }
}

// Checks one frame from class choice to field reads. The payload is compared before to_bytes()
// runs, because the serialisation hook is allowed to change the buffer; the second comparison then
// shows that an event comes out byte for byte as it went in.
void check_event(const HciEventFactory& factory, ByteView frame) {
  std::unique_ptr<packet::base::PacketDataBase> packet = factory.create_packet(frame);
  require(packet != nullptr, "no packet");
  auto* event = dynamic_cast<HciEvent*>(packet.get());
  require(event != nullptr, "not an HciEvent");
  require(event->qualified_name() == expected_class(frame), "class choice");
  require(ByteView(event->payload()).size() == frame.size() &&
              std::equal(frame.begin(), frame.end(), event->payload().begin()),
          "payload differs from the frame");
  const Bytes wire = event->to_bytes();
  require(wire.size() == frame.size() && std::equal(frame.begin(), frame.end(), wire.begin()), "round trip");
  const std::string text = event->text_form();
  require(text.rfind(std::string(event->qualified_name()) + "(", 0) == 0, "text form");
  read_fields(*event, frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Runs once per process, since a handler added for every input would pile up on the shared
  // logger.
  static const bool configured = [] {
    logging::get_logger("packet").add_handler(std::make_shared<NullHandler>());
    logging::get_logger("packet").set_propagate(false);
    logging::get_logger("packet").set_level(logging::DEBUG);
    return true;
  }();
  (void)configured;

  HciEventDetector detector;
  const HciEventFactory factory;
  const ByteView input(data, size);

  // The whole input as one frame that reached the factory by other means.
  check_event(factory, input);

  // The input as a stream arriving in chunks; the first byte picks the chunk size.
  const std::size_t chunk = size ? data[0] % 16 + 1 : 1;
  Bytes buffer;
  std::size_t pos = 0;
  for (;;) {
    // The last piece may be shorter: 10 bytes in chunks of 4 arrive as 4, 4 and 2. A chunk is at
    // least 1 byte, so the loop always moves on.
    const std::size_t take = std::min(chunk, size - pos);
    buffer.insert(buffer.end(), data + pos, data + pos + take);
    pos += take;
    // One chunk may complete several frames, so the buffer is drained until the detector wants
    // more bytes.
    for (;;) {
      const std::size_t drop = detector.detect_drop_size(buffer);
      // The last byte has to stay even if nothing matched, as it may be a 0x04 whose second byte
      // comes with the next chunk.
      require(buffer.empty() ? drop == 0 : drop < buffer.size(), "drop keeps the last byte");
      for (std::size_t i = 0; i < drop; ++i) require(!is_pair(buffer, i), "dropped a frame start");
      // With drop + 1 equal to the buffer size only one byte is left, and there is no second byte
      // to judge it by.
      if (drop + 1 < buffer.size()) require(is_pair(buffer, drop), "stopped before a non-start");
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(drop));

      const std::size_t frame_size = detector.detect_read_size(buffer);
      // A frame is 3 header bytes plus a length held in one byte, hence 3 + 0 to 3 + 255 = 258.
      require(frame_size == 0 || (frame_size >= 3 && frame_size <= 258), "frame length range");
      require((frame_size == 0) == (buffer.size() < 3), "length known once 3 bytes are there");
      // An incomplete frame stays in the buffer for the next chunk; what is still incomplete when
      // the input ends is left unchecked.
      if (frame_size == 0 || frame_size > buffer.size()) break;
      const Bytes frame(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frame_size));
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frame_size));
      check_event(factory, frame);
    }
    // Tested after the drain, so an empty input still takes the detector through one pass on an
    // empty buffer.
    if (pos == size) break;
  }
  return 0;
}
