/*
 * Turns record values into CSV text and CSV text back into rows of strings. On the way out,
 * cell_text() renders each value and format_row() quotes and joins the results. On the way in, the
 * caller feeds RowParser one character at a time, calls finish() if the input ends before a row
 * does, and collects each completed row with take_row() before feeding more. Cells come back as
 * plain text, without the kind of value they were written from.
 */
#include "csv_report/csv_format.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "lib/number_text.h"
#include "error/error_text.h"
#include "lib/text_utils.h"

namespace morvik::csv_report::csv_format {

std::string iso_datetime(record::DateTime t) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<microseconds>(t.time_since_epoch());
  // The cast truncates toward zero, so a time 0.25 s before 1970 gives 0 seconds and -250000
  // microseconds; the correction below makes that -1 second and 750000.
  auto secs = duration_cast<seconds>(since_epoch);
  auto micros = since_epoch - duration_cast<microseconds>(secs);
  if (micros.count() < 0) {  // before 1970: the fraction belongs to the earlier second
    micros += seconds(1);
    secs -= seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros.count() != 0) out += fmt::format(".{:06}", micros.count());
  return out;
}

std::string cell_text(const record::Value& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return lib::real_to_text(d); }
    std::string operator()(const record::DateTime& t) const { return iso_datetime(t); }
    // Kinds no report holds today; shown as records show their values.
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(const Bytes& b) const { return record::value_text(b); }
    std::string operator()(const record::EnumValue& e) const { return record::value_text(e); }
  };
  return std::visit(Visitor{}, value);
}

std::string format_row(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    const std::string& c = cells[i];
    const bool quote = c.find_first_of(",\"\r\n") != std::string::npos || (cells.size() == 1 && c.empty());
    if (!quote) {
      out += c;
      continue;
    }
    out += '"';
    for (char ch : c) {
      // An inner quote is written twice: a"b becomes "a""b".
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  out += "\r\n";
  return out;
}

void RowParser::save_field() {
  row_.push_back(std::move(field_));
  // A moved-from string has unspecified content, so it is cleared before the next cell builds on
  // it.
  field_.clear();
}

bool RowParser::end_row(char c) {
  // A CR completes the row at once, without waiting to see whether an LF follows; the flag lets
  // the next feed() drop that LF instead of reporting an empty row.
  after_cr_ = c == '\r';
  state_ = State::START_RECORD;
  return true;
}

bool RowParser::feed(char c) {
  if (after_cr_) {
    after_cr_ = false;
    if (c == '\n' && state_ == State::START_RECORD) return false;  // the LF of a CR LF
  }
  const bool eol = c == '\r' || c == '\n';
  switch (state_) {
    case State::START_RECORD:
      if (eol) return end_row(c);  // an empty line: a row without cells
      state_ = State::START_FIELD;
      [[fallthrough]];
    case State::START_FIELD:
      if (c == '"') {
        state_ = State::IN_QUOTED;
      } else if (c == ',') {
        save_field();
      } else if (eol) {
        // Reached after a trailing comma, so "a," gives two cells, the second one empty.
        save_field();
        return end_row(c);
      } else {
        field_ += c;
        state_ = State::IN_FIELD;
      }
      return false;
    case State::IN_FIELD:
      if (c == ',') {
        save_field();
        state_ = State::START_FIELD;
      } else if (eol) {
        save_field();
        return end_row(c);
      } else {
        field_ += c;
      }
      return false;
    case State::IN_QUOTED:
      if (c == '"') {
        state_ = State::QUOTE_IN_QUOTED;
      } else {
        // Commas and line ends are plain data here, so a quoted cell can span lines.
        field_ += c;
      }
      return false;
    // The quote just read either closed the cell or began a doubled quote; this character decides
    // which.
    case State::QUOTE_IN_QUOTED:
      if (c == '"') {
        field_ += '"';
        state_ = State::IN_QUOTED;
      } else if (c == ',') {
        save_field();
        state_ = State::START_FIELD;
      } else if (eol) {
        save_field();
        return end_row(c);
      } else {
        field_ += c;
        state_ = State::IN_FIELD;
      }
      return false;
  }
  return false;
}

bool RowParser::finish() {
  after_cr_ = false;
  // Nothing is pending after a complete row, so input that ends with a line end yields no extra
  // row.
  if (state_ == State::START_RECORD) return false;
  save_field();
  state_ = State::START_RECORD;
  return true;
}

std::vector<std::string> RowParser::take_row() {
  std::vector<std::string> out = std::move(row_);
  // Leaves row_ empty for the next row, whose cells would otherwise be added to this one's.
  row_.clear();
  return out;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = error::decode_utf8(text, i);
    if (!decoded) return i;
    // Advances by the length of the decoded sequence, so a returned position is where the bad
    // sequence starts.
    i += decoded->second;
  }
  return std::nullopt;
}

std::string list_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += error::quote_literal(names[i]);
  }
  return out + "]";
}

}  // namespace morvik::csv_report::csv_format
