#include "csv_report/csv_report_helper.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "csv_report/csv_format.h"
#include "csv_report/move_no_replace.h"
#include "error/os_error.h"
#include "error/plain_errors.h"
#include "lib/text_utils.h"
#include "platform/folder_lock.h"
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

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_file(const fs::path& path, const char* mode) {
  File f(std::fopen(path.c_str(), mode));
  if (!f) error::throw_os_error(errno, path);
  return f;
}

void write_and_close(File f, const fs::path& path, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), f.get()) != text.size()) error::throw_os_error(errno, path);
  std::FILE* raw = f.release();
  if (std::fclose(raw) != 0) error::throw_os_error(errno, path);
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
  std::error_code ec;
  fs::create_directories(fs::path(BASE_DIR), ec);
  if (ec) error::throw_os_error(ec.value(), fs::path(BASE_DIR));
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
  std::error_code ec;
  const auto size = fs::file_size(filepath, ec);
  return !ec && size > 0;
}

std::optional<Headers> CsvReportHelper::read_existing_headers(const fs::path& filepath) {
  try {
    File f(std::fopen(filepath.c_str(), "rb"));
    if (!f) return std::nullopt;
    csv_format::RowParser parser;
    std::string raw;  // the bytes of the first row, checked as UTF-8 once it is complete
    bool complete = false;
    for (int c; !complete && (c = std::fgetc(f.get())) != EOF;) {
      raw += static_cast<char>(c);
      complete = parser.feed(static_cast<char>(c));
    }
    if (!complete) {
      if (std::ferror(f.get())) return std::nullopt;
      complete = parser.finish();
    }
    if (!complete || csv_format::first_invalid_utf8(raw)) return std::nullopt;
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
  write_and_close(open_file(filepath, "ab"), filepath, csv_format::format_row(headers));
}

void CsvReportHelper::append_row(const fs::path& filepath, const std::vector<record::Value>& row_data) {
  std::vector<std::string> cells;
  cells.reserve(row_data.size());
  for (const auto& v : row_data) cells.push_back(csv_format::cell_text(v));
  std::string text = csv_format::format_row(cells);
  // A file whose last row lacks its line end (cut short, or edited by hand) would glue this row
  // onto it; end that row first.
  File f = open_file(filepath, "ab+");
  if (std::fseek(f.get(), -1, SEEK_END) == 0) {
    const int last = std::fgetc(f.get());
    if (last != EOF && last != '\n' && last != '\r') text.insert(0, "\r\n");
  }
  if (std::fseek(f.get(), 0, SEEK_END) != 0) error::throw_os_error(errno, filepath);
  write_and_close(std::move(f), filepath, text);
}

void CsvReportHelper::append_object(const record::RecordType& type, const std::type_info& cpp_type,
                                    const void* object) {
  std::lock_guard lock(append_lock());
  ensure_directory_exists();
  // Other morvikhost processes of this working folder write the same files: the header test,
  // the backup move and the writes must not interleave with theirs either.
  const platform::FolderLock folder_lock{fs::path(BASE_DIR)};
  // A struct that inherits type() from a registered report is not that report.
  error::ensure(type.cpp_type() == cpp_type,
                fmt::format("Model class {} is not registered with @csv_report_file decorator",
                            lib::short_class_name(cpp_type)));
  const fs::path path = get_csv_filepath(type);
  const Headers expected = get_csv_headers(type);

  bool start_new = !file_exists_and_has_content(path);
  if (!start_new) {
    const std::optional<Headers> existing = read_existing_headers(path);
    if (!existing || !headers_match(*existing, expected)) {
      // The name is fixed before the move; a name already taken fails the move and leaves the
      // file as it was, so a report file is never emptied in place nor a backup overwritten.
      const fs::path backup = create_backup_filename(path);
      move_no_replace(path, backup);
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
  if (start_new) write_headers(path, expected);

  std::vector<record::Value> row;
  row.reserve(expected.size());
  for (auto& [name, value] : type.dump(object)) row.push_back(std::move(value));
  append_row(path, row);
}

std::map<const record::RecordType*, std::string> CsvReportHelper::get_registered_models() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.names;
}

}  // namespace morvik::csv_report
