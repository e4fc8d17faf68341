/*
 * Checks which mirrors setup_uart_logger attaches for given settings, and that trace lines come
 * out of them. The first test compares the handler lists of `uart` and `packet` with a table; the
 * second sends real lines through two pseudo-terminals and reads the bytes back. Loggers and
 * handlers are shared by the whole process, so each table row and each test closes the handlers
 * and resets the logging configuration before the next begins.
 */
#include "logger/uart_logger.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger/handler/serial_handler.h"
#include "logger/handler/telnet_handler.h"
#include "logger/logging.h"
#include "logger/log_session.h"
#include "testing/pty_pair.h"
#include "testing/temp_dir.h"

namespace morvik::logger {
namespace {

using namespace std::chrono_literals;

// Turns each handler into a short text by its concrete type, in attachment order, so that a whole
// set can be compared at once. A handler of neither mirror type becomes "other" and makes the
// comparison fail instead of passing unseen.
std::vector<std::string> outlets_of(const std::string& logger) {
  std::vector<std::string> kinds;
  for (const auto& h : logging::get_logger(logger).handlers()) {
    if (auto s = std::dynamic_pointer_cast<handler::SerialHandler>(h)) {
      kinds.push_back("serial " + s->options().port + " " + std::to_string(s->options().baudrate));
    } else if (auto t = std::dynamic_pointer_cast<handler::TelnetHandler>(h)) {
      kinds.push_back("tcp " + t->options().host + ":" + std::to_string(t->options().port));
    } else {
      kinds.push_back("other");
    }
  }
  return kinds;
}

class UartLoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    close_all_handler();
    logging::reset_configuration();
  }
};

TEST_F(UartLoggerTest, AttachesTheOutletsTheSettingsName) {
  struct Row {
    UartLoggerContext ctx;
    std::vector<std::string> uart;
    std::vector<std::string> packet;
    bool banner;
  };
  const std::vector<Row> rows = {
      {{}, {}, {}, false},
      {{.raw_debug_baudrate = 9600}, {}, {}, false},  // a baud rate without its port does nothing
      {{.raw_debug_tcp_port = 5000}, {"tcp 127.0.0.1:5000"}, {}, true},
      {{.raw_debug_serial = "/dev/mirror0", .raw_debug_tcp_port = 5001},
       {"serial /dev/mirror0 115200", "tcp 127.0.0.1:5001"},
       {},
       true},
      {{.packet_debug_serial = "/dev/mirror1", .packet_debug_baudrate = 921600},
       {},
       {"serial /dev/mirror1 921600"},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.uart) + ::testing::PrintToString(row.packet));
    ::testing::internal::CaptureStdout();
    setup_uart_logger(row.ctx);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(outlets_of("uart"), row.uart);
    EXPECT_EQ(outlets_of("packet"), row.packet);
    EXPECT_EQ(out.find("TelnetHandler started on ") != std::string::npos, row.banner) << out;
    // TearDown runs once per test, not per row; without this reset the next row would find the
    // outlets of this one still attached.
    close_all_handler();
    logging::reset_configuration();
  }
}

TEST_F(UartLoggerTest, TraceLinesReachOnlyTheirMirrors) {
  morvik::testing::TempDir dir;
  morvik::testing::ScopedCwd cwd(dir.path());
  ::testing::internal::CaptureStdout();
  setup_config();
  morvik::testing::PtyPair uart_port;
  morvik::testing::PtyPair packet_port;
  setup_uart_logger({.raw_debug_serial = uart_port.port(), .packet_debug_serial = packet_port.port()});
  logging::get_logger("uart").debug("[W] 01 02");
  // Logged on a child of `packet`: the line has to travel up to the parent, where the mirror is
  // attached.
  logging::get_logger("packet.packet_module").info("[PW] HciCommand(01)");
  // Nine characters plus CR LF make 11 bytes; the packet line has 19 plus 2, so 21.
  const Bytes uart_bytes = uart_port.read_exact(11);
  const Bytes packet_bytes = packet_port.read_exact(21);
  close_all_handler();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // not on the console
  EXPECT_EQ(std::string(uart_bytes.begin(), uart_bytes.end()), "[W] 01 02\r\n");
  EXPECT_EQ(std::string(packet_bytes.begin(), packet_bytes.end()), "[PW] HciCommand(01)\r\n");
  // Nothing may follow the expected line, neither a second copy nor the other logger's text.
  EXPECT_TRUE(uart_port.read_available(0ms, 20ms).empty());
  EXPECT_TRUE(packet_port.read_available(0ms, 20ms).empty());
}

}  // namespace
}  // namespace morvik::logger
