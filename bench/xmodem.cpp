// How close the loader upload comes to the wire's limit: the XMODEM operation uploads a 64 KiB
// image into the simulated chip's boot receiver, which paces its line at 115,200 baud, exactly
// as a task's RAM-mode phase does (its own port, receiver reset, start byte, version query,
// XMODEM-1K transfer in the watched worker, the timing row).
//
//   scripts/bench xmodem [runs, default 3]
//
// The ratio is image bytes per second of the transfer (first block to the acknowledged EOT)
// divided by the wire's ceiling for 1024 data bytes in 1029-byte blocks: 11520 * 1024/1029 =
// 11,464 B/s. The chip's arrival time of each block splits the transfer into the wire time of
// the blocks and the idle line between them (the acknowledgement's way back to the host and the
// host's turnaround). The last line is "efficiency <median ratio>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_runs.h"
#include "logger/logging.h"
#include "operation/xmodem_operation.h"
#include "testing/device_run.h"
#include "testing/pty_pair.h"
#include "testing/sim_chip/sim_chip.h"
#include "testing/temp_dir.h"

using namespace morvik;
using namespace morvik::testing;
using namespace morvik::testing::sim;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t IMAGE_SIZE = 64 * 1024;
constexpr double LINE_RATE = 115200 / 10.0;
constexpr double CEILING = LINE_RATE * 1024 / 1029;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the operation's own measure of the transfer from its log line.
class TookCapture : public logging::Handler {
 public:
  void emit(const logging::LogRecord& r) override {
    double s = 0;
    if (std::sscanf(r.message.c_str(), "RAM code upload completed successfully, took %lfs", &s) == 1) took_s = s;
  }
  double took_s = 0;
};

struct Run {
  double ratio = 0;
  double phase_ms = 0, transfer_ms = 0, block_wire_ms = 0, mean_gap_ms = 0, max_gap_ms = 0, end_ms = 0;
};

Run run_once(const Bytes& image) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  std::filesystem::create_directories("binfile");
  write_file("binfile/morvik.bin", std::string(image.begin(), image.end()));

  PtyPair pty;
  ChipConfig config = boot_rom_config();
  config.rom_baudrate = 115200;
  config.pacing = true;
  config.log_limit = 256;
  SimChip chip(pty, config);

  auto& log = logging::get_logger("Task.TaskOperation.xmodem_operation");
  auto took = std::make_shared<TookCapture>();
  log.add_handler(took);
  log.set_level(logging::INFO);

  operation::XmodemOperationInitContext ctx;
  ctx.xmodem_serial = pty.port();
  operation::XmodemOperation op(ctx);
  const auto start = Clock::now();
  op.execute_ram_mode_phase();
  const auto end = Clock::now();
  log.remove_handler(took);

  if (chip.xmodem_image().size() != (IMAGE_SIZE + 1023) / 1024 * 1024 ||
      !std::equal(image.begin(), image.end(), chip.xmodem_image().begin())) {
    std::fprintf(stderr, "uploaded image differs\n");
    std::exit(1);
  }
  std::vector<Clock::time_point> blocks;
  Clock::time_point eot{};
  for (const auto& item : chip.received()) {
    if (item.kind == ReceivedItem::Kind::XMODEM_BLOCK) blocks.push_back(item.at);
    if (item.kind == ReceivedItem::Kind::ROM_BYTE && item.bytes == Bytes{0x04}) eot = item.at;
  }
  Run r;
  r.phase_ms = ms(end - start);
  r.transfer_ms = took->took_s * 1000.0;
  r.ratio = static_cast<double>(image.size()) / took->took_s / CEILING;
  r.block_wire_ms = 1029 / LINE_RATE * 1000.0;
  double sum = 0;
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    const double gap = ms(blocks[i] - blocks[i - 1]) - r.block_wire_ms;
    sum += gap;
    r.max_gap_ms = std::max(r.max_gap_ms, gap);
  }
  r.mean_gap_ms = blocks.size() > 1 ? sum / static_cast<double>(blocks.size() - 1) : 0;
  r.end_ms = blocks.empty() ? 0 : ms(eot - blocks.back());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::runs_argument(argc, argv, 3, "xmodem [runs, 1..50]");
  if (runs == 0) return 2;
  const Bytes image = random_bytes(IMAGE_SIZE, 12345);
  std::vector<double> ratios;
  for (int i = 0; i < runs; ++i) {
    const Run r = run_once(image);
    std::printf(
        "run %d: phase %.0f ms, transfer %.0f ms (%.0f B/s), ratio %.4f; per block: wire %.2f ms, idle line "
        "%.2f ms mean / %.2f ms max; last block to EOT %.2f ms\n",
        i + 1, r.phase_ms, r.transfer_ms, IMAGE_SIZE / (r.transfer_ms / 1000.0), r.ratio, r.block_wire_ms,
        r.mean_gap_ms, r.max_gap_ms, r.end_ms);
    std::fflush(stdout);
    ratios.push_back(r.ratio);
  }
  std::printf("efficiency %.4f\n", bench::median_by(ratios, [](double r) { return r; }));
  return 0;
}
