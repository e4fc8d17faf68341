// prog_bin in this process: with the RTS reset support (a pseudo-terminal has no RTS line, so the
// reset port is a stand-in whose pulse pulls the simulated chip's reset into its boot ROM; the
// loader's port is the real pseudo-terminal), and the run's hold on its port from phase to phase.
#include "task/task_program_bin_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/plain_errors.h"
#include "error/zorvane_error.h"
#include "platform/advisory_lock.h"
#include "platform/serial_port_posix.h"
#include "testing/device_io_fakes.h"
#include "testing/device_run.h"
#include "testing/host_process.h"
#include "testing/pty_pair.h"
#include "testing/sim_chip/wire_codec.h"
#include "testing/wait.h"

namespace morvik::task {
namespace {

using testing::DeviceRun;

constexpr const char* RESET_PORT = "rts-reset-port";

struct RtsLog {
  std::vector<bool> levels;
  int closes = 0;
};

// Deasserting and asserting RTS again resets the chip into its boot ROM.
class ChipResetPort : public testing::RtsOnlyPort {
 public:
  ChipResetPort(std::shared_ptr<RtsLog> log, testing::sim::SimChip& chip)
      : RtsOnlyPort(RESET_PORT), log_(std::move(log)), chip_(chip) {}
  void set_rts(bool asserted) override {
    if (!is_open()) throw platform::SerialPortError("Attempting to use a port that is not open");
    if (asserted && !log_->levels.empty() && !log_->levels.back()) chip_.pull_reset(testing::sim::ChipMode::BOOT_ROM);
    log_->levels.push_back(asserted);
  }

