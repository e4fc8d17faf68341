// Runs the device layer's timed reads while the wall clock misbehaves, to show that their
// time-outs follow the monotonic clock. This program replaces clock_gettime for the whole
// process: with "backward" the wall clock runs backwards, with "forward" a thousand times too
// fast; the monotonic clock is untouched.
//
// Each read must end with its time-out, no sooner than the time-out and well before 5 s more
// have passed on the monotonic clock. Prints "ok" and exits 0, or names the read that failed.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "deviceio/device_io_module.h"
#include "deviceio/serial_io_entry.h"
#include "error/zorvane_error.h"
#include "testing/device_io_fakes.h"
#include "testing/pty_pair.h"

namespace {

constexpr int HANG_LIMIT_S = 10;

double g_rate = 1.0;  // how fast the wall clock runs against the monotonic clock
timespec g_start{};   // monotonic time when the skew began; zero: no skew yet

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }

timespec monotonic_now() {
  timespec t{};
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t);
  return t;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  const long r = syscall(SYS_clock_gettime, id, ts);
  if (r != 0 || (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE) || g_start.tv_sec == 0) {
    return static_cast<int>(r);
  }
  const double elapsed = seconds(monotonic_now()) - seconds(g_start);
  const double wall = seconds(*ts) + (g_rate - 1.0) * elapsed;
  ts->tv_sec = static_cast<time_t>(wall);
  ts->tv_nsec = static_cast<long>((wall - static_cast<double>(ts->tv_sec)) * 1e9);
  return 0;
}

int main(int argc, char** argv) {
  using namespace morvik;
  if (argc != 2 || (std::strcmp(argv[1], "backward") != 0 && std::strcmp(argv[1], "forward") != 0)) {
    std::fprintf(stderr, "usage: skewed_wall_clock_reads backward|forward\n");
    return 2;
  }
  g_rate = std::strcmp(argv[1], "backward") == 0 ? -1.0 : 1000.0;

  auto entry = std::make_shared<testing::FakeDeviceIoEntry>();
  deviceio::DeviceIoModule module(entry);
  testing::TestFrameDetector detector;
  testing::PtyPair pty;
  deviceio::SerialIoEntry serial(pty.port(), 115200, false, "ascii", 3.0);
  serial.open();

  const double timeout = 0.3;
  struct Case {
    const char* name;
    std::function<bool()> read;  // true when it ended as a time-out should
  };
  auto times_out = [&](std::function<void()> read) {
    try {
      read();
    } catch (const error::DeviceIoModuleError& e) {
      return e.error_code() == 103003;
    }
    return false;
  };
  const std::vector<Case> cases = {
      {"size read", [&] { return times_out([&] { module.read(4, timeout); }); }},
      {"framed read", [&] { return times_out([&] { module.read(detector, timeout); }); }},
      {"wait-then-take-all read", [&] { return times_out([&] { module.read(0, timeout); }); }},
      {"serial entry read", [&] { return !serial.read(8, timeout).has_value(); }},
  };

  g_start = monotonic_now();
  for (const Case& c : cases) {
    const double t0 = seconds(monotonic_now());
    auto result = std::async(std::launch::async, c.read);
    if (result.wait_for(std::chrono::seconds(HANG_LIMIT_S)) != std::future_status::ready) {
      std::printf("%s: still waiting after %d s\n", c.name, HANG_LIMIT_S);
      std::fflush(stdout);
      _exit(1);
    }
    const double elapsed = seconds(monotonic_now()) - t0;
    if (!result.get() || elapsed < timeout || elapsed > timeout + 5) {
      std::printf("%s: ended after %.3f s\n", c.name, elapsed);
      return 1;
    }
  }
  serial.close();
  std::printf("ok\n");
  return 0;
}
