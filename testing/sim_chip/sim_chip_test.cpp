/*
 * Drives a simulated chip over a pseudo-terminal with a real serial port and compares its answers
 * byte for byte with frames spelled out by hand. Each test builds the PtyPair before the chip, so
 * that the pair is destroyed last, as the chip requires. Commands go out through the host, while
 * memory, line rate, state and the receive log are read from the chip itself. The chip works on
 * its own threads, so its state is checked after an answer has been read or through wait_until.
 */
#include "testing/sim_chip/sim_chip.h"

#include <gtest/gtest.h>

#include <fstream>

#include "error/plain_errors.h"
#include "testing/sim_chip/test_host.h"
#include "testing/temp_dir.h"

namespace morvik::testing::sim {
namespace {

using namespace std::chrono_literals;

ChipConfig resident(bool pacing = true) {
  ChipConfig c;
  c.mode = ChipMode::RESIDENT;
  c.pacing = pacing;
  return c;
}

// The test's own XOR, to finish hand-written packets.
Bytes with_xor(std::string_view hex_text) {
  // The XOR covers the whole frame from the 01 on and goes last, so the length byte in the text
  // must already count it. For 01 73 F8 09 02 00 00 01 00 07 01 AA the running value ends at 2C,
  // and the length 09 covers the eight bytes after it plus that 2C.
  Bytes b = hex(hex_text);
  std::uint8_t x = 0;
  for (auto v : b) x ^= v;
  b.push_back(x);
  return b;
}

// The length 08 counts the 70 and the seven letters, so the frame is 3 + 8 = 11 bytes.
const Bytes BOOT_EVENT = hex("04 FF 08 70 5A 6F 72 76 61 6E 65");  // "Zorvane"

struct Preset {
  std::uint32_t address;
  const char* bytes;
};

struct Exchange {
  const char* name;
  std::vector<Preset> presets;
  const char* command;
  const char* answer;
  // Memory the command must leave behind (address, bytes).
  std::vector<Preset> after;
};

TEST(SimChipLoader, AnswersEachCommandByteForByte) {
  // In the write data row the length 0B covers mode 02, the four address bytes of 0x20000,
  // sequence 05, count 03, three data bytes and the XOR 87; the answer repeats the 05. The apply
  // row also reads 0x11000: the RAM after its source block holds 00, so copying one byte too many
  // would turn that FF into 00.
  const std::vector<Exchange> rows = {
      {"information", {}, "01 70 F8 00",
       "04 0E 14 01 70 F8 00 02 01 01 00 00 00 02 00 00 40 00 00 01 5A 40 16", {}},
      {"write data", {}, "01 73 F8 0B 02 00 00 02 00 05 03 01 02 03 87", "04 0E 05 01 73 F8 00 05",
       {{0x20000, "01 02 03"}}},
      {"block clean", {{0x10000, "12 34"}, {0x10FFF, "56"}}, "01 71 F8 08 00 00 01 00 00 10 00 00",
       "04 0E 04 01 71 F8 00", {{0x10000, "FF FF"}, {0x10FFF, "FF"}, {0xFFFF, "FF"}}},
      {"apply block", {{0x20000, "A1 B2 C3"}, {0x20FFF, "D4"}}, "01 74 F8 0C 00 00 02 00 00 00 01 00 00 10 00 00",
       "04 0E 04 01 74 F8 00", {{0x10000, "A1 B2 C3"}, {0x10FFF, "D4"}, {0x11000, "FF"}}},
      // XOR of the range (11^22^33^44 = 44) XOR-ed with the seven answer bytes before it (83).
      {"xor check", {{0x20000, "11 22 33 44"}}, "01 75 F8 08 00 00 02 00 00 10 00 00", "04 0E 05 01 75 F8 00 C7",
       {}},
      {"sha-256 of \"abc\"", {{0x20000, "61 62 63"}}, "01 76 F8 08 00 00 02 00 03 00 00 00",
       "04 0E 14 01 76 F8 00 BA 78 16 BF 8F 01 CF EA 41 41 40 DE 5D AE 22 23", {}},
      {"dump", {{0x1000, "11 22 33 44"}}, "01 77 F8 08 00 10 00 00 04 00 00 00",
       "04 0E 0E 01 77 F8 00 00 10 00 00 04 11 22 33 44 DA", {}},
      {"dump of nothing", {}, "01 77 F8 08 00 10 00 00 00 00 00 00", "04 0E 0A 01 77 F8 00 00 10 00 00 00 9E", {}},
      {"throughput", {}, "01 80 F8 06 02 03 A5 A5 A5 DB", "04 0E 04 01 80 F8 00", {}},
      {"throughput without data", {}, "01 80 F8 03 02 00 78", "04 0E 04 01 80 F8 00", {}},
      {"latency on RRAM", {}, "01 81 F8 09 55 00 50 01 00 00 10 00 00",
       "04 0E 10 01 81 F8 00 01 00 00 00 01 00 00 00 02 00 00 00",
       {{0x15000, "55 55"}, {0x15FFF, "55"}, {0x16000, "FF"}, {0x20000, "55"}}},
      {"latency on flash", {}, "01 81 F8 09 AA 00 50 21 00 00 40 00 00",
       "04 0E 10 01 81 F8 00 01 00 00 00 50 00 00 00 1A 00 00 00", {{0x215000, "AA"}, {0x218FFF, "AA"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new pair and chip for each row, so that memory and the command log start fresh; the check
    // for a single received command depends on it.
    PtyPair pty;
    SimChip chip(pty, resident());
    for (const auto& p : row.presets) chip.write_memory(p.address, hex(p.bytes));
    TestHost host(pty);
    host.send(row.command);
    const Bytes expected = hex(row.answer);
    EXPECT_EQ(lib::bytes_to_hex(host.read(expected.size())), lib::bytes_to_hex(expected));
    // The read above stops at the expected count, so this is what catches a byte too many.
    EXPECT_TRUE(host.read_until_quiet(100ms).empty());
    for (const auto& a : row.after) {
      const Bytes want = hex(a.bytes);
      EXPECT_EQ(chip.read_memory(a.address, want.size()), want) << std::hex << a.address;
    }
    EXPECT_EQ(chip.received_commands(), std::vector<Bytes>{hex(row.command)});
  }
}

TEST(SimChipLoader, RefusesWhatItCannotDoWithAFailureStatus) {
  struct Row {
    const char* name;
    Bytes command;
    const char* answer;
  };
  // Of these commands only write data echoes its sequence number, so its refusals have length 05
  // and the others 04. Some ranges sit on an edge: two bytes at 0x23FFF put the second at 0x24000,
  // just past the buffer, and 0x200000 + 0xFFFFFFFF wraps in 32 bits to 0x1FFFFF, which a plain
  // comparison with the end would accept. The refused rate 00 12 7A 00 is 8000000.
  const std::vector<Row> rows = {
      {"write data with a bad checksum", hex("01 73 F8 0B 02 00 00 02 00 05 03 01 02 03 88"), "04 0E 05 01 73 F8 02 05"},
      {"write data outside the RAM buffer", with_xor("01 73 F8 09 02 00 00 01 00 07 01 AA"), "04 0E 05 01 73 F8 0A 07"},
      {"write data past the RAM buffer's end", with_xor("01 73 F8 0A 02 FF 3F 02 00 01 02 AA BB"),
       "04 0E 05 01 73 F8 0A 01"},
      {"write data whose length disagrees", with_xor("01 73 F8 0A 02 00 00 02 00 01 03 AA BB"),
       "04 0E 05 01 73 F8 01 01"},
      {"write data in an unknown mode", with_xor("01 73 F8 09 03 00 00 02 00 04 01 AA"), "04 0E 05 01 73 F8 01 04"},
      {"apply from storage", hex("01 74 F8 0C 00 00 01 00 00 00 20 00 00 01 00 00"), "04 0E 04 01 74 F8 0A"},
      {"apply into the RAM buffer", hex("01 74 F8 0C 00 00 02 00 00 20 02 00 00 01 00 00"), "04 0E 04 01 74 F8 0A"},
      {"clean beyond the memory", hex("01 71 F8 08 00 00 60 00 00 10 00 00"), "04 0E 04 01 71 F8 0A"},
      {"xor check across two regions", hex("01 75 F8 08 FF FF 01 00 02 00 00 00"), "04 0E 04 01 75 F8 0A"},
      {"sha-256 of a range that wraps", hex("01 76 F8 08 00 00 20 00 FF FF FF FF"), "04 0E 04 01 76 F8 0A"},
      {"dump outside the memory", hex("01 77 F8 08 00 00 00 F0 10 00 00 00"), "04 0E 04 01 77 F8 0A"},
      {"latency longer than the RAM buffer", hex("01 81 F8 09 55 00 00 00 00 00 80 00 00"), "04 0E 04 01 81 F8 09"},
      {"latency on the RAM buffer", hex("01 81 F8 09 55 00 00 02 00 00 10 00 00"), "04 0E 04 01 81 F8 0A"},
      {"throughput with a bad checksum", hex("01 80 F8 06 02 03 A5 A5 A5 DC"), "04 0E 04 01 80 F8 02"},
      {"a baud rate beyond the UART", hex("01 72 F8 06 00 12 7A 00 E8 03"), "04 0E 04 01 72 F8 0C"},
      {"information with parameters", hex("01 70 F8 01 00"), "04 0E 04 01 70 F8 01"},
      {"an unknown opcode", hex("01 78 F8 00"), "04 0E 04 01 78 F8 01"},
  };
  // One chip takes all rows in turn, so each refusal must also leave the loader ready for the next
  // command.
  PtyPair pty;
  SimChip chip(pty, resident(false));
  TestHost host(pty);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host.send(row.command);
    const Bytes expected = hex(row.answer);
    EXPECT_EQ(lib::bytes_to_hex(host.read(expected.size())), lib::bytes_to_hex(expected));
  }
  EXPECT_TRUE(host.read_until_quiet(100ms).empty());
  EXPECT_EQ(chip.read_memory(0x20000, 4), hex("00 00 00 00"));  // nothing was written
  EXPECT_EQ(chip.baudrate(), 115200);
}

TEST(SimChipLoader, AFailedUnansweredPacketIsReportedByTheNextAnswerAndModeOneGetsNoAnswer) {
  PtyPair pty;
  SimChip chip(pty, resident(false));
  TestHost host(pty);
  host.send(with_xor("01 73 F8 0A 01 00 00 02 00 00 02 AA BB"));      // mode 1, seq 0: fine
  // The right XOR would be 93. Mode 1 gets no answer, so the chip has to keep the failure until it
  // next answers: the 02 02 below is this packet's status with the sequence number of the packet
  // after it.
  host.send(hex("01 73 F8 0A 01 02 00 02 00 01 02 CC DD 00"));         // mode 1, seq 1: bad checksum
  host.send(with_xor("01 73 F8 0A 02 04 00 02 00 02 02 EE FF"));      // mode 2, seq 2
  EXPECT_EQ(lib::bytes_to_hex(host.read(8)), "04 0e 05 01 73 f8 02 02");
  host.send(with_xor("01 73 F8 0A 02 06 00 02 00 03 02 11 22"));      // the failure was reported once
  EXPECT_EQ(lib::bytes_to_hex(host.read(8)), "04 0e 05 01 73 f8 00 03");
  EXPECT_TRUE(host.read_until_quiet(100ms).empty());
  // Bytes 2 and 3 stay zero because the packet with the bad XOR was aimed at them; the packet that
  // carried its failure status was still written.
  EXPECT_EQ(chip.read_memory(0x20000, 8), hex("AA BB 00 00 EE FF 11 22"));
}

// Splits a stream of events into frames, checking each one's length byte.
std::vector<Bytes> split_events(const Bytes& stream) {
  // A frame is three header bytes plus the count in the third, so a length byte FA gives 253
  // bytes. An incomplete last frame ends the loop and is reported as trailing bytes, while the
  // whole frames before it are still returned.
  std::vector<Bytes> out;
  std::size_t off = 0;
  while (off + 3 <= stream.size()) {
    const std::size_t len = 3 + stream[off + 2];
    if (off + len > stream.size()) break;
    out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(off),
                     stream.begin() + static_cast<std::ptrdiff_t>(off + len));
    off += len;
  }
  EXPECT_EQ(off, stream.size()) << "trailing bytes";
  return out;
}

TEST(SimChipLoader, DumpsARangeAsASeriesOfEvents) {
  PtyPair pty;
  SimChip chip(pty, resident());
  Bytes content(600);
  // The step of 7 runs through 256 different values before it repeats, so blocks 240 bytes apart
  // differ: the first begins with 01, the second with 91. A repeated or swapped block therefore
  // shows in the joined data.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + 1);
  chip.write_memory(0x200100, content);
  TestHost host(pty);
  host.send("01 77 F8 08 00 01 20 00 58 02 00 00");  // 0x200100, 600 bytes
  // Each event adds 13 bytes to its data: 3 of header, 4 up to the status, 4 of address, the count
  // and the XOR. The 600 bytes come as 240 + 240 + 120, so 639 bytes in all.
  const auto events = split_events(host.read(3 * 13 + 600));
  ASSERT_EQ(events.size(), 3u);
  const std::uint32_t starts[] = {0x200100, 0x2001F0, 0x2002E0};
  const std::size_t sizes[] = {240, 240, 120};
  Bytes joined;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Bytes& e = events[i];
    ASSERT_EQ(e.size(), 13 + sizes[i]);
    EXPECT_EQ(Bytes(e.begin(), e.begin() + 2), hex("04 0E"));
    EXPECT_EQ(e[2], 10 + sizes[i]);
    EXPECT_EQ(Bytes(e.begin() + 3, e.begin() + 7), hex("01 77 F8 00"));
    EXPECT_EQ(e[7] | e[8] << 8 | e[9] << 16 | e[10] << 24, static_cast<int>(starts[i]));
    EXPECT_EQ(e[11], sizes[i]);
    std::uint8_t x = 0;
    for (std::size_t k = 0; k + 1 < e.size(); ++k) x ^= e[k];
    EXPECT_EQ(e.back(), x) << "event " << i;
    joined.insert(joined.end(), e.begin() + 12, e.end() - 1);
  }
  EXPECT_EQ(joined, content);
}

TEST(SimChipLoader, ChangesRateAfterAnsweringAndGarblesAHostAtAnotherRate) {
  PtyPair pty;
  SimChip chip(pty, resident());
  TestHost host(pty, 115200);
  host.send("01 72 F8 06 40 42 0F 00 E8 03");  // 1000000 baud, 1000 us
  EXPECT_EQ(lib::bytes_to_hex(host.read(7)), "04 0e 04 01 72 f8 00");
  // The answer leaves at the old rate and the switch follows it, so having read the answer does
  // not yet prove the new rate.
  ASSERT_TRUE(chip.wait_until([&] { return chip.baudrate() == 1000000; }));

  // Still at the old rate: the chip sees noise and does not answer.
  host.send("01 70 F8 00");
  EXPECT_TRUE(host.read_until_quiet(300ms).empty());
  // 10 bytes of the rate command plus 4 of this one: noise counts as received although it forms no
  // command. Waiting for the count keeps the log checks below from running too early.
  ASSERT_TRUE(chip.wait_until([&] { return chip.bytes_received() == 14; }));
  EXPECT_TRUE(chip.received_commands().size() == 1);
  EXPECT_EQ(chip.received().back().kind, ReceivedItem::Kind::DISCARDED);

  host.open(1000000);
  host.send("01 70 F8 00");
  EXPECT_EQ(host.read(23).size(), 23u);

  // The chip's own output reaches a host at another rate garbled.
  host.open(115200);
  chip.pull_reset();  // back to the loader's initial rate, which the host now uses
  EXPECT_EQ(host.read(BOOT_EVENT.size()), BOOT_EVENT);
  host.open(57600);
  chip.pull_reset();
  const Bytes noise = host.read(BOOT_EVENT.size());
  EXPECT_EQ(noise.size(), BOOT_EVENT.size());
  EXPECT_NE(noise, BOOT_EVENT);
}

TEST(SimChipLoader, InjectedFaultsShowOnTheWire) {
  struct Row {
    const char* name;
    ChipFaults faults;
    const char* command;
    const char* answer;
  };
  auto f = [](auto change) {
    ChipFaults faults;
    change(faults);
    return faults;
  };
  // The right XOR answer would be 83 ^ 60 = E3 and goes out as E2; the first hash byte BA goes out
  // inverted as 45. With two extra dump bytes the length, the count and the XOR all fit the longer
  // data, so only a comparison with the requested length reveals the fault.
  const std::vector<Row> rows = {
      {"status outside 1..12", f([](ChipFaults& x) { x.status_for_opcode[0xF870] = 0xEE; }), "01 70 F8 00",
       "04 0E 04 01 70 F8 EE"},
      {"status refuses an apply", f([](ChipFaults& x) { x.status_for_opcode[0xF874] = 7; }),
       "01 74 F8 0C 00 00 02 00 00 00 01 00 00 10 00 00", "04 0E 04 01 74 F8 07"},
      {"status on write data keeps the echo", f([](ChipFaults& x) { x.status_for_opcode[0xF873] = 3; }),
       "01 73 F8 0B 02 00 00 02 00 05 03 01 02 03 87", "04 0E 05 01 73 F8 03 05"},
      {"wrong sequence number", f([](ChipFaults& x) { x.wrong_seq_no = true; }),
       "01 73 F8 0B 02 00 00 02 00 05 03 01 02 03 87", "04 0E 05 01 73 F8 00 06"},
      {"wrong xor", f([](ChipFaults& x) { x.wrong_xor = true; }), "01 75 F8 08 00 00 02 00 00 10 00 00",
       "04 0E 05 01 75 F8 00 E2"},
      {"wrong sha-256", f([](ChipFaults& x) { x.wrong_sha = true; }), "01 76 F8 08 00 00 02 00 03 00 00 00",
       "04 0E 14 01 76 F8 00 45 78 16 BF 8F 01 CF EA 41 41 40 DE 5D AE 22 23"},
      {"garbage before answers", f([](ChipFaults& x) { x.garbage_before_answers = hex("AA 55 04 05"); }),
       "01 80 F8 03 02 00 78", "AA 55 04 05 04 0E 04 01 80 F8 00"},
      {"an answer to mode 1", f([](ChipFaults& x) { x.answer_mode1 = true; }),
       "01 73 F8 0B 01 00 00 02 00 05 03 01 02 03 84", "04 0E 05 01 73 F8 00 05"},
      {"extra dump bytes", f([](ChipFaults& x) { x.dump_length_delta = 2; }), "01 77 F8 08 00 10 00 00 04 00 00 00",
       "04 0E 10 01 77 F8 00 00 10 00 00 06 11 22 33 44 00 00 C6"},
      {"missing dump bytes", f([](ChipFaults& x) { x.dump_length_delta = -1; }), "01 77 F8 08 00 10 00 00 04 00 00 00",
       "04 0E 0D 01 77 F8 00 00 10 00 00 03 11 22 33 9A"},
      {"a dump event with a bad xor", f([](ChipFaults& x) { x.dump_bad_xor_event = 0; }),
       "01 77 F8 08 00 10 00 00 04 00 00 00", "04 0E 0E 01 77 F8 00 00 10 00 00 04 11 22 33 44 DB"},
      {"silence after 3 bytes", f([](ChipFaults& x) { x.silent_after_bytes = 3; }), "01 70 F8 00", "04 0E 14"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PtyPair pty;
    SimChip chip(pty, resident(false));
    chip.write_memory(0x1000, hex("11 22 33 44"));
    chip.write_memory(0x20000, hex("61 62 63"));  // "abc"; its XOR is 60
    // Set before the command because the silence budget counts from this call: the 3 bytes it lets
    // through are then the first 3 of the answer.
    chip.set_faults(row.faults);
    TestHost host(pty);
    host.send(row.command);
    const Bytes expected = hex(row.answer);
    EXPECT_EQ(lib::bytes_to_hex(host.read(expected.size())), lib::bytes_to_hex(expected));
    EXPECT_TRUE(host.read_until_quiet(100ms).empty());
  }
}

TEST(SimChipLoader, ARefusedCommandHasNoEffect) {
  PtyPair pty;
  SimChip chip(pty, resident(false));
  ChipFaults faults;
  // A non-zero status also keeps the command from being carried out, so the line stays at 115200.
  faults.status_for_opcode[0xF872] = 12;
  faults.status_for_opcode[0xF871] = 0;  // success reported whatever happens
  chip.set_faults(faults);
  TestHost host(pty);
  host.send("01 72 F8 06 40 42 0F 00 E8 03");
  EXPECT_EQ(lib::bytes_to_hex(host.read(7)), "04 0e 04 01 72 f8 0c");
  host.send("01 71 F8 08 00 00 00 F0 00 10 00 00");  // outside the memory
  EXPECT_EQ(lib::bytes_to_hex(host.read(7)), "04 0e 04 01 71 f8 00");
  host.send("01 70 F8 00");  // still at the old rate
  EXPECT_EQ(host.read(23).size(), 23u);
  EXPECT_EQ(chip.baudrate(), 115200);
}

TEST(SimChipLoader, SplitFramesArriveInPiecesButWhole) {
  PtyPair pty;
  SimChip chip(pty, resident(false));
  ChipFaults faults;
  faults.split_frames = 5;
  faults.split_pause = 150ms;
  chip.set_faults(faults);
  TestHost host(pty);
  host.send("01 70 F8 00");
  // Waits for one byte and then takes only what is already there. The 150 ms pause holds back the
  // next piece, so this returns 5 bytes and the remaining 18 are read below.
  const Bytes first = host.read_some();
  EXPECT_EQ(first.size(), 5u);
  Bytes all = first;
  const Bytes rest = host.read(23 - first.size());
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(lib::bytes_to_hex(all), "04 0e 14 01 70 f8 00 02 01 01 00 00 00 02 00 00 40 00 00 01 5a 40 16");
}

TEST(SimChipLoader, LogsWhatItReceivedAndDropsHalfAFrame) {
  PtyPair pty;
  ChipConfig config = resident(false);
  config.frame_timeout = 200ms;
  SimChip chip(pty, config);
  TestHost host(pty);
  host.send("AA 04 0E 01 70 F8 00");
  EXPECT_EQ(host.read(23).size(), 23u);
  host.send("01 73 F8");  // a command cut short
  // The third entry appears once the frame time-out has dropped the half command. Without this
  // wait the 01 of the next command would be taken as the missing length byte of the one cut
  // short.
  ASSERT_TRUE(chip.wait_until([&] { return chip.received().size() == 3; }));
  host.send("01 70 F8 00");
  EXPECT_EQ(host.read(23).size(), 23u);
  const auto log = chip.received();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].kind, ReceivedItem::Kind::DISCARDED);
  EXPECT_EQ(log[0].bytes, hex("AA 04 0E"));
  EXPECT_EQ(log[1].kind, ReceivedItem::Kind::COMMAND);
  EXPECT_EQ(log[1].bytes, hex("01 70 F8 00"));
  EXPECT_EQ(log[2].kind, ReceivedItem::Kind::DISCARDED);
  EXPECT_EQ(log[2].bytes, hex("01 73 F8"));
  EXPECT_EQ(log[3].bytes, hex("01 70 F8 00"));
  EXPECT_LE(log[0].at, log[3].at);
}

TEST(SimChipReset, ResidentLoaderSendsItsBootEventOnEachTrigger) {
  // Declared before the chip so that the directory outlives it, because the chip watches a file in
  // it.
  TempDir dir;
  PtyPair pty;
  ChipConfig config = resident();
  config.reset_file = dir / "reset";
  SimChip chip(pty, config);
  TestHost host(pty);
  EXPECT_TRUE(host.read_until_quiet(200ms).empty());  // running, but no reset yet

  chip.pull_reset();
  EXPECT_EQ(host.read(BOOT_EVENT.size()), BOOT_EVENT);

  write_file(dir / "reset", "normal\n");
  EXPECT_EQ(host.read(BOOT_EVENT.size()), BOOT_EVENT);

  write_file(dir / "reset", "rom\n");
  ASSERT_TRUE(chip.wait_until([&] { return chip.state() == ChipState::BOOT_ROM; }));
  host.send("56");  // 'V'
  EXPECT_EQ(lib::bytes_to_hex(host.read(1)), "10");

  ChipFaults faults;
  faults.no_boot_event = true;
  chip.set_faults(faults);
  chip.pull_reset(ChipMode::RESIDENT);
  ASSERT_TRUE(chip.wait_until([&] { return chip.state() == ChipState::LOADER; }));
  EXPECT_TRUE(host.read_until_quiet(300ms).empty());
  // Counts the first call and the "normal" trigger; the reset into the ROM and the one with the
  // event turned off add nothing.
  EXPECT_EQ(chip.boot_events_sent(), 2u);
}

TEST(SimChipReset, BootEventOnEveryHostOpenWhenAsked) {
  PtyPair pty;
  ChipConfig config = resident();
  config.boot_event_on_open = true;
  SimChip chip(pty, config);
  TestHost host(pty);
  // TestHost opens the port and then flushes its input. The chip holds the event until that flush,
  // so the flush does not swallow it.
  EXPECT_EQ(host.read(BOOT_EVENT.size()), BOOT_EVENT);
  host.open(115200);
  EXPECT_EQ(host.read(BOOT_EVENT.size()), BOOT_EVENT);
  EXPECT_TRUE(host.read_until_quiet(200ms).empty());
}

TEST(SimChip, StopsAtAnyMomentOfItsWork) {
  for (int moment = 0; moment < 3; ++moment) {
    PtyPair pty;
    auto chip = std::make_unique<SimChip>(pty, resident());
    TestHost host(pty);
    if (moment == 0) host.send("01 77 F8 08 00 00 20 00 00 00 40 00");  // a 4 MiB dump nobody reads
    if (moment == 1) host.send("01 81 F8 09 55 00 50 21 00 00 40 00 00");  // busy with a latency test
    if (moment == 2) chip->pull_reset();
    // Makes sure the command has arrived before the chip is destroyed. Moment 2 sends none, so
    // zero holds at once and the chip goes right after the reset.
    ASSERT_TRUE(chip->wait_until([&] { return chip->received_commands().size() == (moment < 2 ? 1u : 0u); }))
        << "moment " << moment;
    chip.reset();
  }
}

TEST(SimChip, ReadsBackOnlyItsOwnMemoryAndRefusesAnOverlappingLayout) {
  PtyPair pty;
  SimChip chip(pty, resident(false));
  EXPECT_EQ(chip.read_memory(0x200000, 2), hex("FF FF"));
  EXPECT_EQ(chip.read_memory(0x20000, 2), hex("00 00"));
  // One byte on each side of the border at 0x20000: a range that spans two regions is refused.
  EXPECT_THROW(chip.read_memory(0x1FFFF, 2), error::ValueError);
  EXPECT_THROW(chip.write_memory(0x600000, hex("00")), error::ValueError);

  ChipConfig bad = resident(false);
  // The buffer now covers 0x1F000 to 0x22FFF, so its first 0x1000 bytes fall on RRAM.
  bad.ram_buffer = {0x1F000, 0x4000};
  // The extra parentheses keep the macro from reading the comma inside the braces as a separator
  // between its arguments.
  EXPECT_THROW((SimChip{pty, bad}), error::ValueError);
}

}  // namespace
}  // namespace morvik::testing::sim
