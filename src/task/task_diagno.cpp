/*
 * Times data transfers through the loader and logs the result, as one throughput run or as
 * averaged latencies. In both tasks run() hands run_body() and a closing step to the shared device
 * frame, and run_body() brings the device up to the loader port and waits for the boot event
 * before it sends a request. The throughput path also changes the baud rate and measures the time
 * on the host; the latency path adds up the times found in the agent's results. The two line
 * functions only build text, so they work without a device.
 */
#include "task/task_diagno.h"

#include <chrono>

#include <fmt/format.h>

#include "error/plain_errors.h"
#include "error/enum_utils.h"
#include "logger/logging.h"
#include "task/device_task.h"

namespace morvik::task {
namespace {

logging::Logger& tput_logger() {
  static logging::Logger& log = logging::get_logger("Task.task_diagno_tput");
  return log;
}

logging::Logger& latency_logger() {
  static logging::Logger& log = logging::get_logger("Task.task_diagno_latency");
  return log;
}

// 4096 shows as 0X1000.
std::string length_form(std::int64_t n) { return fmt::format("{:#04X}", n); }

}  // namespace

// ---- throughput ----

std::string diagno_tput_line(double elapsed_ms, std::int64_t data_len) {
  // A time of 0 or below leaves the rate out, which also avoids a division by zero. Bytes per
  // millisecond equal kB/s with a kB of 1000 bytes: 10000 bytes in 250 ms give 40.000 kB/s.
  if (elapsed_ms > 0) {
    return fmt::format("Diagno throughput time: {:.3f} ms ({:.3f} kB/s)", elapsed_ms,
                       static_cast<double>(data_len) / elapsed_ms);
  }
  return fmt::format("Diagno throughput time: {:.3f} ms", elapsed_ms);
}

// The context is kept by reference and read again in run(), so it must outlive the task.
TaskDiagnoTput::TaskDiagnoTput(TaskDiagnoTputContext& ctx) : ctx_(ctx), ops_(DeviceOperations::build(ctx)) {}

void TaskDiagnoTput::run() {
  run_in_device_frame(tput_logger(), "TaskDiagnoTput", enum_text(ctx_.morvik_mode), [this] { run_body(); },
                      {[this] { ops_.close_loader_port(); }});
}

void TaskDiagnoTput::run_body() {
  // The test asks for an answer after each group; a group of none would never be answered.
  if (ctx_.count_group_packets < 1) {
    throw error::ValueError(
        fmt::format("count_group_packets must be at least 1, got {}", ctx_.count_group_packets));
  }
  ops_.bring_up_to_loader_port(ctx_.morvik_mode);
  auto& morvik = *ops_.morvik_operation;
  morvik.wait_for_boot_event();
  morvik.change_baudrate(ctx_.to_change_baudrate_context());
  error::ensure(morvik.agent() != nullptr, "Agent not initialized");
  // The clock starts after the boot wait and the baud change, so neither counts as test time. It
  // is a steady clock, so a change of the system time cannot distort the result.
  const auto start = std::chrono::steady_clock::now();
  morvik.agent()->diagno_tput(ctx_.data_len, ctx_.count_group_packets, lib::Number(static_cast<long long>(ctx_.timeout)));
  const double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  tput_logger().info("{}", diagno_tput_line(elapsed_ms, ctx_.data_len));
}

// ---- latency ----

std::string diagno_latency_average_line(const std::string& name, double average_ms, std::int64_t data_len) {
  std::string rate;
  if (average_ms > 0) rate = fmt::format("({:.3f} kB/s)", static_cast<double>(data_len) / average_ms);
  return fmt::format("  {}: {:.1f} ms{}", name, average_ms, rate);
}

TaskDiagnoLatency::TaskDiagnoLatency(TaskDiagnoLatencyContext& ctx) : ctx_(ctx), ops_(DeviceOperations::build(ctx)) {}

void TaskDiagnoLatency::run() {
  run_in_device_frame(latency_logger(), "TaskDiagnoLatency", enum_text(ctx_.morvik_mode), [this] { run_body(); },
                      {[this] { ops_.close_loader_port(); }});
}

void TaskDiagnoLatency::run_body() {
  ops_.bring_up_to_loader_port(ctx_.morvik_mode);
  ops_.morvik_operation->wait_for_boot_event();
  // An address of 0 skips that storage. Any other address gets one round per length, and a round
  // sends one request per pattern: three lengths and two patterns make six requests.
  if (ctx_.rram_address != 0) {
    for (const std::int64_t len : TEST_LEN_LIST) run_diagno_latency("RRAM", TEST_DATA_LIST, ctx_.rram_address, len);
  }
  if (ctx_.flash_address != 0) {
    for (const std::int64_t len : TEST_LEN_LIST) run_diagno_latency("FLASH", TEST_DATA_LIST, ctx_.flash_address, len);
  }
}

void TaskDiagnoLatency::run_diagno_latency(const std::string& result_title,
                                           const std::vector<std::int64_t>& test_data_list,
                                           std::int64_t start_address, std::int64_t data_len) {
  const auto& agent = ops_.morvik_operation->agent();
  error::ensure(agent != nullptr, "Agent not initialized");
  // The sums start at 0 for each length and stay integers. The averages below divide in double to
  // keep fractions: 3 ms and 4 ms give 3.5 ms, not 3.
  std::int64_t write_time_ram = 0, erase_time_storage = 0, write_time_storage = 0;
  for (const std::int64_t test_data : test_data_list) {
    const auto result = agent->diagno_latency(test_data, start_address, data_len);
    latency_logger().debug("Diagno latency result ({:02X}, {}):", test_data, length_form(data_len));
    latency_logger().debug("  write_time_ram: {} ms", result.write_time_ram);
    latency_logger().debug("  erase_time_storage: {} ms", result.erase_time_storage);
    latency_logger().debug("  write_time_storage: {} ms", result.write_time_storage);
    write_time_ram += result.write_time_ram;
    erase_time_storage += result.erase_time_storage;
    write_time_storage += result.write_time_storage;
  }
  const auto n = static_cast<double>(test_data_list.size());
  // This has to come before the averages: with an empty list they would be 0/0, which is NaN in
  // floating point.
  error::ensure(n > 0, "no test data");
  latency_logger().info("Diagno latency AVG ({}, {}):", result_title, length_form(data_len));
  latency_logger().info("{}", diagno_latency_average_line("write_time_ram", static_cast<double>(write_time_ram) / n, data_len));
  latency_logger().info("{}", diagno_latency_average_line("erase_time_storage", static_cast<double>(erase_time_storage) / n, data_len));
  latency_logger().info("{}", diagno_latency_average_line("write_time_storage", static_cast<double>(write_time_storage) / n, data_len));
}

}  // namespace morvik::task
