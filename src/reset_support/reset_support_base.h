// The reset strategy interface: reset the chip into its boot mode (where it waits for an
// upload) or into a normal boot (it starts its resident program). Time-outs are milliseconds;
// a strategy reports failure with ResetSupportError.
#pragma once

#include <string>

namespace morvik::reset_support {

inline constexpr int DEFAULT_RESET_TIMEOUT_MS = 5000;

class ResetSupportBase {
 public:
  virtual ~ResetSupportBase() = default;
  ResetSupportBase(const ResetSupportBase&) = delete;
  ResetSupportBase& operator=(const ResetSupportBase&) = delete;

  virtual void reset_normal_boot(int timeout_ms = DEFAULT_RESET_TIMEOUT_MS) = 0;
  virtual void reset_bboot_mode(int timeout_ms = DEFAULT_RESET_TIMEOUT_MS) = 0;
  // The concrete class's name, e.g. "RtsResetSupport".
  virtual std::string get_name() const;
  // Releases what the strategy holds; nothing here.
  virtual void module_stop() {}

 protected:
  ResetSupportBase() = default;
};

}  // namespace morvik::reset_support
