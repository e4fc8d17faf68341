/*
 * Writes an image to storage in chunks the size of the loader's RAM buffer. For each chunk the
 * data goes to RAM in packets, is optionally checked there, is applied to storage and is
 * optionally checked again, and the next chunk then reuses the same buffer. With skipping on,
 * parts that are all 0xFF are not sent: whole chunks if the storage is already erased, single
 * packets otherwise, after the RAM buffer has been erased. Failures leave as exceptions, so chunks
 * applied before one stay in storage. The settings and the skip counters are shared by all steps
 * through the members config and result.
 */
#include "agent/program_binaries_recipe.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "error/zorvane_error.h"
#include "packet/checksum.h"
#include "lib/int_math.h"
#include "logger/logging.h"

namespace morvik::agent {
namespace {

using error::MorvikAgentError;
using error::MorvikAgentErrorCode;
using Clock = std::chrono::steady_clock;

logging::Logger& log() {
  static logging::Logger& l = logging::get_logger("agent.program_binaries_recipe");
  return l;
}

const std::string RULE(80, '=');

const char* enabled(bool on) { return on ? "Enabled" : "Disabled"; }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Packet i of a block, cut from the block's start in pieces of at most 247 bytes.
ByteView packet_of(ByteView block, std::size_t i) {
  // For a 500-byte block, packet 2 starts at 494 and holds the last 6 bytes. The index must stay
  // below packets_needed(block.size()), or the offset would pass the end of the block.
  const std::size_t offset = i * MAX_WRITE_DATA_PER_PACKET;
  return block.subspan(offset, std::min<std::size_t>(MAX_WRITE_DATA_PER_PACKET, block.size() - offset));
}

// Division rounded up: 494 bytes give 2 packets, 500 give 3 and 0 gives none.
std::size_t packets_needed(std::size_t size) {
  return (size + MAX_WRITE_DATA_PER_PACKET - 1) / MAX_WRITE_DATA_PER_PACKET;
}

// The expected XOR: the data followed by the answer's own bytes before its XOR byte, as the
// loader computes it.
std::uint8_t expected_xor(ByteView expected_data, const Bytes& payload) {
  Bytes all(expected_data.begin(), expected_data.end());
  // The answer's last byte is left out because it is the value being compared. The test for an
  // empty payload guards the end() - 1.
  if (!payload.empty()) all.insert(all.end(), payload.begin(), payload.end() - 1);
  return packet::xor_bytes(all);
}

}  // namespace

// Inside the parentheses config means the parameter, which hides the member of the same name.
ProgramBinariesRecipe::ProgramBinariesRecipe(ProgramBinariesRecipeConfig config) : config(std::move(config)) {}

// An empty view counts as all 0xFF, but the callers pass chunks and packets of at least one byte.
bool ProgramBinariesRecipe::is_all_data_ff(ByteView data) {
  return std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// Cuts the data with the same helper as the sending loop, so both agree on which packets are all
// 0xFF. A run of 0xFF that crosses a packet border without filling a packet does not count.
bool ProgramBinariesRecipe::is_block_has_ff_packet(ByteView data) {
  const std::size_t count = packets_needed(data.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (is_all_data_ff(packet_of(data, i))) return true;
  }
  return false;
}

// The counters in result are added to and not reset here, so a second call on the same object
// would include the first call's numbers.
ProgramResult ProgramBinariesRecipe::execute(ProgramBinariesProtocol& agent, gateway::HciGateway& gateway) {
  auto& lg = log();
  const std::int64_t L = static_cast<std::int64_t>(config.data.size());
  const std::int64_t T = config.target_storage_addr;
  const std::int64_t E = T + L - 1;

  lg.debug("{}", RULE);
  lg.debug("[Agent] FIRMWARE PROGRAMMING STARTED");
  lg.debug("[Agent] Binary size: {} bytes (0x{:08X})", L, L);
  lg.debug("[Agent] Target storage address: 0x{:08X} - {:08X}", T, E);
  lg.debug("[Agent] RAM XOR verification: {}", enabled(config.check_ram_xor));
  lg.debug("[Agent] RRAM XOR verification: {}", enabled(config.check_rram_xor));
  lg.debug("{}", RULE);

  // Zero in either setting means not given, and both are then replaced by the loader's values,
  // even if the other one was set.
  if (config.ram_buffer_start == 0 || config.ram_buffer_size == 0) {
    lg.debug("[Agent] ram_buffer_start and ram_buffer_size not provided, Getting device info...");
    const DeviceInfo info = agent.get_device_info();
    config.ram_buffer_start = info.ram_buffer_start;
    config.ram_buffer_size = info.ram_buffer_size;
    lg.debug("[Agent] Device RAM buffer: 0x{:08X} - 0x{:08X} ({} bytes)", config.ram_buffer_start,
             config.ram_buffer_start + config.ram_buffer_size - 1, config.ram_buffer_size);
  }
  // Read after the fill-in above, so that it holds the loader's size when none was given.
  const std::int64_t Z = config.ram_buffer_size;
  // The chunk size divides the image: a size of 0 (or below) cannot cut it.
  if (Z <= 0) throw error::ValueError(fmt::format("Invalid ram_buffer_size: {}", Z));
  // Rounded up, and used just for the log lines: 20000 bytes with a buffer of 16384 make 2 chunks.
  // The loop itself ends on the byte offset.
  const std::int64_t N = (L + Z - 1) / Z;

  lg.debug("[Agent] Programming {} bytes in {} chunks (max {} bytes per chunk)...", L, N, Z);
  lg.debug("");
  lg.debug("[program_firmware] index_check_rsp={}, count_continue_packets={}", config.group_index_check_rsp,
           config.count_group_packets);

  const ByteView data(config.data);
  std::int64_t O = 0;
  std::int64_t A = T;
  // O is the offset in the image and A the storage address. Both move by the same amount in either
  // branch, so A stays at T + O.
  while (O < L) {
    // The last chunk may be shorter: with 20000 bytes and a buffer of 16384 the second one has
    // 3616.
    const std::int64_t C = std::min(L - O, Z);
    const ByteView chunk = data.subspan(static_cast<std::size_t>(O), static_cast<std::size_t>(C));
    const std::int64_t k = O / Z + 1;
    lg.debug("[Agent] === Chunk {}/{} ===", k, N);
    lg.debug("[Agent] Source: Binary offset 0x{:08X} - 0x{:08X} ({} bytes)", O, O + C - 1, C);

    // A skipped chunk leaves its storage range untouched, which is right only if that range
    // already reads 0xFF, hence the test of is_storage_erased.
    if (config.skip_send_ff_packets && config.is_storage_erased && is_all_data_ff(chunk)) {
      result.skiped_ff_chunks += 1;
      result.skiped_ff_size += C;
      O += C;
      A += C;
      // O has already moved on, so the figure includes this chunk. Multiplying before dividing
      // keeps the integer percentage: 16384 of 20000 gives 81. L cannot be 0 inside the loop.
      lg.info("[Agent] Chunk {}/{} skiped cause all 0xFF Progress: {}/{} bytes ({}%)", k, N, O, L, O * 100 / L);
      continue;
    }
    program_chunk(agent, gateway, chunk, C, A);
    O += C;
    A += C;
    lg.info("[Agent] Chunk {}/{} completed! Progress: {}/{} bytes ({}%)", k, N, O, L, O * 100 / L);
  }

  lg.debug("{}", RULE);
  lg.debug("[Agent] FIRMWARE PROGRAMMING COMPLETED SUCCESSFULLY!");
  lg.debug("[Agent] Total programmed: {} bytes (0x{:08X})", L, L);
  lg.debug("[Agent] Storage range: 0x{:08X} - 0x{:08X}", T, E);
  lg.debug("[Agent] Total chunks processed: {}", N);
  lg.debug("[Agent] Skiped all 0xFF chunks: {}", result.skiped_ff_chunks);
  lg.debug("[Agent] Skiped all 0xFF packets: {}", result.skiped_ff_packets);
  lg.debug("[Agent] Skiped all 0xFF size: {}", result.skiped_ff_size);
  lg.debug("{}", RULE);
  return result;
}

// The steps depend on their order, because each chunk is loaded at the same RAM address R and the
// next one overwrites it. The chunk must therefore be applied to storage before this method
// returns.
void ProgramBinariesRecipe::program_chunk(ProgramBinariesProtocol& agent, gateway::HciGateway& gateway,
                                          ByteView chunk_data, std::int64_t chunk_size,
                                          std::int64_t target_storage_addr) {
  auto& lg = log();
  const std::int64_t C = chunk_size;
  const std::int64_t A = target_storage_addr;
  const std::int64_t R = config.ram_buffer_start;
  lg.debug("[Agent] Target: Storage address 0x{:08X} - 0x{:08X} ({} bytes)", A, A + C - 1, C);
  lg.debug("[Agent] Programming {} bytes to RAM buffer at 0x{:08X}...", C, R);
  program_data_to_ram(agent, gateway, R, chunk_data);
  // Checked before the apply step, so a mismatch throws while the storage range of this chunk is
  // still unwritten.
  if (config.check_ram_xor) {
    lg.debug("[Agent] Verifying RAM data integrity at 0x{:08X} ({} bytes)...", R, C);
    verify_ram_integrity(gateway, R, C, chunk_data);
  }
  lg.debug("[Agent] Applying {} bytes from RAM 0x{:08X} to storage 0x{:08X}...", C, R, A);
  apply_ram_to_storage(gateway, R, A, C);
  // This check can come only after the apply step, so on a mismatch the chunk has already been
  // written to storage.
  if (config.check_rram_xor) {
    lg.debug("[Agent] Verifying storage XOR integrity at 0x{:08X} ({} bytes)...", A, C);
    verify_storage_xor_integrity(gateway, A, C, chunk_data);
  }
}

void ProgramBinariesRecipe::program_data_to_ram(ProgramBinariesProtocol& agent, gateway::HciGateway& gateway,
                                                std::int64_t start_address, ByteView data) {
  auto& lg = log();
  const std::int64_t group = config.count_group_packets;
  const std::int64_t index = config.group_index_check_rsp;
  lg.debug("[_program_data_to_ram] group_index_check_rsp={}, count_group_packets={}", index, group);
  // Positions in a group run from 0 to group - 1, so an index of 16 in groups of 16 would never
  // match. This is tested before the RAM buffer is erased or a packet is sent.
  if (index >= group) {
    throw MorvikAgentError(fmt::format("Invalid group_index_check_rsp: {} >= {}", index, group),
                           MorvikAgentErrorCode::PROG_WRITE_DATA_ARG_INVALID);
  }
  const std::size_t block_size = data.size();
  const bool skip = config.skip_send_ff_packets;

  // Packets left out below leave their part of the RAM buffer unwritten, and the apply step still
  // copies the whole chunk. The buffer must therefore be erased first, or bytes of the previous
  // chunk would reach storage in those places.
  if (skip) {
    auto start = Clock::now();
    const bool has_ff_packet = is_block_has_ff_packet(data);
    lg.debug("[Agent] Check has 0xFF packet time: {:.3f} ms", ms_since(start));
    if (has_ff_packet) {
      start = Clock::now();
      // The erase covers the whole buffer and has to come before the first packet, since it would
      // wipe data already loaded.
      agent.erase(config.ram_buffer_start, config.ram_buffer_size);
      lg.debug("[Agent] Has 0xFF packet, erasing RAM buffer. spent time: {:.3f} ms", ms_since(start));
    }
  }

  const std::size_t P = packets_needed(block_size);
  lg.debug("[Agent] Programming {} bytes in {} packets (max {} bytes per packet)", block_size, P,
           MAX_WRITE_DATA_PER_PACKET);

  // The last packet that actually goes out asks for an answer, so that no packet is applied
  // unconfirmed when the packets after it are left out as all 0xFF.
  std::size_t last_sent = P;  // none
  // Searches backwards; the condition tests i before lowering it, so the unsigned index does not
  // wrap inside the body. With 3 packets and the last all 0xFF, last_sent becomes 1. If all are
  // 0xFF it stays P, no index matches it and no answer is awaited.
  for (std::size_t i = P; i-- > 0;) {
    if (!(skip && is_all_data_ff(packet_of(data, i)))) {
      last_sent = i;
      break;
    }
  }

  // Starts again at 0 for each chunk and counts sent packets, not positions in the block.
  std::int64_t seq_no = 0;
  const std::size_t last_idx = P == 0 ? 0 : P - 1;
  for (std::size_t i = 0; i < P; ++i) {
    const ByteView packet = packet_of(data, i);
    // The address follows the position i, so a skipped packet leaves a gap instead of shifting the
    // rest: with a start of 0x20000, packet 2 goes to 0x201EE whether or not packet 1 was sent.
    const std::int64_t address = start_address + static_cast<std::int64_t>(i) * MAX_WRITE_DATA_PER_PACKET;
    if (skip && is_all_data_ff(packet)) {
      lg.debug("[Agent] Packet {}/{}: address=0x{:08X}, size={} - All 0xFF, skiped", i, last_idx, address,
               packet.size());
      result.skiped_ff_packets += 1;
      result.skiped_ff_size += static_cast<std::int64_t>(packet.size());
      continue;
    }
    // Taken after the skip test, so sequence numbers have no gaps: if packet 1 is skipped, packet
    // 2 is sent as number 1.
    const std::int64_t this_seq = seq_no++;
    const bool is_last_packet = i == last_sent;
    lg.debug("[Agent] Packet {}/{}: address=0x{:08X}, size={}", i, last_idx, address, packet.size());
    // With groups of 16 and index 15, the packets numbered 15, 31, 47 and so on ask for an answer.
    // Skipped packets do not count towards a group.
    const bool is_need_rsp = lib::floor_mod(this_seq, group) == index;
    gateway.prog_write_data_send_command(address, this_seq, packet, is_need_rsp || is_last_packet);
    // The last packet is excluded here because it is awaited below; if it also closes a group,
    // waiting twice would expect a second answer to one request.
    if (is_need_rsp && !is_last_packet) {
      lg.debug("[Agent] Add next checking packet {}", this_seq);
      lg.debug("[Agent] Start waiting packet {}", this_seq);
      await_response(gateway, this_seq);
    }
    if (is_last_packet) {
      lg.debug("[Agent] Start waiting last packet: {}", this_seq);
      await_response(gateway, this_seq);
    }
  }
  lg.debug("[Agent] Successfully programmed {} packets to RAM", P);
}

// Takes the next write-data answer and requires it to carry the number just sent. The sender waits
// after each packet that asks for an answer, so no more than one answer is due at a time and no
// list of open numbers is needed.
void ProgramBinariesRecipe::await_response(gateway::HciGateway& gateway, std::int64_t seq_no) {
  const auto evt = gateway.prog_write_data_wait_event();
  const std::optional<std::uint8_t> got = evt->seq_no();
  // An answer without a sequence number cannot be matched to a packet, so it fails under the same
  // error code as a wrong number.
  if (!got) {
    throw MorvikAgentError("Data packet failed: seq_no is None", MorvikAgentErrorCode::PROG_WRITE_UNEXCPECTED_SEQ_ID);
  }
  if (*got != seq_no) {
    throw MorvikAgentError(fmt::format("Data packet {} failed with wrong seq_no: {}", seq_no, *got),
                           MorvikAgentErrorCode::PROG_WRITE_UNEXCPECTED_SEQ_ID);
  }
}

void ProgramBinariesRecipe::verify_ram_integrity(gateway::HciGateway& gateway, std::int64_t address,
                                                 std::int64_t length, ByteView expected_data) {
  verify_xor(gateway, address, length, expected_data, "RAM", MorvikAgentErrorCode::XOR_RAM_MISMATCH);
}

void ProgramBinariesRecipe::verify_storage_xor_integrity(gateway::HciGateway& gateway, std::int64_t address,
                                                         std::int64_t length, ByteView expected_data) {
  verify_xor(gateway, address, length, expected_data, "Storage", MorvikAgentErrorCode::XOR_STORAGE_MISMATCH);
}

// The loader's XOR of a range against the host's XOR of the same data; `what` names the memory
// in the lines and the message ("RAM" or "Storage").
void ProgramBinariesRecipe::verify_xor(gateway::HciGateway& gateway, std::int64_t address, std::int64_t length,
                                       ByteView expected_data, std::string_view what, MorvikAgentErrorCode code) {
  auto& lg = log();
  // The request comes first because the expected value also depends on bytes of the answer.
  const auto evt = gateway.prog_xor_check_request(address, length);
  const std::optional<std::uint8_t> device = evt->xor_();
  // An answer without an XOR byte fails as an assertion, apart from the mismatch codes that tell
  // RAM and storage errors apart.
  error::ensure(device.has_value());
  // expected_data is the full chunk, including packets that were skipped, so their places in
  // memory must read 0xFF for the values to agree.
  const std::uint8_t expected = expected_xor(expected_data, evt->payload());
  lg.debug("[Agent] {} XOR check: device=0x{:02X}, expected=0x{:02X}", what, *device, expected);
  if (*device != expected) {
    throw MorvikAgentError(fmt::format("{} integrity verification failed: XOR mismatch (device=0x{:02X}, "
                                       "expected=0x{:02X})",
                                       what, *device, expected),
                           code);
  }
  lg.debug("[Agent] {} integrity verification passed", what);
}

// The source is the RAM buffer, which has to hold the complete chunk by now. The log line is
// written after the request returns, so it does not appear if the request throws.
void ProgramBinariesRecipe::apply_ram_to_storage(gateway::HciGateway& gateway, std::int64_t source_addr,
                                                 std::int64_t target_addr, std::int64_t length) {
  gateway.prog_apply_blk_request(source_addr, target_addr, length);
  log().debug("[Agent] Block applied: 0x{:08X} -> 0x{:08X} ({} bytes)", source_addr, target_addr, length);
}

}  // namespace morvik::agent
