// The sending side of XMODEM (128-byte blocks) and XMODEM-1K (1024-byte blocks), driven only
// through two byte callbacks, so it runs over any channel:
//
//   XmodemSender sender(getc, putc, XmodemSender::Mode::XMODEM1K);
//   std::ifstream image("morvik.bin", std::ios::binary);
//   bool ok = sender.send(image);            // 16 retries, 60 s for each answer
//
// The exchange, byte by byte:
// - Start: reads one byte (5 s). 'C' selects CRC-16 blocks, NAK the additive checksum. A first
//   CAN counts as an error, a second one ends the send with failure; EOT ends it with failure;
//   anything else (an empty read too) counts as an error. More than `retry` errors: abort.
// - Blocks: header (STX for 1024, SOH for 128), block number (from 1, wrapping from 255 to 0),
//   255 minus the number, the data (the last piece padded with 0x1A), then the CRC high byte
//   first, or the one checksum byte. Each block is one putc; its answer one getc of one byte
//   (`timeout`). ACK moves on; anything else sends the block again; more than `retry` errors
//   on one block: abort. No extra block when the size is a multiple of the block size, none
//   for an empty image.
// - End: EOT until an ACK answers it, more than `retry` errors: abort.
// - Abort: CAN twice, then the send reports failure.
// An exception from a callback ends the send at once and passes to the caller. So does a read
// error of the stream (it went bad, not merely reached its end): std::ios_base::failure, the
// stream's own when it throws on badbit, otherwise one of the sender's. No EOT follows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string_view>

#include "lib/bytes_utils.h"
#include "lib/number_text.h"

namespace morvik::xmodem {

inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t EOT = 0x04;
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t CAN = 0x18;
inline constexpr std::uint8_t CRC = 0x43;  // 'C'
inline constexpr std::uint8_t PAD = 0x1A;

class XmodemSender {
 public:
  // Reads `size` bytes within `timeout` seconds; an empty result stands for "nothing came".
  using Getc = std::function<Bytes(std::size_t size, lib::Number timeout)>;
  // Writes the bytes (the time-out is the sender's wish; the channel may ignore it) and
  // returns the count written.
  using Putc = std::function<std::size_t(ByteView data, lib::Number timeout)>;

  enum class Mode { XMODEM, XMODEM1K };

  // The wait for the receiver's start request.
  static constexpr int START_TIMEOUT_S = 5;
  static constexpr int DEFAULT_RETRY = 16;
  static constexpr int DEFAULT_TIMEOUT_S = 60;

  XmodemSender(Getc getc, Putc putc, Mode mode = Mode::XMODEM);

  std::size_t block_size() const { return mode_ == Mode::XMODEM1K ? 1024 : 128; }

  // Sends the whole stream; true when the receiver acknowledged the end of the transfer.
  bool send(std::istream& stream, int retry = DEFAULT_RETRY, int timeout = DEFAULT_TIMEOUT_S) const;

  // One block as it goes on the wire: header, number, complement, padded data, check.
  static Bytes make_block(std::uint8_t number, ByteView data, std::size_t block_size, bool crc_mode);

 private:
  // The first byte of an answer, or none when the read brought nothing.
  int read_answer(lib::Number timeout) const;
  void abort(int timeout) const;
  // Sends `data` until an ACK answers it (true); more than `retry` errors abort (false).
  // `what` names it in the log lines ("block 3", "EOT").
  bool send_until_ack(ByteView data, std::string_view what, int retry, int timeout) const;

  Getc getc_;
  Putc putc_;
  Mode mode_;
};

}  // namespace morvik::xmodem
