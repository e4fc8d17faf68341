/*
 * Exercises a module over a hand-fed entry, with the receiver's steps run by the tests, so that a
 * case decides when bytes are taken, handed over or discarded. Bytes go from the fake entry
 * through read_once into the receiver's pending buffer, then through notify_once into the module's
 * receive buffer, where read() takes or peeks them. The cases check results, errors, log lines and
 * what stays buffered, then waits ended by late bytes or an interrupt, clears that fall between
 * the steps, and changes to the observers.
 */
#include "deviceio/device_io_module.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "error/plain_errors.h"
#include "error/zorvane_error.h"
#include "lib/interrupt.h"
#include "testing/device_io_fakes.h"
#include "testing/log_capture.h"

namespace morvik::deviceio {
namespace {

using error::DeviceIoModuleError;
using testing::FakeDeviceIoEntry;
using testing::TestFrameDetector;

// A module over a hand-fed entry; its receiver is driven by the test, not by the shared threads.
struct FedModule {
  std::shared_ptr<FakeDeviceIoEntry> entry = std::make_shared<FakeDeviceIoEntry>();
  // Must follow the entry: members are built in declaration order and this initializer uses it.
  DeviceIoModule module{entry};

  // Runs both steps on the calling thread, so the bytes are readable on return. After read_once
  // alone they would still be pending in the receiver.
  void deliver(const Bytes& data) {
    entry->push(data);
    module.receiver().read_once();
    module.receiver().notify_once();
  }
  // What the receive buffer holds, without changing it.
  Bytes buffered() {
    // A peek at an empty buffer raises instead of returning nothing, so the error is turned into
    // an empty result.
    try {
      return module.read(0, 0, false);
    } catch (const DeviceIoModuleError&) {
      return {};
    }
  }
};

std::vector<std::string> read_lines(const testing::CaptureHandler& handler) {
  std::vector<std::string> out;
  for (const auto& m : handler.messages_of("deviceio.device_io_module")) {
    // With position 0, rfind can match only at the start, so "[MW] ..." lines are left out.
    if (m.rfind("[MR] ", 0) == 0) out.push_back(m);
  }
  return out;
}

// Builds a new module and detector for each row, so bytes left by one row cannot reach the next.
TEST(DeviceIoModule, ReadModes) {
  struct Row {
    const char* name;
    Bytes buffered;
    std::size_t size;
    lib::Number timeout;
    bool is_pop_buffer;
    bool with_detector;
    Bytes result;         // expected when error_code is 0
    // 0 means that the read must return; any other value is the code that the raised error must
    // carry.
    int error_code;
    std::string error;    // the error's text form
    Bytes left;           // the buffer afterwards
    std::vector<std::string> lines;
  };
  // In the frames used here the third byte counts the bytes after it: 0x04 gives 3 + 4 = 7 bytes
  // in all.
  const Bytes frame = {0x04, 0x0E, 0x04, 0x01, 0x70, 0xF8, 0x00};
  // Bytes that the detector drops stay dropped even when the read then fails: of aa bb cc two go,
  // and cc is left after the time-out.
  const std::vector<Row> rows = {
      {"immediate, empty", {}, 0, 0, true, false, {}, 103002,
       "[Error #103002] No data available in buffer for immediate read", {}, {}},
      {"immediate", {1, 2}, 0, 0, true, false, {1, 2}, 0, "", {}, {"[MR] 01 02, len: 2 "}},
      {"immediate peek", {1, 2}, 0, 0, false, false, {1, 2}, 0, "", {1, 2}, {"[MR] 01 02, len: 2 , not popped"}},
      {"wait then take all", {1, 2}, 0, 0.05, true, false, {1, 2}, 0, "", {}, {"[MR] 01 02, len: 2 "}},
      {"wait then take all, nothing", {}, 0, 0.05, true, false, {}, 103003,
       "[Error #103003] Timeout waiting for data", {}, {}},
      {"size from more", {1, 2, 3, 4, 5}, 2, 1, true, false, {1, 2}, 0, "", {3, 4, 5}, {"[MR] 01 02, len: 2 "}},
      {"size peek", {1, 2, 3}, 2, 0, false, false, {1, 2}, 0, "", {1, 2, 3}, {"[MR] 01 02, len: 2 , not popped"}},
      {"size, integer time-out", {1, 2}, 4, 1, true, false, {}, 103003,
       "[Error #103003] Timeout(1s) waiting for data", {1, 2}, {}},
      {"size, whole real time-out", {1, 2}, 4, 1.0, true, false, {}, 103003,
       "[Error #103003] Timeout(1.0s) waiting for data", {1, 2}, {}},
      {"size, fractional time-out", {}, 1, 0.05, true, false, {}, 103003,
       "[Error #103003] Timeout(0.05s) waiting for data", {}, {}},
      {"size and detector", frame, 3, 1, true, true, {}, 103001,
       "[Error #103001] Cannot specify both size and read_detector parameters", frame, {}},
      {"detector drops garbage", {0xFF, 0x00, 0x04, 0x0E, 0x04, 0x01, 0x70, 0xF8, 0x00}, 0, 1, true, true, frame, 0,
       "", {}, {"[MR] Dropped 2 bytes, buffer has 7 bytes", "[MR] 04 0e 04 01 70 f8 00, len: 7 "}},
      {"detector peeks the first of two frames", {0x04, 0xFF, 0x01, 0xAA, 0x04, 0x0E, 0x00}, 0, 1, false, true,
       {0x04, 0xFF, 0x01, 0xAA}, 0, "", {0x04, 0xFF, 0x01, 0xAA, 0x04, 0x0E, 0x00},
       {"[MR] 04 ff 01 aa, len: 4 , not popped"}},
      {"detector, frame incomplete", {0x04, 0x0E, 0x04, 0x01}, 0, 0.05, true, true, {}, 103003,
       "[Error #103003] Timeout(0.05s) waiting for data", {0x04, 0x0E, 0x04, 0x01}, {}},
      {"detector, no frame start", {0xAA, 0xBB, 0xCC}, 0, 0.05, true, true, {}, 103003,
       "[Error #103003] Timeout waiting for data", {0xCC}, {"[MR] Dropped 2 bytes, buffer has 1 bytes"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FedModule fed;
    if (!row.buffered.empty()) fed.deliver(row.buffered);
    TestFrameDetector detector;
    testing::ScopedLogCapture capture("deviceio.device_io_module");
    try {
      const Bytes got = fed.module.read(row.size, row.timeout, row.is_pop_buffer,
                                        row.with_detector ? &detector : nullptr);
      // Reached only when the read returned, so a row that expects an error fails here.
      EXPECT_EQ(row.error_code, 0);
      EXPECT_EQ(got, row.result);
    } catch (const DeviceIoModuleError& e) {
      EXPECT_EQ(e.error_code(), row.error_code);
      EXPECT_EQ(e.str(), row.error);
    }
    // Compared before buffered() runs, because that call is itself a read and a successful peek
    // logs its own "[MR] ... not popped" line.
    EXPECT_EQ(read_lines(*capture.handler), row.lines);
    EXPECT_EQ(fed.buffered(), row.left);
  }
}

// The first delivery holds a stray 00 and the head 04 0e 03; the second adds the 3 missing bytes,
// a whole frame 04 ff 00 and a lone 09. The three reads must therefore take 6, 3 and 1 bytes,
// whatever the chunk borders were.
TEST(DeviceIoModule, WaitingReadsWithoutTimeoutWaitForBytesThatComeLater) {
  FedModule fed;
  TestFrameDetector detector;
  // The feeder goes on only once the reader has looked at the buffer more than once.
  std::thread feeder([&] {
    ASSERT_TRUE(testing::wait_until([&] { return detector.calls.load() > 2; }));
    fed.deliver({0x00, 0x04, 0x0E, 0x03});
    fed.deliver({0x01, 0x02, 0x03, 0x04, 0xFF, 0x00, 0x09});
  });
  EXPECT_EQ(fed.module.read(detector, 0), (Bytes{0x04, 0x0E, 0x03, 0x01, 0x02, 0x03}));
  // Joined before the scope ends, since destroying a joinable std::thread terminates the program.
  feeder.join();
  EXPECT_EQ(fed.module.read(detector, 0), (Bytes{0x04, 0xFF, 0x00}));
  EXPECT_EQ(fed.module.read(1, 0), (Bytes{0x09}));
}

// Two bytes cannot complete a frame and the read has no limit, so the interrupt is what must end
// it.
TEST(DeviceIoModule, CtrlCEndsAWaitingReadAndLeavesTheBuffer) {
  // A precondition of the case: the read to be interrupted runs on this thread, while the request
  // comes from another.
  ASSERT_TRUE(lib::is_main_thread());
  FedModule fed;
  fed.deliver({0x04, 0x0E});
  TestFrameDetector detector;
  std::thread user([&] {
    ASSERT_TRUE(testing::wait_until([&] { return detector.calls.load() > 2; }));
    lib::request_interrupt();
  });
  EXPECT_THROW(fed.module.read(detector, 0), error::KeyboardInterrupt);
  user.join();
  EXPECT_EQ(fed.buffered(), (Bytes{0x04, 0x0E}));
}

TEST(DeviceIoModule, TimeOutsFollowTheMonotonicClockWhateverTheWallClockDoes) {
  // The helper program runs timed reads while its wall clock runs backwards or far too fast.
  for (const std::string mode : {"backward", "forward"}) {
    SCOPED_TRACE(mode);
    // Joining stderr to the pipe puts the helper's failure text into the output, where it also
    // breaks the exact comparison with "ok".
    const std::string command = std::string(MORVIK_BINARY_DIR) + "/skewed_wall_clock_reads " + mode + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) output += buf;
    // pclose waits for the helper to end; the exit code in the status has a meaning only if
    // WIFEXITED holds.
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output, "ok\n");
  }
}

TEST(DeviceIoModule, WriteAndClearGoToTheEntry) {
  FedModule fed;
  testing::ScopedLogCapture capture("deviceio.device_io_module");
  EXPECT_EQ(fed.module.write(Bytes{0x01, 0x0A}), 2u);
  EXPECT_EQ(fed.entry->written, (Bytes{0x01, 0x0A}));
  fed.module.clear_read_buffer();
  EXPECT_EQ(fed.entry->read_buffer_clears.load(), 1);
  // The whole list is compared, so an additional line from either call fails the case too.
  EXPECT_EQ(capture.handler->messages_of("deviceio.device_io_module"),
            (std::vector<std::string>{"[MW] 01 0a, len: 2", "[MR] Clean the buffer in device IO"}));
}

// Blocks the thread that logs a line starting with `prefix` until released.
class GateHandler : public logging::Handler {
 public:
  explicit GateHandler(std::string prefix) : prefix_(std::move(prefix)) {}
  void emit(const logging::LogRecord& record) override {
    // Other lines must pass: the test's own thread logs "[MRR]" in read_once before it can call
    // release(), and would block itself for good.
    if (record.message.rfind(prefix_, 0) != 0) return;
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    // The flag guards against spurious wake-ups and lets matching lines logged after the release
    // through at once.
    changed_.wait(lock, [&] { return released_; });
  }
  // The flag also covers a line logged before this wait began; the 10 s limit turns a line that
  // never comes into a failure instead of a hang.
  void wait_reached() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reached_; }));
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::string prefix_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are guarded by mutex_ and never return to false, so a gate serves once.
  bool reached_ = false;
  bool released_ = false;
};

