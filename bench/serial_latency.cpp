// Host latency of one awaited answer: a 4-byte request goes out and an 8-byte framed answer
// comes back over a pseudo-terminal whose far end answers at once. Measured through the whole
// stack (SerialIoModule with its shared read and notify threads, DeviceIoModule::read with a
// frame detector) and, for comparison, through a bare raw termios descriptor.
//
// Usage: bench_serial_latency [rounds]. The last line is "roundtrip_us <stack median> <bare median>".
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "deviceio/serial_io_module.h"
#include "testing/device_io_fakes.h"
#include "testing/pty_pair.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvik::Bytes;

const Bytes REQUEST = {0x01, 0x70, 0xF8, 0x00};
const Bytes ANSWER = {0x04, 0x0E, 0x05, 0x01, 0x70, 0xF8, 0x00, 0x2A};

struct Stats {
  double median_us;
  double p10_us;
  double p90_us;
};

Stats summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  const std::size_t n = us.size();
  const double median = n % 2 ? us[n / 2] : (us[n / 2 - 1] + us[n / 2]) / 2;
  return {median, at(0.1), at(0.9)};
}

template <class RoundTrip>
std::vector<double> measure(int rounds, RoundTrip round_trip) {
  for (int i = 0; i < 20; ++i) round_trip();  // warm-up
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    round_trip();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

// The bare round trip: write, then poll and read until the 8 bytes are in.
class BarePort {
 public:
  explicit BarePort(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open failed");
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd_, TCSANOW, &tio);
    tcflush(fd_, TCIFLUSH);
  }
  ~BarePort() { ::close(fd_); }
  void round_trip() {
    if (::write(fd_, REQUEST.data(), REQUEST.size()) != static_cast<ssize_t>(REQUEST.size())) {
      throw std::runtime_error("write failed");
    }
    std::size_t got = 0;
    std::uint8_t buf[64];
    while (got < ANSWER.size()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) throw std::runtime_error("no answer");
      const ssize_t r = ::read(fd_, buf, sizeof buf);
      if (r > 0) got += static_cast<std::size_t>(r);
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  morvik::testing::PtyPair pty;

  std::atomic<bool> stop{false};
  std::thread responder([&] {
    while (!stop.load()) {
      if (pty.read_exact(REQUEST.size(), std::chrono::milliseconds(50)).size() == REQUEST.size()) pty.write(ANSWER);
    }
  });

  std::vector<double> bare_us;
  {
    BarePort bare(pty.port());
    bare_us = measure(rounds, [&] { bare.round_trip(); });
  }

  std::vector<double> stack_us;
  {
    morvik::deviceio::SerialIoModule module(pty.port(), 115200, false, "ascii", 3.0);
    module.open();
    morvik::testing::TestFrameDetector detector;
    stack_us = measure(rounds, [&] {
      module.write(REQUEST);
      if (module.read(detector, 3).size() != ANSWER.size()) throw std::runtime_error("bad answer");
    });
    module.close();
  }
  stop = true;
  responder.join();

  const Stats stack = summarise(stack_us);
  const Stats bare = summarise(bare_us);
  std::printf("rounds: %d, request %zu bytes, framed answer %zu bytes, pseudo-terminal with an instant responder\n",
              rounds, REQUEST.size(), ANSWER.size());
  std::printf("stack (SerialIoModule + read with frame detector): median %.1f us, p10 %.1f us, p90 %.1f us\n",
              stack.median_us, stack.p10_us, stack.p90_us);
  std::printf("bare termios descriptor:                           median %.1f us, p10 %.1f us, p90 %.1f us\n",
              bare.median_us, bare.p10_us, bare.p90_us);
  std::printf("roundtrip_us %.1f %.1f\n", stack.median_us, bare.median_us);
  return 0;
}
