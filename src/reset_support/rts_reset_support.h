// Resets the chip into its boot mode by pulsing the RTS line of a separate serial port, the
// reset port, of which nothing but the RTS line is used. RTS is asserted from the start and
// deasserted for 10 ms by each reset. A normal boot cannot be done this way.
#pragma once

#include <memory>
#include <string>

#include "platform/serial_port.h"
#include "reset_support/reset_support_base.h"

namespace morvik::reset_support {

class RtsResetSupport : public ResetSupportBase {
 public:
  // Opens the reset port (115200, 1 s read time-out, no flow control) and asserts RTS.
  // ResetSupportError PORT_OPEN_FAILED when the port cannot be opened.
  explicit RtsResetSupport(std::string reset_serial = "");
  ~RtsResetSupport() override;

  // One pulse: RTS deasserted for 10 ms, then asserted again. The time-out plays no part.
  void reset_bboot_mode(int timeout_ms = DEFAULT_RESET_TIMEOUT_MS) override;
  // Always ResetSupportError NOT_IMPLEMENTED; RTS is left alone.
  void reset_normal_boot(int timeout_ms = DEFAULT_RESET_TIMEOUT_MS) override;
  // Closes the reset port; any number of times.
  void module_stop() override;

  std::string serial;                       // the reset port's name as given
  std::unique_ptr<platform::SerialPort> ser;  // empty when opening failed
};

}  // namespace morvik::reset_support