// Places a clear at three points: with the byte in the pending buffer, in the read step's local
// copy, and in the chunk the notify step has taken.
TEST(DeviceIoModule, ClearReadBufferDiscardsWhatIsInFlight) {
  auto expect_empty = [](DeviceIoModule& module) {
    try {
      module.read();
      ADD_FAILURE() << "stale bytes arrived after the clear";
    } catch (const DeviceIoModuleError& e) {
      EXPECT_EQ(e.error_code(), 103002);
    }
  };

  {
    SCOPED_TRACE("pending in the receiver");
    FedModule fed;
    fed.entry->push({0x01});
    fed.module.receiver().read_once();
    fed.module.clear_read_buffer();
    // Run after the clear so that a byte which survived it would reach the module and be seen.
    fed.module.receiver().notify_once();
    expect_empty(fed.module);
  }
  {
    SCOPED_TRACE("taken from the entry, not yet appended");
    FedModule fed;
    fed.entry->push({0x01});
    // The hook runs after the step has released read_gate_, so the clear can take that lock on the
    // same thread. The step then finds a newer generation than its own and drops 01.
    fed.module.receiver().after_entry_read_for_test = [&] { fed.module.clear_read_buffer(); };
    fed.module.receiver().read_once();
    // Left in place, the hook would clear 03 in the later delivery as well.
    fed.module.receiver().after_entry_read_for_test = nullptr;
    fed.module.receiver().notify_once();
    expect_empty(fed.module);
    // Later bytes still come through.
    fed.deliver({0x03});
    EXPECT_EQ(fed.module.read(), Bytes{0x03});
  }
  {
    SCOPED_TRACE("copied for hand-over, not yet appended");
    FedModule fed;
    // The receiver logs "[MRN]" once it has swapped the chunk out and before it calls the
    // observers, so blocking that line holds the byte in flight.
    auto gate = std::make_shared<GateHandler>("[MRN]");
    auto& receiver_log = logging::get_logger("deviceio.device_io_receiver");
    const int old_level = receiver_log.level();
    // Below DEBUG the receiver skips the "[MRN]" line and the gate would never be reached.
    receiver_log.set_level(logging::DEBUG);
    receiver_log.add_handler(gate);
    fed.entry->push({0x02});
    fed.module.receiver().read_once();
    std::thread notifier([&] { fed.module.receiver().notify_once(); });
    gate->wait_reached();
    // The blocked notifier holds none of the receiver's locks, so the clear can finish. The chunk
    // then carries an older generation and counts as stale on delivery.
    fed.module.clear_read_buffer();
    gate->release();
    notifier.join();
    // The receiver's logger outlives this case, so its handler and level are put back.
    receiver_log.remove_handler(gate);
    receiver_log.set_level(old_level);
    expect_empty(fed.module);
    fed.deliver({0x04});
    EXPECT_EQ(fed.module.read(), Bytes{0x04});
  }
}

