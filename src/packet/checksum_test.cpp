/*
 * Checks the checksum values together with the exact debug lines each call leaves behind, for real
 * buffers and for a null one.
 */
#include "packet/checksum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error/plain_errors.h"
#include "testing/log_capture.h"

namespace morvik::packet {
namespace {

TEST(XorBytes, ResultsAndLogLines) {
  struct Row {
    Bytes data;
    int result;
    const char* data_line;
    const char* checksum_line;
  };
  // Equal bytes cancel (5A ^ 5A = 0) and separate bits add up (01 ^ 02 ^ 04 = 7); the data is
  // expected in lower-case hex, the checksum in upper-case.
  const std::vector<Row> rows = {
      {{}, 0, "[xor_bytes] data: ", "[xor_bytes] checksum: 0x00"},
      {{0x01, 0x02, 0x04}, 7, "[xor_bytes] data: 01 02 04", "[xor_bytes] checksum: 0x07"},
      {{0x5A, 0x5A}, 0, "[xor_bytes] data: 5a 5a", "[xor_bytes] checksum: 0x00"},
      {{0x0A}, 10, "[xor_bytes] data: 0a", "[xor_bytes] checksum: 0x0A"},
      {{0xFF, 0x0F}, 0xF0, "[xor_bytes] data: ff 0f", "[xor_bytes] checksum: 0xF0"},
  };
  for (const auto& r : rows) {
    // Built anew for each row, so the two lines counted below come from this call alone.
    testing::ScopedLogCapture capture;
    EXPECT_EQ(xor_bytes(r.data), r.result);
    const auto lines = capture.handler->messages_of("lib.checksum");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], r.data_line);
    EXPECT_EQ(lines[1], r.checksum_line);
  }
}

TEST(XorBytes, NoBufferLogsTheDataLineThenFails) {
  testing::ScopedLogCapture capture;
  EXPECT_THROW(xor_bytes(static_cast<const Bytes*>(nullptr)), error::ValueError);
  // One line only: the throw comes before any checksum line.
  EXPECT_EQ(capture.handler->messages_of("lib.checksum"), std::vector<std::string>{"[xor_bytes] data: <None>"});
}

}  // namespace
}  // namespace morvik::packet
