/*
 * Derives the speed columns of the timing records and describes each record's columns in a table
 * that is tied to a report file name. A table is built on the first call of its type() and
 * registered right after; the constant at the end makes those calls during static initialisation.
 * The update_before_save methods run when a record is appended, work on the record alone and give
 * the same result when called again.
 */
#include "csv_report/timing_reports.h"

namespace morvik::csv_report {

using record::RecordBuilder;
using record::RecordType;

void XmodemSpendTimeReport::update_before_save() {
  // The defaults are stored in the record, not just used for the sum, so the row shows 0 where
  // nothing was measured.
  if (!ram_size) ram_size = 0;
  if (!upload_ms) upload_ms = 0;
  // A zero time would divide by zero, and a zero size gets the whole number 0, shown as "0" and
  // not "0.0". A negative time still counts: 1000 bytes in -4 ms gives -250.0. Either way a speed
  // assigned earlier is overwritten.
  if (*upload_ms != 0 && *ram_size != 0) {
    upload_speed_kBps = lib::Number(static_cast<double>(*ram_size) / static_cast<double>(*upload_ms));
  } else {
    upload_speed_kBps = lib::Number(0);
  }
}

void MorvikSpendTimeReport::update_before_save() {
  // Unlike the XMODEM record, absent inputs stay absent here. The test is written as not above 0
  // so that a NaN time also returns early. A size of 0 passes: 0 bytes in 5 ms gives 0.0.
  if (!size || !programming_time_ms || !(programming_time_ms->value > 0)) return;
  programming_speed_kBps = lib::Number(static_cast<double>(*size) / programming_time_ms->value);
}

// Each type registers its file when its table is first built; the definitions at the end make
// that happen at start-up, so the registry is complete before anything lists it.

const RecordType& XmodemSpendTimeReport::type() {
  using Self = XmodemSpendTimeReport;
  // The order of the field calls is the order of the columns, and the names form the header row.
  // Changing either makes the headers of existing report files differ from the expected ones.
  static const RecordType t = RecordBuilder<Self>("XmodemSpendTimeReport")
                                  .field("timestamp", &Self::timestamp)
                                  .field("cmd_start_timestamp", &Self::cmd_start_timestamp)
                                  .field("xmodem_flow_start_timestamp", &Self::xmodem_flow_start_timestamp)
                                  .field("serial", &Self::serial)
                                  .field("ram_file", &Self::ram_file)
                                  .field("ram_size", &Self::ram_size)
                                  .field("init_ms", &Self::init_ms)
                                  .field("upload_ms", &Self::upload_ms)
                                  .field("upload_speed_kBps", &Self::upload_speed_kBps)
                                  .build();
  // Must follow t, whose address is the registry key. The name is given without its extension: the
  // registry lists it as xmodem_spend_time.csv.
  static const bool registered = (register_report_file(&t, "xmodem_spend_time"), true);
  return (void)registered, t;
}

const RecordType& MorvikSpendTimeReport::type() {
  using Self = MorvikSpendTimeReport;
  static const RecordType t = RecordBuilder<Self>("MorvikSpendTimeReport")
                                  .field("timestamp", &Self::timestamp)
                                  .field("cmd_start_timestamp", &Self::cmd_start_timestamp)
                                  .field("serial", &Self::serial)
                                  .field("file", &Self::file)
                                  .field("size", &Self::size)
                                  .field("programming_time_ms", &Self::programming_time_ms)
                                  .field("programming_speed_kBps", &Self::programming_speed_kBps)
                                  .field("verification_time_ms", &Self::verification_time_ms)
                                  .build();
  // The file name does not follow the type's name, so a search for one will not find the other.
  static const bool registered = (register_report_file(&t, "program_one_bin"), true);
  return (void)registered, t;
}

const RecordType& ProgramFullSpendTimeReport::type() {
  using Self = ProgramFullSpendTimeReport;
  // The columns from both stages share one row; a stage that did not run leaves its cells empty.
  static const RecordType t =
      RecordBuilder<Self>("ProgramFullSpendTimeReport")
          .field("timestamp", &Self::timestamp)
          .field("cmd_start_timestamp", &Self::cmd_start_timestamp)
          .field("serial", &Self::serial)
          .field("xmodem_ram_file", &Self::xmodem_ram_file)
          .field("xmodem_ram_size", &Self::xmodem_ram_size)
          .field("xmodem_init_ms", &Self::xmodem_init_ms)
          .field("xmodem_upload_ms", &Self::xmodem_upload_ms)
          .field("morvik_file", &Self::morvik_file)
          .field("morvik_bin_size", &Self::morvik_bin_size)
          .field("wait_morvik_boot_event_time_ms", &Self::wait_morvik_boot_event_time_ms)
          .field("morvik_init_ms", &Self::morvik_init_ms)
          .field("full_programming_time_ms", &Self::full_programming_time_ms)
          .field("full_verification_time_ms", &Self::full_verification_time_ms)
          .build();
  static const bool registered = (register_report_file(&t, "program_full_spend_time"), true);
  return (void)registered, t;
}

namespace {
// The value is never read; the initialiser is there for its calls, which the comma operator runs
// from left to right. A new report type has to be added here, or it stays out of the registry
// until something first calls its type(). Registration therefore has to work before main starts.
[[maybe_unused]] const bool registered_at_start_up =
    (XmodemSpendTimeReport::type(), MorvikSpendTimeReport::type(), ProgramFullSpendTimeReport::type(), true);
}  // namespace

}  // namespace morvik::csv_report
