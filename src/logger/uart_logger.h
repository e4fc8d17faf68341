// Attaches the raw-traffic mirror outlets to the trace loggers `uart` (raw serial chunks) and
// `packet` (the packet layer): a serial mirror and/or a TCP mirror for `uart`, a serial mirror
// for `packet`. No step of a run calls it.
#pragma once

#include <string>

namespace morvik::logger {

struct UartLoggerContext {
  std::string raw_debug_serial{};    // serial port of the mirror of `uart`; empty: none
  int raw_debug_baudrate = 115200;   // its baud rate
  int raw_debug_tcp_port = 0;        // local TCP port of the mirror of `uart`; 0: none
  std::string packet_debug_serial{}; // serial port of the mirror of `packet`; empty: none
  int packet_debug_baudrate = 115200;
};

// Each call attaches new outlets (a second call adds a second set). An error while an outlet is
// built reaches the caller; outlets attached before it stay attached.
void setup_uart_logger(const UartLoggerContext& ctx);

}  // namespace morvik::logger
