#include "packet/hci/loader_commands.h"

#include "error/plain_errors.h"
#include "packet/checksum.h"

namespace morvik::packet::hci {
namespace {

// The rules below are declared on one class each; any other packet is a programming error.
template <class P>
const P& expect_class(const HciPacketBase& instance) {
  const auto* packet = dynamic_cast<const P*>(&instance);
  error::ensure(packet != nullptr);
  return *packet;
}

template <class P>
P& expect_class(HciPacketBase& instance) {
  auto* packet = dynamic_cast<P*>(&instance);
  error::ensure(packet != nullptr);
  return *packet;
}

}  // namespace

void HciCommand::update_before_to_bytes() {
  set_pktype(HCI_COMMAND_PKT);
  set_plen(0);  // makes the 4-byte header exist even without parameters
  set_plen(static_cast<std::int64_t>(payload().size()) - 4);
}

void HciCommand::serialise_fixed_size(std::uint16_t opcode, std::size_t total_length) {
  HciCommand::update_before_to_bytes();
  set_opcode(opcode);
  adjust_payload_size(total_length);
}

void HciCommand::serialise_with_checksum(std::uint16_t opcode, const U8& checksum) {
  HciCommand::update_before_to_bytes();
  set_opcode(opcode);
  const Bytes& buffer = payload();
  // The checksum covers the final header too; the byte it is written to is left out, so the
  // XOR of the whole emitted packet is 0 and a second run gives the same byte.
  checksum.set(*this, packet::xor_bytes(ByteView(buffer).first(buffer.size() - 1)));
}

std::optional<std::int64_t> pos_prog_write_data_cmd_xor(const HciPacketBase& instance) {
  const auto& command = expect_class<HciProgWriteData::Command>(instance);
  return 11 + static_cast<std::int64_t>(command.data_length().value_or(0));
}

void on_prog_write_data_cmd_data_change(HciPacketBase& instance) {
  auto& command = expect_class<HciProgWriteData::Command>(instance);
  // The data runs from 11 to the end of the buffer that the write just sized.
  const std::size_t size = command.payload().size();
  const std::size_t n = size > 11 ? size - 11 : 0;
  command.set_data_length(static_cast<std::int64_t>(n));
  command.adjust_payload_size(n + 11 + 1);  // the checksum slot
}

std::optional<std::int64_t> pos_prog_dump_evt_xor(const HciPacketBase& instance) {
  const auto& event = expect_class<HciProgDump::EventCC>(instance);
  return 12 + static_cast<std::int64_t>(event.data_length().value_or(0));
}

std::optional<std::int64_t> end_pos_prog_dump_data(const HciPacketBase& instance) {
  return pos_prog_dump_evt_xor(instance);
}

void on_diagno_tput_cmd_data_change(HciPacketBase& instance) {
  auto& command = expect_class<HciDiagnoTput::Command>(instance);
  const std::size_t size = command.payload().size();
  const std::size_t n = size > 6 ? size - 6 : 0;
  command.set_data_len(static_cast<std::int64_t>(n));
  command.adjust_payload_size(n + 6 + 1);  // the XOR slot
}

std::optional<std::int64_t> pos_diagno_tput_cmd_xor(const HciPacketBase& instance) {
  const auto& command = expect_class<HciDiagnoTput::Command>(instance);
  return 6 + static_cast<std::int64_t>(command.data_len().value_or(0));
}

}  // namespace morvik::packet::hci
