// prog_qvr: programs a chip from an image archive: reads the archive's script, brings the
// loader up, erases every region the archive names, programs the RRAM images and then the flash
// images, and appends one row of run timings to "program_full_spend_time".
#pragma once

#include <memory>

#include "csv_report/timing_reports.h"
#include "record/record.h"
#include "task/device_operations.h"
#include "task/device_task_contexts.h"

namespace morvik::task {

class TaskProgramQvrFile {
 public:
  explicit TaskProgramQvrFile(TaskProgramQvrFileContext& ctx);
  void run();
  // The ports this attempt holds, which the run keeps for its next attempt.
  const std::vector<platform::SerialPortLock>& held_ports() const { return ops_.port_locks; }

 private:
  void run_body();

  TaskProgramQvrFileContext& ctx_;
  record::DateTime start_timestamp_;
  std::shared_ptr<csv_report::ProgramFullSpendTimeReport> full_report_;
  DeviceOperations ops_;
};

}  // namespace morvik::task
