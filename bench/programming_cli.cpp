// The whole command against the wire's limit: `morvikhost prog_bin` of a 1 MiB random image into
// flash with the loader resident (RRAM mode, no reset support), against the simulated chip
// program pacing its line like a UART. The loader starts at 115200 baud and sends its boot event
// when the port is opened; the command switches to 1,000,000 baud as it does by default.
//
//   scripts/bench programming-cli [runs, default 5]
//
// Time is the command's, from its start to its exit. The ratio is image bytes per second over
// 95,367 (the 1,000,000-baud line's 100,000 bytes/s times 247/259, the image bytes of a full
// write-data packet). Each run's "program_full_spend_time" row splits the time: programming,
// SHA-256 verification, boot-event wait, baud-rate change with the loader information, and the
// rest (process start, logging, the port, the report rows, closing and compressing the logs).
// The last line is "efficiency <median ratio>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_runs.h"
#include "testing/device_run.h"
#include "testing/host_process.h"
#include "testing/temp_dir.h"

using namespace morvik::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t IMAGE_SIZE = 1 << 20;
constexpr double CEILING = 1000000 / 10.0 * 247.0 / 259.0;  // 95,367 image bytes/s

struct Run {
  double seconds = 0;
  double ratio = 0;
  std::map<std::string, double> ms;  // columns of the full-process row
};

// The last row of a CSV report as column -> number (cells that are no number are left out).
std::map<std::string, double> last_row(const fs::path& csv) {
  const auto rows = csv_file_rows(csv);
  std::map<std::string, double> row;
  if (rows.empty()) return row;
  for (const auto& [name, cell] : rows.back()) {
    char* end = nullptr;
    const double v = std::strtod(cell.c_str(), &end);
    if (!cell.empty() && end && *end == '\0') row[name] = v;
  }
  return row;
}

Run run_once(unsigned seed) {
  TempDir dir;
  fs::create_directories(dir / "binfile");
  auto write_bytes = [](const fs::path& path, const morvik::Bytes& b) {
    write_file(path, std::string(b.begin(), b.end()));
  };
  write_bytes(dir / "binfile" / "morvik.bin", random_bytes(12288, seed + 7));  // its size is read
  write_bytes(dir / "image.bin", random_bytes(IMAGE_SIZE, seed));
  ChipProcess chip({"--mode", "resident", "--boot-event-on-open", "--baudrate", "115200"});

  const auto start = Clock::now();
  HostResult r = run_host({"prog_bin", "--serial", chip.port(), "--bin-path", "image.bin", "--target-address",
                           "0x200000", "--morvik-mode", "rram"},
                          dir.path());
  const auto end = Clock::now();
  if (r.code != 0) {
    std::fprintf(stderr, "prog_bin failed:\n%s\n", r.text().c_str());
    std::exit(1);
  }
  Run run;
  run.seconds = std::chrono::duration<double>(end - start).count();
  run.ratio = IMAGE_SIZE / run.seconds / CEILING;
  run.ms = last_row(dir / "logs" / "csv_report" / "program_full_spend_time.csv");
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = morvik::bench::runs_argument(argc, argv, 5, "programming-cli [runs, 1..50]");
  if (runs == 0) return 2;
  std::vector<Run> all;
  for (int i = 0; i < runs; ++i) {
    all.push_back(run_once(2000 + static_cast<unsigned>(i)));
    const Run& r = all.back();
    std::printf("run %d: %.3f s, %.0f image B/s, ratio %.4f\n", i + 1, r.seconds, IMAGE_SIZE / r.seconds, r.ratio);
    std::fflush(stdout);
  }
  const Run& m = morvik::bench::median_by(all, [](const Run& r) { return r.ratio; });
  auto col = [&](const char* name) {
    const auto it = m.ms.find(name);
    return it == m.ms.end() ? 0.0 : it->second / 1000.0;
  };
  const double programming = col("full_programming_time_ms");
  const double verification = col("full_verification_time_ms");
  const double boot = col("wait_morvik_boot_event_time_ms");
  const double init = col("morvik_init_ms");
  std::printf(
      "median run: %.3f s = programming %.3f s + SHA-256 verification %.3f s + boot-event wait %.3f s"
      " + baud-rate change and loader information %.3f s + rest %.3f s\n",
      m.seconds, programming, verification, boot, init, m.seconds - programming - verification - boot - init);
  std::printf("programming alone: %.0f image B/s, ratio %.4f\n", programming > 0 ? IMAGE_SIZE / programming : 0.0,
              programming > 0 ? IMAGE_SIZE / programming / CEILING : 0.0);
  std::printf("efficiency %.4f\n", m.ratio);
  return 0;
}
