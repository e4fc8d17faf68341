/*
 * Cuts the host's byte stream into command frames, carries them out on the simulated memory and
 * sends the answers through ChipIo. Bytes collect in pending_ through feed(), which passes whole
 * frames to handle(); dump() and latency() do the longer commands for it. The caller is expected
 * to call tick() once next_deadline() is reached, so that a frame cut short does not swallow the
 * command after it. Memory is touched only under memory_mutex_, which is released before an answer
 * is sent. Injected faults are looked up per command, so a changed fault applies from the next
 * one.
 */
#include "testing/sim_chip/loader.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "testing/sim_chip/wire_codec.h"

namespace morvik::testing::sim {

using wire::le16;
using wire::le32;

Loader::Loader(ChipIo& io, const ChipConfig& config, MemoryModel& memory, std::mutex& memory_mutex)
    : io_(io), config_(config), memory_(memory), memory_mutex_(memory_mutex) {}

// Also forgets a failure kept from unanswered writes, which would otherwise surface in the first
// answered write after the reset.
void Loader::reset() {
  pending_.clear();
  kept_write_status_ = status::OK;
}

// Takes input in pieces of any size: one call may complete several frames or none. Afterwards
// pending_ is empty or begins with a command indicator. handle() gets a pointer into pending_, so
// nothing it calls may change that buffer.
void Loader::feed(const std::uint8_t* data, std::size_t n, Clock::time_point now) {
  if (n == 0) return;
  pending_.insert(pending_.end(), data, data + n);
  last_rx_ = now;
  std::size_t off = 0;
  for (;;) {
    const std::size_t first = off;
    while (off < pending_.size() && pending_[off] != wire::COMMAND_INDICATOR) ++off;
    if (off > first) io_.note_received(ReceivedItem::Kind::DISCARDED, pending_.data() + first, off - first);
    // The length byte is the fourth, so the frame's size is unknown before then. A length of 8
    // makes a frame of 12 bytes.
    if (pending_.size() - off < 4) break;
    const std::size_t need = 4 + std::size_t{pending_[off + 3]};
    if (pending_.size() - off < need) break;
    handle(pending_.data() + off, need);
    off += need;
  }
  // Erased once after the loop, which keeps the offsets valid while frames are handled and moves a
  // partial frame to the front.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(off));
}

// The silence counts from the last bytes fed, not from the frame's start, so a slow but steady
// frame survives. The comparison includes the deadline itself, so a caller that wakes exactly then
// does drop the bytes.
void Loader::tick(Clock::time_point now) {
  if (!pending_.empty() && now - last_rx_ >= config_.frame_timeout) {
    io_.note_received(ReceivedItem::Kind::DISCARDED, pending_.data(), pending_.size());
    pending_.clear();
  }
}

Clock::time_point Loader::next_deadline() const {
  return pending_.empty() ? Clock::time_point::max() : last_rx_ + config_.frame_timeout;
}

// The garbage goes out ahead of each frame, so a dump in several events has it before every one of
// them.
void Loader::send_answer_frame(Bytes frame) {
  const Bytes& garbage = io_.faults().garbage_before_answers;
  if (!garbage.empty()) io_.send_raw(garbage);
  io_.send_frame(std::move(frame));
}

void Loader::answer(std::uint16_t opcode, std::uint8_t status, ByteView params) {
  send_answer_frame(wire::command_complete(opcode, status, params));
}

// Times are rounded up to whole units. 5000 bytes take 1 ms in RAM; in flash 2 sectors give 40 ms
// and 20 pages give 8 ms; in RRAM clearing takes 2 ms and writing 3 ms.
Loader::LatencyTimes Loader::latency_times(bool flash, std::uint32_t length) {
  auto ceil_div = [](std::uint64_t a, std::uint64_t b) { return static_cast<std::uint32_t>((a + b - 1) / b); };
  // RAM takes 64 KiB per ms. Flash erases 4 KiB sectors in 20 ms each and programs 256-byte
  // pages in 0.4 ms; RRAM clears 4 KiB per ms and writes 2 KiB per ms.
  LatencyTimes t{};
  t.write_ram_ms = ceil_div(length, 64 * 1024);
  if (flash) {
    t.erase_storage_ms = 20 * ceil_div(length, 4096);
    // 0.4 ms is taken as 2/5 to stay in integers: 3 pages give 6/5, rounded up to 2 ms.
    t.write_storage_ms = ceil_div(std::uint64_t{ceil_div(length, 256)} * 2, 5);
  } else {
    t.erase_storage_ms = ceil_div(length, 4096);
    t.write_storage_ms = ceil_div(length, 2048);
  }
  return t;
}

void Loader::handle(const std::uint8_t* f, std::size_t n) {
  io_.note_received(ReceivedItem::Kind::COMMAND, f, n);
  const std::uint16_t op = le16(f + 1);
  const std::size_t plen = f[3];
  const std::uint8_t* p = f + 4;
  const ChipFaults& faults = io_.faults();
  // An empty optional means no injection, which differs from an injected 0: that one hides a real
  // failure.
  std::optional<std::uint8_t> forced;
  if (auto it = faults.status_for_opcode.find(op); it != faults.status_for_opcode.end()) forced = it->second;
  const bool refused = forced && *forced != status::OK;
  auto reported = [&](std::uint8_t real) { return forced ? *forced : real; };

  switch (op) {
    case wire::OP_INFO: {
      // One test serves both cases: for a refused command reported() ignores its argument and
      // returns the injected status.
      if (refused || plen != 0) return answer(op, reported(status::INVALID_PARAM));
      Bytes params;
      wire::put_le16(params, config_.app_ver);
      wire::put_le16(params, config_.protocol_ver);
      wire::put_le32(params, config_.ram_buffer.start);
      wire::put_le32(params, config_.ram_buffer.size);
      params.push_back(static_cast<std::uint8_t>(config_.num_flash));
      params.insert(params.end(), config_.flash_ids.begin(), config_.flash_ids.end());
      return answer(op, reported(status::OK), params);
    }
    case wire::OP_BLOCK_CLEAN: {
      if (refused || plen != 8) return answer(op, reported(status::INVALID_PARAM));
      std::uint8_t real = status::MEMORY_ACCESS;
      {
        std::lock_guard lock(memory_mutex_);
        if (std::uint8_t* m = memory_.find(le32(p), le32(p + 4), MemoryModel::ANY)) {
          std::memset(m, 0xFF, le32(p + 4));
          real = status::OK;
        }
      }
      return answer(op, reported(real));
    }
    case wire::OP_BAUDRATE: {
      if (refused || plen != 6) return answer(op, reported(status::INVALID_PARAM));
      const std::uint32_t baud = le32(p);
      const bool valid = baud >= static_cast<std::uint32_t>(config_.min_baudrate) &&
                         baud <= static_cast<std::uint32_t>(config_.max_baudrate);
      answer(op, reported(valid ? status::OK : status::BAUDRATE_INVALID));
      // Queued after the answer, so the answer still leaves at the old rate. The test uses the
      // real result: an injected 0 reports success for a rate out of range, but the line stays as
      // it is.
      if (valid) io_.switch_baudrate(static_cast<int>(baud), std::chrono::microseconds(le16(p + 4)));
      return;
    }
    case wire::OP_WRITE_DATA: {
      // mode at 0, address at 1..4, seq_no at 5, data_length at 6, data from 7, then the XOR.
      const std::uint8_t mode = plen >= 1 ? p[0] : 0;
      const bool known_mode = mode == 1 || mode == 2;
      const bool wanted = mode == 2 || !known_mode || faults.answer_mode1;
      std::uint8_t real;
      if (refused) {
        // This length test comes first because p[6] lies outside a shorter frame. 16 data bytes
        // need plen 24: 7 bytes before the data, the data and the XOR.
        real = *forced;
      } else if (plen < 7 || plen != 8 + std::size_t{p[6]}) {
        real = status::INVALID_PARAM;
      } else if (wire::xor_of(f, n) != 0) {
        real = status::CHECKSUM_FAIL;
      } else if (!known_mode) {
        real = status::INVALID_PARAM;
      } else {
        std::lock_guard lock(memory_mutex_);
        std::uint8_t* m = memory_.find(le32(p + 1), p[6], MemoryModel::RAM);
        if (m) std::memcpy(m, p + 7, p[6]);
        real = m ? status::OK : status::MEMORY_ACCESS;
      }
      if (!wanted) {
        // An unanswered write keeps its failure for the next answered one. Only the first is kept:
        // a checksum failure followed by a memory failure is later reported as the checksum
        // failure.
        if (real != status::OK && kept_write_status_ == status::OK) kept_write_status_ = real;
        return;
      }
      // The write's own failure goes before a kept one. The kept status is cleared even when it
      // was not the one reported, so it never reaches a second answer.
      std::uint8_t st = forced ? *forced : (real != status::OK ? real : kept_write_status_);
      kept_write_status_ = status::OK;
      // The frame ended before its sequence number, so there is none to echo.
      if (plen < 6) return answer(op, st);
      const std::uint8_t seq = static_cast<std::uint8_t>(p[5] + (faults.wrong_seq_no ? 1 : 0));
      return answer(op, st, ByteView(&seq, 1));
    }
    case wire::OP_APPLY: {
      if (refused || plen != 12) return answer(op, reported(status::INVALID_PARAM));
      const std::uint32_t length = le32(p + 8);
      std::uint8_t real = status::MEMORY_ACCESS;
      {
        std::lock_guard lock(memory_mutex_);
        const std::uint8_t* src = memory_.find(le32(p), length, MemoryModel::RAM);
        std::uint8_t* dst = memory_.find(le32(p + 4), length, MemoryModel::STORAGE);
        // Both ranges must be valid before a byte moves, so a failed apply leaves storage
        // unchanged.
        if (src && dst) {
          std::memmove(dst, src, length);
          real = status::OK;
        }
      }
      return answer(op, reported(real));
    }
    case wire::OP_XOR_CHECK: {
      if (refused || plen != 8) return answer(op, reported(status::INVALID_PARAM));
      // Empty means the range is outside memory; an XOR of 0 is a valid result.
      std::optional<std::uint8_t> x;
      {
        std::lock_guard lock(memory_mutex_);
        if (const std::uint8_t* m = memory_.find(le32(p), le32(p + 4), MemoryModel::ANY)) x = wire::xor_of(m, le32(p + 4));
      }
      if (!x) return answer(op, reported(status::MEMORY_ACCESS));
      Bytes frame = wire::command_complete(op, reported(status::OK), Bytes{0});
      // Chosen so that the XOR over the whole answer equals the memory's XOR, hence computed after
      // the other bytes are in place. If those give 0x3C and memory gives 0x5A, the last byte is
      // 0x66.
      frame.back() = static_cast<std::uint8_t>(*x ^ wire::xor_of(frame.data(), frame.size() - 1) ^
                                               (faults.wrong_xor ? 0x01 : 0x00));
      return send_answer_frame(std::move(frame));
    }
    case wire::OP_SHA256: {
      if (refused || plen != 8) return answer(op, reported(status::INVALID_PARAM));
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int digest_len = 0;
      bool ok = false;
      {
        std::lock_guard lock(memory_mutex_);
        if (const std::uint8_t* m = memory_.find(le32(p), le32(p + 4), MemoryModel::ANY)) {
          ok = EVP_Digest(m, le32(p + 4), digest, &digest_len, EVP_sha256(), nullptr) == 1 && digest_len >= 16;
        }
      }
      if (!ok) return answer(op, reported(status::MEMORY_ACCESS));
      if (faults.wrong_sha) digest[0] ^= 0xFF;
      // Only the first 16 of the digest's 32 bytes are sent.
      return answer(op, reported(status::OK), ByteView(digest, 16));
    }
    case wire::OP_DUMP: {
      if (refused || plen != 8) return answer(op, reported(status::INVALID_PARAM));
      return dump(op, le32(p), le32(p + 4), forced.value_or(status::OK));
    }
    case wire::OP_THROUGHPUT: {
      // mode at 0, data_len at 1, data from 2, then the XOR.
      const std::uint8_t mode = plen >= 1 ? p[0] : 0;
      const bool known_mode = mode == 1 || mode == 2;
      // Unlike a write, an unanswered throughput packet leaves no status behind for a later
      // answer.
      if (!(mode == 2 || !known_mode || faults.answer_mode1)) return;
      std::uint8_t real = status::OK;
      if (plen < 2 || plen != 3 + std::size_t{p[1]}) {
        real = status::INVALID_PARAM;
      } else if (wire::xor_of(f, n) != 0) {
        real = status::CHECKSUM_FAIL;
      } else if (!known_mode) {
        real = status::INVALID_PARAM;
      }
      return answer(op, reported(real));
    }
    case wire::OP_LATENCY: {
      if (refused || plen != 9) return answer(op, reported(status::INVALID_PARAM));
      return latency(p, forced);
    }
    default:
      return answer(op, reported(status::INVALID_PARAM));
  }
}

// Copies the range under the lock and sends from the copy, so the events show one moment of memory
// and the lock is not held while they are queued.
void Loader::dump(std::uint16_t op, std::uint32_t start, std::uint32_t length, std::uint8_t status_override) {
  const ChipFaults& faults = io_.faults();
  Bytes data;
  bool inside = false;
  {
    std::lock_guard lock(memory_mutex_);
    if (const std::uint8_t* m = memory_.find(start, length, MemoryModel::ANY)) {
      data.assign(m, m + length);
      inside = true;
    }
  }
  // Outside memory: one event with the failure and nothing else.
  if (!inside) return answer(op, status_override != status::OK ? status_override : status::MEMORY_ACCESS);
  if (faults.dump_length_delta > 0) {
    data.insert(data.end(), static_cast<std::size_t>(faults.dump_length_delta), 0x00);
  } else if (faults.dump_length_delta < 0) {
    // The cut is limited to what is there; otherwise the unsigned subtraction would wrap.
    data.resize(data.size() - std::min(data.size(), static_cast<std::size_t>(-faults.dump_length_delta)));
  }
  // The lower bound keeps the loop below moving forward.
  const std::size_t piece = std::clamp<std::size_t>(config_.dump_piece, 1, 245);
  std::size_t off = 0;
  int index = 0;
  // Runs at least once, so a dump left without data still gets one event with count 0. 500 bytes
  // in pieces of 240 go out as 240, 240 and 20, at offsets 0, 240 and 480.
  do {
    const std::size_t count = std::min(piece, data.size() - off);
    Bytes params;
    params.reserve(6 + count);
    wire::put_le32(params, static_cast<std::uint32_t>(start + off));
    params.push_back(static_cast<std::uint8_t>(count));
    params.insert(params.end(), data.begin() + static_cast<std::ptrdiff_t>(off),
                  data.begin() + static_cast<std::ptrdiff_t>(off + count));
    params.push_back(0);
    Bytes frame = wire::command_complete(op, status_override, params);
    frame.back() = static_cast<std::uint8_t>(wire::xor_of(frame.data(), frame.size() - 1) ^
                                             (index == faults.dump_bad_xor_event ? 0x01 : 0x00));
    send_answer_frame(std::move(frame));
    off += count;
    ++index;
  } while (off < data.size());
}

void Loader::latency(const std::uint8_t* p, std::optional<std::uint8_t> forced) {
  const std::uint8_t pattern = p[0];
  const std::uint32_t start = le32(p + 1);
  const std::uint32_t length = le32(p + 5);
  std::uint8_t real = status::OK;
  LatencyTimes t{};
  {
    std::lock_guard lock(memory_mutex_);
    const unsigned kind = memory_.kind_of(start, length);
    if (!(kind & MemoryModel::STORAGE)) {
      real = status::MEMORY_ACCESS;
    } else if (length > memory_.ram_buffer().size) {
      real = status::UNSUPPORTED_SIZE;
    } else {
      // The checks above are what let both lookups go without a null test: the length fits the RAM
      // buffer and the range lies in storage.
      std::memset(memory_.find(memory_.ram_buffer().start, length, MemoryModel::RAM), pattern, length);
      std::uint8_t* storage = memory_.find(start, length, MemoryModel::STORAGE);
      std::memset(storage, 0xFF, length);
      std::memset(storage, pattern, length);
      t = latency_times(kind == MemoryModel::FLASH, length);
    }
  }
  const std::uint8_t st = forced ? *forced : real;
  if (real != status::OK) return answer(wire::OP_LATENCY, st);
  const std::uint64_t total_ms = std::uint64_t{t.write_ram_ms} + t.erase_storage_ms + t.write_storage_ms;
  // Waits with the lock released. False means the chip is stopping or resetting, so the answer is
  // dropped. For 5000 bytes of flash the wait is 1 + 40 + 8 = 49 ms.
  if (!io_.busy_for(std::chrono::milliseconds(total_ms))) return;
  Bytes params;
  wire::put_le32(params, t.write_ram_ms);
  wire::put_le32(params, t.erase_storage_ms);
  wire::put_le32(params, t.write_storage_ms);
  answer(wire::OP_LATENCY, st, params);
}

}  // namespace morvik::testing::sim
