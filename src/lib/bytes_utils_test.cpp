#include "lib/bytes_utils.h"

#include <gtest/gtest.h>

#include "error/plain_errors.h"

namespace morvik::lib {
namespace {

TEST(BytesToHex, Forms) {
  const Bytes three = {0x01, 0xAB, 0x00};
  EXPECT_EQ(bytes_to_hex(three), "01 ab 00");
  EXPECT_EQ(bytes_to_hex(Bytes{0x0F}), "0f");
  EXPECT_EQ(bytes_to_hex(Bytes{}), "");
  EXPECT_EQ(bytes_to_hex(std::optional<Bytes>{}), "<None>");
  EXPECT_EQ(bytes_to_hex(static_cast<const Bytes*>(nullptr)), "<None>");
  EXPECT_EQ(bytes_to_hex(std::string("text")), "<non-bytes>");
  EXPECT_EQ(bytes_to_hex(42), "<non-bytes>");
  // A view over part of a buffer gives the same text as a copy of those bytes.
  EXPECT_EQ(bytes_to_hex(ByteView(three).subspan(1)), bytes_to_hex(Bytes{0xAB, 0x00}));
}

TEST(HexToBytes, AcceptsPairsWithBlanksAndRejectsTheRest) {
  EXPECT_EQ(hex_to_bytes("01 ab00 FF"), (Bytes{0x01, 0xAB, 0x00, 0xFF}));
  EXPECT_THROW(hex_to_bytes("0G"), error::ValueError);
  EXPECT_THROW(hex_to_bytes("0 1"), error::ValueError);
}

}  // namespace
}  // namespace morvik::lib
