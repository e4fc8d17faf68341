/*
 * Turns host operations into gateway requests, checks that the answers hold what is needed and
 * hands back plain values or throws. Simple operations are one request and one answer, while the
 * dump sends one command and then collects events until the range is full, and the throughput test
 * sends many packets and waits at group ends. Programming is passed to a recipe, which gets this
 * agent back as its protocol object and calls it for device information and erasing. The gateway
 * is the one piece of state the methods share, so they all act on the same device connection.
 */
#include "agent/morvik_agent.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "error/zorvane_error.h"
#include "packet/checksum.h"
#include "lib/int_math.h"
#include "lib/text_utils.h"
#include "logger/logging.h"

namespace morvik::agent {
namespace {

namespace pkt = packet::hci;
using error::MorvikAgentError;
using error::MorvikAgentErrorCode;

// The logger is looked up on the first call and the reference is kept, so no lookup happens during
// static initialisation.
logging::Logger& log() {
  static logging::Logger& l = logging::get_logger("agent.morvik_agent");
  return l;
}

const std::string RULE(80, '=');

const char* py_bool(bool b) { return b ? "True" : "False"; }

// An absent value prints as None, so a log line can be written before the fields are checked.
template <class T>
std::string or_none(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("None");
}

using lib::bytes_to_plain_hex;

}  // namespace

MorvikAgent::MorvikAgent(std::shared_ptr<gateway::HciGateway> gateway) : gateway_(std::move(gateway)) {
  // The test reads the member because the parameter is already empty after the move. The methods
  // dereference gateway_ without testing it again.
  error::ensure(gateway_ != nullptr, "HCI gateway must be available");
}

void MorvikAgent::wait_boot_event(lib::Number timeout_s) {
  auto& lg = log();
  lg.debug("[Agent] Waiting for boot event (timeout: {}s)...", timeout_s);
  auto check_boot_event = [&lg](pkt::HciEvent& evt) {
    // The level test keeps text_form() from being built for each event when debug output is off.
    if (lg.is_enabled_for(logging::DEBUG)) lg.debug("[Agent] Checking event: {}", evt.text_form());
    // The pointer form of dynamic_cast gives null for other event types instead of throwing, and
    // returning false lets the read go on.
    auto* boot = dynamic_cast<pkt::HciBootStatusEvent::EventVS*>(&evt);
    if (boot == nullptr) return false;
    if (lg.is_enabled_for(logging::DEBUG)) {
      const std::optional<Bytes> app_ver = boot->app_ver();
      lg.debug("[Agent] Boot event received: app_ver={}",
               // The chip's own text: its control characters must not reach the log raw.
               app_ver ? lib::escape_controls(std::string(app_ver->begin(), app_ver->end())) : std::string("None"));
    }
    return true;
  };
  try {
    gateway_->hci().read_until(check_boot_event, timeout_s);
  } catch (const error::PacketModuleError& e) {
    // Only the time-out of read_until is translated; other packet errors go on to the caller
    // unchanged.
    if (e.minor_error_code != error::PacketModuleErrorCode::READ_UNTIL_TIMEOUT) throw;
    // throw_with_nested picks up the exception being handled, so it has to be called inside this
    // catch block.
    std::throw_with_nested(MorvikAgentError(fmt::format("Boot event timeout after {}s.", timeout_s),
                                            MorvikAgentErrorCode::WAIT_BOOT_EVENT_TIMEOUT));
  }
  lg.debug("[Agent] Boot event successfully received");
}

DeviceInfo MorvikAgent::get_device_info() {
  const auto evt = gateway_->prog_info_request();
  // Each field is tested before it is dereferenced below. num_flash and flash_ids are required
  // here too, although DeviceInfo could hold them empty, so a shortened answer fails instead of
  // giving a partial record.
  error::ensure(evt->ram_buffer_start().has_value());
  error::ensure(evt->ram_buffer_size().has_value());
  error::ensure(evt->app_ver().has_value());
  error::ensure(evt->protocol_ver().has_value());
  error::ensure(evt->num_flash().has_value());
  error::ensure(evt->flash_ids().has_value());
  DeviceInfo info{
      .app_version = *evt->app_ver(),
      .protocol_version = *evt->protocol_ver(),
      .ram_buffer_start = *evt->ram_buffer_start(),
      .ram_buffer_size = *evt->ram_buffer_size(),
      .num_flash = *evt->num_flash(),
      .flash_ids = evt->flash_ids(),
  };
  log().debug("[Agent] Device info: {}", info);
  return info;
}

void MorvikAgent::set_baudrate(std::int64_t baudrate, std::int64_t delay_us) {
  gateway_->prog_baudrate_set_request(baudrate, delay_us);
  log().debug("[Agent] Baudrate successfully set to {} with {}us delay", baudrate, delay_us);
}

void MorvikAgent::erase(std::int64_t start_addr, std::int64_t length, lib::Number timeout_s) {
  gateway_->prog_blk_clean_request(start_addr, length, timeout_s);
  log().debug("[Agent] Block cleaned: 0x{:08X}+0x{:08X}", start_addr, length);
}

ProgramResult MorvikAgent::program_binaries(ProgramBinariesRecipeConfig settings) {
  log().debug(
      "[Agent] Programming binaries: target_storage_addr=0x{:08X}, data_length={}, check_ram_xor={}, "
      "check_rram_xor={}, ram_buffer_start={}, ram_buffer_size={}, count_group_packets={}, "
      "group_index_check_rsp={}, skip_send_ff_packets={}",
      settings.target_storage_addr, settings.data.size(), py_bool(settings.check_ram_xor),
      py_bool(settings.check_rram_xor), settings.ram_buffer_start, settings.ram_buffer_size,
      settings.count_group_packets, settings.group_index_check_rsp, py_bool(settings.skip_send_ff_packets));
  // The settings are moved away here, so the log call above has to read them first. A new recipe
  // for each call also makes the skip counters start at zero.
  ProgramBinariesRecipe recipe(std::move(settings));
  return recipe.execute(*this, *gateway_);
}

Bytes MorvikAgent::cal_sha256_from_device(std::int64_t target_storage_addr, std::int64_t data_length) {
  auto& lg = log();
  lg.debug("{}", RULE);
  lg.debug("[Agent] Verifying storage SHA256 integrity at 0x{:08X} ({} bytes)...", target_storage_addr, data_length);
  const auto evt = gateway_->prog_sha256_check_request(target_storage_addr, data_length);
  std::optional<Bytes> hash = evt->sha256_first_16_bytes();
  error::ensure(hash.has_value());
  if (lg.is_enabled_for(logging::DEBUG)) lg.debug("[Agent] Storage SHA256 check: hash={}", bytes_to_plain_hex(*hash));
  lg.debug("{}", RULE);
  // The optional's content is moved out, since returning *hash alone would copy the bytes.
  return std::move(*hash);
}

Bytes MorvikAgent::dump_data(std::int64_t absolute_addr, std::int64_t data_length, lib::Number timeout_s) {
  using Clock = std::chrono::steady_clock;
  // One command covers the whole range and the loader answers with a series of events. It is sent
  // even for a length of 0, where the loop is not entered and the result is empty.
  gateway_->prog_dump_send_command(absolute_addr, data_length);
  Bytes buffer;
  std::int64_t received = 0;
  const auto start = Clock::now();
  // The length is tested before the clock, so a dump whose last event arrives late still succeeds
  // once it is complete.
  while (received < data_length) {
    // The limit covers the whole dump, not one event, and is looked at between events; a wait
    // already under way is not cut short by it.
    if (std::chrono::duration<double>(Clock::now() - start).count() > timeout_s.seconds()) {
      throw MorvikAgentError("Dump operation failed: timeout", MorvikAgentErrorCode::DUMP_TIMEOUT);
    }
    const auto evt = gateway_->prog_dump_wait_event();
    const Bytes& payload = evt->payload();
    // The last payload byte is the XOR itself and stays out of the sum. The empty case is handled
    // apart because size() - 1 would wrap around to a huge unsigned length.
    const std::uint8_t computed = packet::xor_bytes(ByteView(payload).first(payload.empty() ? 0 : payload.size() - 1));
    const std::optional<std::uint8_t> carried = evt->xor_();
    // An event without an XOR byte counts as a mismatch. The test comes before the insert, so
    // bytes that fail it never enter the buffer.
    if (!carried || computed != *carried) {
      throw MorvikAgentError("Dump operation failed: XOR mismatch", MorvikAgentErrorCode::DUMP_XOR_MISMATCH);
    }
    const std::optional<Bytes> data = evt->data();
    error::ensure(data.has_value());
    buffer.insert(buffer.end(), data->begin(), data->end());
    // Progress is counted in data bytes received, surplus included: 1005 bytes for a request of
    // 1000 end the loop, and the buffer is then cut to 1000.
    received += static_cast<std::int64_t>(data->size());
  }
  // The caller asked for data_length bytes: what the last answer carried beyond them is not
  // part of the range.
  if (received > data_length) buffer.resize(static_cast<std::size_t>(std::max<std::int64_t>(data_length, 0)));
  return buffer;
}

void MorvikAgent::diagno_tput(std::int64_t data_length, std::int64_t count_group_packets, lib::Number timeout_s) {
  log().debug("[Agent] Diagno throughput: data_length={}", data_length);
  std::int64_t remaining = data_length;
  std::int64_t position = 0;
  // A length of 0 or less sends nothing. For 1000 bytes, remaining runs 1000, 746, 492, 238, which
  // gives packets of 254, 254, 254 and 238 bytes.
  while (remaining > 0) {
    ++position;
    const std::int64_t size = std::min(remaining, MAX_DIAGNO_TPUT_DATA_LENGTH);
    // The header counts towards the packet size, so 254 bytes carry 247 of filler. A remainder
    // below 7 gets no filler, and the packet is then the bare header: a length of 3 still puts 7
    // bytes on the wire.
    const std::int64_t filler = size >= DIAGNO_TPUT_HEADER_SIZE ? size - DIAGNO_TPUT_HEADER_SIZE : 0;
    const Bytes data(static_cast<std::size_t>(filler), 0xA5);
    // The group test comes first, so a group size of 0 fails before anything is written.
    const bool group_end = lib::floor_mod(position, count_group_packets) == 0;
    // Mode 2 asks for an answer and mode 1 does not. With position counted from 1 and groups of 2,
    // packets 2, 4 and so on ask, as does the last one, so the test cannot end with packets
    // unconfirmed.
    const std::int64_t mode = group_end || remaining <= MAX_DIAGNO_TPUT_DATA_LENGTH ? 2 : 1;
    gateway_->diagno_tput_send_command(mode, data);
    if (mode == 2) {
      // The loader's answer says whether the group arrived; a failed one is no throughput.
      const auto evt = gateway_->diagno_tput_wait_event(timeout_s);
      gateway::HciGateway::validate_command_complete_status(*evt, "DiagnoTput response");
    }
    remaining -= size;
  }
}

DiagnoTputResult MorvikAgent::diagno_latency(std::int64_t test_data, std::int64_t start_address,
                                             std::int64_t data_length) {
  auto& lg = log();
  lg.debug("[Agent] Diagno latency: test_data={}, start_address=0x{:08X}, data_length={}", test_data, start_address,
           data_length);
  const auto evt = gateway_->diagno_latency_request(test_data, start_address, data_length);
  // Logged before the checks below, so that a missing time shows up as None in the log ahead of
  // the failure.
  lg.debug("[Agent] Diagno latency: write_time_ram={}, erase_time_storage={}, write_time_storage={}",
           or_none(evt->write_time_ram()), or_none(evt->erase_time_storage()), or_none(evt->write_time_storage()));
  error::ensure(evt->write_time_ram().has_value());
  error::ensure(evt->erase_time_storage().has_value());
  error::ensure(evt->write_time_storage().has_value());
  return DiagnoTputResult{
      .write_time_ram = *evt->write_time_ram(),
      .erase_time_storage = *evt->erase_time_storage(),
      .write_time_storage = *evt->write_time_storage(),
  };
}

}  // namespace morvik::agent
