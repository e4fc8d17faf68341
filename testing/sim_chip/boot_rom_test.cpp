/*
 * Tests the simulated boot ROM through a whole chip on a pseudo-terminal, with block, CRC and
 * pattern helpers that share no code with the receiver. Most tests send hand-made blocks and
 * compare the one-byte answers, the stored image and the chip's log of received items. One test
 * varies when the host reopens its port around the boot event, and the last lets the real sx
 * program do the sending.
 */
#include "platform/serial_speed_linux.h"
#include "testing/sim_chip/boot_rom.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "testing/sim_chip/sim_chip.h"
#include "testing/sim_chip/test_host.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace morvik::testing::sim {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t ACK = 0x06, NAK = 0x15;
const Bytes BOOT_EVENT = hex("04 FF 08 70 5A 6F 72 76 61 6E 65");

// The test's own XMODEM sender pieces.
std::uint16_t crc16(const Bytes& data) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : data) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    // Works from the top bit down with polynomial 0x1021 and a start value of 0; the cast drops
    // the bit shifted out of the 16.
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

Bytes block(std::uint8_t number, const Bytes& data, bool checksum = false) {
  // Data that is not 1024 bytes long gets the 128-byte start byte without a check, so callers pass
  // exactly 128 or 1024 bytes. Block 1 with 128 bytes begins 01 01 FE.
  Bytes b{static_cast<std::uint8_t>(data.size() == 1024 ? 0x02 : 0x01), number, static_cast<std::uint8_t>(255 - number)};
  b.insert(b.end(), data.begin(), data.end());
  if (checksum) {
    std::uint8_t sum = 0;
    for (auto v : data) sum = static_cast<std::uint8_t>(sum + v);
    b.push_back(sum);
  } else {
    const std::uint16_t crc = crc16(data);
    b.push_back(static_cast<std::uint8_t>(crc >> 8));
    b.push_back(static_cast<std::uint8_t>(crc));
  }
  return b;
}

Bytes pattern(std::size_t n, int seed) {
  Bytes b(n);
  // Without i >> 8 the sequence would repeat every 256 bytes, and swapped or repeated stretches
  // could go unseen. With seed 1, byte 0 is 17 but byte 256 is 16.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed * 17) ^ (i >> 8));
  return b;
}

TEST(SimChipBootRom, OwnCrcMatchesTheStandardCheckValue) {
  EXPECT_EQ(crc16(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x31C3);
}

TEST(SimChipBootRom, TakesAnUploadChecksEveryBlockAndBootsTheLoader) {
  PtyPair pty;
  SimChip chip(pty);
  TestHost host(pty);
  host.send("55");
  host.send("18");
  EXPECT_TRUE(host.read_until_quiet(200ms).empty());  // the receiver reset is taken silently
  host.send("56");
  EXPECT_EQ(host.read(1), Bytes{0x10});

  const Bytes one = pattern(1024, 1), two = pattern(128, 2);
  Bytes bad_crc = block(2, two);
  // One flipped bit in the low CRC byte leaves header and data sound, so only the CRC check can
  // refuse the block.
  bad_crc.back() ^= 0x01;
  Bytes bad_complement = block(2, two);
  // The right complement of 2 is 0xFD; the CRC covers the data alone and still matches, so only
  // the complement check can refuse this one.
  bad_complement[2] = 0x00;
  struct Step {
    const char* name;
    Bytes bytes;
    std::uint8_t answer;
  };
  const std::vector<Step> steps = {
      {"block 1", block(1, one), ACK},
      {"block 1 again", block(1, one), ACK},
      {"block 2 with a bad CRC", bad_crc, NAK},
      {"block 2 with a bad complement", bad_complement, NAK},
      {"block 3 too early", block(3, two), NAK},
      {"block 2", block(2, two), ACK},
      {"EOT", {0x04}, ACK},
  };
  // The order matters: each step relies on the block number the earlier ones left expected. It
  // stays at 2 through the repeat and the three refused blocks, until the sound block 2 arrives.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    host.send(step.bytes);
    EXPECT_EQ(host.read(1), Bytes{step.answer});
  }
  EXPECT_EQ(host.read(BOOT_EVENT.size()), BOOT_EVENT);
  Bytes image = one;
  // The repeated block 1 must be acknowledged but not stored twice, so the image is 1024 + 128
  // bytes.
  image.insert(image.end(), two.begin(), two.end());
  EXPECT_EQ(chip.xmodem_image(), image);
  EXPECT_EQ(chip.state(), ChipState::LOADER);

  host.send("01 70 F8 00");
  EXPECT_EQ(host.read(23).size(), 23u);

  const auto log = chip.received();
  // Three single bytes, the six blocks at 3 to 8 (refused ones are logged too), EOT at 9 and the
  // loader command at 10.
  ASSERT_GE(log.size(), 11u);
  EXPECT_EQ(log[0].kind, ReceivedItem::Kind::ROM_BYTE);
  EXPECT_EQ(log[0].bytes, Bytes{0x55});
  EXPECT_EQ(log[1].bytes, Bytes{0x18});
  EXPECT_EQ(log[2].bytes, Bytes{0x56});
  EXPECT_EQ(log[3].kind, ReceivedItem::Kind::XMODEM_BLOCK);
  EXPECT_EQ(log[3].bytes, block(1, one));
  EXPECT_EQ(log[9].bytes, Bytes{0x04});
  EXPECT_EQ(log[10].kind, ReceivedItem::Kind::COMMAND);
}

