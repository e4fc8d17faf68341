// The records the operations take: each operation is built from its init record, and each of
// its methods that needs parameters takes one record of its own. The option groups of the
// device tasks (operation/option_groups.h) convert themselves into these records; the
// operations never read a task's context directly.
//
//   MorvikOperationInitContext init = task_ctx.to_morvik_init_context();
//   MorvikOperation op(init);
//   op.change_baudrate(task_ctx.to_change_baudrate_context());
//
// Every record is a plain struct with a field table (record/record.h): field names, types,
// defaults, descriptions and marks in declaration order. Integers are std::int64_t; time-outs
// in seconds are lib::Number, so a value given as a whole number prints without ".0".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/bytes_utils.h"
#include "error/enum_utils.h"
#include "lib/number_text.h"
#include "record/record.h"

namespace morvik::operation {

// What happens between the start byte and the XMODEM transfer.
enum class UploadFirstAction { WAIT_CRC, ASK_VERSION, SKIP };

// Where the loader runs: uploaded into RAM after a reset into boot mode, or resident in RRAM.
enum class MorvikBootSource { RAM, RRAM };

}  // namespace morvik::operation

template <>
struct morvik::EnumTraits<morvik::operation::UploadFirstAction> {
  static constexpr std::string_view name = "UploadFirstAction";
  static constexpr std::array members{
      EnumMember<operation::UploadFirstAction>{operation::UploadFirstAction::WAIT_CRC, "WAIT_CRC", "wait_crc"},
      EnumMember<operation::UploadFirstAction>{operation::UploadFirstAction::ASK_VERSION, "ASK_VERSION", "ask_ver"},
      EnumMember<operation::UploadFirstAction>{operation::UploadFirstAction::SKIP, "SKIP", "skip"},
  };
};

template <>
struct morvik::EnumTraits<morvik::operation::MorvikBootSource> {
  static constexpr std::string_view name = "MorvikBootSource";
  static constexpr std::array members{
      EnumMember<operation::MorvikBootSource>{operation::MorvikBootSource::RAM, "RAM", "ram"},
      EnumMember<operation::MorvikBootSource>{operation::MorvikBootSource::RRAM, "RRAM", "rram"},
  };
};

namespace morvik::operation {

// ---- the loader operation (MorvikOperation) ----

// Record "MorvikOperation.InitContext": the loader's port and the rate it is first opened at.
// Both fields carry the engineer-mode mark as metadata; this record is never a set of options.
struct MorvikOperationInitContext {
  std::string morvik_serial;  // required
  std::int64_t morvik_init_baudrate = 115200;

  static const record::RecordType& type();
  friend bool operator==(const MorvikOperationInitContext&, const MorvikOperationInitContext&) = default;
};

// Record "MorvikOperation.WaitBootEventContext".
struct WaitBootEventContext {
  lib::Number timeout = 3.0;  // seconds

  static const record::RecordType& type();
  friend bool operator==(const WaitBootEventContext&, const WaitBootEventContext&) = default;
};

// Record "MorvikOperation.ChangeBaudrateContext".
struct ChangeBaudrateContext {
  std::int64_t baudrate = 0;  // required
  std::int64_t delay_us = 1000;

  static const record::RecordType& type();
  friend bool operator==(const ChangeBaudrateContext&, const ChangeBaudrateContext&) = default;
};

// Record "MorvikOperation.ProgramBinaryContextBase": the programming settings shared by the
// two programming records below.
struct ProgramBinaryContextBase {
  std::int64_t target_address = 0;  // required
  bool check_ram_xor = false;
  bool check_rram_xor = false;
  bool check_program_sha256 = true;
  std::int64_t count_group_packets = 16;
  std::int64_t group_index_check_rsp = 15;
  bool skip_send_ff_packets = true;

  static const record::RecordType& type();
  friend bool operator==(const ProgramBinaryContextBase&, const ProgramBinaryContextBase&) = default;
};

// Record "MorvikOperation.ProgramBinFileContext": one image file, erased first when
// erase_size is not 0.
struct ProgramBinFileContext : ProgramBinaryContextBase {
  std::string bin_file_path;  // required
  std::int64_t erase_size = 0;
  lib::Number erase_timeout = 5.0;  // seconds

  static const record::RecordType& type();
  friend bool operator==(const ProgramBinFileContext&, const ProgramBinFileContext&) = default;
};

// Record "MorvikOperation.ProgramBinaryContext": one image held in memory.
struct ProgramBinaryContext : ProgramBinaryContextBase {
  std::string binary_title;  // required
  Bytes binary_data;         // required
  bool is_storage_erased = false;

  static const record::RecordType& type();
  friend bool operator==(const ProgramBinaryContext&, const ProgramBinaryContext&) = default;
};

// Record "MorvikOperation.DumpBinaryContext"; every field is required.
struct DumpBinaryContext {
  std::int64_t address = 0;
  std::int64_t size = 0;
  bool check_dump_sha256 = false;
  std::int64_t dump_timeout_s = 0;  // whole seconds

  static const record::RecordType& type();
  friend bool operator==(const DumpBinaryContext&, const DumpBinaryContext&) = default;
};

// Record "MorvikOperation.EraseDataContext"; an empty partition name means an unnamed range.
struct EraseDataContext {
  std::int64_t target_address = 0;  // required
  std::int64_t erase_size = 0;      // required
  std::string partition_name;
  lib::Number erase_timeout = 5.0;  // seconds

  static const record::RecordType& type();
  friend bool operator==(const EraseDataContext&, const EraseDataContext&) = default;
};

// ---- the XMODEM upload operation ----

// Record "XmodemOperation.InitContext". The millisecond fields are also offered in seconds.
struct XmodemOperationInitContext {
  std::string xmodem_serial;  // required
  std::string ram_image = "binfile/morvik.bin";
  bool xmodem_128 = false;
  UploadFirstAction upload_first_action = UploadFirstAction::ASK_VERSION;
  std::int64_t wait_time_before_upload_ms = 200;
  std::int64_t upload_timeout_ms = 10000;
  std::int64_t check_join_timeout_ms = 11;

  double wait_time_before_upload_s() const { return static_cast<double>(wait_time_before_upload_ms) / 1000.0; }
  double upload_timeout_s() const { return static_cast<double>(upload_timeout_ms) / 1000.0; }
  double check_join_interval_s() const { return static_cast<double>(check_join_timeout_ms) / 1000.0; }

  static const record::RecordType& type();
  friend bool operator==(const XmodemOperationInitContext&, const XmodemOperationInitContext&) = default;
};

// ---- the reset operation ----

// Record "ResetOperation.InitContext": the same four fields, defaults, descriptions and marks
// as the reset option group.
struct ResetOperationInitContext {
  std::string reset_support = "none";
  MorvikBootSource morvik_mode = MorvikBootSource::RAM;
  std::string jlink_sn;
  std::string reset_serial;

  static const record::RecordType& type();
  friend bool operator==(const ResetOperationInitContext&, const ResetOperationInitContext&) = default;
};

}  // namespace morvik::operation
