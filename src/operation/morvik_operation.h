// The host's end of one connection to the loader (Morvik) on the chip: open the loader's port
// and stack the packet module, gateway and agent on it, wait for the boot event, move the link
// to the working baud rate, read the loader information, then program, verify, dump and erase.
//
//   MorvikOperation op(task_ctx.to_morvik_init_context(), start_time, full_report);
//   op.init_morvik_serial();
//   op.wait_for_boot_event();                       // 3.0 s
//   op.change_baudrate(task_ctx.to_change_baudrate_context());
//   op.get_prog_info();                             // RAM buffer start and size
//   op.program_binary_file(file_ctx);               // erase, program, SHA-256, timing row
//   Bytes back = op.dump_binary(dump_ctx);
//   op.close_morvik_serial();                       // in the task's final step
//
// Everything runs on the caller's thread; errors of the layers below pass through unchanged.
// One object serves one attempt of a task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/morvik_agent.h"
#include "csv_report/timing_reports.h"
#include "deviceio/serial_io_module.h"
#include "gateway/hci_gateway.h"
#include "lib/bytes_utils.h"
#include "operation/operation_contexts.h"
#include "packet/hci_module.h"
#include "record/record.h"

namespace morvik::operation {

class MorvikOperation {
 public:
  using InitContext = MorvikOperationInitContext;
  using WaitBootEventContext = operation::WaitBootEventContext;
  using ChangeBaudrateContext = operation::ChangeBaudrateContext;
  using DumpBinaryContext = operation::DumpBinaryContext;
  using EraseDataContext = operation::EraseDataContext;
  using ProgramBinaryContextBase = operation::ProgramBinaryContextBase;
  using ProgramBinFileContext = operation::ProgramBinFileContext;
  using ProgramBinaryContext = operation::ProgramBinaryContext;
  using FullReport = csv_report::ProgramFullSpendTimeReport;

  // Stores its arguments and logs; opens nothing. The programming tasks pass their start time
  // and their full-process timing record, which the programming steps add into.
  explicit MorvikOperation(InitContext ctx, std::optional<record::DateTime> start_timestamp = std::nullopt,
                           std::shared_ptr<FullReport> full_report = nullptr);

  // ---- connection ----
  // Opens the port at the initial rate (input waiting there is discarded) and builds the chain.
  // An operation whose port is still open closes it first. A rate the port cannot take
  // (platform::checked_baudrate) is a ValueError, and no port is opened.
  void init_morvik_serial();
  // ValueError "Agent not initialized - call init_morvik_serial first" before the chain exists.
  void wait_for_boot_event(const WaitBootEventContext& ctx = default_wait_boot_event_context());
  // Skipped when the target equals the initial rate; otherwise the command goes out at the
  // current rate, then 10 ms, then the port is reopened at the target rate. A target outside the
  // packet's unsigned 32-bit field is the packet's ValueError ("Cannot pack value ..."), one that
  // fits it but not the port platform::checked_baudrate's ("Not a valid baudrate: ..."), both
  // after the "Changing baudrate to" line and before anything is sent.
  void change_baudrate(const ChangeBaudrateContext& ctx);
  // Keeps the loader's RAM buffer start and size; always true.
  bool get_prog_info();
  // Closes an open port; does nothing (and logs nothing) otherwise.
  void close_morvik_serial();

  // ---- dump and erase ----
  Bytes dump_binary(const DumpBinaryContext& ctx);
  // MorvikTaskError DUMP_CHECK_SHA256_MISMATCH unless the loader's digest of the range starts
  // with the first 16 bytes of the SHA-256 of binary_data.
  void check_sha256(std::int64_t target_address, std::int64_t size, ByteView binary_data);
  // An erase of size 0 logs a debug line and needs no connection.
  void erase_data(const EraseDataContext& ctx);

  // ---- programming ----
  void program_binary_file(const ProgramBinFileContext& ctx);
  // Programs, verifies, writes the image's timing row and adds into the full-process record.
  void program_binary(const ProgramBinaryContext& ctx);
  agent::ProgramResult run_programming_phase(const ProgramBinaryContext& ctx);
  void run_verification_phase(const ProgramBinaryContext& ctx);

  // The record used when wait_for_boot_event is called without one (3.0 s), made once.
  static const WaitBootEventContext& default_wait_boot_event_context();

  // ---- state ----
  const InitContext& ctx() const { return ctx_; }
  const std::shared_ptr<deviceio::SerialIoModule>& morvik_serial_module() const { return morvik_serial_module_; }
  const std::shared_ptr<packet::HciModule>& hci_module() const { return hci_module_; }
  const std::shared_ptr<gateway::HciGateway>& gateway() const { return gateway_; }
  // The diagnostics tasks use the agent directly.
  const std::shared_ptr<agent::MorvikAgent>& agent() const { return agent_; }
  std::int64_t ram_buffer_start() const { return ram_buffer_start_; }
  std::int64_t ram_buffer_size() const { return ram_buffer_size_; }
  const std::optional<record::DateTime>& start_timestamp() const { return start_timestamp_; }
  const std::shared_ptr<FullReport>& full_report() const { return full_report_; }

 private:
  InitContext ctx_;
  std::shared_ptr<deviceio::SerialIoModule> morvik_serial_module_;
  std::shared_ptr<packet::HciModule> hci_module_;
  std::shared_ptr<gateway::HciGateway> gateway_;
  std::shared_ptr<agent::MorvikAgent> agent_;
  std::int64_t ram_buffer_start_ = 0;
  std::int64_t ram_buffer_size_ = 0;
  std::optional<record::DateTime> start_timestamp_;
  std::shared_ptr<FullReport> full_report_;
};

// The rate of the programming line, bytes per millisecond with two decimals ("47.63"), or
// "n/a" when the programming took under a millisecond and no rate can be computed.
std::string programming_rate_text(std::int64_t size, std::int64_t programming_ms);
// The measure of the dump line: "2345.678(27.939 kB/s) ms" for 65536 bytes in 2.345678 s; the
// rate reads "n/a" when no time was measured.
std::string dump_time_text(std::int64_t size, double seconds);
// The skip part of the programming line: "" when nothing was left out, else for example
// ", skip 1 chunks, skip 2 packets, total skip 4590 bytes".
std::string skip_text(const agent::ProgramResult& result);

}  // namespace morvik::operation