TEST(SimChipBootRom, AsksASenderToStartOnlyAfterASilentSecond) {
  PtyPair pty;
  SimChip chip(pty);
  TestHost host(pty);
  // A host busy with its preamble, a byte every 150 ms for 1.5 s, gets version answers only.
  const auto until = Clock::now() + 1500ms;
  while (Clock::now() < until) {
    // Each byte starts the request interval afresh, so no request may slip in between the version
    // answers, although the loop as a whole runs for 1.5 s.
    host.send("56");
    EXPECT_EQ(host.read(1), Bytes{0x10});
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(host.read_some(3.0), Bytes{'C'});
  EXPECT_EQ(host.read_some(3.0), Bytes{'C'});  // and again while nobody starts
}

TEST(SimChipBootRom, ChecksumModeAsksWithNakAndTakesChecksumBlocks) {
  PtyPair pty;
  ChipConfig config;
  config.rom_checksum_mode = true;
  config.rom_request_interval = 200ms;
  SimChip chip(pty, config);
  TestHost host(pty);
  // Nothing has been sent yet: the request comes from the timer alone, and here it is NAK instead
  // of 'C'.
  EXPECT_EQ(host.read_some(3.0), Bytes{NAK});
  const Bytes data = pattern(128, 3);
  host.send(block(1, data, true));
  EXPECT_EQ(host.read(1), Bytes{ACK});
  EXPECT_EQ(chip.xmodem_image(), data);
}

TEST(SimChipBootRom, NakStormAndAStalledBlock) {
  PtyPair pty;
  ChipConfig config;
  config.frame_timeout = 200ms;
  config.faults.xmodem_nak_storm = 2;
  SimChip chip(pty, config);
  TestHost host(pty);
  const Bytes data = pattern(1024, 4);
  // The same sound block is sent three times: the storm of 2 refuses the first two, and the third
  // is taken as block 1.
  for (std::uint8_t answer : {NAK, NAK, ACK}) {
    host.send(block(1, data));
    EXPECT_EQ(host.read(1), Bytes{answer});
  }
  Bytes half = block(2, data);
  // 100 of 1029 bytes leave the block open, so only the time-out can end it.
  half.resize(100);
  host.send(half);
  EXPECT_EQ(host.read(1), Bytes{NAK});  // given up after the frame time-out
  host.send(block(2, data));
  EXPECT_EQ(host.read(1), Bytes{ACK});
  // Two blocks of 1024; nothing of the stalled one may remain in the image.
  EXPECT_EQ(chip.xmodem_image().size(), 2048u);
  EXPECT_EQ(chip.received().back().kind, ReceivedItem::Kind::XMODEM_BLOCK);
}

// The host closes the upload's port and opens the loader's, flushing its input after the open;
// the boot event that the chip sends after the upload must reach it however late it comes back.
// Each case reopens only after the moment at which the event fell due.
TEST(SimChipBootRom, TheBootEventAfterAnUploadReachesAHostThatReopensLate) {
  enum class Late {
    CLOSED,          // the port is closed when the event goes out
    UNREAD,          // the port is open, and the host flushes the event away as it reopens
    FLUSHED_LATER,   // the loader's port is open before the event is due, flushed only after it
  };
  const std::vector<std::pair<const char*, Late>> cases = {
      {"closed when the event goes out", Late::CLOSED},
      {"open but unread when the event goes out", Late::UNREAD},
      {"opened in time but flushed late", Late::FLUSHED_LATER},
  };
  const Bytes INFO_ANSWER = hex("04 0E 14 01 70 F8 00 02 01 01 00 00 00 02 00 00 40 00 00 01 5A 40 16");
  for (const auto& [name, late] : cases) {
    SCOPED_TRACE(name);
    PtyPair pty;
    ChipConfig config;
    config.pacing = false;
    SimChip chip(pty, config);
    TestHost host(pty);
    host.send(block(1, pattern(128, 3)));
    ASSERT_EQ(host.read(1), Bytes{ACK});
    // The loader's port, opened as the host opens it but not yet flushed.
    std::unique_ptr<platform::PosixSerialPort> loader_port;
    // Opened before EOT is sent, so the port is already there when the event falls due, while its
    // flush is still to come.
    if (late == Late::FLUSHED_LATER) {
      loader_port = std::make_unique<platform::PosixSerialPort>(
          platform::SerialSettings{pty.port(), config.loader_baudrate, 5.0, 5.0, false});
    }
    host.send("04");  // EOT
    ASSERT_EQ(host.read(1), Bytes{ACK});
    switch (late) {
      case Late::CLOSED:
        host.close();
        // Waiting for the count, not for a fixed time, makes sure that the first event went out
        // while the port was closed.
        ASSERT_TRUE(chip.wait_until([&] { return chip.boot_events_sent() == 1; }));
        host.open(config.loader_baudrate);
        break;
      case Late::UNREAD:
        // The event now lies unread in the still open port, and the reopening that follows flushes
        // it away.
        ASSERT_TRUE(chip.wait_until([&] { return chip.boot_events_sent() == 1; }));
        host.open(config.loader_baudrate);
        break;
      case Late::FLUSHED_LATER:
        host.close();
        // Here the event must be held back, not sent: it would land in the open port and be lost
        // to the flush below.
        ASSERT_TRUE(chip.wait_until([&] { return chip.boot_event_held(); }));
        EXPECT_EQ(chip.boot_events_sent(), 0u);
        loader_port->reset_input_buffer();
        loader_port->set_timeout(5.0);
        EXPECT_EQ(loader_port->read(BOOT_EVENT.size()), BOOT_EVENT);
        loader_port->write(hex("01 70 F8 00"));
        EXPECT_EQ(loader_port->read(INFO_ANSWER.size()), INFO_ANSWER);
        // The shared checks below read through host, whose port is closed in this case.
        continue;
    }
    EXPECT_EQ(host.read(BOOT_EVENT.size()), BOOT_EVENT);
    host.send("01 70 F8 00");
    EXPECT_EQ(host.read(INFO_ANSWER.size()), INFO_ANSWER);  // and no second event before it
    EXPECT_EQ(chip.boot_events_sent(), 2u);  // the first was lost
  }
}

TEST(SimChipBootRom, EotWithoutABlockIsAcknowledgedButBootsNothing) {
  PtyPair pty;
  SimChip chip(pty);
  TestHost host(pty);
  // The EOT is acknowledged, but with no good block before it the upload does not count as
  // finished, so the chip must stay in the boot ROM.
  host.send("04");
  EXPECT_EQ(host.read(1), Bytes{ACK});
  EXPECT_TRUE(host.read_until_quiet(300ms).empty());
  EXPECT_EQ(chip.state(), ChipState::BOOT_ROM);
}

// Runs lrzsz's sx with its standard input and output on the line's slave side.
int run_sx(const PtyPair& pty, const std::vector<std::string>& args) {
  // O_NOCTTY keeps the line from becoming the test process's controlling terminal.
  const int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  platform::set_terminal_speed(fd, 115200);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 0);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  std::vector<std::string> all = {"sx"};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers lead into the strings of all, which must stay unchanged until the spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "sx", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  if (rc != 0) return -1;
  const auto deadline = Clock::now() + 60s;
  int status = 0;
  for (;;) {
    // Asking without blocking lets the loop enforce its 60 s limit; a hung sx is killed and then
    // reaped, so that no child is left behind.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Negative results keep failures of the run apart from sx's own exit codes: -1 for no start, -2
  // for the time limit, -3 for an end by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

TEST(SimChipBootRom, ReceivesAnImageFromSx) {
  for (const bool one_k : {true, false}) {
    SCOPED_TRACE(one_k ? "1K blocks" : "128-byte blocks");
    TempDir dir;
    const Bytes image = pattern(3000, 5);
    write_file(dir / "morvik.bin", std::string(image.begin(), image.end()));
    PtyPair pty;
    SimChip chip(pty);
    std::vector<std::string> args = {"-b"};
    if (one_k) args.push_back("-k");
    args.push_back((dir / "morvik.bin").string());
    ASSERT_EQ(run_sx(pty, args), 0);

    const Bytes got = chip.xmodem_image();
    ASSERT_GE(got.size(), image.size());
    EXPECT_EQ(got.size() % 128, 0u);
    // XMODEM carries no file length, so the image comes padded to whole blocks: 3000 bytes take 24
    // blocks of 128, which is 3072 bytes with 72 of padding.
    EXPECT_LT(got.size() - image.size(), one_k ? 1024u : 128u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(image.size()), got.end(),
                            [](std::uint8_t b) { return b == 0x1A; }));
    // The image alone does not show that the upload was ended properly; the boot event does, since
    // it follows an accepted EOT.
    EXPECT_TRUE(chip.wait_until([&] { return chip.boot_events_sent() == 1; }));
  }
}

}  // namespace
}  // namespace morvik::testing::sim
