// Resets the chip through a J-Link OB probe: one OpenOCD run per reset of a procedure of our
// script (reset_with_still_bboot, reset_normal_boot) that ends waiting to be killed. A reset
// succeeded when OpenOCD's output holds "waiting to be killed".
#pragma once

#include <string>

#include "reset_support/openocd_wrapper.h"
#include "reset_support/reset_support_base.h"

namespace morvik::reset_support {

class JlinkobResetSupport : public ResetSupportBase {
 public:
  // Starts nothing and accepts any serial number.
  explicit JlinkobResetSupport(std::string jlink_sn);

  // ResetSupportError NORMAL_BOOT_FAILED / BBOOT_RESET_FAILED when the wording is missing;
  // a run that cannot start passes its OsError on. The time-out reaches only the script.
  void reset_normal_boot(int timeout_ms = DEFAULT_RESET_TIMEOUT_MS) override;
  void reset_bboot_mode(int timeout_ms = DEFAULT_RESET_TIMEOUT_MS) override;
  std::string get_name() const override { return "J-Link OB Reset Support (OpenOCD)"; }

  std::string jlink_sn;
  reset_support::OpenocdWrapper ocd;  // default settings: openocd/ beside the working directory
};

}  // namespace morvik::reset_support
