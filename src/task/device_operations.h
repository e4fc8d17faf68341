// What every device task holds and does first: its reset, upload and loader operations, and the
// bring-up (reset phase, loader upload when the loader runs from RAM, the loader's port).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "csv_report/timing_reports.h"
#include "operation/morvik_operation.h"
#include "operation/option_groups.h"
#include "operation/reset_operation.h"
#include "operation/xmodem_operation.h"
#include "platform/serial_port.h"
#include "record/record.h"

namespace morvik::task {

struct DeviceOperations {
  std::unique_ptr<operation::ResetOperation> reset_operation;
  std::unique_ptr<operation::XmodemOperation> xmodem_operation;
  std::unique_ptr<operation::MorvikOperation> morvik_operation;

  // Builds the three operations in the frame's order from the task's context record. A
  // programming task hands its start time and full report to the upload and loader operations.
  template <class Context>
  static DeviceOperations build(Context& ctx, std::optional<record::DateTime> start_timestamp = std::nullopt,
                                std::shared_ptr<csv_report::ProgramFullSpendTimeReport> full_report = nullptr) {
    DeviceOperations ops;
    ops.reset_operation = std::make_unique<operation::ResetOperation>(ctx.to_reset_operation_init_context());
    ops.xmodem_operation = std::make_unique<operation::XmodemOperation>(ctx.to_xmodem_init_context(),
                                                                        start_timestamp, full_report);
    ops.morvik_operation = std::make_unique<operation::MorvikOperation>(ctx.to_morvik_init_context(),
                                                                        start_timestamp, full_report);
    return ops;
  }

  // Bring-up steps 1 to 3: the reset phase, the XMODEM upload in RAM mode only, the loader's port.
  // The ports the run opens for the chip are held first (port_locks), so that a run whose port
  // another process holds is refused before it resets the chip under that process.
  void bring_up_to_loader_port(operation::MorvikBootSource mode);

  // Whole milliseconds the programming tasks time while starting the loader.
  struct LoaderStartTimes {
    std::int64_t boot_wait_ms = 0;
    std::int64_t init_ms = 0;
  };
  // The programming tasks' start: the bring-up, then the wait for the boot event and the loader's
  // set-up (baud rate, then loader information), each timed.
  template <class Context>
  LoaderStartTimes start_loader_for_programming(const Context& ctx) {
    bring_up_to_loader_port(ctx.morvik_mode);
    LoaderStartTimes times;
    const auto wait_start = std::chrono::steady_clock::now();
    morvik_operation->wait_for_boot_event();
    times.boot_wait_ms = csv_report::whole_milliseconds(std::chrono::steady_clock::now() - wait_start);
    const auto init_start = std::chrono::steady_clock::now();
    morvik_operation->change_baudrate(ctx.to_change_baudrate_context());
    morvik_operation->get_prog_info();
    times.init_ms = csv_report::whole_milliseconds(std::chrono::steady_clock::now() - init_start);
    return times;
  }

  // The final step of the programming and dump tasks.
  void stop_reset_support() { reset_operation->module_stop(); }
  void close_loader_port() { morvik_operation->close_morvik_serial(); }

  // The run locks of the upload and loader ports, taken before the reset phase and kept for the
  // operations' life (the ports' own openings share them); a task hands them to the next attempt.
  std::vector<platform::SerialPortLock> port_locks;
};

// A programming task's timing row before the run. Both files are read here so that a missing
// input fails before anything is opened; the loader operation adds each programmed image's size
// to a column that starts at 0, so the row holds the programmed bytes once.
std::shared_ptr<csv_report::ProgramFullSpendTimeReport> new_program_full_report(record::DateTime start_timestamp,
                                                                                const std::string& serial,
                                                                                const std::string& ram_image,
                                                                                const std::string& input_path);

// Puts the loader start times into the row and appends it to its CSV file.
void append_program_full_report(csv_report::ProgramFullSpendTimeReport& report,
                                const DeviceOperations::LoaderStartTimes& times);

}  // namespace morvik::task
