#include "csv_report/csv_report_helper.h"


#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "csv_report/csv_format.h"
#include "error/os_error.h"
#include "platform/move_no_replace.h"
#include "error/plain_errors.h"
#include "lib/text_utils.h"
#include "platform/advisory_lock.h"
#include "platform/file_identity.h"
#include "platform/make_folders.h"
#include "platform/shared_file.h"
#include "logger/logging.h"

namespace morvik::csv_report {

namespace fs = std::filesystem;

namespace {

logging::Logger& log() {
  static logging::Logger& l = logging::get_logger("csv_report.csv_report_helper");
  return l;
}

struct Registry {
  std::mutex mutex;
  std::map<const record::RecordType*, std::string> names;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Serialises every append of the process, whatever the record type. Not reentrant: nothing
// under it appends.
std::mutex& append_lock() {
  static std::mutex m;
  return m;
}

// The row's cells as one CSV line.
std::string row_text(const std::vector<record::Value>& row_data) {
  std::vector<std::string> cells;
  cells.reserve(row_data.size());
  for (const auto& v : row_data) cells.push_back(csv_format::cell_text(v));
  return csv_format::format_row(cells);
}

}  // namespace

void register_report_file(const record::RecordType* type, std::string_view file_name) {
  error::ensure(type != nullptr, "csv_report_file decorator can only be used with record types");
  std::string name(file_name);
  if (!name.ends_with(".csv")) name += ".csv";
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.names[type] = std::move(name);
}

void CsvReportHelper::ensure_directory_exists() {
  platform::make_folders(BASE_DIR);
}

fs::path CsvReportHelper::get_csv_filepath(const record::RecordType& model_class) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.names.find(&model_class);
  error::ensure(it != r.names.end(),
                fmt::format("Model class {} is not registered with @csv_report_file decorator",
                            model_class.short_name()));
  return fs::path(BASE_DIR) / it->second;
}

Headers CsvReportHelper::get_csv_headers(const record::RecordType& model_class) { return model_class.field_names(); }

bool CsvReportHelper::file_exists_and_has_content(const fs::path& filepath) {
  const auto size = platform::regular_file_size_if_any(filepath);
  return size && *size > 0;
}

std::optional<Headers> CsvReportHelper::read_existing_headers(const fs::path& filepath, std::size_t max_bytes) {
  try {
    const std::optional<std::string> head = platform::read_head(filepath, max_bytes);
    if (!head) return std::nullopt;
    const std::string& raw = *head;
    const std::size_t got = raw.size();
    const bool whole_file = got < max_bytes;
    csv_format::RowParser parser;
    std::size_t row_end = 0;  // the bytes of the first row, checked as UTF-8 once it is complete
    bool complete = false;
    while (!complete && row_end < got) complete = parser.feed(raw[row_end++]);
    // A row that has not ended within the bound is no header row we could match.
    if (!complete && whole_file) complete = parser.finish();
    if (!complete || csv_format::first_invalid_utf8(std::string_view(raw).substr(0, row_end))) return std::nullopt;
    Headers row = parser.take_row();
    if (row.empty()) return std::nullopt;
    return row;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool CsvReportHelper::headers_match(const Headers& existing, const Headers& expected) { return existing == expected; }

fs::path CsvReportHelper::create_backup_filename(const fs::path& filepath) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  return filepath.parent_path() /
         (filepath.stem().string() + "_backup_" + stamp + filepath.extension().string());
}

void CsvReportHelper::write_headers(const fs::path& filepath, const Headers& headers) {
  // Never truncate: rows that another writer put in the file would be lost without a trace.
  platform::append_as_is(filepath, csv_format::format_row(headers));
}

void CsvReportHelper::append_row(const fs::path& filepath, const std::vector<record::Value>& row_data) {
  platform::append_whole(filepath, row_text(row_data));
}

void CsvReportHelper::append_object(const record::RecordType& type, const std::type_info& cpp_type,
                                    const void* object) {
  std::lock_guard lock(append_lock());
  ensure_directory_exists();
  // Other morvikhost processes of this working folder write the same files: the header test,
  // the backup move and the writes must not interleave with theirs either.
  const platform::FolderLock folder_lock{fs::path(BASE_DIR), [](const std::string& line) { log().info("{}", line); }};
  // A struct that inherits type() from a registered report is not that report.
  error::ensure(type.cpp_type() == cpp_type,
                fmt::format("Model class {} is not registered with @csv_report_file decorator",
                            lib::short_class_name(cpp_type)));
  const fs::path path = get_csv_filepath(type);
  const Headers expected = get_csv_headers(type);

  bool start_new = !file_exists_and_has_content(path);
  if (!start_new) {
    const std::optional<Headers> existing = read_existing_headers(path, csv_format::format_row(expected).size());
    if (!existing || !headers_match(*existing, expected)) {
      // The name is fixed before the move; a name already taken fails the move and leaves the
      // file as it was, so a report file is never emptied in place nor a backup overwritten.
      const fs::path backup = create_backup_filename(path);
      platform::move_no_replace(path, backup);
      if (existing) {
        log().debug("[CSV Report] Header mismatch detected. Existing file backed up to: {}", backup.string());
        log().debug("[CSV Report] Expected headers: {}", csv_format::list_text(expected));
        log().debug("[CSV Report] Existing headers: {}", csv_format::list_text(*existing));
      } else {
        log().debug("[CSV Report] Could not read headers. Existing file backed up to: {}", backup.string());
      }
      start_new = true;
    }
  }
  std::vector<record::Value> row;
  row.reserve(expected.size());
  for (auto& [name, value] : type.dump(object)) row.push_back(std::move(value));
  // A new file gets its header row in the same write as its first row: both or neither.
  platform::append_whole(path, (start_new ? csv_format::format_row(expected) : std::string()) + row_text(row));
}

std::map<const record::RecordType*, std::string> CsvReportHelper::get_registered_models() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.names;
}

}  // namespace morvik::csv_report
