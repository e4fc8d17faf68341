// What the chip's two programs (boot ROM and loader) need from the chip around them: a way to
// send bytes, to change the line's rate, to note what they received and to be busy for a while.
#pragma once

#include <chrono>
#include <cstdint>

#include "lib/bytes_utils.h"
#include "testing/sim_chip/chip_config.h"

namespace morvik::testing::sim {

using Clock = std::chrono::steady_clock;

// One entry of the chip's receive log.
struct ReceivedItem {
  enum class Kind {
    COMMAND,       // a whole loader command frame
    DISCARDED,     // bytes the loader dropped outside any frame, or a partial frame or block
    ROM_BYTE,      // a byte the boot ROM took outside a block ('U', CAN, 'V', EOT, ...)
    XMODEM_BLOCK,  // a whole XMODEM block, header to check bytes
  };
  Kind kind;
  Bytes bytes;
  Clock::time_point at;
};

class ChipIo {
 public:
  virtual ~ChipIo() = default;
  // Bytes that go out as they are (ROM answers, garbage).
  virtual void send_raw(Bytes bytes) = 0;
  // One event frame (may be split by a fault).
  virtual void send_frame(Bytes frame) = 0;
  // After everything queued so far has left, waits `delay` and moves the line to `baudrate`.
  virtual void switch_baudrate(int baudrate, std::chrono::microseconds delay) = 0;
  virtual void note_received(ReceivedItem::Kind kind, const std::uint8_t* data, std::size_t n) = 0;
  virtual const ChipFaults& faults() const = 0;
  // The program is busy (nothing is received meanwhile). False when the chip stops or resets.
  virtual bool busy_for(std::chrono::microseconds duration) = 0;
};

}  // namespace morvik::testing::sim
