// prog_bin: programs one raw binary file into the chip's storage at one address, optionally
// erasing a region there first, and appends one row of run timings to
// "program_full_spend_time".
//
//   TaskProgramBinFile task(ctx);   // reads the two file sizes, builds the three operations
//   task.run();                     // bring-up, baud rate, loader information, programming
#pragma once

#include <memory>

#include "csv_report/timing_reports.h"
#include "record/record.h"
#include "task/device_operations.h"
#include "task/device_task_contexts.h"

namespace morvik::task {

class TaskProgramBinFile {
 public:
  explicit TaskProgramBinFile(TaskProgramBinFileContext& ctx);
  void run();
  // The ports this attempt holds, which the run keeps for its next attempt.
  const std::vector<platform::SerialPortLock>& held_ports() const { return ops_.port_locks; }

 private:
  void run_body();

  TaskProgramBinFileContext& ctx_;
  record::DateTime start_timestamp_;
  std::shared_ptr<csv_report::ProgramFullSpendTimeReport> full_report_;
  DeviceOperations ops_;
};

}  // namespace morvik::task
