#include "lib/text_utils.h"

#include <gtest/gtest.h>

namespace morvik::lib {
namespace {

TEST(EscapeControlsTest, ControlsAndBrokenBytesShowAsHexPrintableTextStays) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text 123", "plain text 123"},
      {"app\x1b]0;TITLE\a\x1b[2J\r[00:00:00] fake", "app\\x1b]0;TITLE\\x07\\x1b[2J\\x0d[00:00:00] fake"},
      {"line\nINFO - FAKE", "line\\x0aINFO - FAKE"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b" "31m", "c1 \\x9b31m"},       // U+009B, the one-byte CSI
      {"lone \x9b byte", "lone \\x9b byte"},      // not UTF-8 at all
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      {"back\\slash", "back\\slash"},
      // The edges of each escaped range: the last one escaped and the first one kept, or the
      // other way round.
      {"\x1f\x20", "\\x1f "},
      {"\x7e\x7f", "~\\x7f"},
      {"\xc2\x9f\xc2\xa0", "\\x9f\xc2\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace morvik::lib
