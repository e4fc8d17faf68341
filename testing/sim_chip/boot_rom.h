// The chip's boot ROM: an XMODEM receiver for the loader image.
//
// Between blocks it takes 'U' and CAN silently (both restart the transfer), answers each 'V'
// with its one-byte version, and accepts 128-byte (SOH) and 1024-byte (STX) blocks with CRC-16,
// or with the 8-bit checksum when configured to ask with NAK. A block with a bad number
// complement, a bad check or an unexpected number is answered with NAK; a repeat of the last
// good block with ACK. EOT is answered with ACK and, after at least one block, ends the upload.
// It never asks a sender to start while a host may be in its preamble: only after a whole
// request interval with no byte received and no block yet does it send 'C' (or NAK), and again
// after each further interval. A block that stops arriving for the frame time-out is dropped
// and answered with NAK.
//
// Runs on the chip's receive thread only, apart from image(), which any thread may call.
#pragma once

#include <mutex>

#include "testing/sim_chip/chip_io.h"

namespace morvik::testing::sim {

class BootRom {
 public:
  BootRom(ChipIo& io, const ChipConfig& config);

  // A fresh start: no image, block 1 expected, the request timer running from `now`.
  void enter(Clock::time_point now);
  void feed(const std::uint8_t* data, std::size_t n, Clock::time_point now);
  void tick(Clock::time_point now);
  Clock::time_point next_deadline() const;
  // The upload ended with EOT after at least one block.
  bool finished() const { return finished_; }
  // The next `count` blocks are answered with NAK whatever they hold.
  void set_nak_storm(int count) { nak_storm_left_ = count; }

  // The data of the blocks received so far, padding included.
  Bytes image() const;

 private:
  void take_byte(std::uint8_t b, Clock::time_point now);
  void end_block();
  void restart();

  static constexpr std::uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18;

  ChipIo& io_;
  const ChipConfig& config_;
  bool in_block_ = false;
  Bytes block_;
  std::size_t block_size_ = 0;  // total bytes of the block being received
  std::uint8_t expected_ = 1;
  bool started_ = false;   // a good block has arrived
  bool finished_ = false;
  int nak_storm_left_ = 0;
  Clock::time_point last_rx_{};
  Clock::time_point next_request_{};
  mutable std::mutex image_mutex_;
  Bytes image_;
};

}  // namespace morvik::testing::sim
