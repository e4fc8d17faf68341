// The two diagnostics subcommands. diagno_tput times one throughput test at the programming baud
// rate; diagno_latency runs the loader's latency requests for RRAM and flash at three lengths
// and logs the averages. Both close only the loader's port in their final step: the reset
// support is released with the task object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "task/device_operations.h"
#include "task/device_task_contexts.h"

namespace morvik::task {

class TaskDiagnoTput {
 public:
  explicit TaskDiagnoTput(TaskDiagnoTputContext& ctx);
  void run();
  // The ports this attempt holds, which the run keeps for its next attempt.
  const std::vector<platform::SerialPortLock>& held_ports() const { return ops_.port_locks; }

 private:
  void run_body();

  TaskDiagnoTputContext& ctx_;
  DeviceOperations ops_;
};

// "Diagno throughput time: <ms> ms (<rate> kB/s)"; without the rate when no time was measured.
std::string diagno_tput_line(double elapsed_ms, std::int64_t data_len);

class TaskDiagnoLatency {
 public:
  static inline const std::vector<std::int64_t> TEST_DATA_LIST = {0x55, 0xAA};
  static inline const std::vector<std::int64_t> TEST_LEN_LIST = {4096, 8192, 16384};

  explicit TaskDiagnoLatency(TaskDiagnoLatencyContext& ctx);
  void run();
  // The ports this attempt holds, which the run keeps for its next attempt.
  const std::vector<platform::SerialPortLock>& held_ports() const { return ops_.port_locks; }

 private:
  void run_body();
  void run_diagno_latency(const std::string& result_title, const std::vector<std::int64_t>& test_data_list,
                          std::int64_t start_address, std::int64_t data_len);

  TaskDiagnoLatencyContext& ctx_;
  DeviceOperations ops_;
};

// "  <name>: <average> ms" followed by "(<rate> kB/s)" when the average is above 0.
std::string diagno_latency_average_line(const std::string& name, double average_ms, std::int64_t data_len);

}  // namespace morvik::task
