// The option groups of the device tasks. Each group is a record type whose fields become the
// options of the device subcommands (the command-line helper reads the merged field table of a
// task's context record), and which converts itself into the records the operations take.
//
// A task's context record combines groups by deriving from them and listing them as parents:
//   struct TaskProgramBinFileContext : TaskResetSupportContextBase, TaskProgramContextBase {
//     std::string bin_path; ...
//     static const record::RecordType& type();  // RecordBuilder<...>().parents<TaskResetSupportContextBase,
//   };                                          //   TaskProgramContextBase>().field("bin_path", ...)
//   ResetOperation reset(ctx.to_reset_operation_init_context());
//   XmodemOperation xmodem(ctx.to_xmodem_init_context());   // fills in the upload port first
//   MorvikOperation morvik(ctx.to_morvik_init_context());
//
// Group hierarchy: TaskMorvikContextBase derives from TaskXmodemContextBase and declares
// xmodem_serial again (optional there, empty meaning "the loader's port");
// TaskProgramContextBase derives from TaskMorvikContextBase and
// TaskFuncChangeBaudrateContextBase; TaskResetSupportContextBase stands alone.
#pragma once

#include <cstdint>
#include <string>

#include "lib/number_text.h"
#include "operation/operation_contexts.h"
#include "record/record.h"

namespace morvik::operation {

// The upload group: the upload of the loader image into the chip's RAM by XMODEM.
struct TaskXmodemContextBase {
  std::string xmodem_serial;  // required here; optional from TaskMorvikContextBase on
  std::string ram_image = "binfile/morvik.bin";
  bool xmodem_128 = false;
  UploadFirstAction upload_first_action = UploadFirstAction::ASK_VERSION;
  std::int64_t wait_time_before_upload_ms = 200;
  std::int64_t upload_timeout_ms = 10000;
  std::int64_t check_join_timeout_ms = 11;

  // Copies the seven upload fields unchanged (an empty port stays empty).
  XmodemOperationInitContext to_xmodem_init_context() const;

  static const record::RecordType& type();
  friend bool operator==(const TaskXmodemContextBase&, const TaskXmodemContextBase&) = default;
};

// The connection group: the serial connection to the loader, with the upload settings.
struct TaskMorvikContextBase : TaskXmodemContextBase {
  std::string serial;  // required
  std::int64_t morvik_init_baudrate = 115200;

  // Hides the upload group's conversion: an empty xmodem_serial is first set, in this record,
  // to `serial`, so the loader is uploaded through its own port unless another one was given.
  // The filled-in port stays in the context record, so later attempts find it there; on a
  // const record the same fallback applies to the result only.
  XmodemOperationInitContext to_xmodem_init_context();
  XmodemOperationInitContext to_xmodem_init_context() const;
  MorvikOperationInitContext to_morvik_init_context() const;

  static const record::RecordType& type();
  friend bool operator==(const TaskMorvikContextBase&, const TaskMorvikContextBase&) = default;
};

// The baud-rate group: the switch of both ends to the working rate.
struct TaskFuncChangeBaudrateContextBase {
  std::int64_t baudrate = 1000000;
  std::int64_t change_baudrate_delay_us = 1000;

  ChangeBaudrateContext to_change_baudrate_context() const;

  static const record::RecordType& type();
  friend bool operator==(const TaskFuncChangeBaudrateContextBase&, const TaskFuncChangeBaudrateContextBase&) =
      default;
};

// The programming group, over the connection and baud-rate groups.
struct TaskProgramContextBase : TaskMorvikContextBase, TaskFuncChangeBaudrateContextBase {
  bool check_ram_xor = false;
  bool check_rram_xor = false;
  bool skip_check_sha256 = false;
  bool skip_send_ff_packets = true;
  std::int64_t count_group_packets = 16;
  std::int64_t group_index_check_rsp = 15;
  lib::Number erase_timeout = 10.0;  // seconds; read by the tasks, not converted

  // The programming settings for one target address; check_program_sha256 is the negation of
  // skip_check_sha256. Nothing else (erase_timeout included) goes into the record.
  ProgramBinaryContextBase to_program_binary_context_base(std::int64_t target_address) const;

  static const record::RecordType& type();
  friend bool operator==(const TaskProgramContextBase&, const TaskProgramContextBase&) = default;
};

// The reset group: which reset support, where the loader runs, the probe and the RTS port.
struct TaskResetSupportContextBase {
  std::string reset_support = "none";
  MorvikBootSource morvik_mode = MorvikBootSource::RAM;
  std::string jlink_sn;
  std::string reset_serial;

  ResetOperationInitContext to_reset_operation_init_context() const;

  static const record::RecordType& type();
  friend bool operator==(const TaskResetSupportContextBase&, const TaskResetSupportContextBase&) = default;
};

}  // namespace morvik::operation
