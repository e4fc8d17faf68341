// The context records of the five device subcommands. Each combines the option groups of
// operation/option_groups.h (its parents, in order) with the subcommand's own fields; the field
// table of each record is the subcommand's list of options.
//
//   TaskProgramBinFileContext ctx;          // filled from the command line
//   ProgramBinFileContext p = ctx.to_program_binary_file_context();
#pragma once

#include <cstdint>
#include <string>

#include "lib/bytes_utils.h"
#include "operation/operation_contexts.h"
#include "operation/option_groups.h"
#include "record/record.h"

namespace morvik::task {

// prog_bin: one raw binary file at one address, optionally erasing a region first.
struct TaskProgramBinFileContext : operation::TaskResetSupportContextBase, operation::TaskProgramContextBase {
  std::string bin_path;             // required
  std::int64_t target_address = 0;  // required
  std::int64_t erase_size = 0;      // bytes
  // erase_timeout is the programming group's field, declared again with its own default.
  TaskProgramBinFileContext() { erase_timeout = 5.0; }

  operation::ProgramBinFileContext to_program_binary_file_context() const;

  static const record::RecordType& type();
};

// prog_qvr: every load and erase command of an archive.
struct TaskProgramQvrFileContext : operation::TaskResetSupportContextBase, operation::TaskProgramContextBase {
  std::string qvr_path;  // required
  TaskProgramQvrFileContext() { erase_timeout = 5.0; }

  operation::ProgramBinaryContext to_program_binary_context(std::string binary_title, Bytes binary_data,
                                                            std::int64_t target_address,
                                                            bool is_storage_erased) const;

  static const record::RecordType& type();
};

// dump_bin: a storage range into a file, new or merged into an existing one.
struct TaskDumpBinFileContext : operation::TaskResetSupportContextBase,
                                operation::TaskMorvikContextBase,
                                operation::TaskFuncChangeBaudrateContextBase {
  std::string output;              // required
  std::int64_t address = 0;        // required
  bool merge_exist_file = false;
  std::int64_t output_offset = 0;  // bytes
  std::int64_t size = 0;           // required, bytes
  bool skip_check_sha256 = false;
  std::int64_t dump_timeout_s = 300;

  operation::DumpBinaryContext to_dump_binary_context() const;

  static const record::RecordType& type();
};

// diagno_tput: the throughput test at the programming baud rate.
struct TaskDiagnoTputContext : operation::TaskResetSupportContextBase,
                               operation::TaskMorvikContextBase,
                               operation::TaskFuncChangeBaudrateContextBase {
  std::int64_t data_len = 0;  // required
  std::int64_t count_group_packets = 16;
  std::int64_t timeout = 15;  // seconds, for each awaited answer

  static const record::RecordType& type();
};

// diagno_latency: the latency tests at the initial baud rate; an address of 0 turns its series off.
struct TaskDiagnoLatencyContext : operation::TaskResetSupportContextBase, operation::TaskMorvikContextBase {
  std::int64_t rram_address = 0x15000;
  std::int64_t flash_address = 0x215000;

  static const record::RecordType& type();
};

}  // namespace morvik::task
