// The loader program: takes H4 command packets and answers with Command Complete events.
//
// Framing: bytes before a command indicator (0x01) are dropped; a command is complete when its
// four header bytes and `plen` parameter bytes have arrived. A partial command is dropped after
// the frame time-out without a new byte.
//
// Commands (all addresses and lengths are checked against the memory model; a range outside it
// is refused with MEMORY_ACCESS, a wrong parameter length with INVALID_PARAM):
//   F870 information   versions, RAM buffer start and size, flash count and identifiers
//   F871 block clean   the range reads 0xFF afterwards (RAM buffer, RRAM or flash)
//   F872 baud rate     answered at the old rate; the line moves to the new rate after the
//                      answer has left plus `delay_time_us`; a rate outside the configured
//                      bounds is refused with BAUDRATE_INVALID
//   F873 write data    into the RAM buffer; the XOR of the whole packet must be 0
//                      (CHECKSUM_FAIL otherwise); mode 2 is answered with the sequence number,
//                      mode 1 is not. A failure of a mode-1 packet cannot be answered, so it is
//                      kept and reported by the next mode-2 answer
//   F874 apply         copies a RAM-buffer range to RRAM or flash
//   F875 XOR check     XOR of the range, further XOR-ed with the 7 answer bytes before it
//   F876 SHA-256       the first 16 bytes of the digest of the range
//   F877 dump          a series of events of at most `dump_piece` data bytes each; a length of
//                      0 gets one empty event
//   F880 throughput    checks the packet's XOR; mode 2 is answered, mode 1 is not
//   F881 latency       fills the RAM buffer with the pattern, erases and writes the storage
//                      range, is busy for the modelled time and reports the three times
// Other opcodes are answered with INVALID_PARAM.
//
// Runs on the chip's receive thread only.
#pragma once

#include <mutex>

#include "testing/sim_chip/chip_io.h"
#include "testing/sim_chip/memory_model.h"

namespace morvik::testing::sim {

class Loader {
 public:
  Loader(ChipIo& io, const ChipConfig& config, MemoryModel& memory, std::mutex& memory_mutex);

  // A fresh start: no partial command, no kept failure.
  void reset();
  void feed(const std::uint8_t* data, std::size_t n, Clock::time_point now);
  void tick(Clock::time_point now);
  Clock::time_point next_deadline() const;

  // The modelled durations of a latency test, in milliseconds.
  struct LatencyTimes {
    std::uint32_t write_ram_ms, erase_storage_ms, write_storage_ms;
  };
  static LatencyTimes latency_times(bool flash, std::uint32_t length);

 private:
  void handle(const std::uint8_t* frame, std::size_t n);
  void answer(std::uint16_t opcode, std::uint8_t status, ByteView params = {});
  void send_answer_frame(Bytes frame);
  std::uint8_t write_data(const std::uint8_t* f, std::size_t plen, bool& answer_wanted, std::uint8_t& seq);
  void dump(std::uint16_t opcode, std::uint32_t start, std::uint32_t length, std::uint8_t status_override);
  void latency(const std::uint8_t* f, std::optional<std::uint8_t> forced);

  ChipIo& io_;
  const ChipConfig& config_;
  MemoryModel& memory_;
  std::mutex& memory_mutex_;
  Bytes pending_;
  Clock::time_point last_rx_{};
  std::uint8_t kept_write_status_ = 0;
};

}  // namespace morvik::testing::sim
