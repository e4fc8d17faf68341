/*
 * Builds the run-time descriptions of the operations' context records, one field table per struct.
 * Each type() function fills a function-local static on its first call and hands out a reference
 * to that same object afterwards, so a table exists once and its address can stand for the type.
 * Defaults live in the struct initialisers, while the tables add the text name, descriptions and
 * marks. A member added to a struct therefore needs its own entry here, in declaration order, or
 * the table will not know it.
 */
#include "operation/operation_contexts.h"

namespace morvik::operation {

using record::engineer_mode;
using record::RecordBuilder;
using record::RecordType;
using record::required;

const RecordType& MorvikOperationInitContext::type() {
  using Self = MorvikOperationInitContext;
  // Initialisation of a local static runs once even when several threads make the first call
  // together. Only the port is required; the baudrate falls back to 115200 from the struct.
  static const RecordType t =
      RecordBuilder<Self>("MorvikOperation.InitContext")
          .field("morvik_serial", &Self::morvik_serial, required, "Serial port for morvik communication",
                 engineer_mode)
          .field("morvik_init_baudrate", &Self::morvik_init_baudrate, "Initial baudrate for morvik communication",
                 engineer_mode)
          .build();
  // The reference must keep pointing at the static: check_exact_context compares addresses, so
  // returning a fresh copy would make equal types look different.
  return t;
}

const RecordType& WaitBootEventContext::type() {
  using Self = WaitBootEventContext;
  // Nothing is required, so a record with no values given waits with the struct's 3.0 seconds.
  static const RecordType t = RecordBuilder<Self>("MorvikOperation.WaitBootEventContext")
                                  .field("timeout", &Self::timeout, "Timeout for waiting for boot event in seconds")
                                  .build();
  return t;
}

const RecordType& ChangeBaudrateContext::type() {
  using Self = ChangeBaudrateContext;
  // The struct starts baudrate at 0, which cannot show whether a value was given; the required
  // mark carries that fact. delay_us may be omitted and stays at 1000.
  static const RecordType t = RecordBuilder<Self>("MorvikOperation.ChangeBaudrateContext")
                                  .field("baudrate", &Self::baudrate, required, "Target baudrate")
                                  .field("delay_us", &Self::delay_us, "Delay in microseconds after baudrate change")
                                  .build();
  return t;
}

const RecordType& ProgramBinaryContextBase::type() {
  using Self = ProgramBinaryContextBase;
  // Only the address is required. Left alone, the remaining settings verify by SHA256, with both
  // XOR checks off.
  static const RecordType t =
      RecordBuilder<Self>("MorvikOperation.ProgramBinaryContextBase")
          .field("target_address", &Self::target_address, required, "Target storage address for programming")
          .field("check_ram_xor", &Self::check_ram_xor, "Enable RAM block XOR verification")
          .field("check_rram_xor", &Self::check_rram_xor, "Enable RRAM block XOR verification")
          .field("check_program_sha256", &Self::check_program_sha256, "Enable SHA256 verification")
          .field("count_group_packets", &Self::count_group_packets, "Count of group packets")
          .field("group_index_check_rsp", &Self::group_index_check_rsp, "Group index for response checking")
          .field("skip_send_ff_packets", &Self::skip_send_ff_packets, "Skip send all 0xFF packets")
          .build();
  return t;
}

const RecordType& ProgramBinFileContext::type() {
  using Self = ProgramBinFileContext;
  // Naming the parent links this table to the shared programming settings, so they are not listed
  // again. The link does not make the types interchangeable: an exact check against the base still
  // fails, because this is another RecordType object.
  static const RecordType t =
      RecordBuilder<Self>("MorvikOperation.ProgramBinFileContext")
          .parents<ProgramBinaryContextBase>()
          .field("bin_file_path", &Self::bin_file_path, required, "Path to binary file to program via morvik")
          .field("erase_size", &Self::erase_size, "Size of data to erase before programming")
          .field("erase_timeout", &Self::erase_timeout, "Timeout for erase operation")
          .build();
  return t;
}

const RecordType& ProgramBinaryContext::type() {
  using Self = ProgramBinaryContext;
  // Unlike the file variant, this record has no erase size or erase timeout, only a flag for
  // storage erased beforehand, which is false unless set.
  static const RecordType t =
      RecordBuilder<Self>("MorvikOperation.ProgramBinaryContext")
          .parents<ProgramBinaryContextBase>()
          .field("binary_title", &Self::binary_title, required, "Title of binary data")
          .field("binary_data", &Self::binary_data, required, "Binary data to program")
          .field("is_storage_erased", &Self::is_storage_erased, "Is storage erased before programming")
          .build();
  return t;
}

const RecordType& DumpBinaryContext::type() {
  using Self = DumpBinaryContext;
  // Even the SHA256 choice is required here, whereas the programming records default it to true.
  static const RecordType t =
      RecordBuilder<Self>("MorvikOperation.DumpBinaryContext")
          .field("address", &Self::address, required, "Target storage address for dumping")
          .field("size", &Self::size, required, "Size of data")
          .field("check_dump_sha256", &Self::check_dump_sha256, required, "Check SHA256 after dumping")
          .field("dump_timeout_s", &Self::dump_timeout_s, required, "Timeout for dump operation in seconds")
          .build();
  return t;
}

const RecordType& EraseDataContext::type() {
  using Self = EraseDataContext;
  // Address and size must both be given, since their initial 0 looks like an ordinary number.
  static const RecordType t = RecordBuilder<Self>("MorvikOperation.EraseDataContext")
                                  .field("target_address", &Self::target_address, required, "Target address for erase")
                                  .field("erase_size", &Self::erase_size, required, "Size of data to erase")
                                  .field("partition_name", &Self::partition_name, "Partition name for erase")
                                  .field("erase_timeout", &Self::erase_timeout, "Timeout for erase operation")
                                  .build();
  return t;
}

const RecordType& XmodemOperationInitContext::type() {
  using Self = XmodemOperationInitContext;
  // Times are listed in milliseconds only; the struct's *_s() helpers derive seconds, so the
  // default 200 becomes 0.2 and 11 becomes 0.011. The short name equals that of the loader's init
  // record, so a mismatch message can read "InitContext" on both sides.
  static const RecordType t =
      RecordBuilder<Self>("XmodemOperation.InitContext")
          .field("xmodem_serial", &Self::xmodem_serial, required, "Serial port for xmodem communication")
          .field("ram_image", &Self::ram_image, "Path to RAM image file to upload via xmodem")
          .field("xmodem_128", &Self::xmodem_128, "Use XMODEM128 instead of XMODEM1k")
          .field("upload_first_action", &Self::upload_first_action, "First action to perform after xmodem upload")
          .field("wait_time_before_upload_ms", &Self::wait_time_before_upload_ms,
                 "Wait time before upload in milliseconds")
          .field("upload_timeout_ms", &Self::upload_timeout_ms, "Timeout for xmodem upload in milliseconds")
          .field("check_join_timeout_ms", &Self::check_join_timeout_ms, "Timeout for join check in milliseconds")
          .build();
  return t;
}

const RecordType& ResetOperationInitContext::type() {
  using Self = ResetOperationInitContext;
  // No field is required: an untouched record holds "none" for reset_support, RAM for morvik_mode
  // and two empty strings.
  static const RecordType t =
      RecordBuilder<Self>("ResetOperation.InitContext")
          .field("reset_support", &Self::reset_support, "Reset support implementation (jlinkob, rts)", engineer_mode)
          .field("morvik_mode", &Self::morvik_mode, "Morvik mode (ram, rram)", engineer_mode)
          .field("jlink_sn", &Self::jlink_sn, "J-Link serial number (for jlinkob reset support)", engineer_mode)
          .field("reset_serial", &Self::reset_serial, "Serial port for RTS reset support", engineer_mode)
          .build();
  return t;
}

}  // namespace morvik::operation
