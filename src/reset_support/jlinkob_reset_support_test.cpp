#include "reset_support/jlinkob_reset_support.h"

#include <filesystem>
#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error/plain_errors.h"
#include "error/zorvane_error.h"
#include "testing/fake_openocd_record.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace morvik::reset_support {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

// A working folder whose openocd/openocd is the stand-in program, so the strategy runs with
// its default settings.
class JlinkobResetTest : public ::testing::Test {
 protected:
  JlinkobResetTest() : cwd_(tmp_.path()) {
    fs::create_directories(tmp_ / "openocd");
    // The wrapper's default program path is relative (openocd/openocd), so the link is found only
    // while the temporary folder is the working directory.
    fs::create_symlink(std::string(MORVIK_BINARY_DIR) + "/fake_openocd", tmp_ / "openocd" / "openocd");
  }
  fs::path record_path() const { return tmp_ / "record"; }

  // Declared before cwd_, which is built from its path. Destruction runs in reverse, so the
  // working directory scope ends before the folder object does.
  testing::TempDir tmp_;
  testing::ScopedCwd cwd_;
};

TEST_F(JlinkobResetTest, ResetSucceedsOnlyWhenTheOutputHoldsTheExactWording) {
  struct Row {
    const char* what;
    bool normal_boot;
    // Without a value the reset is called with no argument, which tests the default time-out.
    std::optional<int> timeout_ms;
    reset_support::OcdOptions fake;
    int error_code;  // 0: success
    const char* message;
  };
  const std::vector<Row> rows = {
      {"boot mode", false, std::nullopt, {}, 0, ""},
      {"normal boot, any case", true, 1234, {{"fake_ocd_ready_line", "Waiting To Be Killed"}}, 0, ""},
      {"OpenOCD ends first", true, std::nullopt, {{"fake_ocd_mode", "early_exit"}}, 1101001,
       "[Error #1101001] Normal boot reset failed - no 'waiting to be killed' found in output"},
      {"two blanks: ready, but not the wording", false, std::nullopt,
       {{"fake_ocd_ready_line", "waiting  to be killed"}}, 1101002,
       "[Error #1101002] Bboot reset failed - no 'waiting to be killed' found in output"},
      {"another ready line first", false, std::nullopt, {{"fake_ocd_ready_line", "Waiting for 'target'"}}, 1101002,
       "[Error #1101002] Bboot reset failed - no 'waiting to be killed' found in output"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A record left by the previous row would otherwise pass for this row's if the program never
    // started.
    fs::remove(record_path());
    JlinkobResetSupport jlink("000123456789");
    reset_support::OcdOptions fake = row.fake;
    fake.emplace_back("fake_ocd_record", record_path().string());
    auto scope = jlink.ocd.use(fake);
    const std::function<void()> reset = [&] {
      if (row.normal_boot) {
        // Two separate calls, since a default argument applies only when the argument is left out.
        row.timeout_ms ? jlink.reset_normal_boot(*row.timeout_ms) : jlink.reset_normal_boot();
      } else {
        row.timeout_ms ? jlink.reset_bboot_mode(*row.timeout_ms) : jlink.reset_bboot_mode();
      }
    };
    if (row.error_code == 0) {
      EXPECT_NO_THROW(reset());
    } else {
      try {
        reset();
        // Unlike FAIL(), this does not return from the test, so the record checks below still run
        // for the row.
        ADD_FAILURE() << "no error";
      } catch (const error::ResetSupportError& e) {
        EXPECT_EQ(e.error_code(), row.error_code);
        EXPECT_EQ(e.str(), row.message);
      }
    }
    // Checked for failing rows as well: a reset that throws must still have passed the right
    // command and left no process behind.
    const auto rec = testing::read_fake_ocd_record(record_path());
    ASSERT_TRUE(rec.has_value());
    // Counting the program as 0, the TCL line is argument 8, after three option pairs and "-c".
    // The blank before the first semicolon is there because tcl_call puts one after the procedure
    // name even when there are no arguments.
    EXPECT_EQ(rec->args.at(8), std::string(row.normal_boot ? "reset_normal_boot" : "reset_with_still_bboot") +
                                   " ;wait_be_killed;exit;");
    // The row with 1234 expects "1234"; the others expect the default, "5000".
    EXPECT_EQ(rec->env.at("WAIT_TIMEOUT_MS"), std::to_string(row.timeout_ms.value_or(5000)));
    EXPECT_TRUE(testing::process_gone(rec->pid));
  }
}

TEST_F(JlinkobResetTest, LogLinesOfBothResets) {
  testing::ScopedLogCapture cap("reset_support.jlinkob_reset_support");
  JlinkobResetSupport jlink("");
  jlink.reset_normal_boot();
  jlink.reset_bboot_mode();
  std::vector<std::pair<int, std::string>> lines;
  for (const auto& r : cap.handler->records()) lines.emplace_back(r.levelno, r.message);
  // The code -9 stands for death by SIGKILL, the normal end of a successful reset. The doubled
  // backslashes mean that the log shows line ends as \n, which keeps each result on one line.
  const std::string result = "{'returncode': -9, 'output': 'Open On-Chip Debugger (stand-in)\\nwaiting to be killed\\n'}";
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         std::pair{logging::INFO, "[JlinkobReset] Attempting to reset device to normal mode..."},
                         std::pair{logging::INFO, "[JlinkobReset] OpenOCD reset result: " + result},
                         std::pair{logging::INFO, "[JlinkobReset] Normal boot reset successful"},
                         std::pair{logging::INFO, "[JlinkobReset] Attempting to reset device to bboot mode..."},
                         std::pair{logging::DEBUG, "[JlinkobReset] OpenOCD bboot reset result: " + result},
                         std::pair{logging::INFO, "[JlinkobReset] Bboot reset successful"}));
}

TEST_F(JlinkobResetTest, ConstructionStartsNothingAndAMissingProgramIsNotAResetFailure) {
  fs::remove(tmp_ / "openocd" / "openocd");
  JlinkobResetSupport jlink("");
  EXPECT_EQ(jlink.get_name(), "J-Link OB Reset Support (OpenOCD)");
  EXPECT_EQ(jlink.ocd.jlink_sn, "");
  // Stopping must be harmless before any run, and when repeated.
  jlink.module_stop();
  jlink.module_stop();
  EXPECT_FALSE(fs::exists(tmp_ / "logs"));
  try {
    jlink.reset_bboot_mode();
    FAIL() << "no error";
  } catch (const error::ZorvaneError&) {
    // This handler comes first, so the test passes only while OsError is not a kind of
    // ZorvaneError; callers can then tell the two failures apart.
    FAIL() << "a start failure must not look like a failed reset";
  } catch (const error::OsError& e) {
    EXPECT_THAT(e.what(), HasSubstr("No such file or directory: 'openocd/openocd'"));
  }
}

}  // namespace
}  // namespace morvik::reset_support