 private:
  void on_close() override { ++log_->closes; }
  std::shared_ptr<RtsLog> log_;
  testing::sim::SimChip& chip_;
};

struct RtsRun {
  RtsRun() : run(testing::resident_loader_config()) {
    ctx.reset_support = "rts";
    ctx.reset_serial = RESET_PORT;
    ctx.serial = run.pty.port();
    ctx.ram_image = run.path("binfile/morvik.bin").string();
    ctx.bin_path = run.path("image.bin").string();
    ctx.target_address = 0x200000;
    run.write("image.bin", image);
  }
  testing::ScopedSerialPortFactory factory(bool reset_port_opens) {
    return testing::ScopedSerialPortFactory(
        [this, reset_port_opens](const platform::SerialSettings& s) -> std::unique_ptr<platform::SerialPort> {
          if (s.port != RESET_PORT) return std::make_unique<platform::PosixSerialPort>(s);
          if (!reset_port_opens) throw platform::SerialPortError("could not open port");
          return std::make_unique<ChipResetPort>(log, *run.chip);
        });
  }
  DeviceRun run;
  Bytes image = testing::random_bytes(5000, 30);
  std::shared_ptr<RtsLog> log = std::make_shared<RtsLog>();
  TaskProgramBinFileContext ctx;
};

long long code_of(const std::function<void()>& f) {
  try {
    f();
    return 0;
  } catch (const error::ZorvaneError& e) {
    return e.error_code();
  }
}

TEST(ProgBinRtsReset, RamModePulsesTheResetAndStopsTheSupport) {
  RtsRun r;
  auto factory = r.factory(true);
  TaskProgramBinFile task(r.ctx);
  EXPECT_EQ(r.log->levels, (std::vector<bool>{true}));  // asserted as soon as the task is built
  task.run();
  EXPECT_EQ(r.log->levels, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(r.log->closes, 1);  // the final step's module_stop
  EXPECT_EQ(r.run.chip->read_memory(0x200000, r.image.size()), r.image);
}

TEST(ProgBinRtsReset, RefusalsOfTheRtsSupport) {
  {
    SCOPED_TRACE("RRAM mode: no normal boot by RTS");
    RtsRun r;
    r.ctx.morvik_mode = operation::MorvikBootSource::RRAM;
    auto factory = r.factory(true);
    TaskProgramBinFile task(r.ctx);
    EXPECT_EQ(code_of([&] { task.run(); }), 1101003);
    EXPECT_EQ(r.run.chip->bytes_received(), 0u);  // the loader's port was never used
    EXPECT_EQ(r.log->levels, (std::vector<bool>{true}));
    EXPECT_EQ(r.log->closes, 1);
  }
  {
    SCOPED_TRACE("reset port that does not open");
    RtsRun r;
    auto factory = r.factory(false);
    EXPECT_EQ(code_of([&] { TaskProgramBinFile task(r.ctx); }), 1101004);
    EXPECT_EQ(r.run.chip->bytes_received(), 0u);
  }
}

TEST(ProgBinRtsReset, AnEmptyLoaderImageIsRefusedBeforeTheResetPulse) {
  RtsRun r;
  r.run.write("binfile/morvik.bin", {});
  auto factory = r.factory(true);
  TaskProgramBinFile task(r.ctx);
  EXPECT_THROW(task.run(), error::ValueError);
  EXPECT_EQ(r.log->levels, (std::vector<bool>{true}));  // never pulsed
  EXPECT_EQ(r.log->closes, 1);
  EXPECT_EQ(r.run.chip->bytes_received(), 0u);
}

// ---- one run per port: held before the reset, and from phase to phase ----

// Without a reset support a RAM-mode run uploads the loader, closes that port and opens the
// loader's on the same device: the port is held at every opening, between the phases too, and
// after the final step closed it, until the task lets go.
TEST(ProgBinPortHold, ThePortStaysHeldFromPhaseToPhase) {
  DeviceRun run;
  const Bytes image = testing::random_bytes(3000, 42);
  run.write("image.bin", image);
  TaskProgramBinFileContext ctx;
  ctx.serial = run.pty.port();
  ctx.ram_image = run.path("binfile/morvik.bin").string();
  ctx.bin_path = run.path("image.bin").string();
  ctx.target_address = 0x200000;
  std::vector<bool> held_at_opening;  // looked at as each opening starts
  testing::ScopedSerialPortFactory factory([&](const platform::SerialSettings& s) {
    held_at_opening.push_back(testing::port_held_elsewhere(s.port));
    return std::make_unique<platform::PosixSerialPort>(s);
  });
  {
    TaskProgramBinFile task(ctx);
    task.run();
    EXPECT_TRUE(testing::port_held_elsewhere(run.pty.port()));
  }
  EXPECT_FALSE(testing::port_held_elsewhere(run.pty.port()));
  ASSERT_GE(held_at_opening.size(), 2u);  // the upload's opening and the loader's
  EXPECT_EQ(held_at_opening, std::vector<bool>(held_at_opening.size(), true));
  EXPECT_EQ(run.chip->read_memory(0x200000, image.size()), image);
}

// The refusal of a port that another process holds: its code and message.
void expect_port_in_use(const std::function<void()>& run, const std::string& port) {
  try {
    run();
    ADD_FAILURE() << "ran on a port that another process holds";
  } catch (const error::ZorvaneError& e) {
    EXPECT_EQ(e.error_code(), 102001);
    EXPECT_NE(e.message.find("could not open port " + port + ": another process holds it"), std::string::npos)
        << e.message;
  }
}

// The upload and the loader each have a port of their own; whichever another process holds, the
// run is refused before the reset pulse and reaches neither port.
TEST(ProgBinRtsReset, APortHeldElsewhereIsRefusedBeforeThePulse) {
  for (const bool upload_port_held : {true, false}) {
    SCOPED_TRACE(upload_port_held ? "upload port held" : "loader port held");
    RtsRun r;
    testing::PtyPair upload;
    r.ctx.xmodem_serial = upload.port();
    const std::string held = upload_port_held ? upload.port() : r.run.pty.port();
    const int other = ::open(held.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    {
      auto factory = r.factory(true);
      TaskProgramBinFile task(r.ctx);
      expect_port_in_use([&] { task.run(); }, held);
    }
    EXPECT_EQ(r.log->levels, (std::vector<bool>{true}));  // never pulsed
    EXPECT_EQ(r.log->closes, 1);
    EXPECT_EQ(r.run.chip->bytes_received(), 0u);
    EXPECT_TRUE(upload.read_available(std::chrono::milliseconds(0)).empty());
    ::close(other);
  }
}

// Two runs on one chip: the built program holds the loader's port (kept there, port open, by
// the report folder's lock, which this test takes); a run with the RTS reset support on the same
// port is refused before it pulses the reset or sends a byte, and the first is not disturbed.
TEST(ProgBinRtsReset, ARunOnAPortInUseIsRefusedBeforeItResetsTheChip) {
  RtsRun r;
  std::filesystem::create_directories(r.run.path("logs/csv_report"));
  std::optional<platform::FolderLock> reports(std::in_place, r.run.path("logs/csv_report"),
                                              [](const std::string&) {});
  testing::HostProcess first(r.run.args_with_serial({"prog_bin", "--bin-path", "image.bin", "--target-address",
                                                     "0x200000", "--morvik-mode", "rram",
                                                     "--max-full-process-retry-times", "0"}),
                             r.run.dir.path());
  // Its last command: from here on it waits for the report folder with the port open.
  ASSERT_TRUE(testing::wait_until([&] { return r.run.commands_received(testing::sim::wire::OP_SHA256) >= 1; },
                                  std::chrono::seconds(60)))
      << first.output_so_far();
  const std::uint64_t received = r.run.chip->bytes_received();

  {
    auto factory = r.factory(true);
    TaskProgramBinFile second(r.ctx);
    expect_port_in_use([&] { second.run(); }, r.run.pty.port());
  }
  EXPECT_EQ(r.log->levels, (std::vector<bool>{true}));  // never pulsed: the chip was not reset
  EXPECT_EQ(r.run.chip->bytes_received(), received);

  reports.reset();
  const testing::HostResult result = first.wait(std::chrono::seconds(60));
  EXPECT_EQ(result.code, 0) << result.text();
  EXPECT_EQ(r.run.chip->read_memory(0x200000, r.image.size()), r.image);
}

}  // namespace
}  // namespace morvik::task
