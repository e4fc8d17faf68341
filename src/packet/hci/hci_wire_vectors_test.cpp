// Every byte vector of the loader's HCI packet layer, byte for byte: commands, data limits,
// answers, framing and class choice, text and printed forms.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error/plain_errors.h"
#include "lib/bytes_utils.h"
#include "packet/hci/hci_event_detector.h"
#include "packet/hci/hci_event_factory.h"
#include "packet/hci/loader_commands.h"

namespace morvik::packet::hci {
namespace {

using lib::bytes_to_hex;
using lib::hex_to_bytes;

std::string hex(const Bytes& b) { return bytes_to_hex(b); }
// Parses the table's upper-case hex and prints it again, so both sides of a comparison have the
// same case and spacing.
std::string lower_hex(std::string_view upper) { return bytes_to_hex(hex_to_bytes(upper)); }

// XOR cancels equal values, so a frame whose last byte is the XOR of all bytes before it gives 0
// here. Without that last byte the result is the checksum itself. Both uses appear below.
std::uint8_t xor_all(const Bytes& b) {
  std::uint8_t x = 0;
  for (auto v : b) x ^= v;
  return x;
}

// Built the way the gateway builds each command: every parameter set, in its order.
std::unique_ptr<base::PacketDataBase> write_data(int mode, std::int64_t address, int seq, const Bytes& data) {
  auto c = std::make_unique<HciProgWriteData::Command>();
  c->set_mode(mode);
  c->set_address(address);
  c->set_seq_no(seq);
  c->set_data(data);
  // Setting the data already stores its length, so this repeats the same number; the bytes must
  // not change because a caller sets it again.
  c->set_data_length(static_cast<std::int64_t>(data.size()));
  return c;
}

std::unique_ptr<base::PacketDataBase> tput(int mode, const Bytes& data) {
  auto c = std::make_unique<HciDiagnoTput::Command>();
  c->set_mode(mode);
  // Here the length goes in before the data, the reverse of the write-data helper, and the wire
  // bytes must still come out right.
  c->set_data_len(static_cast<std::int64_t>(data.size()));
  c->set_data(data);
  return c;
}

template <class C>
std::unique_ptr<base::PacketDataBase> address_length(std::int64_t address, std::int64_t length) {
  // The concrete type is needed while the setters are called; the return converts it to the base
  // pointer that the rows share.
  auto c = std::make_unique<C>();
  // The command classes name their address setter differently, so the compiler picks the one that
  // exists. Only the chosen branch is instantiated for a given C, and a class with neither of the
  // first two names must offer set_address or the template does not compile.
  if constexpr (requires { c->set_start_addr(0); }) {
    c->set_start_addr(address);
  } else if constexpr (requires { c->set_start_address(0); }) {
    c->set_start_address(address);
  } else {
    c->set_address(address);
  }
  c->set_length(length);
  return c;
}

TEST(HciWireVectors, CommandsSerialiseToTheirExactBytes) {
  struct Row {
    std::string name;
    std::function<std::unique_ptr<base::PacketDataBase>()> build;
    std::string wire;
    // Rows that leave this out get false, so the XOR test is applied only to commands that end in
    // a checksum.
    bool checksummed = false;
  };
  // Multi-byte numbers travel low byte first, and the fourth byte counts what follows it. For
  // block clean, 0x10000 becomes 00 00 01 00 and 0x1000 becomes 00 10 00 00, which makes 8 bytes.
  const std::vector<Row> rows = {
      {"bare command", [] { return std::make_unique<HciCommand>(); }, "01 00 00 00"},
      {"information", [] { return std::make_unique<HciProgInfoRsp::Command>(); }, "01 70 F8 00"},
      {"block clean", [] { return address_length<HciProgBlkClean::Command>(0x10000, 0x1000); },
       "01 71 F8 08 00 00 01 00 00 10 00 00"},
      {"block clean, length only",
       [] {
         // The address is left unset on purpose: its four bytes must appear as zeros so that the
         // length keeps its place behind them.
         auto c = std::make_unique<HciProgBlkClean::Command>();
         c->set_length(0x1000);
         return c;
       },
       "01 71 F8 08 00 00 00 00 00 10 00 00"},
      {"baud rate",
       [] {
         // 921600 is 0x0E1000 and goes out as 00 10 0E 00; 1000 is 0x03E8 and goes out as E8 03.
         // Four bytes and two bytes give the length 06.
         auto c = std::make_unique<HciProgBaudrateSet::Command>();
         c->set_baudrate(921600);
         c->set_delay_time_us(1000);
         return c;
       },
       "01 72 F8 06 00 10 0E 00 E8 03"},
      {"write data", [] { return write_data(2, 0x20000, 5, {1, 2, 3}); },
       "01 73 F8 0B 02 00 00 02 00 05 03 01 02 03 87", true},
      {"write data, empty", [] { return write_data(1, 0x20000, 0, {}); },
       "01 73 F8 08 01 00 00 02 00 00 00 81", true},
      {"apply block",
       [] {
         // Source, target and length take four bytes each, hence the length 0C. The source and
         // target differ, so swapping them would change the expected bytes.
         auto c = std::make_unique<HciProgApplyBlk::Command>();
         c->set_source_address(0x20000);
         c->set_target_address(0x10000);
         c->set_length(0x1000);
         return c;
       },
       "01 74 F8 0C 00 00 02 00 00 00 01 00 00 10 00 00"},
      {"xor check", [] { return address_length<HciProgXorCheck::Command>(0x20000, 0x1000); },
       "01 75 F8 08 00 00 02 00 00 10 00 00"},
      {"sha256 check", [] { return address_length<HciProgSha256Check::Command>(0x20000, 0x1000); },
       "01 76 F8 08 00 00 02 00 00 10 00 00"},
      {"dump", [] { return address_length<HciProgDump::Command>(0x1000, 0x40); },
       "01 77 F8 08 00 10 00 00 40 00 00 00"},
      {"throughput", [] { return tput(2, {0xA5, 0xA5, 0xA5}); }, "01 80 F8 06 02 03 A5 A5 A5 DB", true},
      {"throughput, empty", [] { return tput(2, {}); }, "01 80 F8 03 02 00 78", true},
      {"latency",
       [] {
         // One byte of test data and two four-byte numbers give 1 + 4 + 4 = 9 as the length.
         auto c = std::make_unique<HciDiagnoLatency::Command>();
         c->set_test_data(0x55);
         c->set_start_address(0x15000);
         c->set_data_length(4096);
         return c;
       },
       "01 81 F8 09 55 00 50 01 00 00 10 00 00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto packet = row.build();
    // Serialising stores the checksum in the packet itself. A second pass that included the stored
    // checksum in its XOR would give 0 instead, which the repeated comparison below would catch.
    const Bytes first = packet->to_bytes();
    EXPECT_EQ(hex(first), lower_hex(row.wire));
    // The packet module serialises each command twice (log line, then write): same bytes.
    EXPECT_EQ(hex(packet->to_bytes()), hex(first));
    // Compared after serialising, so the reported length must agree with the bytes actually
    // produced.
    EXPECT_EQ(packet->packet_length(), first.size());
    if (row.checksummed) {
      // Tests the checksum by its property as well as by the literal: the bytes before the end of
      // the first write-data row XOR to 87, and 87 ^ 87 is 0.
      EXPECT_EQ(xor_all(first), 0);
    }
  }
}

TEST(HciWireVectors, ComputedFieldsReadBackAfterSerialising) {
  HciProgWriteData::Command c;
  c.set_mode(2);
  c.set_address(0x20000);
  c.set_seq_no(5);
  c.set_data(Bytes{1, 2, 3});
  EXPECT_EQ(c.data_length(), 3);  // set by the data rule, before the caller does
  EXPECT_EQ(c.xor_checksum(), 0);  // reserved, not yet computed
  // Called for its effect on the packet; the returned bytes are not needed, because the next lines
  // read the fields it filled in.
  c.to_bytes();
  EXPECT_EQ(c.xor_checksum(), 0x87);
  // Mode 1, address 4, sequence number 1, data length 1, data 3 and checksum 1 add up to 11.
  EXPECT_EQ(c.plen(), 11);
  EXPECT_EQ(c.opcode(), 0xF873);
}

TEST(HciWireVectors, DataLimitsOfTheChecksummedCommands) {
  struct Row {
    std::string name;
    std::function<std::unique_ptr<base::PacketDataBase>(const Bytes&)> build;
    std::size_t data_size;
    std::optional<std::size_t> wire_size;  // no value: cannot be serialised
    int plen = 0;
  };
  const auto wd = [](const Bytes& d) { return write_data(1, 0x20000, 0, d); };
  const auto tp = [](const Bytes& d) { return tput(1, d); };
  // The limit comes from the one-byte length field. Write data adds 8 bytes to its data, so 247
  // gives 255 and 248 gives 256, which does not fit. Throughput adds only 3, so its limit is 252.
  // The wire size is 4 more than the length: 255 + 4 = 259.
  const std::vector<Row> rows = {
      {"write data 247", wd, 247, 259, 255},
      {"write data 248", wd, 248, std::nullopt},
      {"throughput 247", tp, 247, 254, 0xFA},
      {"throughput 252", tp, 252, 259, 255},
      {"throughput 253", tp, 253, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Building must succeed even for the oversized rows; the refusal is expected only when the
    // packet is serialised.
    auto packet = row.build(Bytes(row.data_size, 0xA5));
    if (row.wire_size) {
      const Bytes wire = packet->to_bytes();
      // Stops the test on a wrong size, since the next line indexes into the frame.
      ASSERT_EQ(wire.size(), *row.wire_size);
      EXPECT_EQ(wire[3], row.plen);
      EXPECT_EQ(xor_all(wire), 0);  // the checksum, in the last byte, covers everything before it
    } else {
      try {
        packet->to_bytes();
        ADD_FAILURE() << "serialised";
      } catch (const error::ValueError& e) {
        // rfind with position 0 can match only at the start, so this is a prefix test: the value
        // and format must agree, while the reason after them may be anything.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot pack value 256 with format B: ", 0), 0u) << e.what();
      }
    }
  }
}

TEST(HciWireVectors, AnswersReadTheirFields) {
  struct Row {
    std::string name;
    std::string wire;
    std::function<void(const Bytes&)> check;
  };
  // The frames are raw answers, some of them cut short. A field that the bytes do not reach must
  // read as no value, whatever length the frame claims in its third byte.
  const std::vector<Row> rows = {
      {"write-data answer", "04 0E 05 01 73 F8 00 07",
       [](const Bytes& b) {
         // The status sits at byte 6 and the sequence number at byte 7, so this 8-byte frame is
         // the shortest that holds both.
         auto e = HciProgWriteData::EventCC::from_bytes(b);
         EXPECT_EQ(e.seq_no(), 7);
         EXPECT_EQ(e.status(), 0);
         EXPECT_EQ(e.opcode(), 0xF873);
         EXPECT_EQ(e.evtcode(), 0x0E);
         EXPECT_EQ(e.plen(), 5);
       }},
      {"write-data answer without seq_no", "04 0E 05 01 73 F8 00",
       [](const Bytes& b) {
         // The frame still claims 5 bytes but carries 4, so the sequence number is absent while
         // the status before it stays readable.
         auto e = HciProgWriteData::EventCC::from_bytes(b);
         EXPECT_EQ(e.seq_no(), std::nullopt);
         EXPECT_EQ(e.status(), 0);
       }},
      {"answer without status", "04 0E 03 01 70 F8",
       [](const Bytes& b) {
         // Six bytes end right after the opcode, so the status at byte 6 is the first field to be
         // missing.
         auto e = HciEventCommandComplete::from_bytes(b);
         EXPECT_EQ(e.status(), std::nullopt);
         EXPECT_EQ(e.opcode(), 0xF870);
       }},
      {"information, 20 bytes", "04 0E 11 01 70 F8 00 34 12 02 00 00 00 02 00 00 00 01 00 02",
       [](const Bytes& b) {
         // After the status come fields of 2, 2, 4, 4 and 1 bytes, filling bytes 7 to 19. The
         // flash ids would start at byte 20, which a 20-byte frame does not have, so they are
         // absent rather than empty.
         auto e = HciProgInfoRsp::EventCC::from_bytes(b);
         EXPECT_EQ(e.app_ver(), 0x1234);
         EXPECT_EQ(e.protocol_ver(), 2);
         EXPECT_EQ(e.ram_buffer_start(), 0x20000u);
         EXPECT_EQ(e.ram_buffer_size(), 0x10000u);
         EXPECT_EQ(e.num_flash(), 2);
         EXPECT_EQ(e.flash_ids(), std::nullopt);
       }},
      {"information, 22 bytes", "04 0E 13 01 70 F8 00 34 12 02 00 00 00 02 00 00 00 01 00 02 C8 EF",
       [](const Bytes& b) {
         // Two more bytes than the row above, and exactly those two come back as the ids.
         EXPECT_EQ(HciProgInfoRsp::EventCC::from_bytes(b).flash_ids(), (Bytes{0xC8, 0xEF}));
       }},
      {"xor-check answer", "04 0E 05 01 75 F8 00 5A",
       [](const Bytes& b) { EXPECT_EQ(HciProgXorCheck::EventCC::from_bytes(b).xor_(), 0x5A); }},
      {"sha256 answer, 23 bytes", "04 0E 14 01 76 F8 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
       [](const Bytes& b) {
         auto e = HciProgSha256Check::EventCC::from_bytes(b);
         // The field starts at byte 7, and 23 - 7 gives the 16 bytes checked next.
         EXPECT_EQ(e.sha256_first_16_bytes(), Bytes(b.begin() + 7, b.end()));
         EXPECT_EQ(e.sha256_first_16_bytes()->size(), 16u);
       }},
      {"sha256 answer, 25 bytes: all 18 read", "04 0E 16 01 76 F8 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11",
       [](const Bytes& b) {
         // The field runs to the end of the frame despite its name: 25 - 7 = 18. A caller that
         // needs exactly 16 bytes must check the size itself.
         EXPECT_EQ(HciProgSha256Check::EventCC::from_bytes(b).sha256_first_16_bytes()->size(), 18u);
       }},
      {"dump event", "04 0E 0E 01 77 F8 00 00 10 00 00 04 11 22 33 44 DA",
       [](const Bytes& b) {
         // The data starts at byte 12 and its end depends on the length at byte 11: 12 + 4 = 16,
         // which is also where the xor byte lies.
         auto e = HciProgDump::EventCC::from_bytes(b);
         EXPECT_EQ(e.start_address(), 0x1000u);
         EXPECT_EQ(e.data_length(), 4);
         EXPECT_EQ(e.data(), (Bytes{0x11, 0x22, 0x33, 0x44}));
         EXPECT_EQ(e.xor_(), 0xDA);
         // The last byte is left out, so the result must equal the stored xor rather than 0.
         EXPECT_EQ(xor_all(Bytes(b.begin(), b.end() - 1)), 0xDA);
       }},
      {"dump event without data", "04 0E 0A 01 77 F8 00 00 10 00 00 00 9E",
       [](const Bytes& b) {
         auto e = HciProgDump::EventCC::from_bytes(b);
         // A length of 0 gives an empty value, not an absent one. The field spans 12..12, and the
         // xor byte at 12 keeps that start inside the buffer.
         EXPECT_EQ(e.data(), Bytes{});
         EXPECT_EQ(e.xor_(), 0x9E);
         EXPECT_EQ(xor_all(Bytes(b.begin(), b.end() - 1)), 0x9E);
       }},
      {"dump event cut before its xor", "04 0E 0E 01 77 F8 00 00 10 00 00 04 11 22 33 44",
       [](const Bytes& b) {
         // The data ends exactly at the buffer size of 16 and is still readable, but the xor byte
         // would be at 16 and is not there.
         auto e = HciProgDump::EventCC::from_bytes(b);
         EXPECT_EQ(e.data(), (Bytes{0x11, 0x22, 0x33, 0x44}));
         EXPECT_EQ(e.xor_(), std::nullopt);
       }},
      {"dump event claiming more data than it holds", "04 0E 0E 01 77 F8 00 00 10 00 00 09 11 22",
       [](const Bytes& b) {
         // The claimed 9 bytes would end at 12 + 9 = 21, beyond the 14 bytes present. The data is
         // absent as a whole, not cut to the two bytes that arrived, and the xor position derived
         // from it is absent too.
         auto e = HciProgDump::EventCC::from_bytes(b);
         EXPECT_EQ(e.data(), std::nullopt);
         EXPECT_EQ(e.xor_(), std::nullopt);
       }},
      {"latency answer", "04 0E 10 01 81 F8 00 05 00 00 00 2C 01 00 00 10 27 00 00",
       [](const Bytes& b) {
         // Three four-byte numbers follow the status, low byte first: 2C 01 is 0x012C, or 300, and
         // 10 27 is 0x2710, or 10000.
         auto e = HciDiagnoLatency::EventCC::from_bytes(b);
         EXPECT_EQ(e.write_time_ram(), 5u);
         EXPECT_EQ(e.erase_time_storage(), 300u);
         EXPECT_EQ(e.write_time_storage(), 10000u);
       }},
      {"boot event, Zorvane", "04 FF 08 70 5A 6F 72 76 61 6E 65",
       [](const Bytes& b) {
         // The version begins at byte 4, after the sub-event, and is compared byte by byte because
         // the accessor gives raw bytes, not text.
         auto e = HciBootStatusEvent::EventVS::from_bytes(b);
         EXPECT_EQ(e.app_ver(), (Bytes{'Z', 'o', 'r', 'v', 'a', 'n', 'e'}));
         EXPECT_EQ(e.evtcode(), 0xFF);  // though the declaration expects 0x0E
         EXPECT_EQ(e.sub_event(), 0x70);
       }},
      {"boot event, any 7 bytes", "04 FF 08 70 01 02 03 04 05 06 07",
       [](const Bytes& b) {
         // The bytes need not match any declared version, so a reader that cares which one it got
         // must compare them itself.
         EXPECT_EQ(HciBootStatusEvent::EventVS::from_bytes(b).app_ver(), (Bytes{1, 2, 3, 4, 5, 6, 7}));
       }},
      {"boot event, 3 bytes", "04 FF 04 70 41 42 43",
       [](const Bytes& b) {
         // The version has no fixed length; three bytes after the sub-event give a three-byte
         // value.
         EXPECT_EQ(HciBootStatusEvent::EventVS::from_bytes(b).app_ver(), (Bytes{'A', 'B', 'C'}));
       }},
      {"boot event without version", "04 FF 01 70",
       [](const Bytes& b) { EXPECT_EQ(HciBootStatusEvent::EventVS::from_bytes(b).app_ver(), std::nullopt); }},
      {"vendor event of 3 bytes", "04 FF 00",
       [](const Bytes& b) { EXPECT_EQ(HciEventVendorSpecific::from_bytes(b).sub_event(), std::nullopt); }},
      {"empty event", "",
       [](const Bytes& b) {
         // An event can be made from no bytes at all, and its accessors then report no value
         // instead of throwing.
         auto e = HciProgInfoRsp::EventCC::from_bytes(b);
         EXPECT_EQ(e.pktype(), std::nullopt);
         EXPECT_EQ(e.evtcode(), std::nullopt);
         EXPECT_EQ(e.plen(), std::nullopt);
         EXPECT_EQ(e.opcode(), std::nullopt);
         EXPECT_EQ(e.status(), std::nullopt);
         EXPECT_EQ(e.app_ver(), std::nullopt);
         EXPECT_EQ(e.flash_ids(), std::nullopt);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.check(hex_to_bytes(row.wire));
  }
}

TEST(HciWireVectors, DetectorDropCountAndFrameLength) {
  struct Row {
    std::string buffer;
    std::size_t drop;
    std::size_t read;  // of the buffer as given, before any drop
  };
  // The two answers are independent. The read size is the third byte plus 3 when the buffer starts
  // with 04 and has three bytes, else 0, so it may exceed what has arrived: 04 FF FF gives 255 + 3
  // = 258. The drop count leads to the next 04 0E or 04 FF pair; with no such pair the last byte
  // is kept, as it may be half of one.
  const std::vector<Row> rows = {
      {"", 0, 0},
      {"04", 0, 0},
      {"AA", 0, 0},
      {"04 0E", 0, 0},
      {"04 0E 00", 0, 3},
      {"04 0E 04", 0, 7},  // only 3 of its 7 bytes are there
      {"04 FF FF", 0, 258},
      {"04 0E 05 01 73 F8 00 07", 0, 8},
      {"AA BB CC", 2, 0},
      {"AA BB 04", 2, 0},  // the 04 may start a frame
      {"AA 04 0E", 1, 0},
      {"04 05 02 04 FF 01 70", 3, 5},  // 04 05 starts nothing (the length looks at byte 0 only)
      {"05 0E 02", 2, 0},
      {"04 13 01 00 04 0E 00", 4, 4},  // other events are dropped whole
      // A frame whose start was lost: framing resumes at the next pair, even inside its data.
      {"0E 05 01 73 04 0E 00", 4, 0},
  };
  // One detector serves all rows, so an answer that depended on an earlier buffer would show up as
  // a mismatch.
  HciEventDetector detector;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.buffer);
    const Bytes buffer = hex_to_bytes(row.buffer);
    EXPECT_EQ(detector.detect_drop_size(buffer), row.drop);
    EXPECT_EQ(detector.detect_read_size(buffer), row.read);
  }
  // What is left after a drop frames as expected.
  const Bytes rest = hex_to_bytes("04 FF 01 70");
  // These are the bytes left of the 04 05 02 04 FF 01 70 row once its 3 are dropped, and they
  // frame as 1 + 3 = 4.
  EXPECT_EQ(detector.detect_drop_size(rest), 0u);
  EXPECT_EQ(detector.detect_read_size(rest), 4u);
}

TEST(HciWireVectors, FactoryChoosesTheClassByEventCodeOpcodeAndSubEvent) {
  struct Row {
    std::string frame;
    std::string_view qualified_name;
  };
  // For event code 0E the opcode at bytes 4 and 5 decides, low byte first, and both bytes count:
  // 73 F8 finds the write-data answer, 73 F9 does not. For FF the sub-event at byte 3 decides. An
  // unknown or cut-off value falls back to the more general class instead of failing, down to a
  // plain HciEvent for an empty frame.
  const std::vector<Row> rows = {
      {"04 0E 04 01 70 F8 00", "HciProgInfoRsp.EventCC"},
      {"04 0E 04 01 71 F8 00", "HciProgBlkClean.EventCC"},
      {"04 0E 04 01 72 F8 00", "HciProgBaudrateSet.EventCC"},
      {"04 0E 04 01 73 F8 00", "HciProgWriteData.EventCC"},
      {"04 0E 04 01 74 F8 00", "HciProgApplyBlk.EventCC"},
      {"04 0E 04 01 75 F8 00", "HciProgXorCheck.EventCC"},
      {"04 0E 04 01 76 F8 00", "HciProgSha256Check.EventCC"},
      {"04 0E 04 01 77 F8 00", "HciProgDump.EventCC"},
      {"04 0E 04 01 80 F8 00", "HciDiagnoTput.EventCC"},
      {"04 0E 04 01 81 F8 00", "HciDiagnoLatency.EventCC"},
      {"04 0E 04 01 78 F8 00", "HciEventCommandComplete"},
      {"04 0E 04 01 7F F8 00", "HciEventCommandComplete"},
      {"04 0E 04 01 73 F9 00", "HciEventCommandComplete"},
      {"04 0E 01 01", "HciEventCommandComplete"},
      {"04 0E 02 01 73", "HciEventCommandComplete"},
      {"04 0E", "HciEventCommandComplete"},
      {"04 FF 01 70", "HciBootStatusEvent.EventVS"},
      {"04 FF 08 70 5A 6F 72 76 61 6E 65", "HciBootStatusEvent.EventVS"},
      {"04 FF 01 71", "HciEventVendorSpecific"},
      {"04 FF 00", "HciEventVendorSpecific"},
      {"04 13 01 00", "HciEvent"},
      {"04", "HciEvent"},
      {"", "HciEvent"},
      {"01 0E 04 01 73 F8 00", "HciProgWriteData.EventCC"},  // the indicator is not looked at
  };
  const HciEventFactory factory;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.frame);
    const Bytes frame = hex_to_bytes(row.frame);
    std::unique_ptr<base::PacketDataBase> packet = factory.create_packet(frame);
    // The loop body dereferences the packet from here on, so a null result must end the test.
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->qualified_name(), row.qualified_name);
    // The static_cast below does no check of its own and relies on this assertion having passed.
    ASSERT_TRUE(base::is_instance<HciEvent>(*packet));
    EXPECT_EQ(static_cast<HciEvent&>(*packet).payload(), frame);
    // A received event gives back the bytes it was made from, even where its length byte disagrees
    // with them, as in 04 FF 00 or a bare 04 0E.
    EXPECT_EQ(packet->to_bytes(), frame);
  }
  // The qualified name is the real class, so readers can match and cast on it.
  auto answer = factory.create_packet(hex_to_bytes("04 0E 05 01 73 F8 00 07"));
  // Must hold before the reference cast at the end, which would otherwise throw.
  ASSERT_TRUE(base::is_instance<HciProgWriteData::EventCC>(*answer));
  EXPECT_TRUE(base::is_instance<HciEventCommandComplete>(*answer));
  // Two answers with the same event code are still different classes, so a match on one cannot
  // pick up the other.
  EXPECT_FALSE(base::is_instance<HciProgDump::EventCC>(*answer));
  EXPECT_EQ(dynamic_cast<HciProgWriteData::EventCC&>(*answer).seq_no(), 7);
}

TEST(HciWireVectors, TextAndPrintedForms) {
  struct Row {
    std::string name;
    std::function<std::unique_ptr<base::PacketDataBase>()> build;
    std::string text_form;
    std::string printed_form;
  };
  // The printed form adds the length to the text form's hex. When serialising fails, neither form
  // throws: both put the error text in place of the bytes, and the length is left out. The last
  // row provokes this with 248 data bytes, one more than the command can carry.
  const std::vector<Row> rows = {
      {"empty packet", [] { return std::make_unique<HciPacketBase>(); }, "HciPacketBase()",
       "HciPacketBase(length=0, hex=)"},
      {"information command", [] { return std::make_unique<HciProgInfoRsp::Command>(); },
       "HciProgInfoRsp.Command(01 70 f8 00)", "HciProgInfoRsp.Command(length=4, hex=01 70 f8 00)"},
      {"write-data answer",
       [] {
         // from_bytes gives the event by value, so it is put on the heap here to be returned
         // through the base pointer.
         return std::make_unique<HciProgWriteData::EventCC>(
             HciProgWriteData::EventCC::from_bytes(hex_to_bytes("04 0E 05 01 73 F8 00 07")));
       },
       "HciProgWriteData.EventCC(04 0e 05 01 73 f8 00 07)",
       "HciProgWriteData.EventCC(length=8, hex=04 0e 05 01 73 f8 00 07)"},
      {"boot event",
       [] {
         return std::make_unique<HciBootStatusEvent::EventVS>(
             HciBootStatusEvent::EventVS::from_bytes(hex_to_bytes("04 FF 01 70")));
       },
       "HciBootStatusEvent.EventVS(04 ff 01 70)", "HciBootStatusEvent.EventVS(length=4, hex=04 ff 01 70)"},
      {"write data",
       [] { return write_data(2, 0x20000, 5, {1, 2, 3}); },
       "HciProgWriteData.Command(01 73 f8 0b 02 00 00 02 00 05 03 01 02 03 87)",
       "HciProgWriteData.Command(length=15, hex=01 73 f8 0b 02 00 00 02 00 05 03 01 02 03 87)"},
      {"write data that cannot be serialised",
       [] { return write_data(2, 0x20000, 5, Bytes(248, 0)); },
       "HciProgWriteData.Command(<to_bytes error: Cannot pack value 256 with format B: format requires 0 <= "
       "number <= 255>)",
       "HciProgWriteData.Command(<to_bytes error: Cannot pack value 256 with format B: format requires 0 <= "
       "number <= 255>)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each form gets a freshly built packet, so neither can lean on fields that the other filled
    // in while serialising.
    EXPECT_EQ(row.build()->text_form(), row.text_form);
    EXPECT_EQ(row.build()->printed_form(), row.printed_form);
  }
}

}  // namespace
}  // namespace morvik::packet::hci
