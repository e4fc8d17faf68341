// The frame the five device tasks share: a start banner, the task's body, a completion banner,
// and a final step that releases the task's resources whatever happened.
//
//   run_in_device_frame(logger(), "TaskDumpBinFile", "ram", [&] { run_body(); },
//                       {[&] { reset_operation.module_stop(); },
//                        [&] { morvik_operation.close_morvik_serial(); }});
#pragma once

#include <functional>
#include <initializer_list>
#include <string_view>

#include "logger/logging.h"

namespace morvik::task {

// Logs "=== <name> Task Started (Mode: <mode>) ===", runs `body`, logs
// "=== <name> Task Completed ===" when it returned, then runs every final call, each guarded on
// its own: their failures are dropped without a log line and never replace the body's outcome.
// A Ctrl+C met in the final step is the exception: it is raised again once every final call ran
// (also over a body error), so that an interrupted run never ends as a success or is retried.
// Otherwise the body's error leaves unchanged after the final step.
void run_in_device_frame(logging::Logger& log, std::string_view task_name, std::string_view mode_text,
                         const std::function<void()>& body,
                         std::initializer_list<std::function<void()>> final_calls);

}  // namespace morvik::task
