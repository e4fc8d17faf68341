// Arbitrary field writes, size changes and serialisations on every packet class; and commands
// built the way the gateway builds them, whose bytes must then be exact.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "error/plain_errors.h"
#include "lib/bytes_utils.h"
#include "packet/hci/loader_commands.h"

namespace {

using namespace morvik;
using namespace morvik::packet::hci;

// Aborts instead of throwing: several checks sit inside try blocks that catch ValueError, and a
// thrown failure could be swallowed there.
void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// One field of a class, with its type erased.
struct Field {
  bool is_bytes = false;
  bool fixed_start = true;  // an integer start: a read right after a write sees the value
  // Set when the end is a plain offset rather than a function; a non-empty write must then read
  // back with exactly this many bytes.
  std::optional<std::size_t> fixed_end;
  bool computed_end = false;  // the written stretch depends on other fields
  // field() fills only the reader and writer that match is_bytes. The other pair stays empty, and
  // calling an empty std::function throws std::bad_function_call, so test is_bytes first.
  std::function<std::optional<std::int64_t>(const HciPacketBase&)> read_int;
  std::function<std::optional<Bytes>(const HciPacketBase&)> read_bytes;
  std::function<void(HciPacketBase&, std::int64_t)> write_int;
  std::function<void(HciPacketBase&, ByteView)> write_bytes;
};

// The lambdas hold a reference to `p`, not a copy, so the property must outlive the Field. That
// holds for the class-level property constants passed in by classes().
template <HciFormat F>
Field field(const HciProperty<F>& p) {
  Field f;
  f.is_bytes = HciProperty<F>::IS_BYTES;
  f.fixed_start = !p.start().is_function();
  if (p.end() && !p.end()->is_function()) f.fixed_end = static_cast<std::size_t>(p.end()->offset());
  f.computed_end = p.end() && p.end()->is_function();
  // A compile-time branch is needed because get() yields bytes for some formats and an integer for
  // others, and only the matching lambdas would compile.
  if constexpr (HciProperty<F>::IS_BYTES) {
    f.read_bytes = [&p](const HciPacketBase& packet) { return p.get(packet); };
    f.write_bytes = [&p](HciPacketBase& packet, ByteView v) { p.set(packet, v); };
  } else {
    // Widens the value to 64 bits so that one signature serves every integer width; a field that
    // is not there stays nullopt.
    f.read_int = [&p](const HciPacketBase& packet) -> std::optional<std::int64_t> {
      auto v = p.get(packet);
      if (!v) return std::nullopt;
      return *v;
    };
    f.write_int = [&p](HciPacketBase& packet, std::int64_t v) { p.set(packet, v); };
  }
  return f;
}

struct PacketClass {
  std::function<std::unique_ptr<HciPacketBase>(ByteView)> make;
  std::vector<Field> fields;
};

// The object lives behind a base pointer but is built as P, so its own serialisation hook and
// qualified name stay in effect and dynamic_cast can tell commands from events.
template <class P>
PacketClass packet_class(std::vector<Field> fields) {
  return {[](ByteView b) { return std::make_unique<P>(P::from_bytes(b)); }, std::move(fields)};
}

// Takes `a` by value, so a shared list such as `cmd` is copied and stays unchanged for the next
// class that extends it.
std::vector<Field> join(std::vector<Field> a, std::initializer_list<Field> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Built on first use and then shared by all inputs. The fuzzer picks an entry by index, so adding
// or moving entries changes which class a stored input reaches.
const std::vector<PacketClass>& classes() {
  static const std::vector<PacketClass> all = [] {
    const auto pkt = std::vector<Field>{field(HciPacket::PKTYPE)};
    // Each list extends that of the parent class, so inherited fields are also written through the
    // derived classes, where a hook may recompute them.
    const auto cmd = join(pkt, {field(HciCommand::OPCODE), field(HciCommand::PLEN)});
    const auto evt = join(pkt, {field(HciEvent::EVTCODE), field(HciEvent::PLEN)});
    const auto cc = join(evt, {field(HciEventCommandComplete::NUM_HCI_COMMAND_PKTS),
                               field(HciEventCommandComplete::OPCODE), field(HciEventCommandComplete::STATUS)});
    const auto vs = join(evt, {field(HciEventVendorSpecific::SUB_EVENT)});
    using WD = HciProgWriteData::Command;
    using TP = HciDiagnoTput::Command;
    using DE = HciProgDump::EventCC;
    using IE = HciProgInfoRsp::EventCC;
    return std::vector<PacketClass>{
        packet_class<HciPacketBase>({}),
        packet_class<HciPacket>(pkt),
        packet_class<HciCommand>(cmd),
        packet_class<HciEvent>(evt),
        packet_class<HciEventCommandComplete>(cc),
        packet_class<HciEventVendorSpecific>(vs),
        packet_class<HciBootStatusEvent::EventVS>(join(vs, {field(HciBootStatusEvent::EventVS::APP_VER)})),
        packet_class<HciProgInfoRsp::Command>(cmd),
        packet_class<IE>(join(cc, {field(IE::APP_VER), field(IE::PROTOCOL_VER), field(IE::RAM_BUFFER_START),
                                   field(IE::RAM_BUFFER_SIZE), field(IE::NUM_FLASH), field(IE::FLASH_IDS)})),
        packet_class<HciProgBlkClean::Command>(
            join(cmd, {field(HciProgBlkClean::Command::START_ADDR), field(HciProgBlkClean::Command::LENGTH)})),
        packet_class<HciProgBlkClean::EventCC>(cc),
        packet_class<HciProgBaudrateSet::Command>(join(
            cmd, {field(HciProgBaudrateSet::Command::BAUDRATE), field(HciProgBaudrateSet::Command::DELAY_TIME_US)})),
        packet_class<HciProgBaudrateSet::EventCC>(cc),
        packet_class<WD>(join(cmd, {field(WD::MODE), field(WD::ADDRESS), field(WD::SEQ_NO), field(WD::DATA_LENGTH),
                                    field(WD::DATA), field(WD::XOR_CHECKSUM)})),
        packet_class<HciProgWriteData::EventCC>(join(cc, {field(HciProgWriteData::EventCC::SEQ_NO)})),
        packet_class<HciProgApplyBlk::Command>(
            join(cmd, {field(HciProgApplyBlk::Command::SOURCE_ADDRESS), field(HciProgApplyBlk::Command::TARGET_ADDRESS),
                       field(HciProgApplyBlk::Command::LENGTH)})),
        packet_class<HciProgApplyBlk::EventCC>(cc),
        packet_class<HciProgXorCheck::Command>(
            join(cmd, {field(HciProgXorCheck::Command::ADDRESS), field(HciProgXorCheck::Command::LENGTH)})),
        packet_class<HciProgXorCheck::EventCC>(join(cc, {field(HciProgXorCheck::EventCC::XOR)})),
        packet_class<HciProgSha256Check::Command>(
            join(cmd, {field(HciProgSha256Check::Command::ADDRESS), field(HciProgSha256Check::Command::LENGTH)})),
        packet_class<HciProgSha256Check::EventCC>(
            join(cc, {field(HciProgSha256Check::EventCC::SHA256_FIRST_16_BYTES)})),
        packet_class<HciProgDump::Command>(
            join(cmd, {field(HciProgDump::Command::START_ADDRESS), field(HciProgDump::Command::LENGTH)})),
        packet_class<DE>(join(cc, {field(DE::START_ADDRESS), field(DE::DATA_LENGTH), field(DE::DATA), field(DE::XOR)})),
        packet_class<TP>(join(cmd, {field(TP::MODE), field(TP::DATA_LEN), field(TP::DATA), field(TP::XOR)})),
        packet_class<HciDiagnoTput::EventCC>(cc),
        packet_class<HciDiagnoLatency::Command>(
            join(cmd, {field(HciDiagnoLatency::Command::TEST_DATA), field(HciDiagnoLatency::Command::START_ADDRESS),
                       field(HciDiagnoLatency::Command::DATA_LENGTH)})),
        packet_class<HciDiagnoLatency::EventCC>(
            join(cc, {field(HciDiagnoLatency::EventCC::WRITE_TIME_RAM), field(HciDiagnoLatency::EventCC::ERASE_TIME_STORAGE),
                      field(HciDiagnoLatency::EventCC::WRITE_TIME_STORAGE)})),
    };
  }();
  return all;
}

// Mixes ranges because plain 64-bit values would nearly always be refused. Case 0 fits every
// width, case 1 crosses zero and the two-byte limit of 65535, case 2 reaches two past the
// four-byte limit of 0xFFFFFFFF, and the default covers the rest, negative values included.
std::int64_t fuzz_value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return in.ConsumeIntegralInRange<std::int64_t>(0, 255);
    case 1: return in.ConsumeIntegralInRange<std::int64_t>(-2, 70000);
    case 2: return in.ConsumeIntegralInRange<std::int64_t>(0, 0x1'0000'0001);
    default: return in.ConsumeIntegral<std::int64_t>();
  }
}

