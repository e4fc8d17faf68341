// The chip's memory as the loader sees it: its RAM buffer and two storages, flash and RRAM,
// each a byte array at a configured address. Storage starts erased (0xFF). Not thread-safe: the
// owner locks.
#pragma once

#include <array>
#include <cstdint>

#include "lib/bytes_utils.h"
#include "testing/sim_chip/chip_config.h"

namespace morvik::testing::sim {

class MemoryModel {
 public:
  enum Kind : unsigned { RAM = 1, RRAM = 2, FLASH = 4, STORAGE = RRAM | FLASH, ANY = RAM | RRAM | FLASH };

  // Throws ValueError when regions overlap or one is empty or runs past 4 GiB.
  MemoryModel(MemoryRegion ram_buffer, MemoryRegion rram, MemoryRegion flash);

  // The bytes of [address, address + length) when the whole range lies in one region of the
  // given kinds; nullptr otherwise. A zero length needs an address inside or at the end of such
  // a region.
  std::uint8_t* find(std::uint64_t address, std::uint64_t length, unsigned kinds);
  const std::uint8_t* find(std::uint64_t address, std::uint64_t length, unsigned kinds) const;
  // The kind of the region that holds the range, 0 when none does.
  unsigned kind_of(std::uint64_t address, std::uint64_t length) const;

  const MemoryRegion& ram_buffer() const { return regions_[0].range; }

 private:
  struct Region {
    Kind kind;
    MemoryRegion range;
    Bytes bytes;
  };
  std::array<Region, 3> regions_;
};

}  // namespace morvik::testing::sim
