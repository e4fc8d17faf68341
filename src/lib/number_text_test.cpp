/*
 * Pins the text of numbers, quoted literals and repaired UTF-8 by comparing inputs with exact
 * expected strings.
 */
#include "lib/number_text.h"

#include <gtest/gtest.h>

#include "error/error_text.h"
#include "lib/text_utils.h"

namespace morvik::lib {
namespace {

TEST(RealToText, ShortestRoundTripWithADecimal) {
  // 0.0001 and 1e-05 lie on either side of the lower limit for fixed notation, 1e15 and 1e16 on
  // either side of the upper one.
  const std::vector<std::pair<double, const char*>> rows = {
      {5.0, "5.0"},        {0.1, "0.1"},          {1e-05, "1e-05"},     {0.0001, "0.0001"},
      {2.5e16, "2.5e+16"}, {1e16, "1e+16"},       {1e15, "1000000000000000.0"},
      {-3.25, "-3.25"},    {0.0, "0.0"},          {123.456, "123.456"}, {1.0 / 3, "0.3333333333333333"},
      {3.0e-5, "3e-05"},   {10.0, "10.0"},
  };
  for (const auto& [v, text] : rows) EXPECT_EQ(real_to_text(v), text) << text;
}

TEST(Number, KeepsIntegerOrReal) {
  EXPECT_EQ(Number(1).str(), "1");
  EXPECT_EQ(Number(5.0).str(), "5.0");
  EXPECT_EQ(fmt::format("Timeout({}s)", Number(3)), "Timeout(3s)");
  EXPECT_EQ(fmt::format("Timeout({}s)", Number(0.5)), "Timeout(0.5s)");
}

TEST(QuoteLiteral, PythonLikeRepr) {
  // Double quotes are expected only when the text holds a single quote and no double quote. U+200B
  // is valid UTF-8 but invisible, so it is escaped too.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
      {"back\\slash", "'back\\\\slash'"},
      {std::string("\x01\x7f", 2), "'\\x01\\x7f'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"\xe2\x80\x8b", "'\\u200b'"},
      {"\xff", "'\\xff'"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(error::quote_literal(in), out) << out;
}

TEST(SanitizeUtf8, ReplacesOnlyInvalidSequences) {
  EXPECT_EQ(sanitize_utf8("ok \xc3\xa9"), "ok \xc3\xa9");
  // The three bytes form one encoded surrogate, yet each is replaced separately, hence three
  // marks.
  EXPECT_EQ(sanitize_utf8("a\xed\xa0\x80z"), "a???z");  // an encoded surrogate
  EXPECT_EQ(sanitize_utf8("\xff"), "?");
}

}  // namespace
}  // namespace morvik::lib
