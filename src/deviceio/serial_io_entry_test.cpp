#include "deviceio/serial_io_entry.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/plain_errors.h"
#include "error/zorvane_error.h"
#include "platform/advisory_lock.h"
#include "platform/serial_port_posix.h"
#include "platform/serial_speed_linux.h"
#include "testing/device_io_fakes.h"
#include "testing/device_run.h"
#include "testing/permission_events.h"
#include "testing/sim_chip/wire_codec.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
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

// ---- one run per port ----

// A description of the port's own, as another process would open it: its lock fails while the
// entry holds the port.
int open_probe(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  return fd;
}

bool held_elsewhere(const std::string& path) { return testing::port_held_elsewhere(path); }

TEST(SerialIoEntryRunLock, HeldFromOpenThroughEveryReopeningUntilClose) {
  PtyPair pty;
  std::vector<bool> held_at_opening;  // looked at as each opening starts
  testing::ScopedSerialPortFactory factory([&](const platform::SerialSettings& s) -> std::unique_ptr<platform::SerialPort> {
    EXPECT_TRUE(s.exclusive);
    held_at_opening.push_back(held_elsewhere(s.port));
    return std::make_unique<platform::PosixSerialPort>(s);
  });
  {
    SerialIoEntry entry(pty.port(), 115200);
    EXPECT_FALSE(held_elsewhere(pty.port()));  // opening nothing takes nothing
    entry.open();
    EXPECT_TRUE(held_elsewhere(pty.port()));
    entry.reopen_with_baudrate(1000000);
    entry.reopen_with_baudrate(115200);
    EXPECT_TRUE(held_elsewhere(pty.port()));
    // The port was shut during each reopening, yet never free.
    EXPECT_EQ(held_at_opening, (std::vector<bool>{false, true, true}));
    entry.close();
    EXPECT_FALSE(held_elsewhere(pty.port()));
    entry.open();
    EXPECT_TRUE(held_elsewhere(pty.port()));
  }
  EXPECT_FALSE(held_elsewhere(pty.port()));  // let go with the entry
}

