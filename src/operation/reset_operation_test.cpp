#include "operation/reset_operation.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error/plain_errors.h"
#include "error/zorvane_error.h"
#include "platform/serial_port.h"
#include "reset_support/jlinkob_reset_support.h"
#include "testing/device_io_fakes.h"
#include "testing/fake_openocd_record.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace morvik::operation {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

// What the stand-in reset port saw.
struct RtsLog {
  std::string port;
  std::vector<bool> rts;
  int closes = 0;
};

// Pseudo-terminals refuse modem-line control, so the RTS reset port is this stand-in.
class RtsRecordingPort : public testing::RtsOnlyPort {
 public:
  // The log is shared with the fixture, since the support takes the port and the record must stay
  // readable whatever happens to it.
  RtsRecordingPort(std::shared_ptr<RtsLog> log, std::string name)
      : RtsOnlyPort(std::move(name)), log_(std::move(log)) {}
  // Appends each call rather than keeping the last level, so a pulse shows up as true, false,
  // true.
  void set_rts(bool asserted) override { log_->rts.push_back(asserted); }

 private:
  void on_close() override { ++log_->closes; }
  std::shared_ptr<RtsLog> log_;
};

// A working folder with the stand-in OpenOCD at openocd/openocd and a stand-in RTS port.
class ResetOperationTest : public ::testing::Test {
 protected:
  ResetOperationTest() : cwd_(tmp_.path()) {
    // The folder has to exist first, because create_symlink does not make missing parents.
    fs::create_directories(tmp_ / "openocd");
    fs::create_symlink(std::string(MORVIK_BINARY_DIR) + "/fake_openocd", tmp_ / "openocd" / "openocd");
    // The lambda holds its own copy of the pointer, so a test has to clear the log in place;
    // pointing rts_ at a new object would leave the port writing to the old one.
    previous_ = platform::set_serial_port_factory([log = rts_](const platform::SerialSettings& s) {
      log->port = s.port;
      return std::make_unique<RtsRecordingPort>(log, s.port);
    });
  }
  // Also undoes a factory that a test body has set itself.
  ~ResetOperationTest() override { platform::set_serial_port_factory(previous_); }

  // Fills in both the J-Link number and the reset port whatever the support, so a case differs
  // only by name and mode.
  static ResetOperationInitContext context(std::string support, MorvikBootSource mode) {
    ResetOperationInitContext ctx;
    ctx.reset_support = std::move(support);
    ctx.morvik_mode = mode;
    ctx.jlink_sn = "000123456789";
    ctx.reset_serial = "/dev/ttyRESET";
    return ctx;
  }

  // Declared before cwd_, so the folder exists when the working directory changes and outlives
  // cwd_ on teardown.
  testing::TempDir tmp_;
  testing::ScopedCwd cwd_;
  std::shared_ptr<RtsLog> rts_ = std::make_shared<RtsLog>();
  platform::SerialPortFactory previous_;
};

struct LineCase {
  const char* support;
  MorvikBootSource mode;
  // Has an effect only on jlinkob rows, where it makes the fake program exit early.
  bool fake_ocd_fails;
  std::vector<std::string> lines;  // the operation's and the support's lines from INFO up, in order
  int error_code;                  // 0: returns
};

