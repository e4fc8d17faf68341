/*
 * Receives an XMODEM upload as a state machine driven by bytes and by time. Received bytes go
 * either to the open block or, one at a time, to the handling between blocks; a full block is
 * checked, answered and, if it is the expected one, added to the image. The timer side drops
 * stalled blocks and asks a silent sender to start, and the next deadline follows the same
 * conditions. Once finished, only a repeated EOT gets an answer.
 */
#include "testing/sim_chip/boot_rom.h"

#include "testing/sim_chip/wire_codec.h"

namespace morvik::testing::sim {

BootRom::BootRom(ChipIo& io, const ChipConfig& config) : io_(io), config_(config) {}

void BootRom::enter(Clock::time_point now) {
  restart();
  finished_ = false;
  last_rx_ = now;
  next_request_ = now + config_.rom_request_interval;
}

void BootRom::restart() {
  in_block_ = false;
  block_.clear();
  expected_ = 1;
  started_ = false;
  // Only the image is read from other threads, so the lock covers it and not the rest of the
  // state.
  std::lock_guard lock(image_mutex_);
  image_.clear();
}

Bytes BootRom::image() const {
  std::lock_guard lock(image_mutex_);
  return image_;
}

void BootRom::feed(const std::uint8_t* data, std::size_t n, Clock::time_point now) {
  if (n == 0) return;
  for (std::size_t i = 0; i < n; ++i) {
    if (in_block_) {
      // Take the rest of the block in one go where the buffer has it.
      const std::size_t take = std::min(n - i, block_size_ - block_.size());
      block_.insert(block_.end(), data + i, data + i + take);
      // The loop's own ++i accounts for the last byte taken. An open block lacks at least one
      // byte, so take is never 0 and this cannot step back.
      i += take - 1;
      if (block_.size() == block_size_) end_block();
    } else {
      take_byte(data[i], now);
    }
  }
  last_rx_ = now;
  next_request_ = now + config_.rom_request_interval;
}

void BootRom::take_byte(std::uint8_t b, Clock::time_point /*now*/) {
  if (finished_) {
    // The sender may repeat EOT when our ACK got lost; anything else waits for the boot.
    io_.note_received(ReceivedItem::Kind::ROM_BYTE, &b, 1);
    if (b == EOT) io_.send_raw({ACK});
    return;
  }
  if (b == SOH || b == STX) {
    in_block_ = true;
    block_.assign(1, b);
    const std::size_t data_size = b == SOH ? 128 : 1024;
    // Start byte, number and complement, then data and check: 3 + 128 + 2 = 133 bytes with a CRC,
    // 3 + 1024 + 1 = 1028 with a checksum.
    block_size_ = 3 + data_size + (config_.rom_checksum_mode ? 1 : 2);
    return;
  }
  io_.note_received(ReceivedItem::Kind::ROM_BYTE, &b, 1);
  switch (b) {
    case 'U':
    case CAN:
      restart();
      break;
    case 'V':
      io_.send_raw({config_.rom_version});
      break;
    case EOT:
      io_.send_raw({ACK});
      if (started_) finished_ = true;
      break;
    default:
      break;  // noise between blocks
  }
}

void BootRom::end_block() {
  in_block_ = false;
  io_.note_received(ReceivedItem::Kind::XMODEM_BLOCK, block_.data(), block_.size());
  const std::size_t data_size = block_[0] == SOH ? 128 : 1024;
  const std::uint8_t* payload = block_.data() + 3;
  // A number and its complement add up to 0xFF, as 0x02 and 0xFD do.
  bool good = static_cast<std::uint8_t>(block_[1] + block_[2]) == 0xFF;
  if (good && config_.rom_checksum_mode) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < data_size; ++i) sum = static_cast<std::uint8_t>(sum + payload[i]);
    good = sum == block_[3 + data_size];
  } else if (good) {
    const std::uint16_t crc = wire::crc16_xmodem(payload, data_size);
    good = crc == ((block_[3 + data_size] << 8) | block_[4 + data_size]);
  }
  // The count goes down for damaged blocks too, and a refused block leaves expected_ alone, so the
  // sender's repeat is still the one wanted.
  if (nak_storm_left_ > 0) {
    --nak_storm_left_;
    good = false;
  }
  if (good && block_[1] == expected_) {
    {
      std::lock_guard lock(image_mutex_);
      image_.insert(image_.end(), payload, payload + data_size);
    }
    // Wraps from 255 to 0, as XMODEM block numbers do.
    ++expected_;
    started_ = true;
    io_.send_raw({ACK});
  } else if (good && started_ && block_[1] == static_cast<std::uint8_t>(expected_ - 1)) {
    io_.send_raw({ACK});  // a repeat of the block we have: our ACK was lost
  } else {
    io_.send_raw({NAK});
  }
}

void BootRom::tick(Clock::time_point now) {
  if (finished_) return;
  if (in_block_) {
    if (now - last_rx_ >= config_.frame_timeout) {
      io_.note_received(ReceivedItem::Kind::DISCARDED, block_.data(), block_.size());
      in_block_ = false;
      block_.clear();
      io_.send_raw({NAK});
      last_rx_ = now;
      next_request_ = now + config_.rom_request_interval;
    }
    return;
  }
  if (!started_ && now >= next_request_) {
    io_.send_raw({config_.rom_checksum_mode ? NAK : std::uint8_t{'C'}});
    next_request_ = now + config_.rom_request_interval;
  }
}

// Has to match the conditions in tick(): a deadline left out here could pass unnoticed, and max()
// means that no timer is running.
Clock::time_point BootRom::next_deadline() const {
  if (finished_) return Clock::time_point::max();
  if (in_block_) return last_rx_ + config_.frame_timeout;
  if (!started_) return next_request_;
  return Clock::time_point::max();
}

}  // namespace morvik::testing::sim
