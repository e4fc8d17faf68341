// dump_bin: reads a range of the chip's storage through the loader and writes it into a file,
// new or merged into an existing file at an offset.
//
// The output is checked before any device step (a negative offset, an empty path, a missing
// folder, a file to merge into that cannot be opened for reading and writing). The output is
// written through platform/output_file.h: a failed dump or write never destroys the old file or
// leaves a partial dump under the output's name; a merge writes into the existing file in place;
// links are followed, and a device or FIFO is written in place and never replaced.
#pragma once

#include <filesystem>

#include "lib/bytes_utils.h"
#include "platform/advisory_lock.h"
#include "task/device_operations.h"
#include "task/device_task_contexts.h"

namespace morvik::task {

class TaskDumpBinFile {
 public:
  explicit TaskDumpBinFile(TaskDumpBinFileContext& ctx);
  void run();
  // The ports this attempt holds, which the run keeps for its next attempt.
  const std::vector<platform::SerialPortLock>& held_ports() const { return ops_.port_locks; }

 private:
  void run_body();

  TaskDumpBinFileContext& ctx_;
  DeviceOperations ops_;
};

// Refuses an output that cannot be written: a negative offset (ValueError), an empty path (as
// open("") refuses it), a folder that does not exist or, when merging, an existing file that does
// not open for reading and writing (OsError). Nothing is created.
void check_dump_output(const std::filesystem::path& output, std::int64_t offset, bool merge);

// Writes `data` at `offset` of `output`: in place over the old content when `merge` is set and
// the file exists (bytes outside the written range stay, a gap reads as zeros), otherwise as a
// new file of offset zeros and the data (platform/output_file.h). `held` is the exclusive lock of
// `output`, which the caller holds.
void write_dump_output(const std::filesystem::path& output, ByteView data, std::int64_t offset, bool merge,
                       const platform::ReplacedFileLock& held);

}  // namespace morvik::task
