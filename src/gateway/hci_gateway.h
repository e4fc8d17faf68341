// One typed request per loader command over the loader's HciModule: each builds a fresh command
// of its family, writes it, waits for the family's Command Complete event with the command's own
// time-out, tests its status and hands the event back as received.
//
//   HciGateway gateway(hci_module);
//   auto info = gateway.prog_info_request();            // HciProgInfoRsp::EventCC
//   gateway.prog_write_data_send_command(addr, seq, data, /*is_need_rsp=*/true);
//   auto ack = gateway.prog_write_data_wait_event();     // read its seq_no
//
// Requests with an answer clear the read side and hold the packet module's write lock through
// their wait; the three send methods (write data, dump, throughput) hold it for the write alone,
// and write data does not clear, so answers to earlier packets survive for the separate waits.
// Time-outs are seconds. A non-zero status raises HciStatusError; a status outside the members
// of HciStatusErrorCode (1 to 12) carries the raw status as its reason, so 13 gives the code
// 101013 and 255 gives 101255. A missing status raises HciGatewayError EVENT_FORMAT_ERROR.
// No answer in time: the device read's READ_TIMEOUT.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/bytes_utils.h"
#include "lib/number_text.h"
#include "packet/hci/loader_commands.h"
#include "packet/hci_module.h"

namespace morvik::gateway {

namespace pkt = packet::hci;

class HciGateway {
 public:
  // The module must be there: AssertionFailure "HCI module must be available".
  explicit HciGateway(std::shared_ptr<packet::HciModule> hci_module);

  packet::HciModule& hci() const { return *hci_; }

  std::unique_ptr<pkt::HciProgInfoRsp::EventCC> prog_info_request();
  std::unique_ptr<pkt::HciProgBlkClean::EventCC> prog_blk_clean_request(std::int64_t start_addr, std::int64_t length,
                                                                        lib::Number timeout_s = 5);
  std::unique_ptr<pkt::HciProgBaudrateSet::EventCC> prog_baudrate_set_request(std::int64_t baudrate,
                                                                              std::int64_t delay_us);

  // Streamed: written without clearing and without waiting.
  void prog_write_data_send_command(std::int64_t address, std::int64_t seq_no, ByteView data, bool is_need_rsp = true);
  // The next write-data answer, from the queue first; status tested.
  std::unique_ptr<pkt::HciProgWriteData::EventCC> prog_write_data_wait_event(lib::Number timeout = 5.0);
  std::unique_ptr<pkt::HciProgWriteData::EventCC> prog_write_data_request(std::int64_t address, std::int64_t seq_no,
                                                                          ByteView data);

  std::unique_ptr<pkt::HciProgXorCheck::EventCC> prog_xor_check_request(std::int64_t address, std::int64_t length);
  std::unique_ptr<pkt::HciProgApplyBlk::EventCC> prog_apply_blk_request(std::int64_t source_addr,
                                                                        std::int64_t target_addr, std::int64_t length);
  std::unique_ptr<pkt::HciProgSha256Check::EventCC> prog_sha256_check_request(std::int64_t address,
                                                                              std::int64_t length);

  // Clearing write of the dump command; the answers are read with prog_dump_wait_event.
  void prog_dump_send_command(std::int64_t absolute_addr, std::int64_t data_length);
  std::unique_ptr<pkt::HciProgDump::EventCC> prog_dump_wait_event(lib::Number timeout_s = 15.0);

  // Clearing write of one throughput packet; mode 2 asks for an answer, 1 does not.
  void diagno_tput_send_command(std::int64_t mode, ByteView data);
  // The next throughput answer; its status is not tested.
  std::unique_ptr<pkt::HciDiagnoTput::EventCC> diagno_tput_wait_event(lib::Number timeout_s = 15.0);

  std::unique_ptr<pkt::HciDiagnoLatency::EventCC> diagno_latency_request(std::int64_t test_data,
                                                                         std::int64_t start_address,
                                                                         std::int64_t data_length);

  // The status test of every awaited answer.
  static void validate_command_complete_status(pkt::HciEventCommandComplete& evt, std::string_view hci_command_title);

 private:
  template <class Event>
  std::unique_ptr<Event> wait_event(lib::Number timeout_s);
  template <class Event>
  std::unique_ptr<Event> request(pkt::HciCommand& command, lib::Number timeout_s, std::string_view title);

  std::shared_ptr<packet::HciModule> hci_;
};

}  // namespace morvik::gateway