// A failing row ends without the "successfully" line, because the exception leaves the reset
// before it is logged. For example, rts with RRAM stops after the support's own message and yields
// 1101003.
TEST_F(ResetOperationTest, LinesAndOutcomeBySupportAndMode) {
  const std::vector<LineCase> cases = {
      {"none", MorvikBootSource::RAM, false,
       {"Executing RAM mode reset phase", "Please ensure device is in bboot mode"}, 0},
      {"none", MorvikBootSource::RRAM, false,
       {"Executing RRAM mode reset phase", "Please ensure device is in normal mode"}, 0},
      {"rts", MorvikBootSource::RAM, false,
       {"RtsResetSupport initialized", "Executing RAM mode reset phase", "Resetting device to bboot mode...",
        "RtsResetSupport: Bboot reset completed", "Device reset to bboot mode successfully"},
       0},
      {"rts", MorvikBootSource::RRAM, false,
       {"RtsResetSupport initialized", "Executing RRAM mode reset phase", "Resetting device to normal mode...",
        "RtsResetSupport: reset_normal_boot - Not implemented yet"},
       1101003},
      {"jlinkob", MorvikBootSource::RAM, false,
       {"Executing RAM mode reset phase", "Resetting device to bboot mode...",
        "[JlinkobReset] Attempting to reset device to bboot mode...", "[JlinkobReset] Bboot reset successful",
        "Device reset to bboot mode successfully"},
       0},
      {"jlinkob", MorvikBootSource::RRAM, false,
       {"Executing RRAM mode reset phase", "Resetting device to normal mode...",
        "[JlinkobReset] Attempting to reset device to normal mode...",
        "[JlinkobReset] Normal boot reset successful", "Device reset to normal mode successfully"},
       0},
      {"jlinkob", MorvikBootSource::RAM, true,
       {"Executing RAM mode reset phase", "Resetting device to bboot mode...",
        "[JlinkobReset] Attempting to reset device to bboot mode..."},
       1101002},
      {"jlinkob", MorvikBootSource::RRAM, true,
       {"Executing RRAM mode reset phase", "Resetting device to normal mode...",
        "[JlinkobReset] Attempting to reset device to normal mode..."},
       1101001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.support) + (c.mode == MorvikBootSource::RAM ? " ram" : " rram") +
                 (c.fake_ocd_fails ? " failing" : ""));
    // Must start before the operation is built, or the support's "initialized" line would be
    // missed.
    testing::ScopedLogCapture cap;
    *rts_ = RtsLog{};
    // Clears the previous row's record, so one found later was written by this row; a missing file
    // is no error here.
    fs::remove(tmp_ / "record");
    {
      ResetOperation op(context(c.support, c.mode));
      // Declared after op so that it is destroyed first, while the support it works on still
      // exists.
      std::unique_ptr<reset_support::OpenocdWrapper::UseScope> scope;
      // Gives null for the rts support and for no support, so those rows skip the fake options.
      if (auto* jlink = dynamic_cast<reset_support::JlinkobResetSupport*>(op.reset_support())) {
        reset_support::OcdOptions fake{{"fake_ocd_record", (tmp_ / "record").string()}};
        if (c.fake_ocd_fails) fake.emplace_back("fake_ocd_mode", "early_exit");
        scope.reset(new reset_support::OpenocdWrapper::UseScope(jlink->ocd.use(fake)));
      }
      // Stays 0 when the phase returns, which is what the table expects for success.
      int code = 0;
      try {
        op.execute_reset_phase();
      } catch (const error::ZorvaneError& e) {
        code = e.error_code();
      }
      EXPECT_EQ(code, c.error_code);
      std::vector<std::string> lines;
      // rfind with position 0 is a prefix test: it keeps the supports' loggers and drops messages
      // that begin with "[JlinkobReset] OpenOCD".
      for (const auto& r : cap.handler->records()) {
        // The support's report of each OpenOCD run is its own business.
        const bool ours = r.name == "Task.TaskOperation.reset_operation" ||
                          (r.name.rfind("reset_support.", 0) == 0 &&
                           r.message.rfind("[JlinkobReset] OpenOCD", 0) != 0);
        if (ours && r.levelno >= logging::INFO) lines.push_back(r.message);
      }
      EXPECT_THAT(lines, ElementsAreArray(c.lines));
      // Looks at the unfiltered records, so a debug line from the operation, which the list above
      // leaves out, would fail here.
      for (const auto& r : cap.handler->records()) {
        if (r.name == "Task.TaskOperation.reset_operation") {
          EXPECT_EQ(r.levelno, logging::INFO);
        }
      }

      const std::string support = c.support;
      if (support == "rts") {
        EXPECT_EQ(rts_->port, "/dev/ttyRESET");
        // Asserted when opened; one pulse for boot mode, nothing for a normal boot.
        EXPECT_EQ(rts_->rts, c.mode == MorvikBootSource::RAM ? std::vector<bool>({true, false, true})
                                                              : std::vector<bool>({true}));
      } else {
        EXPECT_TRUE(rts_->rts.empty());
      }
      if (support == "jlinkob") {
        const auto rec = testing::read_fake_ocd_record(tmp_ / "record");
        // The lines below dereference rec, so a missing record has to end the test here.
        ASSERT_TRUE(rec.has_value());
        EXPECT_EQ(rec->args.at(8), std::string(c.mode == MorvikBootSource::RAM ? "reset_with_still_bboot"
                                                                                  : "reset_normal_boot") +
                                       " ;wait_be_killed;exit;");
        EXPECT_EQ(rec->env.at("WAIT_TIMEOUT_MS"), "5000");
      } else {
        EXPECT_FALSE(fs::exists(tmp_ / "record"));
      }

      // module_stop may come any number of times; the RTS port closes once.
      op.module_stop();
      op.module_stop();
      // Checked while op is still alive, so the single close comes from module_stop and not from
      // destruction.
      EXPECT_EQ(rts_->closes, support == "rts" ? 1 : 0);
    }
  }
}

