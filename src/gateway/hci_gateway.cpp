/*
 * Turns typed calls into loader commands on one shared HciModule and hands back the typed answers.
 * A full request goes through request(), which writes the command, waits for an event of the
 * matching type and tests its status before the caller sees it. Streamed writes, dumps and
 * throughput packets are split into a send and a wait method, and the caller must pair them. Apart
 * from the module pointer the gateway keeps no state, so nothing here remembers which answers are
 * still due.
 */
#include "gateway/hci_gateway.h"

#include <fmt/format.h>

#include "error/zorvane_error.h"
#include "logger/logging.h"

namespace morvik::gateway {
namespace {

using namespace pkt;

// The logger is looked up on first use and the reference kept, which avoids depending on the order
// of static initialization.
logging::Logger& log() {
  static logging::Logger& l = logging::get_logger("gateway.hci.hci_gateway");
  return l;
}

// Hex digits without separators, as the digest line shows them; nothing for an absent digest.
std::string plain_hex(const std::optional<Bytes>& data) { return data ? lib::bytes_to_plain_hex(*data) : ""; }

}  // namespace

HciGateway::HciGateway(std::shared_ptr<packet::HciModule> hci_module) : hci_(std::move(hci_module)) {
  // Tests the member and not the parameter, which is empty after the move.
  error::ensure(hci_ != nullptr, "HCI module must be available");
}

template <class Event>
std::unique_ptr<Event> HciGateway::wait_event(lib::Number timeout_s) {
  // Answers are picked by event type alone; no sequence number or address is compared.
  auto evt = hci_->read_until([](HciEvent& e) { return packet::base::is_instance<Event>(e); }, timeout_s);
  // The static_cast below is valid only for this type. A throw here comes before release(), so evt
  // still owns the event and frees it.
  error::ensure(packet::base::is_instance<Event>(*evt));
  return std::unique_ptr<Event>(static_cast<Event*>(evt.release()));
}

template <class Event>
std::unique_ptr<Event> HciGateway::request(HciCommand& command, lib::Number timeout_s, std::string_view title) {
  // The wait goes in as a callback, so that write_and_wait can run it after the write while it
  // still holds the write lock.
  auto evt = hci_->write_and_wait(command, [this, timeout_s] { return wait_event<Event>(timeout_s); });
  // If this throws, the event is destroyed and the caller gets only the error.
  validate_command_complete_status(*evt, title);
  return evt;
}

void HciGateway::validate_command_complete_status(HciEventCommandComplete& evt, std::string_view hci_command_title) {
  // An absent status is kept apart from 0, since only a real 0 means success.
  const std::optional<std::uint8_t> status = evt.status();
  if (!status) {
    throw error::HciGatewayError(fmt::format("{} failed with no status: {}", hci_command_title, evt.text_form()),
                                 error::HciGatewayErrorCode::EVENT_FORMAT_ERROR);
  }
  if (*status != 0) {
    // Every non-zero status is a loader failure that the application may retry. A status that
    // HciStatusErrorCode does not name still carries the raw value as its reason (13 gives
    // 101013), so the code keeps what the loader said.
    const auto code = static_cast<error::HciStatusErrorCode>(*status);
    // A status byte is at most 255, below the minor limit of 999, so the range check in the
    // error's constructor cannot turn this into a ValueError. fmt prints the byte as a number, not
    // as a character.
    throw error::HciStatusError(fmt::format("{} with status: {}", hci_command_title, *status), code);
  }
}

std::unique_ptr<HciProgInfoRsp::EventCC> HciGateway::prog_info_request() {
  HciProgInfoRsp::Command cmd;
  auto evt = request<HciProgInfoRsp::EventCC>(cmd, 5.0, "ProgInfo request");
  // The zeros stand in for absent fields in the log line only; the returned event still has them
  // absent, so callers must test before use.
  log().debug("[Gateway] ProgInfo response: app_ver=0x{:04X}, protocol_ver=0x{:04X}, ram_buffer=0x{:08X}+0x{:08X}",
              evt->app_ver().value_or(0), evt->protocol_ver().value_or(0), evt->ram_buffer_start().value_or(0),
              evt->ram_buffer_size().value_or(0));
  return evt;
}

std::unique_ptr<HciProgBlkClean::EventCC> HciGateway::prog_blk_clean_request(std::int64_t start_addr,
                                                                             std::int64_t length,
                                                                             lib::Number timeout_s) {
  HciProgBlkClean::Command cmd;
  cmd.set_start_addr(start_addr);
  cmd.set_length(length);
  auto evt = request<HciProgBlkClean::EventCC>(cmd, timeout_s, "Block clean request");
  // Logged after the status test, so this line appears only when the loader reported success.
  log().debug("[Gateway] Block cleaned: 0x{:08X}+0x{:08X}", start_addr, length);
  return evt;
}

std::unique_ptr<HciProgBaudrateSet::EventCC> HciGateway::prog_baudrate_set_request(std::int64_t baudrate,
                                                                                   std::int64_t delay_us) {
  HciProgBaudrateSet::Command cmd;
  cmd.set_baudrate(baudrate);
  cmd.set_delay_time_us(delay_us);
  // Only the loader is told of the new rate; nothing here changes the speed of the host's own
  // port.
  auto evt = request<HciProgBaudrateSet::EventCC>(cmd, 5.0, "Baudrate set request");
  log().debug("[Gateway] Baudrate set: {} baud, {}us delay", baudrate, delay_us);
  return evt;
}

namespace {
// Mode 2 asks the loader for an answer, mode 1 does not.
HciProgWriteData::Command write_data_command(std::int64_t address, std::int64_t seq_no, ByteView data,
                                             bool is_need_rsp) {
  HciProgWriteData::Command cmd;
  cmd.set_mode(is_need_rsp ? 2 : 1);
  cmd.set_address(address);
  cmd.set_seq_no(seq_no);
  cmd.set_data(data);
  // Taken from the view itself, so the announced length cannot disagree with the data: a view of
  // 512 bytes announces 512.
  cmd.set_data_length(static_cast<std::int64_t>(data.size()));
  return cmd;
}
}  // namespace

void HciGateway::prog_write_data_send_command(std::int64_t address, std::int64_t seq_no, ByteView data,
                                              bool is_need_rsp) {
  HciProgWriteData::Command cmd = write_data_command(address, seq_no, data, is_need_rsp);
  // While packet 2 is being written, the answer to packet 1 may already have arrived; clearing
  // would drop it and its later wait would time out.
  hci_->write(cmd, /*is_clean_read_buffer=*/false);
  log().debug("[Gateway] Data packet {} sent: address=0x{:08X}, size={}", seq_no, address, data.size());
}

std::unique_ptr<HciProgWriteData::EventCC> HciGateway::prog_write_data_wait_event(lib::Number timeout) {
  // Returns whichever write-data answer comes next, so a caller with several packets under way
  // must compare seq_no itself.
  auto evt = wait_event<HciProgWriteData::EventCC>(timeout);
  validate_command_complete_status(*evt, "Write data response");
  return evt;
}

std::unique_ptr<HciProgWriteData::EventCC> HciGateway::prog_write_data_request(std::int64_t address,
                                                                               std::int64_t seq_no, ByteView data) {
  // The answer has to be asked for: with mode 1 the loader sends none, and the request would end
  // in a time-out after 5 seconds.
  HciProgWriteData::Command cmd = write_data_command(address, seq_no, data, /*is_need_rsp=*/true);
  // This path clears the read side, so collect the answers to streamed packets before calling it.
  auto evt = request<HciProgWriteData::EventCC>(cmd, 5.0, "Write data request");
  log().debug("[Gateway] Data packet {} written: address=0x{:08X}, size={}", seq_no, address, data.size());
  return evt;
}

std::unique_ptr<HciProgXorCheck::EventCC> HciGateway::prog_xor_check_request(std::int64_t address,
                                                                             std::int64_t length) {
  HciProgXorCheck::Command cmd;
  cmd.set_address(address);
  cmd.set_length(length);
  // The XOR value is handed back without being compared; a zero status says only that the loader
  // carried out the check.
  auto evt = request<HciProgXorCheck::EventCC>(cmd, 10.0, "XOR check request");
  // An answer without its XOR byte shows 0, as the information line does for its fields.
  log().debug("[Gateway] XOR check: address=0x{:08X}, length={}, xor=0x{:02X}", address, length,
              evt->xor_().value_or(0));
  return evt;
}

std::unique_ptr<HciProgApplyBlk::EventCC> HciGateway::prog_apply_blk_request(std::int64_t source_addr,
                                                                             std::int64_t target_addr,
                                                                             std::int64_t length) {
  HciProgApplyBlk::Command cmd;
  cmd.set_source_address(source_addr);
  cmd.set_target_address(target_addr);
  cmd.set_length(length);
  // The longest fixed wait in this class, so a lost answer can block the caller for 30 seconds.
  auto evt = request<HciProgApplyBlk::EventCC>(cmd, 30.0, "Apply block request");
  log().debug("[Gateway] Block applied: 0x{:08X} -> 0x{:08X} ({} bytes)", source_addr, target_addr, length);
  return evt;
}

std::unique_ptr<HciProgSha256Check::EventCC> HciGateway::prog_sha256_check_request(std::int64_t address,
                                                                                   std::int64_t length) {
  HciProgSha256Check::Command cmd;
  cmd.set_address(address);
  cmd.set_length(length);
  auto evt = request<HciProgSha256Check::EventCC>(cmd, 15.0, "SHA256 check request");
  auto& lg = log();
  // The hex text would be built as an argument even if debug() then dropped the line, so the level
  // is tested first.
  if (lg.is_enabled_for(logging::DEBUG)) {
    lg.debug("[Gateway] SHA256 check: address=0x{:08X}, length={}, hash={}", address, length,
             plain_hex(evt->sha256_first_16_bytes()));
  }
  return evt;
}

void HciGateway::prog_dump_send_command(std::int64_t absolute_addr, std::int64_t data_length) {
  HciProgDump::Command cmd;
  cmd.set_start_address(absolute_addr);
  cmd.set_length(data_length);
  // The clearing write removes leftovers of an earlier dump, which the wait could otherwise take
  // for answers to this one. It also means that a second dump must not start before the first has
  // been read.
  hci_->write(cmd);
  log().debug("[Gateway] Data dump: address=0x{:08X}, length={}", absolute_addr, data_length);
}

std::unique_ptr<HciProgDump::EventCC> HciGateway::prog_dump_wait_event(lib::Number timeout_s) {
  // Takes one event per call; a dump answered in several pieces needs as many calls.
  auto evt = wait_event<HciProgDump::EventCC>(timeout_s);
  validate_command_complete_status(*evt, "Data dump request");
  return evt;
}

void HciGateway::diagno_tput_send_command(std::int64_t mode, ByteView data) {
  HciDiagnoTput::Command cmd;
  cmd.set_mode(mode);
  cmd.set_data_len(static_cast<std::int64_t>(data.size()));
  cmd.set_data(data);
  // Clears as well, so an answer to the previous packet that has not been collected by now is
  // lost.
  hci_->write(cmd);
  log().debug("[Gateway] DiagnoTput: mode={}, data_len={}", mode, cmd.data_len().value_or(0));
}

std::unique_ptr<HciDiagnoTput::EventCC> HciGateway::diagno_tput_wait_event(lib::Number timeout_s) {
  // A failed status comes back like any other answer, so the caller has to look at it.
  return wait_event<HciDiagnoTput::EventCC>(timeout_s);
}

std::unique_ptr<HciDiagnoLatency::EventCC> HciGateway::diagno_latency_request(std::int64_t test_data,
                                                                              std::int64_t start_address,
                                                                              std::int64_t data_length) {
  // Logged before the request, so the parameters are on record even when the answer is late or
  // refused.
  log().debug("[Gateway] DiagnoLatency: test_data={}, start_address=0x{:08X}, data_length={}", test_data, start_address,
              data_length);
  HciDiagnoLatency::Command cmd;
  cmd.set_test_data(test_data);
  cmd.set_start_address(start_address);
  cmd.set_data_length(data_length);
  return request<HciDiagnoLatency::EventCC>(cmd, 15.0, "DiagnoLatency request");
}

}  // namespace morvik::gateway
