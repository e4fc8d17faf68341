/*
 * Runs SerialHandler against a pseudo-terminal pair and compares the bytes that come out at the
 * far end. Lines enter through handle() on the test thread and leave on the handler's writer
 * thread, so the tests wait for a recorded pause or a counter before they take the next step.
 * FakeClock stands in for the pauses between attempts, and ObservedPort, installed through the
 * port factory, counts what is done to the port. Both kinds of record are under shared ownership,
 * because a writer may outlive the close() that gave up on it.
 */
#include "platform/serial_port_posix.h"
#include "logger/handler/serial_handler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/serial_port.h"
#include "testing/pty_pair.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace morvik::logger::handler {
namespace {

using morvik::testing::wait_until;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvik::testing::PtyPair;
using morvik::testing::TempDir;

logging::LogRecord record(const std::string& message) {
  logging::LogRecord r;
  r.name = "uart";
  r.levelno = logging::DEBUG;
  r.created = std::chrono::system_clock::now();
  r.message = message;
  return r;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }


// Records every pause; can hold the writer inside a pause; can make its clock run fast.
class FakeClock : public MirrorClock {
 public:
  double now() override {
    std::lock_guard lock(mutex_);
    // The offset grows on each call, not with time: with a step of 0.25, twenty calls put the
    // clock 5 s ahead of the real one.
    offset_ += step_;
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() + offset_;
  }
  void sleep(double seconds) override {
    std::unique_lock lock(mutex_);
    // Recorded before the wait below, so a test can see the pause while the writer is still held
    // inside it. The requested length is only noted, never slept.
    sleeps_.push_back(seconds);
    cv_.wait(lock, [this] { return !hold_; });
    // Released before the real sleep, so that the test thread can call sleeps() or hold()
    // meanwhile.
    lock.unlock();
    std::this_thread::sleep_for(1ms);  // keeps a failing writer from spinning hard
  }
  void hold(bool on) {
    {
      // The flag changes under the mutex that the wait in sleep() checks it under; otherwise the
      // notification could fall between that check and the wait and be lost.
      std::lock_guard lock(mutex_);
      hold_ = on;
    }
    cv_.notify_all();
  }
  void set_step(double seconds) {
    std::lock_guard lock(mutex_);
    step_ = seconds;
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, since the writer may append another pause as soon as the lock is gone.
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<double> sleeps_;
  bool hold_ = false;
  double step_ = 0;
  double offset_ = 0;
};

// What happened to the ports the handler opened.
struct PortEvents {
  std::atomic<int> opens{0};
  std::atomic<int> writes{0};
  std::atomic<int> flushes{0};  // completed
  std::atomic<int> closes{0};
  std::atomic<bool> fail_open{false};
};

class ObservedPort : public platform::SerialPort {
 public:
  ObservedPort(std::unique_ptr<platform::SerialPort> real, std::shared_ptr<PortEvents> events)
      : real_(std::move(real)), events_(std::move(events)) {}
  bool is_open() const override { return real_->is_open(); }
  const std::string& name() const override { return real_->name(); }
  std::size_t in_waiting() override { return real_->in_waiting(); }
  Bytes read(std::size_t n) override { return real_->read(n); }
  double timeout() const override { return real_->timeout(); }
  void set_timeout(double s) override { real_->set_timeout(s); }
  std::size_t write(ByteView data) override {
    // Counted before the call, so that a write which blocks is already visible to the test.
    events_->writes.fetch_add(1);
    return real_->write(data);
  }
  void flush() override {
    real_->flush();
    // Counted after the real flush returns; one that throws is not counted. close() below follows
    // the same order.
    events_->flushes.fetch_add(1);
  }
  void reset_input_buffer() override { real_->reset_input_buffer(); }
  void reset_output_buffer() override { real_->reset_output_buffer(); }
  void set_rts(bool on) override { real_->set_rts(on); }
  void cancel_io() override { real_->cancel_io(); }
  void close() override {
    real_->close();
    events_->closes.fetch_add(1);
  }
  int baudrate() const override { return real_->baudrate(); }

 private:
  std::unique_ptr<platform::SerialPort> real_;
  std::shared_ptr<PortEvents> events_;
};

class SerialHandlerTest : public ::testing::Test {
 protected:
  // The factory is set outside the fixture object and would carry over into the next test, where
  // ports would go on reporting to old counters.
  void TearDown() override { platform::set_serial_port_factory(nullptr); }

