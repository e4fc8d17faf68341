// The text form of report files: cells by the kind of value held, RFC 4180 rows ending in
// CR LF, a row parser that reads them back, and the UTF-8 check of what is read.
//   csv_format::format_row({"a,b", "", "12.0"})  ->  "\"a,b\",,12.0\r\n"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.h"

namespace morvik::csv_report::csv_format {

// Local date-time as YYYY-MM-DDTHH:MM:SS, with ".ffffff" only when the microseconds are not 0.
std::string iso_datetime(record::DateTime t);

// A cell's text by the kind of value held: absent -> empty, text unchanged, integer in decimal,
// real in the shortest round-trip form with at least one decimal (exponent form outside
// 1e-4 .. 1e16), date-time in ISO form.
std::string cell_text(const record::Value& value);

// One row: cells joined by commas, a cell holding a comma, double quote, CR or LF enclosed in
// double quotes with inner quotes doubled, and CR LF at the end. A row of one empty cell is
// written as "" so that it does not read back as a blank line.
std::string format_row(const std::vector<std::string>& cells);

// Reads rows one character at a time. A row ends at CR LF, CR or LF outside quotes; an empty
// line is a row without cells. Lenient as common readers are: a quote inside a bare cell is
// kept, text after a closing quote joins the cell, and input ending inside quotes ends the cell.
class RowParser {
 public:
  // Feeds one character; true when a row is complete (take it with take_row()).
  bool feed(char c);
  // End of input; true when a last row (without line end) is complete.
  bool finish();
  std::vector<std::string> take_row();

 private:
  enum class State { START_RECORD, START_FIELD, IN_FIELD, IN_QUOTED, QUOTE_IN_QUOTED };
  void save_field();
  bool end_row(char c);

  State state_ = State::START_RECORD;
  bool after_cr_ = false;
  std::string field_;
  std::vector<std::string> row_;
};

// Position of the first byte that is not part of valid UTF-8 (overlong forms, surrogates and
// values above U+10FFFF included), or nothing for valid text.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// ['a', 'b'] : each name as a quoted literal, joined by ", ".
std::string list_text(const std::vector<std::string>& names);

}  // namespace morvik::csv_report::csv_format