// Both ways a run takes its port, an entry's opening and the hold ahead of it, are refused while
// another process holds the port, and leave the port's settings as they were; once the other lets
// go they take it.
TEST(SerialIoEntryRunLock, PortHeldElsewhereIsRefusedAndLeftAsItWas) {
  struct Way {
    const char* name;
    std::function<void(PtyPair&)> take;
  };
  const std::vector<Way> ways = {
      {"an entry's opening",
       [](PtyPair& pty) {
         SerialIoEntry entry(pty.port(), 115200);
         try {
           entry.open();
         } catch (...) {
           EXPECT_FALSE(entry.is_open());
           throw;
         }
         EXPECT_TRUE(entry.is_open());
         EXPECT_EQ(pty.host_baudrate(), 115200);
       }},
      {"the hold ahead of the first opening", [](PtyPair& pty) { static_cast<void>(hold_serial_port(pty.port())); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    PtyPair pty;
    const int other = open_probe(pty.port());
    platform::set_terminal_speed(other, 9600);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    try {
      way.take(pty);
      ADD_FAILURE() << "took a port that another process holds";
    } catch (const SerialIoEntryError& e) {
      EXPECT_EQ(e.error_code(), 102001);
      EXPECT_NE(e.message.find("another process holds it"), std::string::npos) << e.message;
    }
    EXPECT_EQ(pty.host_baudrate(), 9600);  // its settings untouched
    ::close(other);
    EXPECT_NO_THROW(way.take(pty));
  }
}

// A run holds its port before it resets the chip: the lock comes before any opening, leaves the
// port as it was, and the openings share it.
TEST(SerialIoEntryRunLock, HeldAheadOfTheFirstOpeningWithoutTouchingThePort) {
  PtyPair pty;
  const int other = open_probe(pty.port());
  platform::set_terminal_speed(other, 9600);
  ::close(other);
  {
    const auto lock = hold_serial_port(pty.port());
    EXPECT_TRUE(held_elsewhere(pty.port()));
    EXPECT_EQ(pty.host_baudrate(), 9600);  // its settings untouched
    EXPECT_TRUE(pty.read_available(std::chrono::milliseconds(0)).empty());
    SerialIoEntry entry(pty.port(), 115200);
    entry.open();  // this run's own lock does not stand in its way
    entry.reopen_with_baudrate(1000000);
    entry.close();
    EXPECT_TRUE(held_elsewhere(pty.port()));  // held while the holder keeps it
  }
  EXPECT_FALSE(held_elsewhere(pty.port()));
}

// Two runs of the built program on one port: the second is refused at once and sends nothing,
// the first is not disturbed. The first is held, port open, by the report folder's lock, which
// this test takes: it cannot finish before the second has ended.
TEST(SerialIoEntryRunLock, SecondRunOnAPortInUseIsRefusedBeforeItSendsAByte) {
  testing::DeviceRun run(testing::resident_loader_config());
  const Bytes image = testing::random_bytes(3000, 40);
  run.write("image.bin", image);
  std::filesystem::create_directories(run.path("logs/csv_report"));
  std::optional<platform::FolderLock> reports(std::in_place, run.path("logs/csv_report"),
                                              [](const std::string&) {});
  testing::HostProcess first(run.args_with_serial({"prog_bin", "--bin-path", "image.bin", "--target-address",
                                                   "0x200000", "--morvik-mode", "rram",
                                                   "--max-full-process-retry-times", "0"}),
                             run.dir.path());
  // Its last command: from here on it waits for the report folder with the port open.
  ASSERT_TRUE(testing::wait_until([&] { return run.commands_received(testing::sim::wire::OP_SHA256) >= 1; },
                                  std::chrono::seconds(60)))
      << first.output_so_far();
  const std::uint64_t received = run.chip->bytes_received();

  const testing::TempDir elsewhere;  // a working folder of its own: its reports wait on nothing
  const testing::HostResult second =
      testing::run_host({"diagno_latency", "--serial", run.pty.port(), "--morvik-mode", "rram"}, elsewhere.path(),
                        std::chrono::seconds(60));
  EXPECT_EQ(second.code, 102001) << second.text();
  EXPECT_NE((second.out + second.err).find("another process holds it"), std::string::npos) << second.text();
  EXPECT_EQ(run.chip->bytes_received(), received);

  reports.reset();
  const testing::HostResult r = first.wait(std::chrono::seconds(60));
  EXPECT_EQ(r.code, 0) << r.text();
  EXPECT_EQ(run.chip->read_memory(0x200000, image.size()), image);
}

// The program is one run from its first attempt to its last: between a failed attempt and its
// retry, when none of its ports is open, a second run on its port is still refused. The first
// run waits in the opening of its retry's log file (a fanotify permission event) while the
// second is tried; its session folder is marked for that while the first attempt waits in the
// opening of the image it programs.
TEST(SerialIoEntryRunLock, ARunKeepsItsPortHeldBetweenItsAttempts) {
  testing::sim::ChipConfig config = testing::resident_loader_config();
  config.faults.wrong_sha = true;  // every attempt fails at its check
  testing::DeviceRun run(config);
  run.write("image.bin", testing::random_bytes(3000, 41));
  const testing::TempDir elsewhere;  // the second run's working folder
  std::string marked = "no image opened";
  std::optional<testing::HostResult> second;
  std::uint64_t received_before = 0;
  std::uint64_t received_after = 0;
  std::optional<testing::PermissionEvents> events;
  events.emplace(run.path("image.bin"), FAN_OPEN_PERM, [&](int fd) {
    const std::string name = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd)).filename();
    if (name == "image.bin") {
      const auto sessions = run.session_folders();
      if (marked == "no image opened") {
        marked = sessions.size() == 1 && events->add(sessions[0], FAN_OPEN_PERM | FAN_EVENT_ON_CHILD)
                     ? "marked"
                     : "the session folder could not be marked";
      }
    } else if (name.rfind("retry_2", 0) == 0 && !second) {
      received_before = run.chip->bytes_received();
      second = testing::run_host({"diagno_latency", "--serial", run.pty.port(), "--morvik-mode", "rram"},
                                 elsewhere.path(), std::chrono::seconds(60));
      received_after = run.chip->bytes_received();
    }
  });
  if (!events->error().empty()) GTEST_SKIP() << events->error();
  // The loader keeps the initial rate, so that the retry finds it there as the first attempt did.
  const testing::HostResult first =
      run.host({"prog_bin", "--bin-path", "image.bin", "--target-address", "0x200000", "--morvik-mode", "rram",
                "--baudrate", "115200", "--max-full-process-retry-times", "1"});
  events.reset();
  EXPECT_EQ(first.code, 108003) << first.text();
  EXPECT_EQ(run.commands_received(testing::sim::wire::OP_SHA256), 2u);  // the retry ran
  ASSERT_TRUE(second.has_value()) << marked;
  EXPECT_EQ(second->code, 102001) << second->text();
  EXPECT_NE((second->out + second->err).find("another process holds it"), std::string::npos) << second->text();
  EXPECT_EQ(received_after, received_before);
}

}  // namespace
}  // namespace morvik::deviceio
