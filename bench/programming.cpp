// How close programming comes to the wire's limit: the host's whole loader stack (serial module,
// HciModule, HciGateway, MorvikAgent and the programming recipe) programs a 1 MiB random image
// into the simulated chip, which paces its line at 1,000,000 and at 115,200 baud. Settings as
// the programming tasks use them: RAM buffer 16 KiB, answers grouped by 16 with index 15, XOR
// checks off, 0xFF skipping on.
//
//   scripts/bench programming [runs per rate, default 3]
//
// A ratio is image bytes per second divided by the wire's ceiling for 247 image bytes in
// 259-byte packets (baud/10 * 247/259). The chip's arrival time of every command splits each
// run's time into the wire time of what was sent and the idle line between commands, by what
// the host was waiting for (an answer to a grouped or last packet, or an apply). The last line is
// "efficiency <median ratio at 1000000> <median ratio at 115200>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>

#include "bench/bench_runs.h"
#include "testing/sim_chip/loader_host.h"
#include "testing/sim_chip/wire_codec.h"

using namespace morvik;
using namespace morvik::testing::sim;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t IMAGE_SIZE = 1 << 20;
constexpr std::uint32_t RAM = 0x20000;
constexpr std::uint32_t RAM_SIZE = 0x4000;
constexpr std::uint32_t FLASH = 0x200000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Arrival {
  std::uint16_t opcode;
  std::uint8_t mode;  // write data: 2 asks for an answer
  std::size_t size;
  Clock::time_point at;
};

struct Run {
  double seconds = 0;
  double ratio = 0;
  // Where the time went (seconds).
  double wire = 0;         // every command's own bytes on the line
  double answer_idle = 0;  // line idle from a packet that asked for an answer to the next wait
  double apply_idle = 0;   // the same from an apply
  double edges = 0;        // from the start to the first wait
  std::size_t answers = 0, applies = 0;
};

Run program_once(int baud, unsigned seed) {
  std::mutex mutex;
  std::vector<Arrival> arrivals;
  arrivals.reserve(6000);

  ChipConfig config = resident_chip(/*pacing=*/true);
  config.loader_baudrate = baud;
  config.ram_buffer = {RAM, RAM_SIZE};
  config.log_limit = 16;
  config.on_received = [&](const ReceivedItem& item) {
    if (item.kind != ReceivedItem::Kind::COMMAND || item.bytes.size() < 5) return;
    std::lock_guard lock(mutex);
    arrivals.push_back({wire::le16(item.bytes.data() + 1), item.bytes[4], item.bytes.size(), item.at});
  };
  LoaderHost host(config);

  Bytes image(IMAGE_SIZE);
  std::mt19937 gen(seed);
  for (auto& b : image) b = static_cast<std::uint8_t>(gen());

  const auto start = Clock::now();
  host.agent.program_binaries({.data = image,
                               .target_storage_addr = FLASH,
                               .check_ram_xor = false,
                               .check_rram_xor = false,
                               .ram_buffer_start = RAM,
                               .ram_buffer_size = RAM_SIZE,
                               .count_group_packets = 16,
                               .group_index_check_rsp = 15});
  const auto end = Clock::now();
  if (host.chip.read_memory(FLASH, IMAGE_SIZE) != image) {
    std::fprintf(stderr, "programmed image differs at %d baud\n", baud);
    std::exit(1);
  }

  Run r;
  r.seconds = seconds(end - start);
  const double ceiling = baud / 10.0 * 247.0 / 259.0;
  r.ratio = (IMAGE_SIZE / r.seconds) / ceiling;

  // The line is split at each command the host waited on (a packet that asked for an answer, an
  // apply): what a span took beyond the wire time of its commands is the cost of the wait that
  // opened it. Spans rather than single gaps, because the chip takes its input in pieces of a
  // few milliseconds, which shifts single arrival times but not the sum over a span.
  std::lock_guard lock(mutex);
  const double byte_time = 10.0 / baud;
  Clock::time_point previous_at = start;
  enum { START, ANSWER, APPLY } opened_by = START;
  double span_wire = 0;
  for (const Arrival& a : arrivals) {
    const double own = static_cast<double>(a.size) * byte_time;
    r.wire += own;
    span_wire += own;
    const bool waited = a.opcode == wire::OP_APPLY || (a.opcode == wire::OP_WRITE_DATA && a.mode == 2);
    if (!waited) continue;
    const double idle = seconds(a.at - previous_at) - span_wire;
    (opened_by == START ? r.edges : opened_by == ANSWER ? r.answer_idle : r.apply_idle) += idle;
    if (a.opcode == wire::OP_APPLY) {
      ++r.applies;
      opened_by = APPLY;
    } else {
      ++r.answers;
      opened_by = ANSWER;
    }
    previous_at = a.at;
    span_wire = 0;
  }
  // The last span ends with the run: the wait for the last answer.
  (opened_by == START ? r.edges : opened_by == ANSWER ? r.answer_idle : r.apply_idle) +=
      seconds(end - previous_at) - span_wire;
  return r;
}

Run median_run(int baud, int runs) {
  std::vector<Run> all;
  for (int i = 0; i < runs; ++i) {
    all.push_back(program_once(baud, 1000 + static_cast<unsigned>(i)));
    const Run& r = all.back();
    std::printf("%7d baud run %d: %.3f s, %.0f image B/s, ratio %.4f\n", baud, i + 1, r.seconds, IMAGE_SIZE / r.seconds,
                r.ratio);
    std::fflush(stdout);
  }
  const Run m = bench::median_by(all, [](const Run& r) { return r.ratio; });
  auto ms_each = [](double s, std::size_t n) { return n ? s * 1000.0 / static_cast<double>(n) : 0.0; };
  std::printf(
      "%7d baud median run: %.3f s = wire %.3f s + idle after %zu answers %.3f s (%.2f ms each)"
      " + idle after %zu applies %.3f s (%.2f ms each) + start %.3f s\n",
      baud, m.seconds, m.wire, m.answers, m.answer_idle, ms_each(m.answer_idle, m.answers), m.applies, m.apply_idle,
      ms_each(m.apply_idle, m.applies), m.edges);
  std::fflush(stdout);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::runs_argument(argc, argv, 3, "programming [runs per rate, 1..50]");
  if (runs == 0) return 2;
  const Run fast = median_run(1000000, runs);
  const Run slow = median_run(115200, runs);
  std::printf("efficiency %.4f %.4f\n", fast.ratio, slow.ratio);
  return 0;
}
