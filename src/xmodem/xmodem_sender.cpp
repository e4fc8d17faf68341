/*
 * Uploads a stream to a receiver block by block through two caller-supplied callbacks. The
 * receiver speaks first: its request byte fixes the block check for the whole transfer. send then
 * reads one piece at a time, frames it with make_block and gives it to send_until_ack, which
 * returns only once the piece is acknowledged or given up; EOT takes the same path. The block
 * number and error counts are locals, so the object keeps no progress between sends.
 */
#include "xmodem/xmodem_sender.h"

#include <ios>
#include <utility>

#include <fmt/format.h>

#include "logger/logging.h"
#include "xmodem/xmodem_checksum.h"

namespace morvik::xmodem {

namespace {

logging::Logger& logger() {
  static logging::Logger& l = logging::get_logger("xmodem.xmodem_sender");
  return l;
}

// Lies outside 0 to 255, so no byte the receiver can send is mistaken for a missing answer.
constexpr int NO_ANSWER = -1;

// Fills `out` with up to `size` bytes of the stream; the count read. A short read is the end
// of the data only when the stream is still sound: after a read error it is not, and an EOT
// would pass a truncated image off as a whole one.
std::size_t read_piece(std::istream& stream, Bytes& out, std::size_t size) {
  out.resize(size);
  stream.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
  if (stream.bad()) throw std::ios_base::failure("reading the data to send failed");
  const auto got = static_cast<std::size_t>(stream.gcount());
  out.resize(got);
  return got;
}

}  // namespace

XmodemSender::XmodemSender(Getc getc, Putc putc, Mode mode)
    : getc_(std::move(getc)), putc_(std::move(putc)), mode_(mode) {}

Bytes XmodemSender::make_block(std::uint8_t number, ByteView data, std::size_t block_size, bool crc_mode) {
  Bytes block;
  block.reserve(3 + block_size + 2);
  block.push_back(block_size == 1024 ? STX : SOH);
  block.push_back(number);
  // Number and complement add up to 0xFF: block 1 carries 0xFE, block 0 after the wrap carries
  // 0xFF.
  block.push_back(static_cast<std::uint8_t>(0xFF - number));
  block.insert(block.end(), data.begin(), data.end());
  // This resize would also cut data longer than block_size; send never passes more, since it reads
  // at most one block at a time. The padding must be in place before the check is computed,
  // because the check covers it.
  block.resize(3 + block_size, PAD);
  const ByteView payload(block.data() + 3, block_size);
  if (crc_mode) {
    const std::uint16_t crc = crc16_xmodem(payload);
    block.push_back(static_cast<std::uint8_t>(crc >> 8));
    block.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  } else {
    block.push_back(additive_checksum(payload));
  }
  return block;
}

int XmodemSender::read_answer(lib::Number timeout) const {
  const Bytes answer = getc_(1, timeout);
  return answer.empty() ? NO_ANSWER : answer.front();
}

// Reads no reply to the CAN bytes; both callers return false right after it.
void XmodemSender::abort(int timeout) const {
  const std::uint8_t can = CAN;
  putc_(ByteView(&can, 1), timeout);
  putc_(ByteView(&can, 1), timeout);
}

bool XmodemSender::send(std::istream& stream, int retry, int timeout) const {
  auto& log = logger();

  // Start: wait for the receiver to choose the block check.
  bool crc_mode = false;
  int error_count = 0;
  bool cancel_seen = false;
  for (;;) {
    const int c = read_answer(START_TIMEOUT_S);
    if (c == CRC || c == NAK) {
      crc_mode = c == CRC;
      log.debug("start: receiver asks for {} blocks", crc_mode ? "CRC-16" : "checksum");
      break;
    }
    if (c == CAN) {
      if (cancel_seen) {
        log.info("transfer cancelled: two CAN at the start");
        return false;
      }
      log.warning("receiver sent CAN at the start");
      // Never cleared, so the two CANs need not be adjacent: CAN, 0x20, CAN still ends the send.
      cancel_seen = true;
    } else if (c == EOT) {
      log.info("transfer cancelled: EOT at the start");
      return false;
    } else if (c == NO_ANSWER) {
      log.debug("start: no request yet");
    } else {
      log.debug("start: expected C, NAK, CAN or EOT, got 0x{:02x}", c);
    }
    // With retry 16 the sixteenth error is still tolerated and the seventeenth aborts.
    if (++error_count > retry) {
      log.info("start: {} errors, aborting", error_count);
      abort(timeout);
      return false;
    }
  }

  // Blocks.
  const std::size_t size = block_size();
  std::uint8_t number = 1;
  Bytes piece;
  while (read_piece(stream, piece, size) > 0) {
    if (!send_until_ack(make_block(number, piece, size, crc_mode), fmt::format("block {}", number), retry, timeout)) {
      return false;
    }
    number = static_cast<std::uint8_t>(number + 1);
  }

  // End of transfer.
  const std::uint8_t eot = EOT;
  return send_until_ack(ByteView(&eot, 1), "EOT", retry, timeout);
}

bool XmodemSender::send_until_ack(ByteView data, std::string_view what, int retry, int timeout) const {
  auto& log = logger();
  // Starts afresh for each block and for EOT, so errors on earlier blocks use up none of the later
  // ones' retries.
  int error_count = 0;
  for (;;) {
    putc_(data, timeout);
    const int c = read_answer(timeout);
    if (c == ACK) return true;
    ++error_count;
    if (c == NO_ANSWER) {
      log.debug("{}: no answer ({} errors)", what, error_count);
    } else {
      log.debug("{}: answer 0x{:02x} ({} errors)", what, c, error_count);
    }
    if (error_count > retry) {
      log.info("{}: {} errors, aborting", what, error_count);
      abort(timeout);
      return false;
    }
  }
}

}  // namespace morvik::xmodem
