/*
 * Drives SerialIoModule through pseudo-terminals, with the test writing and reading at the far end
 * while the module serves the near one. The read and notify runners are shared between modules, so
 * several tests also check that both stop once the last module has closed. A test that left a
 * module open would upset later checks for stopped runners. Failures are checked by their numeric
 * error codes.
 */
#include "deviceio/serial_io_module.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "deviceio/device_io_receiver_notify_runner.h"
#include "deviceio/device_io_receiver_read_runner.h"
#include "error/zorvane_error.h"
#include "testing/device_io_fakes.h"
#include "testing/pty_pair.h"
#include "testing/temp_dir.h"

namespace morvik::deviceio {
namespace {

using error::DeviceIoModuleError;
using error::SerialIoEntryError;
using testing::PtyPair;
using testing::TestFrameDetector;

bool runners_alive() { return get_shared_read_runner().is_alive() && get_shared_notify_runner().is_alive(); }
// Not the negation of runners_alive(): with just one runner alive both functions return false, so
// either expectation catches a half-started or half-stopped pair.
bool runners_stopped() { return !get_shared_read_runner().is_alive() && !get_shared_notify_runner().is_alive(); }

// Waits until the module's buffer holds at least n bytes, leaving them there.
void wait_buffered(SerialIoModule& module, std::size_t n) { module.read(n, 5, false); }

TEST(SerialIoModule, BytesPassUnchangedBothWays) {
  // Holds control characters that a terminal outside raw mode may act on or translate, such as
  // 0x03, 0x0A, 0x0D, 0x11 and 0x13.
  const Bytes all = {0x00, 0x03, 0x0A, 0x0D, 0x11, 0x13, 0x1A, 0x7F, 0xFF};
  PtyPair pty;
  SerialIoModule module(pty.port(), 115200, false, "ascii", 3.0);
  module.open();
  EXPECT_EQ(module.write(all), all.size());
  EXPECT_EQ(pty.read_exact(all.size()), all);
  pty.write(all);
  EXPECT_EQ(module.read(all.size(), 5), all);
  module.close();
}

TEST(SerialIoModule, FramedReads) {
  struct Row {
    const char* name;
    std::vector<Bytes> writes;  // each arrives at the host before the next goes out
    std::vector<Bytes> frames;
  };
  // In the expected frames the third byte counts the bytes after it: 04 0E 04 is followed by four.
  // In the garbage row the last 04 of the first write begins the frame that FF 00 completes, and
  // everything before it has to be skipped.
  const std::vector<Row> rows = {
      {"frame split across writes", {{0x04, 0x0E, 0x04}, {0x01, 0x70}, {0xF8, 0x00}}, {{0x04, 0x0E, 0x04, 0x01, 0x70, 0xF8, 0x00}}},
      {"two frames in one write", {{0x04, 0xFF, 0x01, 0xAA, 0x04, 0x0E, 0x02, 0x01, 0x02}},
       {{0x04, 0xFF, 0x01, 0xAA}, {0x04, 0x0E, 0x02, 0x01, 0x02}}},
      {"garbage before a frame", {{0x00, 0xFF, 0x04, 0x01, 0x04}, {0xFF, 0x00}}, {{0x04, 0xFF, 0x00}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PtyPair pty;
    SerialIoModule module(pty.port(), 115200, false, "ascii", 3.0);
    module.open();
    TestFrameDetector detector;
    std::size_t total = 0;
    for (std::size_t i = 0; i < row.writes.size(); ++i) {
      pty.write(row.writes[i]);
      total += row.writes[i].size();
      // The total is cumulative because waiting leaves the bytes in the buffer: the first row
      // waits for 3, then 5. There is no wait after the last write, so the framed read itself has
      // to wait for the rest.
      if (i + 1 < row.writes.size()) wait_buffered(module, total);
    }
    for (const Bytes& frame : row.frames) EXPECT_EQ(module.read(detector, 5), frame);
    // An empty buffer makes this read throw, which shows that neither garbage nor part of a frame
    // was left behind.
    EXPECT_THROW(module.read(), DeviceIoModuleError);
    module.close();
  }
}

TEST(SerialIoModule, ReopenAtANewRateKeepsTheBufferedBytes) {
  PtyPair pty;
  SerialIoModule module(pty.port(), 115200, false, "ascii", 3.0);
  module.open();
  EXPECT_EQ(pty.host_baudrate(), 115200);
  pty.write(Bytes{0x01, 0x02});
  // Without this wait the two bytes might still be in the port, not in the module's buffer, when
  // the port is closed for the new rate.
  wait_buffered(module, 2);
  module.reopen_with_baudrate(921600);
  EXPECT_EQ(pty.host_baudrate(), 921600);
  EXPECT_TRUE(pty.host_raw_8n1());
  EXPECT_EQ(module.baudrate(), 921600);
  EXPECT_EQ(module.str(), "SerialIoModule(port='" + pty.port() + "', baudrate=921600, status=open)");
  EXPECT_TRUE(module.receiver().is_running());
  pty.write(Bytes{0x03});
  // One read spans the reopening: two bytes buffered before it and one received after it, in
  // arrival order.
  EXPECT_EQ(module.read(3, 5), (Bytes{0x01, 0x02, 0x03}));
  module.close();
}

TEST(SerialIoModule, InputWaitingAtOpenIsDiscarded) {
  PtyPair pty;
  SerialIoModule module(pty.port());
  // Written before the module opens, so these bytes wait in the terminal; only the 0x01 sent after
  // opening may be read.
  pty.write(Bytes{0xAA, 0xBB});
  module.open();
  pty.write(Bytes{0x01});
  EXPECT_EQ(module.read(1, 5), Bytes{0x01});
  EXPECT_THROW(module.read(), DeviceIoModuleError);
  module.close();
}

TEST(SerialIoModule, PrintedFormAndHarmlessCloses) {
  // The name need not exist on this machine, because nothing here opens the port.
  SerialIoModule com5("COM5");
  EXPECT_EQ(com5.str(), "SerialIoModule(port='COM5', baudrate=115200, status=closed)");
  EXPECT_EQ(fmt::format("{}", com5), com5.str());
  com5.close();
  com5.close();

  PtyPair pty;
  SerialIoModule module(pty.port());
  module.open();
  EXPECT_EQ(module.str(), "SerialIoModule(port='" + pty.port() + "', baudrate=115200, status=open)");
  EXPECT_NE(module.serial_handle(), nullptr);
  module.close();
  module.close();
  EXPECT_EQ(module.serial_handle(), nullptr);
  EXPECT_FALSE(module.is_open());
}

TEST(SerialIoModule, OpenAndReopenFailures) {
  {
    SCOPED_TRACE("open");
    SerialIoModule module("/nonexistent/morvik-port");
    try {
      module.open();
      ADD_FAILURE() << "open succeeded";
    } catch (const SerialIoEntryError& e) {
      // 102001 reads as version 1, major 02 (SERIAL_IO_ENTRY_ERROR) and minor 001
      // (PORT_OPEN_FAILED).
      EXPECT_EQ(e.error_code(), 102001);
    }
    // The entry throws before open() reaches start_receiver(), so there is no receiver to undo.
    EXPECT_FALSE(module.receiver().is_running());
    EXPECT_TRUE(runners_stopped());
  }
  {
    SCOPED_TRACE("write and reopen on a vanished port");
    PtyPair pty;
    SerialIoModule module(pty.port());
    module.open();
    pty.vanish();
    try {
      module.write(Bytes{0x01});
      ADD_FAILURE() << "write succeeded";
    } catch (const SerialIoEntryError& e) {
      EXPECT_EQ(e.error_code(), 102003);
    }
    try {
      module.reopen_with_baudrate(921600);
      ADD_FAILURE() << "reopen succeeded";
    } catch (const SerialIoEntryError& e) {
      EXPECT_EQ(e.error_code(), 102001);
    }
    // The rate is recorded only after the entry has reopened, so the exception leaves the old
    // value in place.
    EXPECT_EQ(module.baudrate(), 115200);
    EXPECT_EQ(module.str(), "SerialIoModule(port='" + pty.port() + "', baudrate=115200, status=closed)");
    EXPECT_FALSE(module.receiver().is_running());
    EXPECT_TRUE(runners_stopped());
  }
}

TEST(SerialIoModule, ScopedUseClosesOnEveryWayOut) {
  PtyPair pty;
  SerialIoModule module(pty.port());
  {
    SerialIoModule::Scope scope(module);
    EXPECT_TRUE(scope->is_open());
    EXPECT_TRUE(runners_alive());
  }
  EXPECT_FALSE(module.is_open());
  EXPECT_TRUE(runners_stopped());
  try {
    // The same module is opened a second time, and the exception then destroys the scope by
    // unwinding. The handler must still see the original message.
    SerialIoModule::Scope scope(module);
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task failed");
  }
  EXPECT_FALSE(module.is_open());
  EXPECT_TRUE(runners_stopped());
}

TEST(SerialIoModule, RunnerThreadsLiveWhileAnyModuleIsOpen) {
  PtyPair pty_a, pty_b;
  SerialIoModule a(pty_a.port());
  EXPECT_TRUE(runners_stopped());
  a.open();
  EXPECT_TRUE(runners_alive());
  // Modules come and go while `a` keeps the threads running and bytes flow on both ports; a
  // receiver that leaves during a tick may still be served once in that tick.
  for (int i = 0; i < 20; ++i) {
    auto b = std::make_unique<SerialIoModule>(pty_b.port());
    b->open();
    pty_a.write(Bytes{static_cast<std::uint8_t>(i)});
    pty_b.write(Bytes{0x10, static_cast<std::uint8_t>(i)});
    EXPECT_EQ(a.read(1, 5), Bytes{static_cast<std::uint8_t>(i)});
    // The remainders mix the ways a module can go: i = 0 reads and closes, i = 1 does neither, i =
    // 2 only reads, and i = 3 closes with its two bytes unread. Without an explicit close, the
    // destructor does it.
    if (i % 2 == 0) {
      EXPECT_EQ(b->read(2, 5), (Bytes{0x10, static_cast<std::uint8_t>(i)}));
    }
    if (i % 3 == 0) b->close();
    b.reset();
    EXPECT_TRUE(runners_alive());
  }
  // The roles are now swapped: the module that started the threads closes first, and the remaining
  // one must still receive.
  SerialIoModule b(pty_b.port());
  b.open();
  a.close();
  EXPECT_TRUE(runners_alive());
  pty_b.write(Bytes{0x77});
  EXPECT_EQ(b.read(1, 5), Bytes{0x77});
  b.close();
  EXPECT_TRUE(runners_stopped());
}

TEST(SerialIoModule, ModuleClosedAndDroppedWhileAnotherThreadReads) {
  PtyPair pty;
  auto module = std::make_unique<SerialIoModule>(pty.port());
  module->open();
  TestFrameDetector detector;
  // m holds a copy of the raw pointer, so the thread does not touch the unique_ptr that the main
  // thread resets.
  std::thread reader([&, m = module.get()] {
    try {
      m->read(detector, 0.3);
      ADD_FAILURE() << "read returned";
    } catch (const DeviceIoModuleError& e) {
      // 103003 is major 03 (DEVICE_IO_MODULE_ERROR), minor 003 (READ_TIMEOUT): the read is
      // expected to run out its 0.3 seconds, not to end with a different error on close.
      EXPECT_EQ(e.error_code(), 103003);
    }
  });
  // Two detector calls show that the read is under way before the module is closed.
  ASSERT_TRUE(testing::wait_until([&] { return detector.calls.load() > 1; }));
  module->close();
  module.reset();
  reader.join();
  EXPECT_TRUE(runners_stopped());
}

// Points TMPDIR at a folder for its lifetime.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::filesystem::path& dir) {
    // The value is copied because the setenv call below may invalidate the pointer from getenv.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  // Empty optional means the variable was unset, which the destructor restores by unsetting it,
  // not by storing an empty string.
  std::optional<std::string> old_;
};

TEST(SerialIoModuleDeathTest, ProcessEndsCleanlyWithAModuleStillOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again and ends without unwinding, so its pseudo-terminal folder
  // stays behind: it makes it inside the parent's scratch folder, which the parent removes.
  testing::TempDir scratch;
  // Declared after scratch and so destroyed first: TMPDIR is restored before the folder it names
  // is removed.
  ScopedTmpdir tmpdir(scratch.path());
  // std::exit runs static destructors but not those of locals, so the process shuts down with the
  // port open and the runners alive. Code 3 would mean that the runners were not alive beforehand;
  // a crash on the way out also fails the check.
  EXPECT_EXIT(
      {
        PtyPair pty;
        auto* module = new SerialIoModule(pty.port());  // never closed, never freed
        module->open();
        pty.write(Bytes{0x01});
        module->read(1, 5);
        std::exit(runners_alive() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvik::deviceio
