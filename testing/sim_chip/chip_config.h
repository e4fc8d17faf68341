// Settings and injectable faults of the simulated chip.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "lib/bytes_utils.h"

namespace morvik::testing::sim {

struct ReceivedItem;

// What the chip runs after power-up or a reset.
enum class ChipMode {
  BOOT_ROM,  // the boot ROM waits for a loader image by XMODEM
  RESIDENT,  // the loader is stored on the chip and runs at once
};

struct MemoryRegion {
  std::uint32_t start = 0;
  std::uint32_t size = 0;
  std::uint64_t end() const { return std::uint64_t{start} + size; }
};

// Status bytes the loader answers with (0 is success).
namespace status {
inline constexpr std::uint8_t OK = 0;
inline constexpr std::uint8_t INVALID_PARAM = 1;
inline constexpr std::uint8_t CHECKSUM_FAIL = 2;
inline constexpr std::uint8_t UNSUPPORTED_SIZE = 9;
inline constexpr std::uint8_t MEMORY_ACCESS = 10;
inline constexpr std::uint8_t BAUDRATE_INVALID = 12;
}  // namespace status

// Faults a test (or the command line) can switch on. All are off by default.
struct ChipFaults {
  // Answers to this opcode carry this status byte (any value). A non-zero injected status means
  // the loader refused the command: it has no effect and its answer carries no return values
  // (write data still echoes its sequence number). An injected 0 reports success whatever
  // happened.
  std::map<std::uint16_t, std::uint8_t> status_for_opcode;
  bool wrong_seq_no = false;       // write-data answers echo the sequence number plus one
  bool wrong_xor = false;          // XOR-check answers carry a wrong XOR byte
  bool wrong_sha = false;          // SHA-256 answers carry a wrong first byte
  bool no_boot_event = false;      // the loader never sends its boot event
  Bytes garbage_before_answers;    // these bytes go out before every answer frame
  std::size_t split_frames = 0;    // > 0: every event frame goes out in pieces of this many bytes
  std::chrono::milliseconds split_pause{2};  // pause between those pieces
  bool answer_mode1 = false;       // mode-1 write-data and throughput packets get answers too
  int dump_length_delta = 0;       // > 0: zero bytes sent after a dump's range; < 0: bytes left out at its end
  int dump_bad_xor_event = -1;     // >= 0: this event (0 = first) of every dump has a wrong XOR
  std::int64_t silent_after_bytes = -1;  // >= 0: the chip sends nothing more after this many bytes
  int xmodem_nak_storm = 0;        // the boot ROM answers this many blocks with NAK, good or not
};

struct ChipConfig {
  ChipMode mode = ChipMode::BOOT_ROM;
  int rom_baudrate = 115200;     // the boot ROM's fixed rate
  int loader_baudrate = 115200;  // the loader's rate after it starts
  int min_baudrate = 1200;       // the baud-rate command accepts min..max
  int max_baudrate = 4000000;
  bool pacing = true;            // both directions run at baud/10 bytes per second
  // The boot event goes out once the host can read it: a host that opens the port discards what
  // arrived before it flushes its input, so after an open the event waits for that flush (or
  // five seconds, from a host that does not flush). A host that opens the port again before it
  // has sent the loader anything gets the event again: it was closing an earlier phase's port,
  // or had not opened this one yet, when the event went out.
  std::chrono::milliseconds boot_delay{100};  // from the end of an upload or a reset to the boot event
  bool boot_event_on_open = false;  // the running loader also sends its boot event when the host opens the port
  std::chrono::milliseconds open_event_delay{50};  // from that open to the event, at the earliest
  std::chrono::milliseconds rom_request_interval{1000};  // silence after which the ROM asks a sender to start
  bool rom_checksum_mode = false;  // the ROM asks with NAK (8-bit checksum) instead of 'C' (CRC-16)
  std::uint8_t rom_version = 0x10;  // the ROM's answer to 'V'
  std::chrono::milliseconds frame_timeout{1000};  // a partial frame or block is dropped after this silence

  MemoryRegion ram_buffer{0x00020000, 0x4000};
  MemoryRegion rram{0x00000000, 0x20000};
  MemoryRegion flash{0x00200000, 0x400000};

  std::uint16_t app_ver = 0x0102;
  std::uint16_t protocol_ver = 0x0001;
  std::uint8_t num_flash = 1;
  Bytes flash_ids{0x5A, 0x40, 0x16};  // identifier of that flash device
  std::string boot_app_ver = "Zorvane";
  std::size_t dump_piece = 240;  // data bytes per dump event (at most 245)

  // Writing this file resets the chip: "rom" (or "bboot") into the boot ROM, "normal" (or
  // "resident") into the stored loader, anything else into `mode`. Empty: not watched.
  std::filesystem::path reset_file;
  std::size_t log_limit = SIZE_MAX;  // oldest receive-log entries are dropped beyond this
  // Called on the chip's receive thread for every new receive-log entry; must be quick and must
  // not call back into the chip.
  std::function<void(const ReceivedItem&)> on_received;

  ChipFaults faults;
};

}  // namespace morvik::testing::sim
