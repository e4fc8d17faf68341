// The application's attempts, retry logs and exit codes, with a test-only task that fails a set
// number of times, run through the launcher in a temporary working folder.
#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/common_launcher.h"
#include "deviceio/polling_thread_base.h"
#include "error/zorvane_error.h"
#include "lib/interrupt.h"
#include "logger/logging.h"
#include "testing/temp_dir.h"

namespace morvik::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The subcommand's record: its two fields arrive as the options --failures and --kind. With both
// left at their defaults the first attempt succeeds.
struct FlakyContext {
  std::int64_t failures = 0;
  std::string kind = "family";
  static const record::RecordType& type() {
    static const record::RecordType t = record::RecordBuilder<FlakyContext>("FlakyContext")
                                            .field("failures", &FlakyContext::failures, "Attempts that fail")
                                            .field("kind", &FlakyContext::kind, "family, value or interrupt")
                                            .build();
    return t;
  }
};

// Fails its first `failures` runs; counts how many objects were built and how many were alive
// when a new one was built.
struct FlakyTask {
  // Static, because the launcher builds the task objects itself and a test has no object to ask.
  // The counts therefore span all attempts of one launch, and reset() has to run before the next
  // launch.
  static inline int built = 0;
  static inline int runs = 0;
  static inline int alive = 0;
  static inline int most_alive_at_build = 0;
  static void reset() { built = runs = alive = most_alive_at_build = 0; }

  explicit FlakyTask(const FlakyContext& ctx) : ctx(ctx) {
    // Sampled before this object adds itself to alive, so a previous attempt's task that still
    // exists would show up as 1 here, and 0 means no overlap.
    most_alive_at_build = std::max(most_alive_at_build, alive);
    ++alive;
    ++built;
  }
  ~FlakyTask() { --alive; }
  FlakyTask(const FlakyTask&) = delete;
  FlakyTask& operator=(const FlakyTask&) = delete;

  void run() {
    ++runs;
    // Returns normally with the interrupt pending, so the request flag is the only sign of it.
    // This kind is tested first, so the failure count plays no part.
    if (ctx.kind == "interrupt") {
      // Ctrl+C arrives after the task's last wait: nothing on the way out may lose it.
      lib::request_interrupt();
      return;
    }
    // runs already includes this call. With failures = 1, run 1 goes on to throw (1 > 1 is false)
    // and run 2 returns.
    if (runs > ctx.failures) return;
    // A ValueError ends the launch after one attempt, while the MorvikTaskError below is retried.
    // The case table in AttemptsAndRetryExitCodeMode checks both.
    if (ctx.kind == "value") throw error::ValueError("not retried");
    throw error::MorvikTaskError("Attempt failed", error::MorvikTaskErrorCode::PROG_FILE_NOT_EXIST);
  }
  // A reference, not a copy: the context has to outlive each task built from it.
  const FlakyContext& ctx;
};

// The exit code expected when the last attempt ends with the MorvikTaskError thrown by
// FlakyTask::run().
constexpr int FAMILY_CODE = 108002;

class AppRun : public ::testing::Test {
 protected:
  // Logging setup, the interrupt flag and the polling stop flag belong to the process, not to the
  // fixture, so they are put back after each test.
  void TearDown() override {
    logging::reset_configuration();
    lib::clear_interrupt();
    // Each run stops the polling threads for good; later tests in this process need them.
    deviceio::PollingThreadBase::is_need_all_polling_thread_stopped.store(false);
  }

  // Runs the launcher in this process with the flaky task as its only subcommand, and returns the
  // full code, not the status cut down to 8 bits. The relative log folders land under `dir`
  // because the working folder is switched first.
  int launch(std::vector<std::string> args) {
    FlakyTask::reset();
    testing::ScopedCwd cwd(dir.path());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = run_launcher(args, {subcommand<FlakyContext, FlakyTask>("flaky", "FlakyTask")});
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    logging::reset_configuration();
    return code;
  }

  // The run's session folder (the only one under logs/tool).
  fs::path session() const {
    // Takes the first folder found, so it is only meaningful while a test has left a single
    // session there. A missing logs/tool makes the iterator throw; a folder without subfolders
    // gives an empty path.
    for (const auto& e : fs::directory_iterator(dir / "logs/tool")) {
      if (e.is_directory()) return e.path();
    }
    return {};
  }

  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    // Moves on by one character after a hit, so overlapping hits count too: "aa" occurs twice in
    // "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // One folder per test, shared by all launches within that test.
  testing::TempDir dir;
  std::string out;
  std::string err;
};

