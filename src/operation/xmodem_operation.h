// Puts the loader image into the chip's RAM over the boot receiver's serial line, when the
// loader runs from RAM: its own port at 115200, the receiver reset ('U', CAN), the start byte,
// by default the version query ('V' until one byte answers), then the XMODEM-1K (or 128-byte)
// transfer in a worker thread watched against a deadline, and one row of the XMODEM timing
// report. The port is closed at the end of the phase whatever happened.
//
//   XmodemOperation xmodem(task_ctx.to_xmodem_init_context(), start_time, full_report);
//   xmodem.execute_ram_mode_phase();   // XmodemOperationError 109001..109004 on failure
//
// An image that is missing, empty or not a regular file is refused before the port is opened
// (OsError "[Errno 2] ...", ValueError "RAM image 'binfile/morvik.bin' is empty"). One that
// cannot be read fails the phase with the file system's OsError ("[Errno 5] Input/output error:
// 'binfile/morvik.bin'"); a read error mid-way ends the transfer without its EOT.
//
// A worker left behind at the deadline shares what it still uses (the serial module, the open
// image, its result record) and never the operation itself: once the phase has closed its port
// the worker's callbacks find the module gone, so it writes nothing more and ends; a new
// operation on the same port is never touched by it.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "csv_report/timing_reports.h"
#include "deviceio/serial_io_module.h"
#include "lib/bytes_utils.h"
#include "lib/number_text.h"
#include "operation/operation_base.h"
#include "operation/operation_contexts.h"
#include "record/record.h"
#include "xmodem/xmodem_sender.h"

namespace morvik::operation {

// The start byte, written in the receiver reset and right before each upload.
inline constexpr std::uint8_t START_XMODEM = 0x55;  // 'U'
// The version query.
inline constexpr std::uint8_t ASK_VERSION = 0x56;  // 'V'

class XmodemOperation : public OperationBase<> {
 public:
  using InitContext = XmodemOperationInitContext;
  using FullReport = csv_report::ProgramFullSpendTimeReport;

  // Stores its arguments and logs the settings; touches no port.
  explicit XmodemOperation(InitContext ctx, std::optional<record::DateTime> start_timestamp = std::nullopt,
                           std::shared_ptr<FullReport> full_report = nullptr);
  ~XmodemOperation();
  XmodemOperation(const XmodemOperation&) = delete;
  XmodemOperation& operator=(const XmodemOperation&) = delete;

  // The whole phase; the only step the tasks call.
  void execute_ram_mode_phase();

  // ---- the steps of the phase ----
  void init_xmodem_serial();
  // ValueError "xmodem serial module must be initialized" without a module.
  void xmodem_command_reset();
  void upload_ram_code();
  // Runs modem.send on the file in a worker thread and watches it against the deadline:
  // XMODEM_UPLOAD_TIMEOUT when it runs longer (the worker is left behind), the worker's error
  // when it recorded one, XMODEM_UPLOAD_FAILED when it ended without success.
  void xmodem_upload_with_timeout(const xmodem::XmodemSender& modem, std::shared_ptr<std::istream> file_handle,
                                  double timeout_seconds);
  // Arms the one faked "C" for the next getc, unless the receiver's own request is awaited.
  void setup_fake_response_c();
  // The sender's byte callbacks on the current module (AssertionFailure "Xmodem serial module
  // must be initialized" without one). getc raises XMODEM_GETC_TIMEOUT instead of returning
  // nothing; putc's time-out is not used (the port's write time-out applies).
  Bytes getc(std::size_t size, lib::Number timeout = 5);
  std::size_t putc(ByteView data, lib::Number timeout = 5);
  // Closes an open port and drops the module; does nothing otherwise.
  void close_xmodem_serial();

  // A sender of the configured block size whose callbacks are this phase's getc and putc.
  xmodem::XmodemSender make_sender() const;

  // ---- state ----
  const InitContext& ctx() const { return ctx_; }
  const std::optional<record::DateTime>& start_timestamp() const { return start_timestamp_; }
  const std::shared_ptr<FullReport>& full_report() const { return full_report_; }
  std::shared_ptr<deviceio::SerialIoModule> xmodem_serial_module() const;
  bool send_fake_response_c() const;

 private:
  // What the phase shares with its upload worker.
  struct Link;

  InitContext ctx_;
  std::optional<record::DateTime> start_timestamp_;
  std::shared_ptr<FullReport> full_report_;
  // The current phase's link; replaced when a phase opens its port. Guarded, since the module
  // may be asked for from other threads while a phase runs.
  std::shared_ptr<Link> link() const;
  mutable std::mutex link_mutex_;
  std::shared_ptr<Link> link_;
};

}  // namespace morvik::operation