// A read step that began before a clear but reads the entry after it must keep what it reads:
// those bytes arrived after the clear (an answer to the request the clear preceded).
TEST(DeviceIoModule, ReadStepOverlappingAClearKeepsLaterBytes) {
  FedModule fed;
  std::atomic<bool> in_read{false}, released{false};
  // Holds the read step until it is released, but for 200 ms at most, so a clear that waits for
  // the step can still finish.
  fed.entry->before_read = [&] {
    in_read = true;
    testing::wait_until([&] { return released.load(); }, std::chrono::milliseconds(200));
  };
  std::thread reader([&] { fed.module.receiver().read_once(); });
  // Without this wait the clear could come before the read step and the two would not overlap.
  ASSERT_TRUE(testing::wait_until([&] { return in_read.load(); }));
  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    fed.module.clear_read_buffer();
    cleared = true;
  });
  // Where the clear does not wait for the read under way, the answer arrives before that read
  // takes the entry's bytes.
  bool answered = false;
  // If the clear ends within 100 ms, the answer is pushed while the read step is still held;
  // otherwise it is pushed after both threads have ended. The byte must be readable both ways.
  if (testing::wait_until([&] { return cleared.load(); }, std::chrono::milliseconds(100))) {
    fed.entry->push({0x0E});
    answered = true;
  }
  released = true;
  reader.join();
  clearer.join();
  fed.entry->before_read = nullptr;
  if (!answered) fed.entry->push({0x0E});
  // Takes the answer if it was pushed late; if the first step already took it, it is pending and
  // the delivery below hands it on.
  fed.module.receiver().read_once();
  fed.module.receiver().notify_once();
  EXPECT_EQ(fed.module.read(), Bytes{0x0E});
}

class RecordingObserver : public ByteStreamObserver {
 public:
  // Copies the bytes, because the view points into a chunk that lives only as long as the delivery
  // step.
  void on_bytes(ByteView data) override {
    std::lock_guard lock(mutex);
    received.insert(received.end(), data.begin(), data.end());
  }
  std::mutex mutex;
  Bytes received;
};

// The added observer must see only 01, from before the clearing, while the module gets both bytes
// in order.
TEST(DeviceIoModule, FurtherObserversAndClearingThemKeepTheModuleReceiving) {
  FedModule fed;
  auto observer = std::make_shared<RecordingObserver>();
  fed.module.register_observer(observer);
  fed.deliver({0x01});
  fed.module.clear_observers();
  fed.deliver({0x02});
  EXPECT_EQ(observer->received, Bytes{0x01});
  EXPECT_EQ(fed.module.read(), (Bytes{0x01, 0x02}));
}

}  // namespace
}  // namespace morvik::deviceio