TEST_F(AppRun, AttemptsAndRetryExitCodeMode) {
  struct Case {
    std::vector<std::string> options;
    int exit_code;
    int attempts;
  };
  // Retries come on top of the first attempt, and the default is one: two failures use up both
  // attempts. The largest 64-bit retry count checks that counting attempts does not overflow. In
  // retry-code mode a success after a retry gives 2000000, a final family failure adds its own
  // code (2108002), and the unretried ValueError gives 1000000.
  const std::vector<Case> cases = {
      {{"--failures", "0"}, 0, 1},
      {{"--failures", "1"}, 0, 2},
      {{"--failures", "2"}, FAMILY_CODE, 2},
      {{"--failures", "3", "--max-full-process-retry-times", "2"}, FAMILY_CODE, 3},
      {{"--failures", "1", "--max-full-process-retry-times", "0"}, FAMILY_CODE, 1},
      {{"--failures", "1", "--max-full-process-retry-times", "9223372036854775807"}, 0, 2},
      {{"--failures", "0", "--return-retry-error-code"}, 0, 1},
      {{"--failures", "1", "--return-retry-error-code"}, 2000000, 2},
      {{"--failures", "2", "--return-retry-error-code"}, 2000000 + FAMILY_CODE, 2},
      {{"--failures", "1", "--kind", "value", "--return-retry-error-code"}, 1000000, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"flaky", "--log-compress", "none"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // args[4] is the value after the case's first option, that is the failure count, and labels a
    // failed check.
    EXPECT_EQ(launch(args), c.exit_code) << args[4];
    EXPECT_EQ(FlakyTask::built, c.attempts) << args[4];
    // Each attempt's task is gone before the next one is built.
    EXPECT_EQ(FlakyTask::most_alive_at_build, 0);
    EXPECT_EQ(FlakyTask::alive, 0);
    // Clears this case's session so that the next launch starts without old logs.
    fs::remove_all(dir / "logs");
  }
}

TEST_F(AppRun, RetryLogsAndFailureLines) {
  ASSERT_EQ(launch({"flaky", "--failures", "2", "--log-compress", "none"}), FAMILY_CODE);
  const fs::path s = session();
  EXPECT_THAT(s.filename().string(), ::testing::EndsWith("_flaky_PID" + std::to_string(::getpid())));
  const std::string first = testing::read_file(s / "tool_detail.log");
  const std::string second = testing::read_file(s / "retry_2.log");
  // Only an attempt with another one to follow gets the "then retry" ending. The second log's line
  // stops right after the message, hence the newline in the check below.
  EXPECT_EQ(count(first, "Task failed: [Error #108002] Attempt failed, then retry"), 1);
  EXPECT_THAT(first, HasSubstr("Args: Namespace("));
  EXPECT_THAT(first, HasSubstr("Subcommand: flaky"));
  EXPECT_EQ(count(second, "Task failed: "), 1);
  EXPECT_THAT(second, HasSubstr(" - ERROR - app.cpp:"));
  EXPECT_THAT(second, HasSubstr("Task failed: [Error #108002] Attempt failed\n"));
  EXPECT_TRUE(fs::exists(dir / "logs/tool_fail" / std::to_string(FAMILY_CODE) / s.filename() / "retry_2.log"));
  EXPECT_THAT(out, HasSubstr("Copy fail log to fail folder 108002\n"));
}

TEST_F(AppRun, RetryModeLogsTheNewCode) {
  // The task succeeds on its second attempt, yet the code is not 0, so the session is still copied
  // to the fail folder under the new code.
  ASSERT_EQ(launch({"flaky", "--failures", "1", "--return-retry-error-code", "--log-compress", "none"}), 2000000);
  EXPECT_THAT(testing::read_file(session() / "retry_2.log"), HasSubstr("Repath error code: 2000000"));
  EXPECT_TRUE(fs::exists(dir / "logs/tool_fail/2000000" / session().filename()));
}

TEST_F(AppRun, GlobalOptionsBeforeTheSubcommandAreReplacedByDefaults) {
  // The retry count given before the name has no effect: two attempts, and zstd logs.
  ASSERT_EQ(launch({"--max-full-process-retry-times", "0", "--log-compress", "none", "flaky", "--failures", "2"}),
            FAMILY_CODE);
  // Zero retries would have built one task, so two show that the default of one retry applied.
  EXPECT_EQ(FlakyTask::built, 2);
  EXPECT_TRUE(fs::exists(session() / "tool_detail.log.zst"));
  EXPECT_TRUE(fs::exists(session() / "retry_2.log.zst"));
  EXPECT_FALSE(fs::exists(session() / "tool_detail.log"));
}

TEST_F(AppRun, CtrlCOnTheWayOutIsNotLost) {
  const int code = launch({"flaky", "--kind", "interrupt", "--log-compress", "none"});
  EXPECT_EQ(code, 1000001);
  // The launcher has consumed the request, so it cannot leak into a later run.
  EXPECT_FALSE(lib::interrupt_pending());
  // The logs were closed whole and copied; the interrupt is in them.
  const std::string copied = testing::read_file(dir / "logs/tool_fail/1000001" / session().filename() / "tool_detail.log");
  EXPECT_THAT(copied, HasSubstr("Subcommand: flaky"));
  EXPECT_THAT(copied, HasSubstr(" - WARNING - common_launcher.cpp:"));
  EXPECT_THAT(copied, HasSubstr("Interrupted by user (Ctrl+C)"));
}

TEST_F(AppRun, FailingFailCopyStillEndsWithAFailureCode) {
  fs::create_directories(dir / "logs");
  // A plain file at this path keeps the folder from being created, which makes the copy fail. The
  // task's own code must survive that, with the copy's error reported on standard error.
  testing::write_file(dir / "logs/tool_fail", "a file where the fail folder should be");
  EXPECT_EQ(launch({"flaky", "--failures", "2", "--log-compress", "none"}), FAMILY_CODE);
  EXPECT_THAT(err, HasSubstr("Unexpected error: "));
}

// A process status keeps 8 bits: 1000000 is 3906 * 256 + 64 and gives 64. 256, 512 and 2000128
// (7813 * 256) would leave 0 and pass for success, so they become 1.
TEST(ProcessExitStatus, LowBitsOrOneWhenTheyWouldReadAsSuccess) {
  const std::vector<std::pair<int, int>> cases = {
      {0, 0}, {2, 2}, {108002, 108002 & 0xFF}, {1000000, 64}, {1000001, 65}, {256, 1}, {2000128, 1}, {512, 1}};
  for (const auto& [code, status] : cases) EXPECT_EQ(process_exit_status(code), status) << code;
}

}  // namespace
}  // namespace morvik::app