  // Ports are opened through the real layer and observed.
  std::shared_ptr<PortEvents> observe_ports() {
    auto events = std::make_shared<PortEvents>();
    platform::set_serial_port_factory([events](const platform::SerialSettings& s) -> std::unique_ptr<platform::SerialPort> {
      // Counts attempts, including those that fail_open turns into an error on the next line.
      events->opens.fetch_add(1);
      if (events->fail_open) throw platform::SerialPortError("could not open port");
      return std::make_unique<ObservedPort>(std::make_unique<platform::PosixSerialPort>(s), events);
    });
    return events;
  }
};

TEST_F(SerialHandlerTest, LinesGoOutTerminatedAndEncoded) {
  struct Row {
    std::string newline;
    std::string encoding;
    int baudrate;
    std::string message;
    std::string expect;
  };
  // In the ascii row the two bytes c3 a9 are one character and give one '?'. In the last row the
  // byte ff is not valid UTF-8 and is replaced too; its literal is split because "\xffb" would be
  // read as one longer hex escape.
  const std::vector<Row> rows = {
      {"\r\n", "utf-8", 115200, "abc", "abc\r\n"},
      {"\r\n", "utf-8", 9600, "abc\r\n", "abc\r\n"},  // already terminated
      {"", "utf-8", 115200, "abc", "abc"},
      {"\n", "ascii", 115200, "caf\xc3\xa9", "caf?\n"},
      {"\r\n", "UTF-8", 115200, "a\xff" "b", "a?b\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expect);
    PtyPair pty;
    SerialHandler h(SerialHandlerOptions{
        .port = pty.port(), .baudrate = row.baudrate, .encoding = row.encoding, .newline = row.newline});
    h.handle(record(row.message));
    EXPECT_EQ(text(pty.read_exact(row.expect.size())), row.expect);
    EXPECT_EQ(pty.host_baudrate(), row.baudrate);
    EXPECT_TRUE(pty.host_raw_8n1());
    h.close();
    EXPECT_EQ(text(pty.read_available(0ms, 20ms)), "");  // nothing more was written
    EXPECT_EQ(h.dropped_count(), 0u);
  }
}

// With "x" back in the queue, "a" and "b" fill it to its bound of 3 and "c" finds it full.
// drop_new refuses "c" and counts 1; drop_old gives up "x" to make room, and the expected count
// stays 0.
TEST_F(SerialHandlerTest, FullQueueDropsByPolicy) {
  struct Row {
    std::string policy;
    std::string expect;
    std::uint64_t dropped;
  };
  const std::vector<Row> rows = {
      {"drop_new", "x\r\na\r\nb\r\n", 1},
      {"drop_old", "a\r\nb\r\nc\r\n", 0},
      {"Drop_Old", "x\r\na\r\nb\r\n", 1},  // the comparison is exact
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.policy);
    TempDir dir;
    PtyPair pty;
    const fs::path port = dir / "ttyMirror";  // appears later
    auto clock = std::make_shared<FakeClock>();
    clock->hold(true);
    SerialHandler h(SerialHandlerOptions{.port = port.string(), .queue_maxsize = 3, .drop_policy = row.policy,
                                         .clock = clock});
    h.handle(record("x"));  // fails to open, goes back into the queue; the writer pauses
    // Until this pause begins, "x" may still be in the writer's hands; the queue would then have
    // room for all three lines and nothing would be dropped.
    ASSERT_TRUE(wait_until([&] { return clock->sleeps().size() == 1; }));
    for (const char* m : {"a", "b", "c"}) h.handle(record(m));
    EXPECT_EQ(h.dropped_count(), row.dropped);

    // The link exists before the writer is let go, so its next attempt to open finds the port.
    fs::create_symlink(pty.slave_path(), port);
    clock->hold(false);
    EXPECT_EQ(text(pty.read_exact(row.expect.size())), row.expect);
    h.close();
    EXPECT_EQ(text(pty.read_available(0ms, 20ms)), "");
  }
}

TEST_F(SerialHandlerTest, PauseAfterPortFailuresDoublesUpToTheMaximumAndRestartsAfterALineGoesOut) {
  struct Row {
    double base;
    double max;
    std::vector<double> first_pauses;
  };
  // The maximum limits the doubled values but not the first pause: base 10 with maximum 5 gives 10
  // first, then min(20, 5) = 5.
  const std::vector<Row> rows = {
      {0.5, 5.0, {0.5, 1.0, 2.0, 4.0, 5.0, 5.0, 5.0}},
      {10.0, 5.0, {10.0, 5.0, 5.0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.base);
    auto events = observe_ports();
    TempDir dir;
    PtyPair pty;
    const fs::path port = dir / "ttyMirror";
    auto clock = std::make_shared<FakeClock>();
    SerialHandler h(SerialHandlerOptions{.port = port.string(), .reconnect_backoff_base = row.base,
                                         .reconnect_backoff_max = row.max, .clock = clock});
    h.handle(record("a"));
    ASSERT_TRUE(wait_until([&] { return clock->sleeps().size() >= row.first_pauses.size(); }));
    auto pauses = clock->sleeps();
    // Only the leading pauses are compared, because the writer keeps failing and may have added
    // more by now.
    EXPECT_EQ(std::vector<double>(pauses.begin(), pauses.begin() + static_cast<long>(row.first_pauses.size())),
              row.first_pauses);

    fs::create_symlink(pty.slave_path(), port);  // the port appears: the line goes out
    EXPECT_EQ(text(pty.read_exact(3)), "a\r\n");
    // The bytes can reach the far end before the writer's flush returns. Breaking the port in that
    // gap could make "a" itself fail, and the pauses would not start again from the base.
    ASSERT_TRUE(wait_until([&] { return events->flushes == 1; }));  // the line is done with
    // No pause is added while the port works and the queue is empty, so this is the index of the
    // first pause that "b" causes.
    const std::size_t before = clock->sleeps().size();

    pty.vanish();  // the port fails under the open handle, then disappears
    // With the link gone, reopening fails as well, which yields the second pause after the one for
    // the failed write.
    fs::remove(port);
    h.handle(record("b"));
    ASSERT_TRUE(wait_until([&] { return clock->sleeps().size() >= before + 2; }));
    pauses = clock->sleeps();
    EXPECT_EQ(pauses[before], row.base)  << ::testing::PrintToString(pauses);
    EXPECT_EQ(pauses[before + 1], std::min(row.base * 2, row.max));
    h.close();
  }
}

TEST_F(SerialHandlerTest, FailuresThatLoseTheLineWithoutAPause) {
  struct Row {
    std::string name;
    bool reconnect;
    std::string encoding;
    int expect_opens;
    std::uint64_t expect_dropped;
  };
  // Without reconnect each line costs one attempt to open and is not counted as dropped. An
  // unknown encoding fails before the port is touched, so there are no opens and each line is
  // counted.
  const std::vector<Row> rows = {
      {"no reconnect, port missing", false, "utf-8", 3, 0},
      {"unknown encoding", true, "klingon", 0, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto events = observe_ports();
    events->fail_open = true;
    auto clock = std::make_shared<FakeClock>();
    SerialHandler h(SerialHandlerOptions{.port = "/dev/no-such-port", .encoding = row.encoding,
                                         .reconnect = row.reconnect, .clock = clock});
    for (const char* m : {"1", "2", "3"}) h.handle(record(m));
    // One condition serves both rows: 3 opens + 0 dropped, or 0 opens + 3 dropped.
    ASSERT_TRUE(wait_until([&] { return events->opens + static_cast<int>(h.dropped_count()) == 3; }));
    h.close();
    EXPECT_EQ(events->opens.load(), row.expect_opens);
    EXPECT_EQ(h.dropped_count(), row.expect_dropped);
    EXPECT_TRUE(clock->sleeps().empty());
  }
}

TEST_F(SerialHandlerTest, CloseWritesWhatIsQueuedThenClosesThePort) {
  auto events = observe_ports();
  PtyPair pty;
  // The default bound of 1000 leaves room for all 50 lines, so any line absent below was lost by
  // close() and not by the queue.
  SerialHandler h(SerialHandlerOptions{.port = pty.port()});
  std::string expect;
  for (int i = 0; i < 50; ++i) {
    h.handle(record(fmt::format("line {}", i)));
    expect += fmt::format("line {}\r\n", i);
  }
  h.close();
  EXPECT_EQ(text(pty.read_available(0ms, 50ms)), expect);
  EXPECT_EQ(events->opens.load(), 1);
  EXPECT_EQ(events->closes.load(), 1);

  h.close();  // again: nothing left to do
  h.handle(record("late"));
  EXPECT_EQ(text(pty.read_available(0ms, 20ms)), "");
}

TEST_F(SerialHandlerTest, CloseGivesUpOnABlockedWriteWhoseWriterThenClosesThePort) {
  auto events = observe_ports();
  PtyPair pty;  // the far end never reads: the line cannot leave
  auto clock = std::make_shared<FakeClock>();
  SerialHandler h(SerialHandlerOptions{.port = pty.port(), .write_timeout = std::nullopt, .clock = clock});
  // 1 << 20 is 1,048,576 bytes, far more than a terminal buffers, and without a write timeout the
  // write stays blocked.
  h.handle(record(std::string(1 << 20, 'x')));
  ASSERT_TRUE(wait_until([&] { return events->writes >= 1; }));
  // Set only once the write has started, so that the fast clock affects the waiting in close() and
  // not the steps before it.
  clock->set_step(0.25);  // close's 5 s pass quickly
  h.close();
  // The writer closes the port on its own thread, possibly after close() has returned, hence the
  // wait.
  EXPECT_TRUE(wait_until([&] { return events->closes == 1; }));
}

}  // namespace
}  // namespace morvik::logger::handler
