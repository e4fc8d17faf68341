/*
 * Checks the shared read and notify runners through real receivers on fake entries: thread start
 * and stop with their log lines, a receiver whose read throws, and receivers started and stopped
 * from two threads. The runners are process-wide, so each test stops the receivers it started, and
 * the next one finds idle threads. Effects that need a tick are awaited with wait_until, while
 * those of start() and stop() are checked at once.
 */
#include "deviceio/device_io_receiver_runner.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <stdexcept>

#include "deviceio/device_io_receiver_notify_runner.h"
#include "deviceio/device_io_receiver_read_runner.h"
#include "testing/device_io_fakes.h"
#include "testing/log_capture.h"

namespace morvik::deviceio {
namespace {

using testing::FakeDeviceIoEntry;

// Keeps the start and stop messages in the order they were recorded. The receiver's own logger
// also writes other lines, so the prefix includes the space: "DeviceIoReceiver 5: started" passes,
// "DeviceIoReceiver: registered X" does not.
std::vector<std::string> lifecycle_lines(const testing::CaptureHandler& handler) {
  std::vector<std::string> out;
  for (const auto& r : handler.records()) {
    if (r.name == "deviceio.device_io_receiver_read_runner" || r.name == "deviceio.device_io_receiver_notify_runner" ||
        r.name == "lib.polling_thread_base" ||
        (r.name == "deviceio.device_io_receiver" && r.message.rfind("DeviceIoReceiver ", 0) == 0)) {
      out.push_back(r.message);
    }
  }
  return out;
}

TEST(DeviceIoReceiverRunner, ThreadsFollowTheirReceiversWithTheirLogLinesInOrder) {
  auto& read_runner = get_shared_read_runner();
  auto& notify_runner = get_shared_notify_runner();
  EXPECT_EQ(&read_runner, &get_shared_read_runner());
  EXPECT_FALSE(read_runner.is_alive());

  auto receiver = std::make_shared<DeviceIoReceiver>(std::make_shared<FakeDeviceIoEntry>());
  const auto r = read_runner.id();
  const auto n = notify_runner.id();
  const auto x = receiver->id();

  std::string read_thread, notify_thread;
  // The second round takes the restart path: the runner object has run already, so start() is
  // refused once, re-initialises the base part and tries again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    testing::ScopedLogCapture capture;
    receiver->start();
    EXPECT_TRUE(read_runner.is_alive());
    EXPECT_TRUE(notify_runner.is_alive());
    if (round == 1) {
      // A restart runs a fresh thread under a new name.
      EXPECT_NE(read_runner.name(), read_thread);
      EXPECT_NE(notify_runner.name(), notify_thread);
    }
    // Reading the names after start() matters, because a restart gives a new one; they then stay
    // the same through stop().
    read_thread = read_runner.name();
    notify_thread = notify_runner.name();
    receiver->stop();
    EXPECT_FALSE(read_runner.is_alive());
    EXPECT_FALSE(notify_runner.is_alive());

    // The order is fixed although threads log too, because each stop() joins its thread before
    // going on. Each "has been closed" line comes twice: first from the ending thread, then from
    // stop() after the join.
    EXPECT_EQ(lifecycle_lines(*capture.handler),
              (std::vector<std::string>{
                  fmt::format("[ReadRunner {}] added receiver id={} class=DeviceIoReceiver", r, x),
                  fmt::format("[ReadRunner {}] auto-started thread={}", r, read_thread),
                  fmt::format("[NotifyRunner {}] added receiver id={} class=DeviceIoReceiver", n, x),
                  fmt::format("[NotifyRunner {}] auto-started thread={}", n, notify_thread),
                  fmt::format("DeviceIoReceiver {}: started", x),
                  fmt::format("[ReadRunner {}] removed receiver id={} class=DeviceIoReceiver", r, x),
                  "DeviceIoReceiverReadRunner has been closed",
                  "DeviceIoReceiverReadRunner has been closed",
                  fmt::format("[ReadRunner {}] DeviceIoReceiverRunner: auto-stopped", r),
                  fmt::format("[NotifyRunner {}] removed receiver id={} class=DeviceIoReceiver", n, x),
                  "DeviceIoReceiverNotifyRunner has been closed",
                  "DeviceIoReceiverNotifyRunner has been closed",
                  "DeviceIoReceiverRunner: auto-stopped",
                  fmt::format("DeviceIoReceiver {}: stopped", x),
              }));
  }
}

// The failing receiver is started first, so it stands ahead of the good one in the set, and the
// good one is served only if the exception is caught for each receiver separately.
TEST(DeviceIoReceiverRunner, AFailingReceiverIsLoggedEachTickAndTheOthersAreStillServed) {
  auto failing_entry = std::make_shared<FakeDeviceIoEntry>();
  failing_entry->during_read = [] { throw std::runtime_error("port gone"); };
  auto good_entry = std::make_shared<FakeDeviceIoEntry>();
  auto failing = std::make_shared<DeviceIoReceiver>(failing_entry);
  auto good = std::make_shared<DeviceIoReceiver>(good_entry);

  class Counter : public ByteStreamObserver {
   public:
    void on_bytes(ByteView data) override { count += static_cast<int>(data.size()); }
    // Atomic because on_bytes runs on a runner thread while the test thread reads the count.
    std::atomic<int> count{0};
  };
  auto counter = std::make_shared<Counter>();
  good->register_observer(counter);

  testing::ScopedLogCapture capture("deviceio.device_io_receiver_read_runner");
  const std::string failure_line = fmt::format("[ReadRunner {}] receiver id={} class=DeviceIoReceiver failed: port gone",
                                               get_shared_read_runner().id(), failing->id());
  // Counts only records that carry the exact line, the error level and the exception itself;
  // exception() has to be called inside the catch block for the last of these.
  auto failures = [&] {
    int n = 0;
    for (const auto& r : capture.handler->records()) {
      if (r.message == failure_line && r.levelno == logging::ERROR && r.exc_info) ++n;
    }
    return n;
  };
  failing->start();
  good->start();
  good_entry->push({1, 2, 3});
  // Three failures show that an exception neither ends the thread nor takes the receiver out of
  // the set.
  EXPECT_TRUE(testing::wait_until([&] { return failures() >= 3 && counter->count.load() == 3; }));
  failing->stop();
  // One receiver is still in the set, so removing the failing one must not stop the thread.
  EXPECT_TRUE(get_shared_read_runner().is_alive());
  good_entry->push({4});
  // The count runs on from before: 3 bytes and then 1 make 4.
  EXPECT_TRUE(testing::wait_until([&] { return counter->count.load() == 4; }));
  good->stop();
  EXPECT_FALSE(get_shared_read_runner().is_alive());
}

TEST(DeviceIoReceiverRunner, ReceiversStartAndStopFromSeveralThreads) {
  class Counter : public ByteStreamObserver {
   public:
    void on_bytes(ByteView data) override { count += static_cast<int>(data.size()); }
    std::atomic<int> count{0};
  };
  // Each call builds its own entry, receiver and observer, so the two threads share nothing but
  // the runners. Their starts and stops overlap freely, and a runner may see its set become empty
  // and fill again at any moment.
  auto worker = [] {
    auto entry = std::make_shared<FakeDeviceIoEntry>();
    auto receiver = std::make_shared<DeviceIoReceiver>(entry);
    auto counter = std::make_shared<Counter>();
    receiver->register_observer(counter);
    for (int i = 1; i <= 30; ++i) {
      receiver->start();
      entry->push({0x01});
      // Served whatever the other thread's receiver is doing meanwhile.
      const bool served = testing::wait_until([&] { return counter->count.load() == i; });
      // Comes before the check so that a failed round does not leave a receiver started and the
      // shared threads running.
      receiver->stop();
      if (!served) {
        ADD_FAILURE() << "a started receiver was not served in round " << i;
        return;
      }
    }
  };
  std::thread other(worker);
  worker();
  other.join();
  EXPECT_FALSE(get_shared_read_runner().is_alive());
  EXPECT_FALSE(get_shared_notify_runner().is_alive());
}

}  // namespace
}  // namespace morvik::deviceio
