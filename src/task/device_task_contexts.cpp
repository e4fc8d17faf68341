/*
 * Turns the option records of the device subcommands into the narrower contexts the loader
 * operation works with, and describes each record's options in a field table. The two programming
 * conversions start from the part that to_program_binary_context_base fills for a target address
 * and add their own fields on top, while the dump conversion sets its fields one by one. Each
 * type() builds its table on the first call and returns the same object from then on, so callers
 * may keep pointers to it and to its fields.
 */
#include "task/device_task_contexts.h"

#include <utility>

namespace morvik::task {

using operation::TaskFuncChangeBaudrateContextBase;
using operation::TaskMorvikContextBase;
using operation::TaskProgramContextBase;
using operation::TaskResetSupportContextBase;
using record::RecordBuilder;
using record::RecordType;
using record::required;

operation::ProgramBinFileContext TaskProgramBinFileContext::to_program_binary_file_context() const {
  operation::ProgramBinFileContext c;
  // The cast makes this assignment fill only the base part of c. An option added to the shared
  // base travels along by itself, but a field that belongs to this record alone has to be copied
  // by hand below or it keeps its default.
  static_cast<operation::ProgramBinaryContextBase&>(c) = to_program_binary_context_base(target_address);
  c.bin_file_path = bin_path;
  c.erase_size = erase_size;
  c.erase_timeout = erase_timeout;
  return c;
}

const RecordType& TaskProgramBinFileContext::type() {
  using Self = TaskProgramBinFileContext;
  // A function-local static is initialised once, even when threads race for the first call.
  // erase_timeout is listed again although the programming group already brings it: the
  // constructor gives it another default, and a lookup by name has to report 5.0 for this record.
  static const RecordType t =
      RecordBuilder<Self>("TaskProgramBinFileContext")
          .parents<TaskResetSupportContextBase, TaskProgramContextBase>()
          .field("bin_path", &Self::bin_path, required, "Path to binary file to program via morvik")
          .field("target_address", &Self::target_address, required, "Target storage address for programming")
          .field("erase_size", &Self::erase_size, "Size of data to erase before programming")
          .field("erase_timeout", &Self::erase_timeout, "Timeout for erase operation", record::in_seconds)
          .build();
  return t;
}

operation::ProgramBinaryContext TaskProgramQvrFileContext::to_program_binary_context(std::string binary_title,
                                                                                     Bytes binary_data,
                                                                                     std::int64_t target_address,
                                                                                     bool is_storage_erased) const {
  operation::ProgramBinaryContext c;
  static_cast<operation::ProgramBinaryContextBase&>(c) = to_program_binary_context_base(target_address);
  // Title and data come in by value and are moved on, so a caller that hands over a temporary or
  // moves its image in pays for no second copy of a large image.
  c.binary_title = std::move(binary_title);
  c.binary_data = std::move(binary_data);
  // This comes from the caller for each image and not from an option, because one archive can hold
  // images for erased and for unerased ranges.
  c.is_storage_erased = is_storage_erased;
  return c;
}

const RecordType& TaskProgramQvrFileContext::type() {
  using Self = TaskProgramQvrFileContext;
  static const RecordType t = RecordBuilder<Self>("TaskProgramQvrFileContext")
                                  .parents<TaskResetSupportContextBase, TaskProgramContextBase>()
                                  .field("qvr_path", &Self::qvr_path, required,
                                         "Path to .qvr file to program via fast-load")
                                  .field("erase_timeout", &Self::erase_timeout, "Timeout for erase operation",
                                         record::in_seconds)
                                  .build();
  return t;
}

operation::DumpBinaryContext TaskDumpBinFileContext::to_dump_binary_context() const {
  operation::DumpBinaryContext c;
  c.address = address;
  c.size = size;
  // The option says what to skip and the context says what to check, so the flag is inverted: the
  // default false becomes true, and a plain dump is verified.
  c.check_dump_sha256 = !skip_check_sha256;
  c.dump_timeout_s = dump_timeout_s;
  return c;
}

const RecordType& TaskDumpBinFileContext::type() {
  using Self = TaskDumpBinFileContext;
  // Parents come first, so the options start with theirs. The order of the field calls shows in
  // the table: the required ones read serial, output, address, size.
  static const RecordType t =
      RecordBuilder<Self>("TaskDumpBinFileContext")
          .parents<TaskResetSupportContextBase, TaskMorvikContextBase, TaskFuncChangeBaudrateContextBase>()
          .field("output", &Self::output, required, "Path to binary file to dump via morvik")
          .field("address", &Self::address, required, "Target storage address for dumping")
          .field("merge_exist_file", &Self::merge_exist_file, "Merge existing file")
          .field("output_offset", &Self::output_offset, "Offset address of output file")
          .field("size", &Self::size, required, "Size of data")
          .field("skip_check_sha256", &Self::skip_check_sha256, "Disable SHA256 verification")
          .field("dump_timeout_s", &Self::dump_timeout_s, "Timeout for dump operation in seconds", record::in_seconds)
          .build();
  return t;
}

const RecordType& TaskDiagnoTputContext::type() {
  using Self = TaskDiagnoTputContext;
  static const RecordType t =
      RecordBuilder<Self>("TaskDiagnoTputContext")
          .parents<TaskResetSupportContextBase, TaskMorvikContextBase, TaskFuncChangeBaudrateContextBase>()
          .field("data_len", &Self::data_len, required, "Data length")
          .field("count_group_packets", &Self::count_group_packets, "Count of group packets")
          .field("timeout", &Self::timeout, "Timeout for diagno throughput operation in seconds", record::in_seconds)
          .build();
  return t;
}

const RecordType& TaskDiagnoLatencyContext::type() {
  using Self = TaskDiagnoLatencyContext;
  // Without the baud-rate group among the parents this subcommand has no baudrate option. Neither
  // address is required, so the defaults of the record apply when they are left out.
  static const RecordType t = RecordBuilder<Self>("TaskDiagnoLatencyContext")
                                  .parents<TaskResetSupportContextBase, TaskMorvikContextBase>()
                                  .field("rram_address", &Self::rram_address, "Start address for RRAM")
                                  .field("flash_address", &Self::flash_address, "Start address for flash")
                                  .build();
  return t;
}

}  // namespace morvik::task
