// A simulated chip on the far end of a pseudo-terminal pair: its boot ROM (XMODEM upload of the
// loader image) and the loader program (the vendor HCI commands), with a memory model, a line
// that behaves like a UART, a reset trigger, fault injection and a log of what it received.
//
//   PtyPair pty;
//   ChipConfig config;
//   config.mode = ChipMode::RESIDENT;
//   SimChip chip(pty, config);          // runs at once on its own threads
//   ... the host opens pty.port() ...
//   chip.pull_reset();                  // the loader restarts and sends its boot event
//   chip.read_memory(0x200000, 16);
//
// Threads: a receive thread runs the ROM or the loader and their timers; an output thread puts
// their answers on the line. The chip can be stopped (or destroyed) at any moment. The PtyPair
// must outlive the chip and must not vanish() while it runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "testing/pty_pair.h"
#include "testing/sim_chip/chip_config.h"
#include "testing/sim_chip/chip_io.h"

namespace morvik::testing::sim {

enum class ChipState {
  BOOT_ROM,  // waiting for (or receiving) a loader image
  BOOTING,   // an image arrived or a reset was pulled: the loader starts after the boot delay
  LOADER,    // the loader runs
};

class SimChip {
 public:
  // Starts the chip in config.mode. Throws ValueError for a bad memory layout.
  explicit SimChip(PtyPair& line, ChipConfig config = {});
  ~SimChip();
  SimChip(const SimChip&) = delete;
  SimChip& operator=(const SimChip&) = delete;

  // Stops both threads; safe at any time and more than once.
  void stop();

  // Replaces the active faults. The silence budget counts from this call.
  void set_faults(const ChipFaults& faults);
  ChipFaults faults() const;

  // The reset trigger. Into the boot ROM, or into the stored loader (which then sends its boot
  // event after the boot delay); without an argument into the configured mode. Output not yet
  // sent is lost. Returns once the chip has taken the reset.
  void pull_reset(std::optional<ChipMode> into = std::nullopt);

  ChipState state() const;
  // The chip's own line rate at the moment.
  int baudrate() const;
  // Boot events put on the line so far.
  std::size_t boot_events_sent() const;
  // A boot event waits for the host that has opened the port to flush its input.
  bool boot_event_held() const;
  std::uint64_t bytes_sent() const;
  std::uint64_t bytes_received() const;

  // Memory read-back and preset, over the RAM buffer, RRAM and flash. A range outside them
  // throws ValueError.
  Bytes read_memory(std::uint32_t address, std::size_t length) const;
  void write_memory(std::uint32_t address, ByteView data);
  // The data of the XMODEM blocks the boot ROM has taken since it was last entered.
  Bytes xmodem_image() const;

  // What the chip received, oldest first.
  std::vector<ReceivedItem> received() const;
  std::vector<Bytes> received_commands() const;
  // Polls `condition` until it holds or the time-out passes.
  bool wait_until(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  const ChipConfig& config() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvik::testing::sim
