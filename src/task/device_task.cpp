#include "task/device_task.h"

#include <exception>

#include "error/plain_errors.h"
#include "lib/interrupt.h"

namespace morvik::task {

void run_in_device_frame(logging::Logger& log, std::string_view task_name, std::string_view mode_text,
                         const std::function<void()>& body,
                         std::initializer_list<std::function<void()>> final_calls) {
  log.info("=== {} Task Started (Mode: {}) ===", task_name, mode_text);
  std::exception_ptr body_error;
  try {
    body();
    log.info("=== {} Task Completed ===", task_name);
  } catch (...) {
    body_error = std::current_exception();
  }
  std::exception_ptr interrupt;
  for (const auto& call : final_calls) {
    try {
      call();
    } catch (const error::KeyboardInterrupt&) {
      if (!interrupt) interrupt = std::current_exception();
    } catch (...) {
      // Releasing is best effort: its failures never replace the body's outcome.
    }
  }
  // A Ctrl+C that came while the final calls ran but met no wait there is still pending.
  try {
    lib::check_interrupt();
  } catch (const error::KeyboardInterrupt&) {
    if (!interrupt) interrupt = std::current_exception();
  }
  if (interrupt) std::rethrow_exception(interrupt);
  if (body_error) std::rethrow_exception(body_error);
}

}  // namespace morvik::task
