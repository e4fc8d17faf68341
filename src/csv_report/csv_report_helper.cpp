#include "csv_report/csv_report_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "csv_report/csv_format.h"
#include "csv_report/move_no_replace.h"
#include "error/os_error.h"
#include "error/plain_errors.h"
#include "lib/text_utils.h"
#include "platform/file_descriptor.h"
#include "platform/advisory_lock.h"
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

// A report file opened without waiting: a FIFO that nobody reads fails at once (ENXIO) instead of
// holding the run for ever after its work is done.
int open_report(const fs::path& path, int flags) {
  const int fd = platform::open_interruptible(path, flags | O_NONBLOCK);
  if (fd < 0) error::throw_os_error(errno, path);
  return fd;
}

// Writes `text` at the end of the file and closes it. Only the open must not wait: a reader that
// takes its time over a FIFO must not turn the writes into EAGAIN.
void write_and_close(platform::FileDescriptor& fd, const fs::path& path, std::string_view text) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) error::throw_os_error(errno, path);
  platform::write_all(fd.get(), text, path);
  platform::close_checked(fd, path);
}

// The row's cells as one CSV line.
std::string row_text(const std::vector<record::Value>& row_data) {
  std::vector<std::string> cells;
  cells.reserve(row_data.size());
  for (const auto& v : row_data) cells.push_back(csv_format::cell_text(v));
  return csv_format::format_row(cells);
}

// Appends `text` through one opening and one write, so that a reader of a FIFO sees one writer
// and all of it. Only a regular file (or a missing one) is opened read-write, to look at its
// last byte: opened read-write, a FIFO would count this process as its reader. A regular file
// whose append fails is cut back to the length it had, or removed when this append created it,
// so that no reader ever meets part of a row.
void append_text(const fs::path& path, std::string text) {
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  const bool readable = !existed || S_ISREG(before.st_mode);
  platform::FileDescriptor fd(open_report(path, readable ? O_RDWR | O_APPEND | O_CREAT : O_WRONLY | O_APPEND));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) error::throw_os_error(errno, path);
  if (!S_ISREG(st.st_mode)) {
    write_and_close(fd, path, text);
    return;
  }
  // A file whose last row lacks its line end (cut short, or edited by hand) would glue this row
  // onto it; end that row first.
  char last = 0;
  if (readable && st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n' &&
      last != '\r') {
    text.insert(0, "\r\n");
  }
  try {
    platform::write_all(fd.get(), text, path);
  } catch (...) {
    if (existed) {
      [[maybe_unused]] const int cut = ::ftruncate(fd.get(), st.st_size);
    } else {
      struct stat now {};
      if (::stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
        ::unlink(path.c_str());
      }
    }
    throw;
  }
  platform::close_checked(fd, path);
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

std::optional<Headers> CsvReportHelper::read_existing_headers(const fs::path& filepath, std::size_t max_bytes) {
  try {
    // Without waiting: a FIFO gives what it holds at this moment, or nothing.
    platform::FileDescriptor fd(platform::open_interruptible(filepath, O_RDONLY | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    std::string raw(max_bytes, '\0');
    std::size_t got = 0;
    while (got < raw.size()) {
      const ssize_t n = ::read(fd.get(), raw.data() + got, raw.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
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
  platform::FileDescriptor fd(open_report(filepath, O_WRONLY | O_APPEND | O_CREAT));
  write_and_close(fd, filepath, csv_format::format_row(headers));
}

void CsvReportHelper::append_row(const fs::path& filepath, const std::vector<record::Value>& row_data) {
  append_text(filepath, row_text(row_data));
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
  std::vector<record::Value> row;
  row.reserve(expected.size());
  for (auto& [name, value] : type.dump(object)) row.push_back(std::move(value));
  // A new file gets its header row in the same write as its first row: both or neither.
  append_text(path, (start_new ? csv_format::format_row(expected) : std::string()) + row_text(row));
}

std::map<const record::RecordType*, std::string> CsvReportHelper::get_registered_models() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.names;
}

}  // namespace morvik::csv_report
