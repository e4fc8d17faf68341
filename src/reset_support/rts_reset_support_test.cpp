/*
 * Checks the RTS reset strategy without hardware by swapping the serial port factory for one that
 * builds a recording port. The fixture, the factory and the port share one PortLog through
 * shared_ptr, so a test can still read levels and close counts after the strategy has destroyed
 * its port. The open-failure test works without the fixture and therefore without the fake.
 */
#include "reset_support/rts_reset_support.h"

#include <chrono>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error/plain_errors.h"
#include "error/zorvane_error.h"
#include "testing/log_capture.h"

namespace morvik::reset_support {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::Contains;

// What the fake reset port saw: its settings, each RTS change with its time, its closes.
struct PortLog {
  platform::SerialSettings settings;
  std::vector<std::pair<Clock::time_point, bool>> rts;
  int closes = 0;
  std::vector<bool> levels() const {
    std::vector<bool> out;
    for (const auto& [t, v] : rts) out.push_back(v);
    return out;
  }
};

// Pseudo-terminals refuse modem-line control, so the reset port is this stand-in.
class RtsRecordingPort : public platform::SerialPort {
 public:
  explicit RtsRecordingPort(std::shared_ptr<PortLog> log) : log_(std::move(log)) {}
  bool is_open() const override { return open_; }
  const std::string& name() const override { return log_->settings.port; }
  std::size_t in_waiting() override { return 0; }
  // Reading or writing throws, so a strategy that used more than RTS would fail its test.
  Bytes read(std::size_t) override { throw std::logic_error("the reset port is never read"); }
  double timeout() const override { return log_->settings.read_timeout_s; }
  void set_timeout(double) override {}
  std::size_t write(ByteView) override { throw std::logic_error("the reset port is never written"); }
  void reset_input_buffer() override {}
  void reset_output_buffer() override {}
  void set_rts(bool asserted) override {
    if (!open_) throw platform::SerialPortError("Attempting to use a port that is not open");
    log_->rts.emplace_back(Clock::now(), asserted);
  }
  void cancel_io() override {}
  void close() override {
    // Counts the change from open to closed only, so repeated closes add nothing.
    if (open_) ++log_->closes;
    open_ = false;
  }
  int baudrate() const override { return log_->settings.baudrate; }

 private:
  std::shared_ptr<PortLog> log_;
  bool open_ = true;
};

class RtsResetTest : public ::testing::Test {
 protected:
  RtsResetTest() {
    // port_ is already built here, since default member initializers run before the constructor
    // body; the lambda keeps its own shared_ptr copy.
    previous_ = platform::set_serial_port_factory([log = port_](const platform::SerialSettings& s) {
      log->settings = s;
      return std::make_unique<RtsRecordingPort>(log);
    });
  }
  // Puts back the earlier factory, or later tests would still open the fake port.
  ~RtsResetTest() override { platform::set_serial_port_factory(previous_); }

  std::shared_ptr<PortLog> port_ = std::make_shared<PortLog>();
  platform::SerialPortFactory previous_;
};

TEST_F(RtsResetTest, OpensTheResetPortAndPulsesRtsForAtLeastTenMilliseconds) {
  testing::ScopedLogCapture cap("reset_support.rts_reset_support");
  RtsResetSupport rts("/dev/ttyRESET");
  EXPECT_EQ(rts.serial, "/dev/ttyRESET");
  EXPECT_EQ(rts.get_name(), "RtsResetSupport");
  EXPECT_EQ(port_->settings.port, "/dev/ttyRESET");
  EXPECT_EQ(port_->settings.baudrate, 115200);
  EXPECT_EQ(port_->settings.read_timeout_s, 1.0);
  EXPECT_FALSE(port_->settings.rtscts);
  EXPECT_EQ(port_->levels(), (std::vector<bool>{true}));

  // The time-out plays no part: each call is one pulse.
  rts.reset_bboot_mode(0);
  rts.reset_bboot_mode(100000);
  // Index 0 is the constructor's assert; each reset adds one false and one true.
  ASSERT_EQ(port_->levels(), (std::vector<bool>{true, false, true, false, true}));
  // Low periods start at entries 1 and 3, so the gaps measured are 1 to 2 and 3 to 4. No upper
  // bound is checked, as a busy machine may sleep longer.
  for (std::size_t low : {1u, 3u}) {
    EXPECT_GE(port_->rts[low + 1].first - port_->rts[low].first, std::chrono::milliseconds(10));
  }
  // rts is still alive, so its deletion line is not in the list yet.
  EXPECT_THAT(cap.handler->messages(),
              ::testing::ElementsAre("RtsResetSupport initialized", "RtsResetSupport: Bboot reset completed",
                                     "RtsResetSupport: Bboot reset completed"));
}

TEST_F(RtsResetTest, NormalBootIsRefusedAndLeavesRtsAlone) {
  testing::ScopedLogCapture cap("reset_support.rts_reset_support");
  RtsResetSupport rts("/dev/ttyRESET");
  try {
    rts.reset_normal_boot();
    FAIL() << "no error";
  } catch (const error::ResetSupportError& e) {
    EXPECT_EQ(e.error_code(), 1101003);
    EXPECT_EQ(e.str(), "[Error #1101003] RTS normal boot reset not implemented yet");
  }
  // The one recorded change is the constructor's; the refusal makes no RTS call.
  EXPECT_EQ(port_->levels(), (std::vector<bool>{true}));
  EXPECT_THAT(cap.handler->messages(), Contains("RtsResetSupport: reset_normal_boot - Not implemented yet"));
}

TEST_F(RtsResetTest, StopClosesThePortOnceWhateverFollows) {
  // Declared outside the inner block so that it outlives rts and catches the destructor's log
  // line.
  testing::ScopedLogCapture cap("reset_support.rts_reset_support");
  {
    RtsResetSupport rts("/dev/ttyRESET");
    rts.module_stop();
    rts.module_stop();
    EXPECT_EQ(port_->closes, 1);
  }
  // The destructor called module_stop a third time; the count stays 1.
  EXPECT_EQ(port_->closes, 1);
  EXPECT_THAT(cap.handler->messages(), Contains("RtsResetSupport deleted"));
}

TEST(RtsResetOpenFailure, UnopenablePortGivesPortOpenFailed) {
  for (const std::string name : {"", "/nonexistent/ttyRESET"}) {
    testing::ScopedLogCapture cap("reset_support.rts_reset_support");
    try {
      RtsResetSupport rts(name);
      FAIL() << "opened " << name;
    } catch (const error::ResetSupportError& e) {
      EXPECT_EQ(e.error_code(), 1101004);
      EXPECT_EQ(e.str(), "[Error #1101004] Failed to open rts reset support serial port: " + name);
    }
    // A constructor that throws leaves no object to destroy, so no deletion line follows.
    EXPECT_THAT(cap.handler->messages(), ::testing::ElementsAre("RtsResetSupport initialized"));
  }
}

}  // namespace
}  // namespace morvik::reset_support
