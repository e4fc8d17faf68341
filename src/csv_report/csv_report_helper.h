// Timing report files: one CSV file per registered report record type under logs/csv_report,
// one row per append, header row = the record type's field names in declaration order.
//
//   struct MyReport : CsvReportAutoCalculate {              // the hook is optional
//     record::DateTime timestamp = std::chrono::system_clock::now();
//     std::optional<std::int64_t> size;
//     void update_before_save() override { ... }
//     static const record::RecordType& type();              // registers itself, see below
//   };
//   const record::RecordType& MyReport::type() {
//     static const record::RecordType t = record::RecordBuilder<MyReport>("MyReport")....build();
//     static const bool registered = (register_report_file(&t, "my_report"), true);  // my_report.csv
//     return (void)registered, t;
//   }
//   MyReport r;  r.size = 10;
//   CsvReportHelper::append(r);   // calls update_before_save, then writes one row
//
// A file whose header row differs from the record type's (or cannot be read) is moved aside to
// <stem>_backup_<%Y%m%d_%H%M%S><ext> and started anew; a backup name already taken fails the
// append with OsError and leaves the file as it was. A row is appended whole or not at all: an
// append that fails part-way (a file-size limit, a full disk) is cut back to the file's length
// before it, and a file it had just created is removed. All appends of the process are
// serialised by one lock, and the appends of all morvikhost processes by an advisory lock on
// the report folder (see platform/advisory_lock.h); the maintenance operations take neither.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "record/record.h"

namespace morvik::csv_report {

// Report records that derive columns of their own before they are saved.
class CsvReportAutoCalculate {
 public:
  virtual void update_before_save() = 0;

 protected:
  CsvReportAutoCalculate() = default;
  CsvReportAutoCalculate(const CsvReportAutoCalculate&) = default;
  CsvReportAutoCalculate& operator=(const CsvReportAutoCalculate&) = default;
  ~CsvReportAutoCalculate() = default;
};

// Registers a report record type under a file name (".csv" appended unless the name already
// ends in ".csv", case-sensitive); a second registration replaces the name. A missing type is
// an assertion failure.
void register_report_file(const record::RecordType* type, std::string_view file_name);

// The registration by C++ type; returns the record type.
template <record::Record T>
const record::RecordType& csv_report_file(std::string_view file_name) {
  register_report_file(&T::type(), file_name);
  return T::type();
}

// One row of a report file read back: column name -> cell text (a row shorter than the header
// row has no entry for the missing columns), and the surplus cells of a longer row.
struct CsvDictRow {
  std::map<std::string, std::string> values;
  std::vector<std::string> surplus;
  friend bool operator==(const CsvDictRow&, const CsvDictRow&) = default;
};

using Headers = std::vector<std::string>;

// Never instantiated: every operation is class-level.
class CsvReportHelper {
 public:
  CsvReportHelper() = delete;

  static constexpr std::string_view BASE_DIR = "logs/csv_report";

  // Writes the record as one row of its type's file. Runs update_before_save first (outside
  // the lock) when the record has the hook. Only the record's exact type counts as registered:
  // a struct that inherits type() from a registered report without declaring its own fails.
  // Waits while another morvikhost process appends to the report folder; Ctrl+C during that
  // wait raises KeyboardInterrupt on the main thread.
  template <record::Record T>
  static void append(T& record) {
    if constexpr (std::is_base_of_v<CsvReportAutoCalculate, T>) record.update_before_save();
    append_object(T::type(), typeid(T), &record);
  }

  // ---- the steps of append (also used by the maintenance operations) ----
  static void ensure_directory_exists();
  // BASE_DIR / the registered name; an unregistered type is an assertion failure
  // "Model class <name> is not registered with @csv_report_file decorator".
  static std::filesystem::path get_csv_filepath(const record::RecordType& model_class);
  static Headers get_csv_headers(const record::RecordType& model_class);
  static bool file_exists_and_has_content(const std::filesystem::path& filepath);
  // The first row when it has at least one cell; nothing when the file has no row, its first
  // line is empty, or it cannot be opened, decoded as UTF-8 or parsed (errors are absorbed).
  // No more than `max_bytes` are read (the expected header row's length, its line end
  // included): a first row that has not ended by then cannot match, and counts as unreadable.
  // The open and the reads never wait (a FIFO gives what it holds, or nothing).
  static std::optional<Headers> read_existing_headers(const std::filesystem::path& filepath, std::size_t max_bytes);
  static bool headers_match(const Headers& existing, const Headers& expected);
  // <stem>_backup_<local time now as %Y%m%d_%H%M%S><extension>, beside the file.
  static std::filesystem::path create_backup_filename(const std::filesystem::path& filepath);
  // Writes the header row at the end of the file, creating the file when missing; it never
  // empties a file (rows of another process would be lost). append calls it, under the folder
  // lock, only when the file is missing or empty or was just moved to its backup, so that the
  // header row starts the file.
  // Neither write opens its file in a way that waits: a FIFO that nobody reads fails with
  // OsError ("[Errno 6] No such device or address: 'logs/csv_report/program_one_bin.csv'").
  static void write_headers(const std::filesystem::path& filepath, const Headers& headers);
  // Appends the row through one opening and one write (a FIFO is opened write-only); a failed
  // append of a regular file is cut back as append does.
  static void append_row(const std::filesystem::path& filepath, const std::vector<record::Value>& row_data);

  // ---- maintenance: no lock; not to be run while appends can run ----
  // A copy of the registry: record type -> file name with ".csv".
  static std::map<const record::RecordType*, std::string> get_registered_models();
  // Deletes the type's report file when it exists.
  static void clear_file(const record::RecordType& model_class);
  // The rows of the type's report file; empty when the file is missing, empty or holds the
  // header row alone. A file that is not valid UTF-8 fails with ValueError.
  static std::vector<CsvDictRow> read_csv_as_dicts(const record::RecordType& model_class);
  // Tests the file's header row; on a mismatch (or with force_backup) moves the file to its
  // backup and starts it anew with the expected header row, returning true. Prints its lines
  // on standard output.
  static bool validate_and_fix_headers(const record::RecordType& model_class, bool force_backup = false);

 private:
  static void append_object(const record::RecordType& type, const std::type_info& cpp_type, const void* object);
};

}  // namespace morvik::csv_report
