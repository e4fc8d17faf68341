/*
 * Checks how a packet field descriptor reads, writes and reports its own declaration, using small
 * buffers written as hex text. The main tests are tables: each row makes or receives a packet,
 * runs one get or set through a lambda, and a loop compares the result. Computed positions come
 * from a few plain functions, because a position rule is a bare function pointer and cannot
 * capture anything. For the same reason the callbacks share one global counter, which a test must
 * reset to zero before it relies on it.
 */
#include "packet/hci/hci_property.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error/plain_errors.h"
#include "lib/bytes_utils.h"

namespace morvik::packet::hci {
namespace {

using lib::bytes_to_hex;
using lib::hex_to_bytes;

HciPacketBase packet_of(std::string_view hex) { return HciPacketBase::from_bytes(hex_to_bytes(hex)); }
// The 0x11 filler makes a byte read from such a packet show up as "11", distinct from the zeros
// that a growing write would add.
HciPacketBase packet_of_size(std::size_t n) { return HciPacketBase::from_bytes(Bytes(n, 0x11)); }

// Position rules for the tests: byte 0 of the packet names the position; an empty packet has
// none; 0xFE is negative; 0xFF fails as a programming error would.
std::optional<std::int64_t> pos_from_byte0(const HciPacketBase& p) {
  static constexpr U8 FIRST{"first", 0};
  const auto b = FIRST.get(p);
  if (!b) return std::nullopt;
  // This is thrown rather than returned because resolve() catches nothing, so it leaves get() and
  // set() unchanged.
  if (*b == 0xFF) throw error::AssertionFailure("bad position");
  // resolve() turns a negative position into no value, so this case must read exactly like an
  // absent one.
  if (*b == 0xFE) return -1;
  return *b;
}
std::optional<std::int64_t> pos_12(const HciPacketBase&) { return 12; }
std::optional<std::int64_t> pos_8(const HciPacketBase&) { return 8; }
// As a start this makes the whole field absent; as an end it does so even when the start is valid.
std::optional<std::int64_t> pos_absent(const HciPacketBase&) { return std::nullopt; }

int change_calls = 0;
void count_change(HciPacketBase&) { ++change_calls; }
// Counts before it throws, so a test can tell "ran and its error was dropped" from "never ran".
void failing_change(HciPacketBase&) {
  ++change_calls;
  throw error::ValueError("ignored");
}
void interrupting_change(HciPacketBase&) { throw error::KeyboardInterrupt(); }

TEST(HciProperty, ReadsGiveNoValueWhereThePacketDoesNotHoldTheField) {
  struct Row {
    std::string name;
    // Numeric rows give decimal text here and byte-string rows give hex, so one result type serves
    // both.
    std::function<std::optional<std::string>(const HciPacketBase&)> read;  // hex text
    HciPacketBase packet;
    std::optional<std::string> expected;
  };
  // Captures the descriptor by value, as the rows pass temporaries that are gone before the loop
  // runs.
  auto num = [](auto prop) {
    return [prop](const HciPacketBase& p) -> std::optional<std::string> {
      auto v = prop.get(p);
      if (!v) return std::nullopt;
      return std::to_string(*v);
    };
  };
  // An empty byte string becomes "" and an absent one becomes nullopt; the 12..12 rows depend on
  // that difference.
  auto str = [](auto prop) {
    return [prop](const HciPacketBase& p) -> std::optional<std::string> {
      auto v = prop.get(p);
      if (!v) return std::nullopt;
      return bytes_to_hex(*v);
    };
  };
  // The bounds are tight. Bytes 34 12 read low byte first as 0x1234, which is 4660. An empty field
  // 12..12 has a value in 13 bytes, but not in 12, because a start equal to the buffer size
  // already counts as absent. A number's declared end must be start plus width: 1 + 2 = 3 reads
  // 0x0201, or 513, while 4 gives no value.
  const std::vector<Row> rows = {
      {"u8 at 0 of an empty packet", num(U8("f", 0)), packet_of(""), std::nullopt},
      {"u16 at 4 of 5 bytes", num(U16("f", 4)), packet_of("00 00 00 00 34"), std::nullopt},
      {"u16 at 4 of 6 bytes", num(U16("f", 4)), packet_of("00 00 00 00 34 12"), "4660"},
      {"u32 little-endian", num(U32("f", 1)), packet_of("00 78 56 34 12"), "305419896"},
      {"u32 max", num(U32("f", 0)), packet_of("FF FF FF FF"), "4294967295"},
      {"bytes from 20 of 20", str(Str("f", 20)), packet_of_size(20), std::nullopt},
      {"bytes from 20 of 21", str(Str("f", 20)), packet_of_size(21), "11"},
      {"16s from 7 reads to the end", [](const HciPacketBase& p) -> std::optional<std::string> {
         // The count in the format does not bound the read: 30 - 7 = 23 bytes come back, not 16.
         auto v = Str16("f", 7).get(p);
         if (!v) return std::nullopt;
         return std::to_string(v->size());
       },
       packet_of_size(30), "23"},
      {"bytes 12..12 of 13", str(Str("f", 12).with_end(&pos_12)), packet_of_size(13), ""},
      {"bytes 12..12 of 12", str(Str("f", 12).with_end(&pos_12)), packet_of_size(12), std::nullopt},
      {"bytes with end beyond the buffer", str(Str("f", 2).with_end(12)), packet_of_size(11), std::nullopt},
      {"bytes with absent end", str(Str("f", 2).with_end(&pos_absent)), packet_of_size(11), std::nullopt},
      {"bytes with end before start", str(Str("f", 12).with_end(&pos_8)), packet_of_size(20), std::nullopt},
      {"u8 at a computed start", num(U8("f", &pos_from_byte0)), packet_of("03 00 00 2A"), "42"},
      {"u8 at an absent computed start", num(U8("f", &pos_absent)), packet_of("03 00 00 2A"), std::nullopt},
      {"u8 at a negative computed start", num(U8("f", &pos_from_byte0)), packet_of("FE 00"), std::nullopt},
      {"u8 at a negative offset", num(U8("f", -1)), packet_of("01 02"), std::nullopt},
      {"u16 with an end one width away", num(U16("f", 1).with_end(3)), packet_of("00 01 02"), "513"},
      {"u16 with an end at another distance", num(U16("f", 1).with_end(4)), packet_of("00 01 02 03"), std::nullopt},
      {"an expected value is not compared", num(U8("f", 1).with_expected(14)), packet_of("04 FF"), "255"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A copy, so the comparison after the read would reveal a get() that altered the buffer.
    const Bytes before = row.packet.payload();
    EXPECT_EQ(row.read(row.packet), row.expected);
    EXPECT_EQ(row.packet.payload(), before);
  }
}

TEST(HciProperty, APositionRuleThatFailsOtherwisePassesItsFailureOn) {
  const U8 field("f", &pos_from_byte0);
  HciPacketBase p = packet_of("FF 00");
  EXPECT_THROW(field.get(p), error::AssertionFailure);
  // A write resolves its start before touching the buffer, so the failure comes out before
  // anything grows.
  EXPECT_THROW(field.set(p, 1), error::AssertionFailure);
}

TEST(HciProperty, WritesGrowTheBufferWithZerosAndNeverShrinkIt) {
  struct Row {
    std::string name;
    std::string before;
    std::function<void(HciPacketBase&)> write;
    std::string after;
  };
  // With an end, the value is cut or zero-filled to the field: into 4..8, six bytes lose two and
  // three gain one zero. The u16 with end 2 first grows the buffer to 2, then to 3 for its full
  // width. In the last row the value is a view of the buffer being resized, so set() must copy it
  // first; 2 + 4 gives 6 bytes.
  const std::vector<Row> rows = {
      {"u8 at 10 of an empty buffer", "", [](HciPacketBase& p) { U8("f", 10).set(p, 0x7F); },
       "00 00 00 00 00 00 00 00 00 00 7f"},
      {"u16 in place", "AA BB CC DD", [](HciPacketBase& p) { U16("f", 1).set(p, 0x1234); }, "aa 34 12 dd"},
      {"u32 past the end", "AA", [](HciPacketBase& p) { U32("f", 2).set(p, 0x01020304); },
       "aa 00 04 03 02 01"},
      {"3 bytes into a 4-byte field", "", [](HciPacketBase& p) { Str("f", 4).with_end(8).set(p, Bytes{1, 2, 3}); },
       "00 00 00 00 01 02 03 00"},
      {"6 bytes into a 4-byte field", "", [](HciPacketBase& p) { Str("f", 4).with_end(8).set(p, Bytes{1, 2, 3, 4, 5, 6}); },
       "00 00 00 00 01 02 03 04"},
      {"a short value into a longer field keeps what follows", "00 01 02 03 04 05 06",
       [](HciPacketBase& p) { Str("f", 2).set(p, Bytes{0xAA, 0xBB}); }, "00 01 aa bb 04 05 06"},
      {"an empty value into a field beyond the end", "01", [](HciPacketBase& p) { Str("f", 3).set(p, Bytes{}); },
       "01 00 00"},
      {"absent start writes nothing", "01 02", [](HciPacketBase& p) { U8("f", &pos_absent).set(p, 9); }, "01 02"},
      {"absent end writes nothing", "01 02",
       [](HciPacketBase& p) { Str("f", 0).with_end(&pos_absent).set(p, Bytes{9}); }, "01 02"},
      {"a u16 with a nearer end still writes its width", "",
       [](HciPacketBase& p) { U16("f", 1).with_end(2).set(p, 0x0201); }, "00 01 02"},
      {"a value taken from the packet itself", "01 02 03 04",
       [](HciPacketBase& p) { Str("f", 2).set(p, p.payload()); }, "01 02 01 02 03 04"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HciPacketBase p = packet_of(row.before);
    // Starting from zero means a full valid size afterwards can only come from the write,
    // including the rows where an absent position stores nothing.
    p.adjust_payload_size(0);  // every write makes the whole buffer valid again
    row.write(p);
    EXPECT_EQ(bytes_to_hex(p.payload()), row.after);
    EXPECT_EQ(p.valid_payload_size(), p.payload().size());
  }
}

TEST(HciProperty, AValueThatDoesNotFitIsRefusedAfterTheBufferGrew) {
  struct Row {
    std::function<void(HciPacketBase&)> write;
    std::string message;
    std::size_t buffer_after;
  };
  // Growth comes before the range check, so each refused write still leaves its mark: a u8 at 3
  // turns one byte into 3 + 1 = 4, and a u32 at 4 turns it into 8. The values sit just outside the
  // range, such as 256 for one byte and 65536 for two.
  const std::vector<Row> rows = {
      {[](HciPacketBase& p) { U8("f", 3).with_on_change(&count_change).set(p, 256); },
       "Cannot pack value 256 with format B: format requires 0 <= number <= 255", 4},
      {[](HciPacketBase& p) { U32("f", 4).with_on_change(&count_change).set(p, -1); },
       "Cannot pack value -1 with format <I: format requires 0 <= number <= 4294967295", 8},
      {[](HciPacketBase& p) { U16("f", 0).with_on_change(&count_change).set(p, 65536); },
       "Cannot pack value 65536 with format <H: format requires 0 <= number <= 65535", 2},
      {[](HciPacketBase& p) { U32("f", 0).with_on_change(&count_change).set(p, 0x100000000); },
       "Cannot pack value 4294967296 with format <I: format requires 0 <= number <= 4294967295", 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    HciPacketBase p = packet_of("01");
    p.adjust_payload_size(0);
    change_calls = 0;
    try {
      row.write(p);
      // Without this a set() that accepted the value would pass unnoticed, since the message is
      // only compared in the catch block.
      ADD_FAILURE() << "accepted";
    } catch (const error::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
    EXPECT_EQ(p.payload().size(), row.buffer_after);
    // The throw leaves set() before it updates the valid size or reaches the callback, so both
    // keep their starting zero.
    EXPECT_EQ(p.valid_payload_size(), 0u);
    EXPECT_EQ(change_calls, 0);
  }
}

TEST(HciProperty, ChangeCallbackRunsAfterEveryWriteAndItsFailuresAreDropped) {
  HciPacketBase p = packet_of("01 02");
  p.adjust_payload_size(1);
  change_calls = 0;
  U8("f", &pos_absent).with_on_change(&count_change).set(p, 7);  // nothing written...
  EXPECT_EQ(change_calls, 1);                                      // ...yet the callback ran
  // The valid size went from 1 to 2 although no byte was stored, as set() adjusts it on this path
  // too.
  EXPECT_EQ(p.valid_payload_size(), 2u);

  U8("f", 1).with_on_change(&failing_change).set(p, 0x33);
  EXPECT_EQ(change_calls, 2);
  // The byte is stored before the callback runs, so dropping the callback's error does not undo
  // the write.
  EXPECT_EQ(bytes_to_hex(p.to_bytes()), "01 33");

  // An interrupt is the exception to the dropping rule and must reach the caller of set().
  EXPECT_THROW(U8("f", 0).with_on_change(&interrupting_change).set(p, 5), error::KeyboardInterrupt);
}

TEST(HciProperty, DeclarationDataIsKept) {
  // Being constexpr, this also proves at compile time that the chain can be a class-level
  // constant. Each with_ call returns a changed copy, so the final object must still carry what
  // the earlier calls set.
  constexpr auto field = Str("app_ver", 4).with_expected("Zorvane").with_end(9).with_on_change(&count_change);
  EXPECT_EQ(field.name(), "app_ver");
  EXPECT_EQ(field.fmt(), "s");
  EXPECT_EQ(field.expected(), "Zorvane");
  EXPECT_EQ(field.start().offset(), 4);
  EXPECT_EQ(field.end()->offset(), 9);
  EXPECT_EQ(field.on_change(), &count_change);
  EXPECT_EQ(Str16("x", 7).fmt(), "16s");
  EXPECT_EQ(U16("x", 7).fmt(), "<H");
}

}  // namespace
}  // namespace morvik::packet::hci
