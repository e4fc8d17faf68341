// How closely the simulated chip keeps its line rate: streams data each way at 115200 and at
// 1000000 baud and compares the achieved byte rate with baud/10 (8N1).
//
//   scripts/bench chip-pacing [KiB each way, default 256]
//
// Host to chip: throughput-test packets of 254 bytes (the last one asks for an answer), timed
// from the first write to the answer. Chip to host: one dump from flash, timed from the command
// to the last byte. The last line is "pacing <ratio at 115200> <ratio at 1000000>", each the
// direction farther from 1.0. Before that it programs 1 MiB at 1000000 baud as the host does and
// prints the image byte rate against the wire's limit.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/serial_port_posix.h"
#include "platform/serial_port.h"
#include "testing/pty_pair.h"
#include "testing/sim_chip/sim_chip.h"

using namespace morvik;
using namespace morvik::testing;
using namespace morvik::testing::sim;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Bytes throughput_packet(std::size_t size, bool answer) {
  Bytes p{0x01, 0x80, 0xF8, static_cast<std::uint8_t>(size - 4), static_cast<std::uint8_t>(answer ? 2 : 1),
          static_cast<std::uint8_t>(size - 7)};
  p.resize(size - 1, 0xA5);
  std::uint8_t x = 0;
  for (auto b : p) x ^= b;
  p.push_back(x);
  return p;
}

// Reads exactly n bytes; returns false when the line stays silent for 10 s.
bool read_all(platform::SerialPort& port, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const Bytes b = port.read(n - got);
    if (b.empty()) return false;
    got += b.size();
  }
  return true;
}

struct Ratios {
  double to_chip = 0, from_chip = 0;
};

Ratios measure(int baud, std::size_t bytes) {
  PtyPair pty;
  ChipConfig config;
  config.mode = ChipMode::RESIDENT;
  config.loader_baudrate = baud;
  config.log_limit = 16;
  SimChip chip(pty, config);
  platform::PosixSerialPort port({pty.port(), baud, 10.0, 120.0, false});
  const double line_rate = baud / 10.0;
  Ratios r;

  // Host to chip.
  std::vector<Bytes> packets;
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t size = std::min<std::size_t>(254, std::max<std::size_t>(left, 7));
    left -= std::min(left, size);
    packets.push_back(throughput_packet(size, left == 0));
  }
  std::size_t sent = 0;
  auto start = Clock::now();
  for (const auto& p : packets) sent += port.write(p);
  if (!read_all(port, 7)) {
    std::fprintf(stderr, "no answer from the chip at %d baud\n", baud);
    std::exit(1);
  }
  r.to_chip = (static_cast<double>(sent) / seconds_since(start)) / line_rate;

  // Chip to host.
  const std::uint32_t length = static_cast<std::uint32_t>(bytes);
  const std::size_t events = (length + config.dump_piece - 1) / config.dump_piece;
  const std::size_t expected = length + 13 * events;
  Bytes dump{0x01, 0x77, 0xF8, 0x08, 0x00, 0x00, 0x20, 0x00};  // from 0x200000
  for (int i = 0; i < 4; ++i) dump.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  start = Clock::now();
  port.write(dump);
  if (!read_all(port, expected)) {
    std::fprintf(stderr, "dump incomplete at %d baud\n", baud);
    std::exit(1);
  }
  r.from_chip = (static_cast<double>(expected) / seconds_since(start)) / line_rate;
  std::printf("%7d baud: host->chip %zu bytes at %.4f of line rate, chip->host %zu bytes at %.4f of line rate\n",
              baud, sent, r.to_chip, expected, r.from_chip);
  std::fflush(stdout);
  return r;
}

Bytes write_data_packet(std::uint32_t address, std::uint8_t seq, const std::uint8_t* data, std::size_t n, bool answer) {
  Bytes p{0x01, 0x73, 0xF8, static_cast<std::uint8_t>(8 + n), static_cast<std::uint8_t>(answer ? 2 : 1)};
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
  p.push_back(seq);
  p.push_back(static_cast<std::uint8_t>(n));
  p.insert(p.end(), data, data + n);
  std::uint8_t x = 0;
  for (auto b : p) x ^= b;
  p.push_back(x);
  return p;
}

// Programs an image the way the host does (RAM-buffer fills of 247-byte packets, an answer
// every 16 packets and at the end of a fill, then an apply) and returns image bytes per second.
double program(int baud, std::size_t size) {
  PtyPair pty;
  ChipConfig config;
  config.mode = ChipMode::RESIDENT;
  config.loader_baudrate = baud;
  config.log_limit = 16;
  SimChip chip(pty, config);
  platform::PosixSerialPort port({pty.port(), baud, 10.0, 120.0, false});
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 13 + (i >> 9));
  const std::uint32_t ram = config.ram_buffer.start, chunk_size = config.ram_buffer.size;
  const auto start = Clock::now();
  for (std::size_t off = 0; off < size; off += chunk_size) {
    const std::size_t chunk = std::min<std::size_t>(chunk_size, size - off);
    const std::size_t packets = (chunk + 246) / 247;
    for (std::size_t i = 0; i < packets; ++i) {
      const std::size_t n = std::min<std::size_t>(247, chunk - i * 247);
      const bool last = i + 1 == packets, answer = i % 16 == 15 || last;
      port.write(write_data_packet(ram + static_cast<std::uint32_t>(i * 247), static_cast<std::uint8_t>(i),
                                   image.data() + off + i * 247, n, answer));
      if (answer && !read_all(port, 8)) std::exit(1);
    }
    Bytes apply{0x01, 0x74, 0xF8, 0x0C};
    for (std::uint32_t v : {ram, static_cast<std::uint32_t>(0x200000 + off), static_cast<std::uint32_t>(chunk)}) {
      for (int i = 0; i < 4; ++i) apply.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    port.write(apply);
    if (!read_all(port, 7)) std::exit(1);
  }
  const double rate = static_cast<double>(size) / seconds_since(start);
  if (chip.read_memory(0x200000, size) != image) {
    std::fprintf(stderr, "programmed image differs\n");
    std::exit(1);
  }
  return rate;
}

double worst(const Ratios& r) {
  return std::fabs(r.to_chip - 1.0) >= std::fabs(r.from_chip - 1.0) ? r.to_chip : r.from_chip;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t kib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  if (kib == 0 || kib > 4096) {
    std::fprintf(stderr, "usage: chip_pacing [KiB each way, 1..4096]\n");
    return 2;
  }
  const double image_rate = program(1000000, 1 << 20);
  // Each 259-byte packet carries 247 image bytes, so the wire allows 247/259 of baud/10.
  std::printf("programming 1 MiB at 1000000 baud: %.0f image bytes/s, %.4f of the wire's limit\n", image_rate,
              image_rate / (100000.0 * 247 / 259));
  const Ratios slow = measure(115200, kib * 1024);
  const Ratios fast = measure(1000000, kib * 1024);
  std::printf("pacing %.4f %.4f\n", worst(slow), worst(fast));
  return 0;
}
