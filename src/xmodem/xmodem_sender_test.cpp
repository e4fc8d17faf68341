/*
 * Checks the checksum functions and the sender against independent expectations. Most sender tests
 * feed a scripted list of answers through the callbacks, collect each write, and compare the
 * writes with the layout or with the expected order of blocks, EOT and CAN. One test swaps the
 * input for a stream buffer that fails partway, to show that a read error is not taken for the end
 * of the image. The last one runs the sender against a real receiver and compares the file it
 * wrote with the padded image.
 */
#include "xmodem/xmodem_sender.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/rx_peer.h"
#include "testing/temp_dir.h"
#include "xmodem/xmodem_checksum.h"

namespace morvik::xmodem {
namespace {

using testing::RxPeer;
using testing::TempDir;

// Bit by bit, straight from the definition: the oracle for the table-driven CRC.
std::uint16_t reference_crc(ByteView data) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : data) {
    // The byte enters at the top of the register, since this CRC works from the high bit down.
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The low byte of i * 31 repeats every 256 bytes; adding i >> 8 shifts each further run, so
// 128-byte blocks two apart differ and a swapped or repeated one shows. With seed 7, index 0 gives
// 7 and index 256 gives 8.
Bytes pattern(std::size_t n, unsigned seed = 7) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed + (i >> 8)) & 0xFF);
  return b;
}

TEST(XmodemChecksum, StandardValues) {
  EXPECT_EQ(crc16_xmodem(text_bytes("123456789")), 0x31C3);
  EXPECT_EQ(crc16_xmodem(Bytes{}), 0x0000);
  EXPECT_EQ(additive_checksum(text_bytes("123456789")), 0xDD);  // 477 mod 256
  // 1024 * 255 is 261120, exactly 1020 * 256, so the sum wraps to zero.
  EXPECT_EQ(additive_checksum(Bytes(1024, 0xFF)), 0x00);
  const Bytes data = pattern(3000);
  EXPECT_EQ(crc16_xmodem(data), reference_crc(data));
  // Continuing over a split gives the CRC of the whole.
  const ByteView all(data);
  EXPECT_EQ(crc16_xmodem(all.subspan(1000), crc16_xmodem(all.first(1000))), crc16_xmodem(data));
}

// A receiver that plays a script: each read takes the next answer (none: an empty read), and
// every write is kept.
struct ScriptedReceiver {
  std::deque<std::optional<std::uint8_t>> answers;
  std::vector<Bytes> writes;
  std::vector<int> read_timeouts;
  // Set when a read comes after the last scripted answer, just before that read throws.
  bool answers_ran_out = false;

  // The callbacks from getc and putc capture this object by pointer, so it must stay in place and
  // outlive the sender that holds them.
  XmodemSender::Getc getc() {
    return [this](std::size_t size, lib::Number timeout) -> Bytes {
      // The sender must ask for single bytes; a larger request would swallow answers meant for
      // later steps.
      EXPECT_EQ(size, 1u);
      read_timeouts.push_back(static_cast<int>(timeout.value));
      if (answers.empty()) {
        answers_ran_out = true;
        throw std::runtime_error("script exhausted");
      }
      const auto a = answers.front();
      answers.pop_front();
      return a ? Bytes{*a} : Bytes{};
    };
  }
  XmodemSender::Putc putc() {
    return [this](ByteView data, lib::Number) {
      writes.emplace_back(data.begin(), data.end());
      return data.size();
    };
  }
  void add(std::initializer_list<std::optional<std::uint8_t>> list) { answers.insert(answers.end(), list); }
  // Here the count comes first: add(3, ACK) queues three ACKs, while a braced list queues its
  // items as written.
  void add(std::size_t n, std::optional<std::uint8_t> a) { answers.insert(answers.end(), n, a); }
};

// Leaves retry and timeout at their defaults, 16 and 60 s; the error counts and time-outs expected
// by the tests below depend on that.
bool send(ScriptedReceiver& rx, const Bytes& image, XmodemSender::Mode mode) {
  std::istringstream in(std::string(image.begin(), image.end()));
  XmodemSender sender(rx.getc(), rx.putc(), mode);
  return sender.send(in);
}

