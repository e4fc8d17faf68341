/*
 * Exercises the loader commands from setter to wire bytes: buffer sizing, range checks, length
 * fields, checksums and the class checks of the position and change rules. Commands are filled
 * through their setters and, where header or checksum matter, serialised, since those bytes are
 * computed only then. The checksum cases read the log of the XOR helper, which shows exactly which
 * bytes it covered.
 */
#include "packet/hci/loader_commands.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error/plain_errors.h"
#include "lib/bytes_utils.h"
#include "log_capture.h"

namespace morvik::packet::hci {
namespace {

using lib::bytes_to_hex;

TEST(HciCommand, ParameterLengthFollowsTheBufferUpToItsByteLimit) {
  struct Row {
    std::size_t buffer;
    std::optional<int> plen;  // no value: cannot be serialised
  };
  // Sizes 0 and 3 both grow to the 4-byte header, so plen is 0. 259 - 4 = 255 is the last value
  // that fits; 260 would need 256.
  const std::vector<Row> rows = {{0, 0}, {3, 0}, {10, 6}, {259, 255}, {260, std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.buffer);
    HciCommand c;
    c.adjust_payload_size(row.buffer);
    if (row.plen) {
      const Bytes wire = c.to_bytes();
      EXPECT_EQ(wire.size(), std::max<std::size_t>(row.buffer, 4));
      EXPECT_EQ(wire[0], 0x01);
      EXPECT_EQ(wire[3], *row.plen);
    } else {
      EXPECT_THROW(c.to_bytes(), error::ValueError);
    }
  }
}

TEST(HciCommand, ParametersThatDoNotFitTheirFieldAreRefusedWhenSet) {
  struct Row {
    std::function<void()> set;
    std::string message;
  };
  // Setters take a 64-bit integer, so these values reach the range check intact instead of
  // wrapping to the field's width.
  const std::vector<Row> rows = {
      {[] { HciProgWriteData::Command().set_seq_no(256); },
       "Cannot pack value 256 with format B: format requires 0 <= number <= 255"},
      {[] { HciProgWriteData::Command().set_address(-1); },
       "Cannot pack value -1 with format <I: format requires 0 <= number <= 4294967295"},
      {[] { HciProgBaudrateSet::Command().set_delay_time_us(70000); },
       "Cannot pack value 70000 with format <H: format requires 0 <= number <= 65535"},
  };
  for (const Row& row : rows) {
    try {
      row.set();
      ADD_FAILURE() << "accepted: " << row.message;
    } catch (const error::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
}

TEST(HciCommand, EachChecksumComputationLogsItsTwoLines) {
  testing::ScopedLogCapture capture("lib.checksum");
  HciProgWriteData::Command c;
  c.set_mode(2);
  c.set_address(0x20000);
  c.set_seq_no(5);
  c.set_data(Bytes{1, 2, 3});
  // The change rule of set_data has already stored 3; repeating it keeps the checksum at 11 + 3 =
  // 14.
  c.set_data_length(3);
  c.text_form();  // showing a command serialises it, checksum included
  c.to_bytes();
  // Only 14 of the 15 bytes are covered: the checksum's own slot is left out, while plen (15 - 4 =
  // 0x0b) is already final.
  const std::vector<std::string> once = {"[xor_bytes] data: 01 73 f8 0b 02 00 00 02 00 05 03 01 02 03",
                                         "[xor_bytes] checksum: 0x87"};
  std::vector<std::string> twice = once;
  // The second serialisation logs the same lines because the checksum stored by the first is not
  // part of its input.
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(capture.handler->messages_of("lib.checksum"), twice);

  capture.handler->clear();
  HciDiagnoTput::Command t;
  t.set_mode(2);
  t.set_data_len(0);
  // Empty data still reserves the XOR slot: 6 + 0 + 1 = 7 bytes, hence plen 3.
  t.set_data(Bytes{});
  t.to_bytes();
  EXPECT_EQ(capture.handler->messages_of("lib.checksum"),
            (std::vector<std::string>{"[xor_bytes] data: 01 80 f8 03 02 00", "[xor_bytes] checksum: 0x78"}));
}

TEST(HciCommand, DataRuleReservesTheChecksumByteForAnyLength) {
  for (std::size_t n : {0u, 1u, 247u}) {
    SCOPED_TRACE(n);
    HciProgWriteData::Command w;
    w.set_data(Bytes(n, 0x5A));
    EXPECT_EQ(w.data_length(), n);
    EXPECT_EQ(w.payload().size(), 12 + n);
    // Still the zero byte from growing the buffer; the real checksum is written only by
    // to_bytes().
    EXPECT_EQ(w.xor_checksum(), 0);

    HciDiagnoTput::Command t;
    t.set_data(Bytes(n, 0x5A));
    EXPECT_EQ(t.data_len(), n);
    EXPECT_EQ(t.payload().size(), 7 + n);
  }
}

TEST(HciPacketRules, PositionAndChangeRulesRefuseAnyOtherPacketClass) {
  // A plain HciCommand is the base of the command classes, not an instance of them, so the rules'
  // dynamic_cast yields null.
  HciCommand other;
  const std::vector<std::function<void()>> rules = {
      [&] { pos_prog_write_data_cmd_xor(other); }, [&] { on_prog_write_data_cmd_data_change(other); },
      [&] { pos_prog_dump_evt_xor(other); },       [&] { end_pos_prog_dump_data(other); },
      [&] { on_diagno_tput_cmd_data_change(other); }, [&] { pos_diagno_tput_cmd_xor(other); },
  };
  for (std::size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      rules[i]();
      ADD_FAILURE() << "accepted";
    } catch (const error::AssertionFailure& e) {
      EXPECT_STREQ(e.what(), "");
    }
  }
  // Short packets of the right class fall back to the fixed part.
  EXPECT_EQ(pos_prog_write_data_cmd_xor(HciProgWriteData::Command()), 11);
  EXPECT_EQ(pos_prog_dump_evt_xor(HciProgDump::EventCC()), 12);
  EXPECT_EQ(pos_diagno_tput_cmd_xor(HciDiagnoTput::Command()), 6);
}

}  // namespace
}  // namespace morvik::packet::hci