// Arbitrary operations; the buffer invariants must hold after each.
void arbitrary_operations(FuzzedDataProvider& in) {
  const PacketClass& cls = classes()[in.ConsumeIntegralInRange<std::size_t>(0, classes().size() - 1)];
  // ConsumeBytes returns fewer bytes than asked for once the input runs out, so later checks use
  // the size of `initial`, not the number drawn.
  const Bytes initial = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 40));
  std::unique_ptr<HciPacketBase> packet = cls.make(initial);
  require(packet->payload() == initial && packet->valid_payload_size() == initial.size(), "from_bytes");

  for (int step = 0; step < 16 && in.remaining_bytes() > 0; ++step) {
    // Both sizes are taken before the operation, as the checks after it compare against the state
    // it started from.
    const std::size_t size_before = packet->payload().size();
    const std::size_t valid_before = packet->valid_payload_size();
    const int op = in.ConsumeIntegralInRange(0, 4);
    // Two of the five values mean a field write, which gives writes more weight. HciPacketBase has
    // no fields, so for it these values fall through to the last branch and show the text form.
    if (op <= 1 && !cls.fields.empty()) {
      const Field& f = cls.fields[in.ConsumeIntegralInRange<std::size_t>(0, cls.fields.size() - 1)];
      bool written = true;
      if (f.is_bytes) {
        const Bytes value = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 300));
        f.write_bytes(*packet, value);
        const auto back = f.read_bytes(*packet);
        // Left out are an empty value, which may read back as absent, and fields whose start or
        // end is computed, because the stretch that is read may no longer be the one that was
        // written.
        if (f.fixed_start && !f.computed_end && !value.empty()) {
          require(back.has_value(), "written bytes read back");
          if (f.fixed_end) {
            require(back->size() == *f.fixed_end, "bounded field size");
          } else {
            // An open-ended field may read back longer than the value, since the buffer never
            // shrinks and old bytes after the written ones remain. Only the front is compared.
            require(back->size() >= value.size() && std::equal(value.begin(), value.end(), back->begin()),
                    "written bytes read back first");
          }
        }
      } else {
        const std::int64_t value = fuzz_value(in);
        try {
          f.write_int(*packet, value);
        } catch (const error::ValueError&) {
          written = false;
          // 0 to 255 fits even a one-byte field, so a refusal in that range is an error for any
          // field. A value of 256 may be refused by a one-byte field and accepted by a wider one.
          require(value < 0 || value > 255, "refused a value that fits every width");
          require(packet->valid_payload_size() == valid_before, "refused write left the valid size");
        }
        // Compares with the full 64-bit value, so a write that silently cut 300 down to 44 would
        // be caught.
        if (written && f.fixed_start) require(f.read_int(*packet) == value, "written value reads back");
      }
      if (written) require(packet->valid_payload_size() == packet->payload().size(), "write makes all valid");
    } else if (op == 2) {
      packet->adjust_payload_size(in.ConsumeIntegralInRange<std::size_t>(0, 300));
    } else if (op == 3) {
      try {
        // Serialising a command may rewrite and grow its buffer, so the output is compared with
        // the payload as it stands after the call.
        const Bytes wire = packet->to_bytes();
        require(wire.size() == packet->valid_payload_size(), "emits the valid bytes");
        require(std::equal(wire.begin(), wire.end(), packet->payload().begin()), "emits the buffer's front");
        if (dynamic_cast<HciCommand*>(packet.get())) {
          // Holds even for a command made from no bytes at all: serialising must supply the
          // indicator and the rest of the 4-byte header.
          require(wire.size() >= 4 && wire[0] == 0x01, "command header");
        }
      } catch (const error::ValueError&) {
        // The parameter length is a single byte, so a command can have at most 4 + 255 = 259
        // bytes. Only a longer buffer justifies the refusal.
        require(packet->payload().size() > 259, "only an oversized command fails to serialise");
      }
    } else {
      // Needs no try block: this form also runs the serialisation hook, but a ValueError from it
      // ends up inside the text after the class name and bracket.
      const std::string text = packet->text_form();
      require(text.rfind(std::string(packet->qualified_name()) + "(", 0) == 0, "text form");
      (void)packet->printed_form();
    }
    // These two rules are checked after every operation, including refused writes and failed
    // serialisations.
    require(packet->payload().size() >= size_before, "the buffer never shrinks");
    require(packet->valid_payload_size() <= packet->payload().size(), "valid size within the buffer");
    // The values are ignored; what counts is that each field can be read without throwing in
    // whatever state the operation left, including a valid size shorter than the buffer.
    for (const Field& f : cls.fields) f.is_bytes ? (void)f.read_bytes(*packet) : (void)f.read_int(*packet);
  }
}