// Checks one block against the layout, with the check computed by the reference code.
void expect_block(const Bytes& block, std::uint8_t number, const Bytes& data, std::size_t size, bool crc) {
  // A wrong length ends this helper before the indexing below can run past the block. A full
  // 1024-byte block with CRC is 1029 bytes long, a 128-byte one with checksum 132.
  ASSERT_EQ(block.size(), 3 + size + (crc ? 2 : 1));
  // Literal values here and for the padding, so a wrong SOH, STX or PAD constant fails instead of
  // agreeing with itself.
  EXPECT_EQ(block[0], size == 1024 ? 0x02 : 0x01);
  EXPECT_EQ(block[1], number);
  EXPECT_EQ(block[2], 0xFF - number);
  Bytes padded = data;
  padded.resize(size, 0x1A);
  EXPECT_EQ(Bytes(block.begin() + 3, block.begin() + 3 + static_cast<std::ptrdiff_t>(size)), padded);
  if (crc) {
    const std::uint16_t c = reference_crc(padded);
    EXPECT_EQ(block[3 + size], c >> 8);
    EXPECT_EQ(block[4 + size], c & 0xFF);
  } else {
    unsigned sum = 0;
    for (auto b : padded) sum += b;
    EXPECT_EQ(block[3 + size], sum % 256);
  }
}

struct LayoutCase {
  const char* name;
  std::size_t image_size;
  XmodemSender::Mode mode;
  std::uint8_t start;  // C or NAK
  // Data blocks only; the EOT that follows them is not counted.
  std::size_t blocks;
};

