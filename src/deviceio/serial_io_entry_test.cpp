#include "deviceio/serial_io_entry.h"

#include <gtest/gtest.h>

#include <variant>

#include "error/plain_errors.h"
#include "error/zorvane_error.h"
#include "testing/device_io_fakes.h"
#include "testing/log_capture.h"
#include "testing/pty_pair.h"

namespace morvik::deviceio {
namespace {

using error::SerialIoEntryError;
using testing::PtyPair;

// Whether an error carries a failure of this kind as its cause.
template <class Cause>
bool has_cause(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const Cause&) {
    return true;
  } catch (...) {
  }
  return false;
}

std::vector<std::string> entry_lines(const testing::CaptureHandler& h) {
  std::vector<std::string> out;
  for (const auto& r : h.records()) {
    if (r.name == "deviceio.serial_io_entry" || r.name == "uart") out.push_back(r.message);
  }
  return out;
}

TEST(SerialIoEntry, Writes) {
  struct Row {
    const char* name;
    std::string stream_type;
    std::variant<Bytes, std::string> data;
    Bytes sent;  // empty with lines empty: the write fails before anything happens
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      {"bytes", "ascii", Bytes{0x00, 0x0A, 0xFF}, {0x00, 0x0A, 0xFF}, {"[SW] 00 0a ff, len: 3", "[W] 00 0a ff"}},
      {"empty bytes", "ascii", Bytes{}, {}, {"[SW] , len: 0", "[W] "}},
      {"hex text", "hex", std::string("0A 1b"), {0x0A, 0x1B}, {"[SW] 0a 1b, len: 2 (0A 1b)"}},
      {"hex text with whitespace around", "hex", std::string("\t0a\n1B "), {0x0A, 0x1B},
       {"[SW] 0a 1b, len: 2 (\t0a\n1B )"}},
      {"ascii text", "ascii", std::string("\xC3\xA9"), {0xC3, 0xA9}, {"[SW] c3 a9, len: 2 (\xC3\xA9)"}},
      {"hex text not hex", "hex", std::string("0G"), {}, {}},
      {"hex text split pair", "hex", std::string("0 A"), {}, {}},
      {"unknown stream type", "base64", std::string("AA=="), {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PtyPair pty;
    SerialIoEntry entry(pty.port(), 115200, false, row.stream_type, 3.0);
    entry.open();
    testing::ScopedLogCapture capture;
    const bool fails = row.sent.empty() && row.lines.empty();
    try {
      const std::size_t n = std::visit([&](const auto& d) { return entry.write(d); }, row.data);
      EXPECT_FALSE(fails);
      EXPECT_EQ(n, row.sent.size());
    } catch (const error::ValueError&) {
      EXPECT_TRUE(fails);
    }
    EXPECT_EQ(entry_lines(*capture.handler), row.lines);
    // A marker written after shows what reached the far end, and that nothing else did.
    entry.write(Bytes{0x5A});
    Bytes expected = row.sent;
    expected.push_back(0x5A);
    EXPECT_EQ(pty.read_exact(expected.size()), expected);
    entry.close();
  }
}

TEST(SerialIoEntry, ReadForms) {
  PtyPair pty;
  SerialIoEntry entry(pty.port(), 115200, false, "ascii", 3.0);
  testing::ScopedLogCapture capture;
  EXPECT_EQ(entry.read(), std::nullopt);  // never opened
  entry.open();
  capture.handler->clear();
  EXPECT_EQ(entry.read(), std::nullopt);  // nothing waiting
  EXPECT_TRUE(entry_lines(*capture.handler).empty());
  EXPECT_EQ(entry.read(0), std::nullopt);
  EXPECT_EQ(entry_lines(*capture.handler), std::vector<std::string>{"[SR] None"});

  // Fewer bytes than asked: what came, once this call's time-out has passed; the port's own
  // time-out is back afterwards.
  pty.write(Bytes{0x01, 0x02, 0x03});
  capture.handler->clear();
  EXPECT_EQ(entry.read(8, 0.2), (Bytes{0x01, 0x02, 0x03}));
  EXPECT_EQ(entry.serial_handle()->timeout(), 3.0);
  EXPECT_EQ(entry_lines(*capture.handler), (std::vector<std::string>{"[SR] 01 02 03, len: 3", "[R] 01 02 03"}));
  EXPECT_EQ(entry.read(4, 0.05), std::nullopt);
  EXPECT_EQ(entry.serial_handle()->timeout(), 3.0);

  pty.write(Bytes{0x11, 0x13});
  ASSERT_TRUE(testing::wait_until([&] { return entry.serial_handle()->in_waiting() == 2; }));
  EXPECT_EQ(entry.read(), (Bytes{0x11, 0x13}));
  entry.close();
  EXPECT_EQ(entry.read(), std::nullopt);
  EXPECT_EQ(entry.write(Bytes{0x01}), 0u);
}

TEST(SerialIoEntry, OpenDiscardsWaitingInputAndOpenCloseFlushLog) {
  PtyPair pty;
  SerialIoEntry entry(pty.port(), 115200);
  testing::ScopedLogCapture capture;
  entry.close();
  EXPECT_EQ(entry_lines(*capture.handler), std::vector<std::string>{"[SR] _com_read_lock in close"});

  pty.write(Bytes{0xAA, 0xBB});
  entry.open();
  EXPECT_TRUE(entry.is_open());
  EXPECT_TRUE(pty.host_raw_8n1());
  const auto first = entry.serial_handle();
  pty.write(Bytes{0xCC});
  entry.open();  // on an open entry: a new port object, the input discarded again
  EXPECT_NE(entry.serial_handle(), first);
  EXPECT_FALSE(first->is_open());
  pty.write(Bytes{0x42});
  ASSERT_TRUE(testing::wait_until([&] { return entry.serial_handle()->in_waiting() > 0; }));
  EXPECT_EQ(entry.read(), Bytes{0x42});

  capture.handler->clear();
  entry.clear_read_buffer();
  entry.clear_write_buffer();
  entry.close();
  EXPECT_FALSE(entry.is_open());
  EXPECT_EQ(entry.serial_handle(), nullptr);
  EXPECT_EQ(entry_lines(*capture.handler),
            (std::vector<std::string>{"[SR] _com_read_lock in flush_input", "[SW] _com_write_lock in flush_output",
                                      "[SR] _com_read_lock in close"}));
}

TEST(SerialIoEntry, PortFailures) {
  {
    SCOPED_TRACE("absent port");
    SerialIoEntry entry("/nonexistent/morvik-port", 115200);
    try {
      entry.open();
      ADD_FAILURE() << "open succeeded";
    } catch (const SerialIoEntryError& e) {
      EXPECT_EQ(e.error_code(), 102001);
      EXPECT_EQ(e.message.rfind("Failed to open serial port: /nonexistent/morvik-port, [Errno 2]", 0), 0u) << e.message;
      EXPECT_TRUE(has_cause<platform::SerialPortError>(e));
    }
    EXPECT_FALSE(entry.is_open());
  }
  {
    SCOPED_TRACE("vanished port");
    PtyPair pty;
    SerialIoEntry entry(pty.port(), 115200);
    entry.open();
    pty.vanish();
    try {
      entry.write(Bytes{0x01});
      ADD_FAILURE() << "write succeeded";
    } catch (const SerialIoEntryError& e) {
      EXPECT_EQ(e.error_code(), 102003);
      EXPECT_EQ(e.message.rfind("Failed to write to serial port: " + pty.port() + ", ", 0), 0u) << e.message;
    }
    try {
      entry.reopen_with_baudrate(921600);
      ADD_FAILURE() << "reopen succeeded";
    } catch (const SerialIoEntryError& e) {
      EXPECT_EQ(e.error_code(), 102001);
    }
    EXPECT_EQ(entry.baudrate(), 921600);  // kept although the open failed
  }
  {
    SCOPED_TRACE("far end stops reading");
    PtyPair pty;
    SerialIoEntry entry(pty.port(), 115200);
    entry.open();
    try {
      entry.write(Bytes(256 * 1024, 0x55));
      ADD_FAILURE() << "write succeeded";
    } catch (const SerialIoEntryError& e) {
      EXPECT_EQ(e.error_code(), 102003);
      EXPECT_TRUE(has_cause<platform::SerialTimeoutError>(e));
    }
  }
}

TEST(SerialIoEntry, CtrlCPassesThroughWhileOtherFailuresBecomeTheOperationsError) {
  struct Row {
    const char* step;  // the port step that fails
    int code;          // the error an ordinary failure there becomes
  };
  const std::vector<Row> rows = {
      {"create", 102001}, {"reset_input_buffer", 102001}, {"in_waiting", 102002}, {"read", 102002}, {"write", 102003},
  };
  for (const Row& row : rows) {
    for (const bool interrupt : {true, false}) {
      SCOPED_TRACE(std::string(row.step) + (interrupt ? " interrupted" : " failing"));
      auto fail = [&](const std::string& step) {
        if (step != row.step) return;
        if (interrupt) throw error::KeyboardInterrupt();
        throw std::runtime_error("device said no");
      };
      testing::ScopedSerialPortFactory factory([&](const platform::SerialSettings& s) -> std::unique_ptr<platform::SerialPort> {
        fail("create");
        return std::make_unique<testing::FakeSerialPort>(s, fail);
      });
      SerialIoEntry entry("fake", 115200);
      auto run = [&] {
        entry.open();
        EXPECT_TRUE(entry.read().has_value());
        entry.write(Bytes{0x01});
      };
      if (interrupt) {
        EXPECT_THROW(run(), error::KeyboardInterrupt);
      } else {
        try {
          run();
          ADD_FAILURE() << "no failure";
        } catch (const SerialIoEntryError& e) {
          EXPECT_EQ(e.error_code(), row.code);
          EXPECT_NE(e.message.find("fake, device said no"), std::string::npos) << e.message;
          EXPECT_TRUE(has_cause<std::runtime_error>(e));
        }
      }
    }
  }
}

}  // namespace
}  // namespace morvik::deviceio
