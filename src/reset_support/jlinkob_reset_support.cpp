/*
 * Runs one of two OpenOCD reset procedures and decides from its printed text whether the reset
 * worked. The public methods differ only in the constant ResetKind they hand to run_reset, which
 * holds the procedure, the log wording and the error to throw. The wrapper member ocd serves both
 * resets.
 */
#include "reset_support/jlinkob_reset_support.h"

#include <algorithm>
#include <cctype>

#include "error/zorvane_error.h"
#include "logger/logging.h"

namespace morvik::reset_support {
namespace {

logging::Logger& logger() {
  static logging::Logger& log = logging::get_logger("reset_support.jlinkob_reset_support");
  return log;
}

struct ResetKind {
  const char* tcl_command;
  const char* attempt_line;
  const char* result_prefix;
  int result_level;
  error::ResetSupportErrorCode failure_code;
  const char* failure_message;
  const char* success_line;
};

constexpr ResetKind NORMAL_BOOT{
    "reset_normal_boot",
    "[JlinkobReset] Attempting to reset device to normal mode...",
    "[JlinkobReset] OpenOCD reset result: ",
    logging::INFO,
    error::ResetSupportErrorCode::NORMAL_BOOT_FAILED,
    "Normal boot reset failed - no 'waiting to be killed' found in output",
    "[JlinkobReset] Normal boot reset successful",
};

constexpr ResetKind BBOOT{
    "reset_with_still_bboot",
    "[JlinkobReset] Attempting to reset device to bboot mode...",
    "[JlinkobReset] OpenOCD bboot reset result: ",
    logging::DEBUG,
    error::ResetSupportErrorCode::BBOOT_RESET_FAILED,
    "Bboot reset failed - no 'waiting to be killed' found in output",
    "[JlinkobReset] Bboot reset successful",
};

void run_reset(reset_support::OpenocdWrapper& ocd, const ResetKind& kind, int timeout_ms) {
  auto& log = logger();
  log.info("{}", kind.attempt_line);
  const reset_support::OcdResult result = ocd.cmd(kind.tcl_command).options({{"timeout_ms", timeout_ms}}).run_then_kill();
  // Logged before the check, so that a failed reset leaves OpenOCD's output in the log too.
  log.log(kind.result_level, nullptr, "{}{}", kind.result_prefix, result);
  std::string lowered = result.output;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The text decides, not the return code: a run that is killed while waiting ends with -9 even on
  // success. Case is ignored but blanks are not, so "waiting  to be killed" with two blanks fails.
  if (lowered.find("waiting to be killed") == std::string::npos) {
    throw error::ResetSupportError(kind.failure_message, kind.failure_code);
  }
  log.info("{}", kind.success_line);
}

}  // namespace

// In the initialisers jlink_sn is the parameter. The member of that name is declared before ocd,
// so it is copied before the parameter is moved from.
JlinkobResetSupport::JlinkobResetSupport(std::string jlink_sn) : jlink_sn(jlink_sn), ocd(std::move(jlink_sn)) {}

void JlinkobResetSupport::reset_normal_boot(int timeout_ms) { run_reset(ocd, NORMAL_BOOT, timeout_ms); }

void JlinkobResetSupport::reset_bboot_mode(int timeout_ms) { run_reset(ocd, BBOOT, timeout_ms); }

}  // namespace morvik::reset_support
