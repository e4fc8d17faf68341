// The loader-level operations of the host, one method each, over one HciGateway: the boot-event
// wait, loader information, baud rate, erase, programming (through ProgramBinariesRecipe),
// SHA-256 read-back, dump, and the throughput and latency tests.
//
//   MorvikAgent agent(gateway);
//   agent.wait_boot_event(3.0);
//   DeviceInfo info = agent.get_device_info();
//   ProgramResult r = agent.program_binaries({.data = image, .target_storage_addr = 0x200000,
//                                             .check_ram_xor = false, .check_rram_xor = false,
//                                             .count_group_packets = 16, .group_index_check_rsp = 15});
//
// Every method runs on the caller's thread and reports failure only by raising. Time-outs are
// seconds.
#pragma once

#include <cstdint>
#include <memory>

#include "agent/morvik_agent_types.h"
#include "agent/program_binaries_recipe.h"
#include "gateway/hci_gateway.h"
#include "lib/bytes_utils.h"
#include "lib/number_text.h"

namespace morvik::agent {

// Bytes of a throughput-test packet that are not filler, and the largest packet the test sends.
inline constexpr std::int64_t DIAGNO_TPUT_HEADER_SIZE = 7;
inline constexpr std::int64_t MAX_DIAGNO_TPUT_DATA_LENGTH = 254;

class MorvikAgent : public ProgramBinariesProtocol {
 public:
  explicit MorvikAgent(std::shared_ptr<gateway::HciGateway> gateway);

  gateway::HciGateway& gateway() const { return *gateway_; }

  // Waits for the loader's boot event; others read meanwhile stay queued. MorvikAgentError
  // WAIT_BOOT_EVENT_TIMEOUT when other events used up the time (the packet error nested in it);
  // a silent loader gives the device read's READ_TIMEOUT.
  void wait_boot_event(lib::Number timeout_s = 5.0);
  DeviceInfo get_device_info() override;
  // The loader's side only: the caller reopens its own port at the new rate afterwards.
  void set_baudrate(std::int64_t baudrate = 115200, std::int64_t delay_us = 1000);
  void erase(std::int64_t start_addr, std::int64_t length) override { erase(start_addr, length, 5.0); }
  void erase(std::int64_t start_addr, std::int64_t length, lib::Number timeout_s);
  // Runs one ProgramBinariesRecipe on these settings with this agent and its gateway.
  ProgramResult program_binaries(ProgramBinariesRecipeConfig settings);
  // The first 16 bytes of the loader's SHA-256 digest of the range, as received.
  Bytes cal_sha256_from_device(std::int64_t target_storage_addr, std::int64_t data_length);
  // The range read back, exactly data_length bytes (surplus of the last answer is cut).
  Bytes dump_data(std::int64_t absolute_addr, std::int64_t data_length, lib::Number timeout_s = 15.0);
  // data_length bytes on the wire in packets of at most 254; every count_group_packets-th packet
  // and the last one ask for an answer, which is awaited and whose status is tested (a non-zero
  // status raises HciStatusError, as diagno_latency's does). A group size of 0 is a ValueError.
  void diagno_tput(std::int64_t data_length, std::int64_t count_group_packets = 1, lib::Number timeout_s = 15.0);
  DiagnoTputResult diagno_latency(std::int64_t test_data, std::int64_t start_address, std::int64_t data_length);

 private:
  std::shared_ptr<gateway::HciGateway> gateway_;
};

}  // namespace morvik::agent
