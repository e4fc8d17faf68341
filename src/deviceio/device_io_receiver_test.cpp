/*
 * Follows bytes from a fake entry through a receiver's pending buffer to its observers. Most tests
 * call read_once() and notify_once() by hand, which makes each step and log line predictable; the
 * last one leaves both calls to the shared runner threads. The observers either record each
 * delivery as a separate chunk, so that the grouping of bytes can be checked, or throw.
 */
#include "deviceio/device_io_receiver.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "deviceio/device_io_receiver_notify_runner.h"
#include "deviceio/device_io_receiver_read_runner.h"
#include "testing/device_io_fakes.h"
#include "testing/log_capture.h"

namespace morvik::deviceio {
namespace {

using testing::FakeDeviceIoEntry;

class RecordingObserver : public ByteStreamObserver {
 public:
  // Copies the bytes, so the record does not depend on how long the viewed buffer lives. The mutex
  // is needed where deliveries come from another thread than the one that reads the chunks.
  void on_bytes(ByteView data) override {
    std::lock_guard lock(mutex_);
    chunks_.emplace_back(data.begin(), data.end());
  }
  std::vector<Bytes> chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  // Joins the chunks for tests that care about content and order but not grouping: {01 02} and
  // {03} give 01 02 03. It works on the copy from chunks(), so the mutex is not held meanwhile.
  Bytes all() const {
    Bytes out;
    for (const auto& c : chunks()) out.insert(out.end(), c.begin(), c.end());
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Bytes> chunks_;
};

class ThrowingObserver : public ByteStreamObserver {
 public:
  void on_bytes(ByteView) override { throw std::runtime_error("boom"); }
};

struct Fixture {
  // Must be declared before `receiver`, whose initialiser uses it; members are initialised in
  // declaration order.
  std::shared_ptr<FakeDeviceIoEntry> entry = std::make_shared<FakeDeviceIoEntry>();
  std::shared_ptr<DeviceIoReceiver> receiver = std::make_shared<DeviceIoReceiver>(entry);
};

TEST(DeviceIoReceiver, PendingBytesGoOutAsOneChunk) {
  Fixture f;
  auto observer = std::make_shared<RecordingObserver>();
  f.receiver->register_observer(observer);
  testing::ScopedLogCapture capture("deviceio.device_io_receiver");

  f.entry->readable = false;
  f.entry->push({0x01, 0x02});
  // An entry that is not readable is not read at all: the bytes stay there, and the next
  // read_once() gets both.
  f.receiver->read_once();
  EXPECT_EQ(f.entry->reads.load(), 0);
  f.entry->readable = true;

  f.receiver->read_once();
  f.entry->push({0x03});
  f.receiver->read_once();
  f.receiver->read_once();  // nothing waiting: no line
  // Two reads have gathered 01 02 and 03 in the pending buffer, and one notify hands them on
  // together.
  f.receiver->notify_once();
  f.receiver->notify_once();  // nothing pending: no line, no call
  EXPECT_EQ(observer->chunks(), (std::vector<Bytes>{{0x01, 0x02, 0x03}}));
  EXPECT_EQ(capture.handler->messages(),
            (std::vector<std::string>{"[MRR] 01 02", "[MRR] 03", "[MRN] 01 02 03"}));
}

TEST(DeviceIoReceiver, ObserversFailingPausedAndRegisteredTwice) {
  Fixture f;
  auto throwing = std::make_shared<ThrowingObserver>();
  auto paused = std::make_shared<RecordingObserver>();
  auto recording = std::make_shared<RecordingObserver>();
  testing::ScopedLogCapture capture("deviceio.device_io_receiver");
  // Registered first, so the other observers get their bytes only if its exception does not end
  // the round.
  f.receiver->register_observer(throwing);
  f.receiver->register_observer(paused);
  f.receiver->register_observer(recording);
  // A second registration has no effect: four calls leave three "registered" lines, and each byte
  // is recorded once.
  f.receiver->register_observer(recording);
  // Removing an observer that was never registered changes nothing and logs nothing.
  f.receiver->unregister_observer(std::make_shared<RecordingObserver>());

  paused->pause();
  // This byte is lost to the paused observer, not kept for later: after resume() it gets 02 only.
  f.entry->push({0x01});
  f.receiver->read_once();
  f.receiver->notify_once();
  paused->resume();
  f.entry->push({0x02});
  f.receiver->read_once();
  f.receiver->notify_once();

  EXPECT_EQ(recording->chunks(), (std::vector<Bytes>{{0x01}, {0x02}}));
  EXPECT_EQ(paused->chunks(), (std::vector<Bytes>{{0x02}}));
  std::vector<std::string> lines;
  for (const auto& r : capture.handler->records()) {
    // Leaves out the lines for the bytes themselves, which open with [MRR] or [MRN].
    if (r.message.rfind("[MR", 0) != 0) lines.push_back(r.message);
    if (r.levelno == logging::ERROR) {
      ASSERT_TRUE(r.exc_info.has_value());
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "DeviceIoReceiver: registered ThrowingObserver",
                       "DeviceIoReceiver: registered RecordingObserver",
                       "DeviceIoReceiver: registered RecordingObserver",
                       "Observer ThrowingObserver failed: boom",
                       "Observer ThrowingObserver failed: boom",
                   }));
}

TEST(DeviceIoReceiver, RegistrationIsSafeDuringDeliveries) {
  Fixture f;
  auto steady = std::make_shared<RecordingObserver>();
  f.receiver->register_observer(steady);
  std::atomic<bool> done{false};
  // Needs no lock: only the delivery thread writes it, and the test reads it after the join.
  Bytes sent;
  std::thread delivery([&] {
    for (int i = 0; i < 2000; ++i) {
      // Wraps above 255, so i = 256 sends 0; `sent` stores the same wrapped value and the
      // comparison still holds.
      const auto b = static_cast<std::uint8_t>(i);
      f.entry->push({b});
      sent.push_back(b);
      f.receiver->read_once();
      f.receiver->notify_once();
    }
    done = true;
  });
  // Changes the observer list for as long as deliveries go on, so that both meet in many different
  // places.
  while (!done) {
    auto transient = std::make_shared<RecordingObserver>();
    f.receiver->register_observer(transient);
    f.receiver->unregister_observer(transient);
  }
  delivery.join();
  // The steady observer must have each byte once and in order, whatever came and went beside it.
  EXPECT_EQ(steady->all(), sent);
}

TEST(DeviceIoReceiver, StartedReceiverIsServedByTheSharedThreads) {
  Fixture f;
  auto observer = std::make_shared<RecordingObserver>();
  f.receiver->register_observer(observer);
  testing::ScopedLogCapture capture;

  // Bytes read before the start are handed on after it.
  f.entry->push({0x01});
  f.receiver->read_once();
  f.receiver->stop();  // never started: nothing happens
  f.receiver->start();
  // A second start is ignored; the counts below would show a further "added" or "started" line.
  f.receiver->start();
  EXPECT_TRUE(f.receiver->is_running());
  f.entry->push({0x02});
  // Waits for the total, since the two bytes may arrive as one chunk or as two.
  EXPECT_TRUE(testing::wait_until([&] { return observer->all().size() == 2; }));
  EXPECT_EQ(observer->all(), (Bytes{0x01, 0x02}));
  f.receiver->stop();
  EXPECT_FALSE(f.receiver->is_running());
  EXPECT_FALSE(get_shared_read_runner().is_alive());
  EXPECT_FALSE(get_shared_notify_runner().is_alive());

  int added = 0, started = 0, stopped = 0;
  for (const auto& m : capture.handler->messages()) {
    added += m.find("added receiver") != std::string::npos;
    started += m.find(": started") != std::string::npos;
    stopped += m.find(": stopped") != std::string::npos;
  }
  // One line from each runner, read and notify.
  EXPECT_EQ(added, 2);
  EXPECT_EQ(started, 1);
  // The stop() before the first start logs nothing, so only the real one counts.
  EXPECT_EQ(stopped, 1);
}

}  // namespace
}  // namespace morvik::deviceio
