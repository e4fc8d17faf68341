// prog_bin with the RTS reset support, in this process: a pseudo-terminal has no RTS line, so the
// reset port is a stand-in whose pulse pulls the simulated chip's reset into its boot ROM; the
// loader's port is the real pseudo-terminal.
#include "task/task_program_bin_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "error/plain_errors.h"
#include "error/zorvane_error.h"
#include "platform/serial_port_posix.h"
#include "testing/device_io_fakes.h"
#include "testing/device_run.h"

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

}  // namespace
}  // namespace morvik::task