TEST(XmodemSender, BlocksOnTheWire) {
  // The sizes cover both sides of a block boundary: 1025 bytes make a full block and one with a
  // single data byte plus 1023 of padding, while 1024 make one block and no padded extra. 300
  // bytes split into 128, 128 and 44.
  const std::vector<LayoutCase> cases = {
      {"1K, one byte over a block", 1025, XmodemSender::Mode::XMODEM1K, CRC, 2},
      {"1K, exactly one block", 1024, XmodemSender::Mode::XMODEM1K, CRC, 1},
      {"128, checksum", 300, XmodemSender::Mode::XMODEM, NAK, 3},
      {"1K, checksum", 10, XmodemSender::Mode::XMODEM1K, NAK, 1},
      {"empty image", 0, XmodemSender::Mode::XMODEM1K, CRC, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image = pattern(c.image_size);
    ScriptedReceiver rx;
    rx.add({c.start});
    // One ACK for each block and one for EOT.
    rx.add(c.blocks + 1, ACK);
    ASSERT_TRUE(send(rx, image, c.mode));
    ASSERT_EQ(rx.writes.size(), c.blocks + 1);
    const std::size_t size = c.mode == XmodemSender::Mode::XMODEM1K ? 1024 : 128;
    for (std::size_t i = 0; i < c.blocks; ++i) {
      // The end is clipped to the image, so the last block is compared with only the bytes that
      // are left: for 1025 bytes, block index 1 covers 1024 to 1025.
      const std::size_t from = i * size, to = std::min(image.size(), from + size);
      expect_block(rx.writes[i], static_cast<std::uint8_t>(i + 1),
                   Bytes(image.begin() + static_cast<std::ptrdiff_t>(from), image.begin() + static_cast<std::ptrdiff_t>(to)),
                   size, c.start == CRC);
    }
    EXPECT_EQ(rx.writes.back(), Bytes{EOT});
    // The start request is awaited 5 s, every answer 60 s.
    ASSERT_FALSE(rx.read_timeouts.empty());
    EXPECT_EQ(rx.read_timeouts.front(), 5);
    for (std::size_t i = 1; i < rx.read_timeouts.size(); ++i) EXPECT_EQ(rx.read_timeouts[i], 60);
  }
}

TEST(XmodemSender, BlockNumberWrapsAfter255) {
  // 258 blocks carry the numbers 1 to 255, then 0, 1 and 2. Index i holds number i + 1 modulo 256,
  // so the wrap falls on index 255; the 259th write is EOT.
  const Bytes image = pattern(258 * 128);
  ScriptedReceiver rx;
  rx.add({CRC});
  rx.add(259, ACK);
  ASSERT_TRUE(send(rx, image, XmodemSender::Mode::XMODEM));
  ASSERT_EQ(rx.writes.size(), 259u);
  EXPECT_EQ(rx.writes[254][1], 255);
  EXPECT_EQ(rx.writes[255][1], 0);
  EXPECT_EQ(rx.writes[255][2], 255);
  EXPECT_EQ(rx.writes[256][1], 1);
}

// One scripted conversation and its outcome. An answer without a value stands for a read that
// brought nothing.
struct ExchangeCase {
  const char* name;
  std::vector<std::optional<std::uint8_t>> answers;
  bool success;
  std::string writes;  // one letter per write: B the block, E EOT, X CAN
};

std::vector<std::optional<std::uint8_t>> operator+(std::vector<std::optional<std::uint8_t>> a,
                                                   const std::vector<std::optional<std::uint8_t>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::optional<std::uint8_t>> times(std::size_t n, std::optional<std::uint8_t> a) {
  return std::vector<std::optional<std::uint8_t>>(n, a);
}

// Each case sends the same 100-byte image, which fits one block, so every B beyond the first is a
// resend. The limits are tried on both sides: at the start, fifteen wrong bytes and one empty read
// make 16 errors and the send goes on, while 17 abort it. For a block, 16 NAKs followed by an ACK
// mean 17 sends and success; a 17th NAK brings the two CANs.
TEST(XmodemSender, AnswersAndRetries) {
  const Bytes image = pattern(100);
  const std::optional<std::uint8_t> none;
  const std::vector<ExchangeCase> cases = {
      {"two CAN at the start end the send", {CAN, CAN}, false, ""},
      {"one CAN is only an error", {CAN, CRC, ACK, ACK}, true, "BE"},
      {"CAN, other errors, CAN still ends it", {CAN, 0x20, none, CAN}, false, ""},
      {"EOT at the start ends the send", {EOT}, false, ""},
      {"16 errors at the start are tolerated", times(15, 0x20) + std::vector{none, std::optional<std::uint8_t>(CRC)} +
                                                   times(2, ACK),
       true, "BE"},
      {"17 errors at the start abort", times(17, 0x20), false, "XX"},
      {"a wrong or missing answer resends the block", {CRC, NAK, none, 0x33, ACK, ACK}, true, "BBBBE"},
      {"NAK to every block: 17 sends, then CAN CAN", times(1, CRC) + times(17, NAK), false,
       std::string(17, 'B') + "XX"},
      {"16 NAKs then ACK still succeed", times(1, CRC) + times(16, NAK) + times(2, ACK), true,
       std::string(17, 'B') + "E"},
      {"EOT is repeated until acknowledged", {CRC, ACK, NAK, none, ACK}, true, "BEEE"},
      {"an EOT never acknowledged aborts", times(1, CRC) + times(1, ACK) + times(17, NAK), false,
       "B" + std::string(17, 'E') + "XX"},
  };
  // Every case that gets as far as a block starts with CRC, so this one block serves them all.
  const Bytes block = XmodemSender::make_block(1, image, 128, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReceiver rx;
    rx.answers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(send(rx, image, XmodemSender::Mode::XMODEM), c.success);
    // Together with the next check this shows that the sender read exactly as many answers as the
    // script holds, neither waiting for more nor stopping early.
    EXPECT_FALSE(rx.answers_ran_out);
    EXPECT_TRUE(rx.answers.empty()) << rx.answers.size() << " answers left";
    std::string letters;
    for (const auto& w : rx.writes) {
      // Whole writes are compared, so a resend that differed from the first in any byte would show
      // as a question mark.
      if (w == block) letters += 'B';
      else if (w == Bytes{EOT}) letters += 'E';
      else if (w == Bytes{CAN}) letters += 'X';
      else letters += '?';
    }
    EXPECT_EQ(letters, c.writes);
  }
}

TEST(XmodemSender, CallbackErrorEndsTheSendAtOnce) {
  ScriptedReceiver rx;
  rx.add({CRC, ACK});  // then the script runs out: the read throws
  const Bytes image = pattern(3 * 128);
  EXPECT_THROW(send(rx, image, XmodemSender::Mode::XMODEM), std::runtime_error);
  // Blocks 1 and 2: the ACK lets the second go out, and the read of its answer throws.
  EXPECT_EQ(rx.writes.size(), 2u);  // no abort, nothing after the failing read
}

// Serves `data` in small pieces until `fail_at` bytes have gone out; the next read fails with
// EIO the way a file's buffer reports a read error of the disk.
class FailingBuffer : public std::streambuf {
 public:
  FailingBuffer(Bytes data, std::size_t fail_at) : data_(std::move(data)), fail_at_(fail_at) {}

 protected:
  // The stream calls this whenever its current piece is used up. An exception thrown here makes
  // the stream's read set badbit, and it is passed on only if the stream was told to throw on
  // badbit.
  int_type underflow() override {
    if (pos_ >= fail_at_) {
      throw std::ios_base::failure("read error", std::error_code(EIO, std::system_category()));
    }
    // The check above keeps fail_at_ - pos_ from going below zero. With fail_at 306 the pieces are
    // 100, 100, 100 and 6 bytes, so a 128-byte block spans more than one refill.
    const std::size_t n = std::min<std::size_t>({100, fail_at_ - pos_, data_.size() - pos_});
    if (n == 0) return traits_type::eof();
    char* at = reinterpret_cast<char*>(data_.data() + pos_);
    setg(at, at, at + n);
    pos_ += n;
    // to_int_type keeps a 0xFF data byte distinct from the end-of-file value.
    return traits_type::to_int_type(*at);
  }

 private:
  Bytes data_;
  std::size_t fail_at_;
  std::size_t pos_ = 0;
};

// A read error is not the end of the data: the send stops with the error and no EOT (nor a
// padded partial block) ever tells the receiver that the image is complete.
TEST(XmodemSender, ReadErrorOfTheStreamEndsTheSendWithoutEot) {
  struct Case {
    const char* name;
    std::size_t fail_at;
    bool stream_throws;  // exceptions(badbit) set on the stream
    std::size_t blocks_sent;
  };
  // At 256 the third read gets nothing, at 306 it gets 50 bytes; either way only the two complete
  // blocks may have gone out.
  const std::vector<Case> cases = {
      {"fails at a block boundary", 2 * 128, false, 2},
      {"fails inside a block", 2 * 128 + 50, false, 2},
      {"fails at once", 0, false, 0},
      {"stream that throws on badbit", 2 * 128 + 50, true, 2},
  };
  const Bytes image = pattern(5 * 128);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReceiver rx;
    rx.add({CRC});
    // More ACKs than even a full send of five blocks and EOT would use, so a wrongly sent write is
    // answered and shows up in the count below.
    rx.add(10, ACK);
    FailingBuffer buffer(image, c.fail_at);
    std::istream in(&buffer);
    if (c.stream_throws) in.exceptions(std::ios::badbit);
    XmodemSender sender(rx.getc(), rx.putc(), XmodemSender::Mode::XMODEM);
    try {
      sender.send(in);
      // Records the failure without leaving the test, so the writes are still checked.
      ADD_FAILURE() << "no error";
    } catch (const std::ios_base::failure& e) {
      // The stream's own failure keeps the reason it gave.
      if (c.stream_throws) {
        // Only this case can compare the code: when the stream does not throw, the sender raises a
        // failure of its own without EIO.
        EXPECT_EQ(e.code(), std::error_code(EIO, std::system_category()));
      }
    }
    ASSERT_EQ(rx.writes.size(), c.blocks_sent);
    for (std::size_t i = 0; i < c.blocks_sent; ++i) {
      EXPECT_EQ(rx.writes[i], XmodemSender::make_block(static_cast<std::uint8_t>(i + 1),
                                                       ByteView(image).subspan(i * 128, 128), 128, true));
    }
  }
}

// The sender against lrzsz's receiver over a pseudo-terminal.
struct RxCase {
  const char* name;
  XmodemSender::Mode mode;
  RxPeer::Check check;
  std::size_t image_size;
};

TEST(XmodemSender, UploadsToLrzszRx) {
  // 33 * 1024 + 5 bytes need 265 blocks of 128, enough to pass number 255. 4096 bytes are exactly
  // 32 blocks, so nothing is padded.
  const std::vector<RxCase> cases = {
      {"1K with CRC", XmodemSender::Mode::XMODEM1K, RxPeer::Check::CRC16, 20 * 1024 + 333},
      {"128 with checksum, block number wraps", XmodemSender::Mode::XMODEM, RxPeer::Check::CHECKSUM, 33 * 1024 + 5},
      {"128 with CRC, multiple of the block", XmodemSender::Mode::XMODEM, RxPeer::Check::CRC16, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto out = dir / "received.bin";
    // Seeding with the size makes the content differ between the cases.
    const Bytes image = pattern(c.image_size, static_cast<unsigned>(c.image_size));
    RxPeer rx(out, c.check);
    XmodemSender sender(rx.getc(), rx.putc(), c.mode);
    std::istringstream in(std::string(image.begin(), image.end()));
    ASSERT_TRUE(sender.send(in)) << rx.diagnostics();
    ASSERT_EQ(rx.wait(), 0) << rx.diagnostics();
    const std::size_t block = sender.block_size();
    Bytes expected = image;
    // XMODEM carries no length, so the received file keeps the padding of the last block. The size
    // is rounded up to whole blocks: 20813 bytes become 21 * 1024 = 21504, while 4096 stays as it
    // is.
    expected.resize((image.size() + block - 1) / block * block, PAD);
    const std::string got = testing::read_file(out);
    EXPECT_EQ(Bytes(got.begin(), got.end()), expected);
  }
}

}  // namespace
}  // namespace morvik::xmodem
