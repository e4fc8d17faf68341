// Writes one image into flash or RRAM through the loader's RAM buffer, one buffer-full (chunk)
// at a time: stream the chunk into the RAM buffer in write-data packets of at most 247 bytes,
// optionally compare the RAM buffer's XOR, apply it to storage, optionally compare the storage's
// XOR. All-0xFF packets are left out once the RAM buffer has been cleaned, and all-0xFF chunks on
// storage known to be erased are left out altogether.
//
//   ProgramBinariesRecipe recipe({.data = image, .target_storage_addr = 0x200000,
//                                 .count_group_packets = 16, .group_index_check_rsp = 15});
//   ProgramResult skipped = recipe.execute(agent, gateway);
//
// In each group of count_group_packets sent packets the one whose sequence number leaves the
// remainder group_index_check_rsp asks for an answer, and so does the last packet actually sent
// in each fill; each answer is awaited before the next packet goes out.
#pragma once

#include <cstdint>

#include "agent/morvik_agent_types.h"
#include "error/errorcodes.h"
#include "gateway/hci_gateway.h"
#include "lib/bytes_utils.h"

namespace morvik::agent {

inline constexpr std::int64_t MAX_WRITE_DATA_PER_PACKET = 247;

// What the recipe needs of the agent.
class ProgramBinariesProtocol {
 public:
  virtual ~ProgramBinariesProtocol() = default;
  virtual DeviceInfo get_device_info() = 0;
  // Cleans `length` bytes from `start_addr` (to 0xFF) with the agent's default time-out.
  virtual void erase(std::int64_t start_addr, std::int64_t length) = 0;
};

struct ProgramBinariesRecipeConfig {
  Bytes data;                            // the whole image (required)
  std::int64_t target_storage_addr = 0;  // storage address of the image's first byte (required)
  bool check_ram_xor = true;
  bool check_rram_xor = true;         // the storage check, whichever storage is targeted
  std::int64_t ram_buffer_start = 0;  // 0: ask the loader
  std::int64_t ram_buffer_size = 0;   // 0: ask the loader; the most bytes per chunk
  std::int64_t count_group_packets = 1;
  std::int64_t group_index_check_rsp = 0;  // must be smaller than count_group_packets
  bool skip_send_ff_packets = true;
  bool is_storage_erased = false;
};

class ProgramBinariesRecipe {
 public:
  explicit ProgramBinariesRecipe(ProgramBinariesRecipeConfig config);

  // Programs the whole image; raises at the first failure. Writes the RAM buffer start and size
  // it used back into `config`.
  ProgramResult execute(ProgramBinariesProtocol& agent, gateway::HciGateway& gateway);

  // Every byte is 0xFF (true for no bytes).
  static bool is_all_data_ff(ByteView data);
  // Some packet of the block, cut as a fill cuts it, is all 0xFF (false for no bytes).
  static bool is_block_has_ff_packet(ByteView data);

  ProgramBinariesRecipeConfig config;
  ProgramResult result;

 private:
  void program_chunk(ProgramBinariesProtocol& agent, gateway::HciGateway& gateway, ByteView chunk_data,
                     std::int64_t chunk_size, std::int64_t target_storage_addr);
  void program_data_to_ram(ProgramBinariesProtocol& agent, gateway::HciGateway& gateway,
                           std::int64_t start_address, ByteView data);
  void await_response(gateway::HciGateway& gateway, std::int64_t seq_no);
  void verify_ram_integrity(gateway::HciGateway& gateway, std::int64_t address, std::int64_t length,
                            ByteView expected_data);
  void verify_storage_xor_integrity(gateway::HciGateway& gateway, std::int64_t address, std::int64_t length,
                                    ByteView expected_data);
  void verify_xor(gateway::HciGateway& gateway, std::int64_t address, std::int64_t length,
                  ByteView expected_data, std::string_view what, error::MorvikAgentErrorCode code);
  void apply_ram_to_storage(gateway::HciGateway& gateway, std::int64_t source_addr, std::int64_t target_addr,
                            std::int64_t length);
};

}  // namespace morvik::agent
