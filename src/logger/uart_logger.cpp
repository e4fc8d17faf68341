/*
 * Attaches the debug outlets the context asks for: serial and TCP for the "uart" logger, serial
 * for "packet". An empty port name or a zero TCP port leaves that outlet out. Each call makes new
 * handlers, which add_handler() does not take for duplicates, so call it once per configuration.
 */
#include "logger/uart_logger.h"

#include <memory>

#include "logger/handler/serial_handler.h"
#include "logger/handler/telnet_handler.h"
#include "logger/logging.h"

namespace morvik::logger {

void setup_uart_logger(const UartLoggerContext& ctx) {
  auto& uart = logging::get_logger("uart");
  if (!ctx.raw_debug_serial.empty()) {
    uart.add_handler(std::make_shared<handler::SerialHandler>(
        handler::SerialHandlerOptions{.port = ctx.raw_debug_serial, .baudrate = ctx.raw_debug_baudrate}));
  }
  if (ctx.raw_debug_tcp_port != 0) {
    uart.add_handler(
        std::make_shared<handler::TelnetHandler>(handler::TelnetHandlerOptions{.port = ctx.raw_debug_tcp_port}));
  }
  auto& packet = logging::get_logger("packet");
  if (!ctx.packet_debug_serial.empty()) {
    packet.add_handler(std::make_shared<handler::SerialHandler>(
        handler::SerialHandlerOptions{.port = ctx.packet_debug_serial, .baudrate = ctx.packet_debug_baudrate}));
  }
}

}  // namespace morvik::logger