// Near misses in case, spaces or emptiness must be refused, not trimmed or folded.
TEST_F(ResetOperationTest, SupportNamesAreExact) {
  for (const std::string bad : {"None", "RTS", "rts ", " jlinkob", "", "openocd"}) {
    SCOPED_TRACE("'" + bad + "'");
    try {
      ResetOperation op(context(bad, MorvikBootSource::RAM));
      ADD_FAILURE() << "accepted";
    } catch (const error::ZorvaneError&) {
      // This handler stands first, so a ValueError that became a ZorvaneError would be caught here
      // and fail the test.
      ADD_FAILURE() << "must not be of the family";
    } catch (const error::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Unknown reset support: " + bad);
    }
  }
  // The factory stores the port name on its first line, so an empty name shows that no port was
  // requested.
  EXPECT_TRUE(rts_->port.empty());
}

TEST_F(ResetOperationTest, RtsPortThatCannotOpenFailsTheConstruction) {
  // The real port, not the stand-in: what it refuses to open is the point here.
  platform::set_serial_port_factory({});
  // Tries an empty name and a path in the temporary folder that nothing has created.
  for (const std::string& port : {std::string(), (tmp_ / "no-such-port").string()}) {
    SCOPED_TRACE("'" + port + "'");
    auto ctx = context("rts", MorvikBootSource::RAM);
    ctx.reset_serial = port;
    try {
      ResetOperation op(ctx);
      ADD_FAILURE() << "built";
    } catch (const error::ResetSupportError& e) {
      EXPECT_EQ(e.error_code(), 1101004);
      // For the empty name the expected message simply ends after "port: ".
      EXPECT_EQ(e.message, "Failed to open rts reset support serial port: " + port);
    }
  }
}

// Only construction is checked; no reset is run.
TEST_F(ResetOperationTest, JlinkWithoutSerialNumberIsAccepted) {
  auto ctx = context("jlinkob", MorvikBootSource::RAM);
  ctx.jlink_sn = "";
  ResetOperation op(ctx);
  ASSERT_NE(op.reset_support(), nullptr);
  EXPECT_EQ(op.reset_support()->get_name(), "J-Link OB Reset Support (OpenOCD)");
  EXPECT_EQ(ResetOperation(context("none", MorvikBootSource::RAM)).reset_support(), nullptr);
}

}  // namespace
}  // namespace morvik::operation
