// The maintenance operations of the report writer: list, delete, read back and repair report
// files. No step of a run calls them, and they take no lock.
#include <cerrno>
#include <cstdio>
#include <ios>
#include <iterator>

#include <fmt/format.h>

#include "csv_report/csv_format.h"
#include "csv_report/csv_report_helper.h"
#include "error/os_error.h"
#include "platform/file_identity.h"
#include "platform/file_removal.h"
#include "platform/move_no_replace.h"
#include "error/plain_errors.h"
#include "lib/text_utils.h"
#include "platform/input_file.h"

namespace morvik::csv_report {

namespace fs = std::filesystem;

namespace {

// Both ways of failing leave as OsError with the path: a failed open takes its number from errno
// at once, before another call can change it, and a failure part-way through arrives as a stream
// exception. An empty file gives an empty string.
std::string read_whole_file(const fs::path& path) {
  platform::InputFile in(path);
  if (!in) error::throw_os_error(errno, path);
  try {
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure& e) {
    // The number comes from the caught exception, not from errno as it stands by now.
    error::throw_os_error(platform::read_errno(e), path);
  }
}

}  // namespace

// An unregistered type fails in get_csv_filepath, before any file is touched.
void CsvReportHelper::clear_file(const record::RecordType& model_class) {
  const fs::path path = get_csv_filepath(model_class);
  platform::remove_file_if_present(path);
}

std::vector<CsvDictRow> CsvReportHelper::read_csv_as_dicts(const record::RecordType& model_class) {
  const fs::path path = get_csv_filepath(model_class);
  // A missing report counts as one without rows, so only a path that exists can end in an OsError
  // here.
  if (!platform::path_exists(path)) return {};
  const std::string text = read_whole_file(path);
  // The whole text is checked before parsing, so a bad byte in the last row still means that no
  // rows are returned. The position is a byte offset from the start of the file.
  if (const auto bad = csv_format::first_invalid_utf8(text)) {
    throw error::ValueError(fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: invalid utf-8",
                                        static_cast<unsigned char>(text[*bad]), *bad));
  }

  std::vector<std::vector<std::string>> rows;
  csv_format::RowParser parser;
  for (char c : text) {
    if (parser.feed(c)) rows.push_back(parser.take_row());
  }
  // A last row without a line ending is completed only here; without this call it would be lost.
  if (parser.finish()) rows.push_back(parser.take_row());
  if (rows.empty()) return {};

  // A reference into rows, which must not grow or shrink while names is in use.
  const std::vector<std::string>& names = rows.front();
  std::vector<CsvDictRow> out;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const auto& cells = rows[r];
    if (cells.empty()) continue;  // a blank line
    CsvDictRow row;
    // A short row leaves its later columns out of values instead of storing empty text, and cells
    // beyond the header go to surplus in order. Under timestamp,serial the row a,b,c,d gives two
    // values and the surplus c, d. If the header repeats a name, the later cell replaces the
    // earlier one.
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i < names.size()) {
        row.values[names[i]] = cells[i];
      } else {
        row.surplus.push_back(cells[i]);
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

namespace {
constexpr std::size_t MAX_HEADER_ROW_BYTES = 1 << 20;
}  // namespace

// True means that the file was moved aside and started afresh. Its data rows are not carried over:
// they stay in the backup alone.
bool CsvReportHelper::validate_and_fix_headers(const record::RecordType& model_class, bool force_backup) {
  const fs::path path = get_csv_filepath(model_class);
  if (!file_exists_and_has_content(path)) {
    lib::print_line(fmt::format("[CSV Report] File {} does not exist or is empty", path.string()));
    return false;
  }
  const Headers expected = get_csv_headers(model_class);
  // Run by hand, not at every row: a header row of other columns (longer than the expected one)
  // must still be read to be updated, so only an absurd first line counts as unreadable.
  const std::optional<Headers> existing = read_existing_headers(path, MAX_HEADER_ROW_BYTES);
  if (!existing) {
    lib::print_line(fmt::format("[CSV Report] Could not read headers from {}", path.string()));
    return false;
  }
  const bool match = headers_match(*existing, expected);
  if (match && !force_backup) {
    lib::print_line(fmt::format("[CSV Report] Headers already match for {}", model_class.short_name()));
    return false;
  }
  // The move must come before write_headers, which then starts a new file at the old path; should
  // that write fail, the rows are still in the backup.
  const fs::path backup = create_backup_filename(path);
  platform::move_no_replace(path, backup);
  lib::print_line(fmt::format("[CSV Report] Headers {}. Original file backed up to: {}",
                              match ? "backed up" : "updated", backup.string()));
  if (!match) {
    lib::print_line(fmt::format("[CSV Report] Expected headers: {}", csv_format::list_text(expected)));
    lib::print_line(fmt::format("[CSV Report] Existing headers: {}", csv_format::list_text(*existing)));
  }
  write_headers(path, expected);
  return true;
}

}  // namespace morvik::csv_report
