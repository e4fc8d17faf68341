/*
 * Runs run_in_device_frame with bodies and final calls that throw or return, and compares the
 * outcome, the banners and the number of final calls. A table covers the combinations of body and
 * first final call; a separate test covers an interrupt that is requested but not thrown. Each run
 * is wrapped in outcome(), which turns the exception that leaves the frame into a word.
 */
#include "task/device_task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error/plain_errors.h"
#include "error/zorvane_error.h"
#include "lib/interrupt.h"
#include "testing/log_capture.h"

namespace morvik::task {
namespace {

using testing::ScopedLogCapture;

// The capture and the frame must use the same logger name, or the banners would not be seen.
const char* LOGGER = "Task.device_task_test";

struct FrameCase {
  const char* name;
  std::function<void()> body;
  std::function<void()> first_final;   // the second final call always succeeds
  const char* expected;                // "ok", "family", "value", "interrupt"
  // False exactly for the rows whose body throws. The banner is logged before the final calls, so
  // a failure there cannot take it back.
  bool completed_banner;
};

// An exception of a fourth kind is not caught here; it leaves the test body and GoogleTest reports
// it as a failure.
std::string outcome(const std::function<void()>& run) {
  try {
    run();
    return "ok";
  } catch (const error::ZorvaneError&) {
    return "family";
  } catch (const error::ValueError&) {
    return "value";
  } catch (const error::KeyboardInterrupt&) {
    return "interrupt";
  }
}

TEST(DeviceTaskFrame, FinalStepRunsAlwaysAndOnlyCtrlCSurvivesIt) {
  auto family = [] { throw error::MorvikTaskError("boom", error::MorvikTaskErrorCode::PROG_FILE_NOT_EXIST); };
  auto value = [] { throw error::ValueError("bad"); };
  auto interrupt = [] { throw error::KeyboardInterrupt(); };
  auto nothing = [] {};
  const std::vector<FrameCase> cases = {
      {"all well", nothing, nothing, "ok", true},
      {"body fails", family, nothing, "family", false},
      {"final failure is dropped", nothing, value, "ok", true},
      {"final failure never replaces the body's", family, value, "family", false},
      {"Ctrl+C in the final step after a good body", nothing, interrupt, "interrupt", true},
      {"Ctrl+C in the final step wins over a body error", family, interrupt, "interrupt", false},
      {"Ctrl+C in the body", interrupt, nothing, "interrupt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture capture(LOGGER);
    int second_calls = 0;
    const std::string got = outcome([&] {
      run_in_device_frame(logging::get_logger(LOGGER), "TaskX", "ram", c.body,
                          {c.first_final, [&] { ++second_calls; }});
    });
    EXPECT_EQ(got, c.expected);
    // Must be 1 in every row, also where the first final call threw: each call has its own guard,
    // so one failure does not keep the next from running.
    EXPECT_EQ(second_calls, 1);
    std::vector<std::string> expected_lines = {"=== TaskX Task Started (Mode: ram) ==="};
    if (c.completed_banner) expected_lines.push_back("=== TaskX Task Completed ===");
    EXPECT_EQ(capture.handler->messages(), expected_lines);  // the final step logs nothing
  }
}

TEST(DeviceTaskFrame, CtrlCPendingAfterTheFinalStepIsRaised) {
  lib::set_main_thread();
  ScopedLogCapture capture(LOGGER);
  // The final call only requests the interrupt and returns normally, so the frame's loop catches
  // nothing. Only the check after the loop can raise it.
  EXPECT_THROW(run_in_device_frame(logging::get_logger(LOGGER), "TaskX", "rram", [] {},
                                   {[] { lib::request_interrupt(); }}),
               error::KeyboardInterrupt);
  // Raising the interrupt has to use up the request, or it would still be pending for whatever
  // runs next in this process.
  EXPECT_FALSE(lib::interrupt_pending());
}

}  // namespace
}  // namespace morvik::task