// Gives 0 for a packet that ends in its own checksum, because that byte is the XOR of all bytes
// before it. For 01 73 f8 0b 02 00 00 02 00 05 03 01 02 03 the running value ends at 87, and the
// closing 87 brings it to 0.
std::uint8_t xor_all(const Bytes& b) {
  std::uint8_t x = 0;
  for (auto v : b) x ^= v;
  return x;
}

// Catches a hook that appends its checksum again or includes the old one in the new sum on a
// second run.
void require_stable(HciPacketBase& packet, const Bytes& wire) {
  require(packet.to_bytes() == wire, "a second serialisation gives the same bytes");
}

// Commands built as the gateway builds them: their bytes follow the layout exactly.
void gateway_commands(FuzzedDataProvider& in) {
  const std::uint32_t a = in.ConsumeIntegral<std::uint32_t>();
  const std::uint32_t b = in.ConsumeIntegral<std::uint32_t>();
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: {
      const auto mode = in.ConsumeIntegral<std::uint8_t>();
      const auto seq = in.ConsumeIntegral<std::uint8_t>();
      // Goes up to 260 so that both outcomes occur: the parameter length is 8 + size in one byte,
      // which leaves room for at most 247 data bytes.
      const Bytes data = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 260));
      HciProgWriteData::Command c;
      c.set_mode(mode);
      c.set_address(a);
      c.set_seq_no(seq);
      c.set_data(data);
      // Capped at 255 because the length field is one byte wide and would refuse more right here,
      // outside the try block. The refusal being tested has to come from to_bytes().
      c.set_data_length(std::min<std::int64_t>(static_cast<std::int64_t>(data.size()), 255));
      try {
        const Bytes wire = c.to_bytes();
        // Together with the check in the catch block this pins the limit from both sides: longer
        // data must be refused and data within the limit must not be.
        require(data.size() <= HciProgWriteData::MAX_DATA_LENGTH, "oversized write data serialised");
        // The 12 bytes around the data are the 4-byte header, mode, 4-byte address, sequence
        // number, data length and checksum. The parameter length leaves out the header, so 3 data
        // bytes give a 15-byte packet with wire[3] = 11.
        require(wire.size() == 12 + data.size() && wire[3] == 8 + data.size(), "write data length");
        require(wire[1] == 0x73 && wire[2] == 0xF8 && wire[4] == mode && wire[9] == seq, "write data header");
        require(std::equal(data.begin(), data.end(), wire.begin() + 11), "write data bytes");
        require(xor_all(wire) == 0, "write data checksum");
        require_stable(c, wire);
      } catch (const error::ValueError&) {
        require(data.size() > HciProgWriteData::MAX_DATA_LENGTH, "write data refused");
      }
      break;
    }
    case 1: {
      const auto mode = in.ConsumeIntegral<std::uint8_t>();
      // Stops at 255 so that the one-byte length field set below accepts every size.
      const Bytes data = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 255));
      HciDiagnoTput::Command c;
      c.set_mode(mode);
      c.set_data_len(static_cast<std::int64_t>(data.size()));
      c.set_data(data);
      try {
        const Bytes wire = c.to_bytes();
        require(data.size() <= HciDiagnoTput::MAX_DATA_LENGTH, "oversized throughput serialised");
        // Around the data lie the 4-byte header, mode, data length and checksum, 7 bytes in all: 3
        // data bytes give a 10-byte packet with wire[3] = 6.
        require(wire.size() == 7 + data.size() && wire[3] == 3 + data.size(), "throughput length");
        require(wire[1] == 0x80 && wire[2] == 0xF8 && wire[5] == data.size(), "throughput header");
        require(xor_all(wire) == 0, "throughput checksum");
        require_stable(c, wire);
      } catch (const error::ValueError&) {
        require(data.size() > HciDiagnoTput::MAX_DATA_LENGTH, "throughput refused");
      }
      break;
    }
    case 2: {
      HciProgApplyBlk::Command c;
      c.set_source_address(a);
      c.set_target_address(b);
      // Makes a third value without drawing more input; reading it back after to_bytes() shows
      // that serialising left the field alone.
      c.set_length(a ^ b);
      const Bytes wire = c.to_bytes();
      // Three 4-byte fields follow the 4-byte header, 12 + 4 = 16, with no checksum byte at the
      // end.
      require(wire.size() == 16 && wire[3] == 12 && c.length() == (a ^ b), "apply block");
      require_stable(c, wire);
      break;
    }
    default: {
      HciProgDump::Command c;
      c.set_start_address(a);
      c.set_length(b);
      const Bytes wire = c.to_bytes();
      // Two 4-byte fields make 8 parameter bytes, 12 with the header.
      require(wire.size() == 12 && wire[3] == 8 && c.start_address() == a && c.length() == b, "dump");
      require_stable(c, wire);
      break;
    }
  }
}

}  // namespace

// One draw splits the inputs between free operations, where only general buffer rules can be
// checked, and well-formed commands, where the exact layout is known.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    arbitrary_operations(in);
  } else {
    gateway_commands(in);
  }
  return 0;
}
