/*
 * Keeps the chip's three memory regions as byte arrays and turns an address range into a pointer
 * inside one of them. The constructor refuses bad layouts, so the lookups can stop at the first
 * region that fits. Both lookups want the whole range in a single region and never join
 * neighbours.
 */
#include "testing/sim_chip/memory_model.h"

#include <fmt/format.h>

#include "error/plain_errors.h"

namespace morvik::testing::sim {

MemoryModel::MemoryModel(MemoryRegion ram_buffer, MemoryRegion rram, MemoryRegion flash)
    : regions_{Region{RAM, ram_buffer, {}}, Region{RRAM, rram, {}}, Region{FLASH, flash, {}}} {
  static constexpr const char* NAMES[] = {"RAM buffer", "RRAM", "flash"};
  for (std::size_t i = 0; i < regions_.size(); ++i) {
    const MemoryRegion& r = regions_[i].range;
    if (r.size == 0) throw error::ValueError(fmt::format("{} is empty", NAMES[i]));
    if (r.end() > (std::uint64_t{1} << 32)) throw error::ValueError(fmt::format("{} runs past 4 GiB", NAMES[i]));
    for (std::size_t j = 0; j < i; ++j) {
      const MemoryRegion& o = regions_[j].range;
      // The ranges are half-open, so regions that only touch are accepted: one ending at 0x1000
      // and one starting at 0x1000 do not overlap.
      if (r.start < o.end() && o.start < r.end()) {
        throw error::ValueError(fmt::format("{} overlaps {}", NAMES[i], NAMES[j]));
      }
    }
  }
  // RAM content is arbitrary after power-up; zero keeps runs reproducible. Storage is erased.
  regions_[0].bytes.assign(ram_buffer.size, 0x00);
  regions_[1].bytes.assign(rram.size, 0xFF);
  regions_[2].bytes.assign(flash.size, 0xFF);
}

std::uint8_t* MemoryModel::find(std::uint64_t address, std::uint64_t length, unsigned kinds) {
  return const_cast<std::uint8_t*>(static_cast<const MemoryModel*>(this)->find(address, length, kinds));
}

// The sum is formed in 64 bits so that it cannot wrap for 32-bit inputs: 0xFFFFFFF0 + 0x20 gives
// 0x100000010, past every region's end, not 0x10.
const std::uint8_t* MemoryModel::find(std::uint64_t address, std::uint64_t length, unsigned kinds) const {
  for (const Region& r : regions_) {
    if (!(r.kind & kinds)) continue;
    if (address >= r.range.start && address + length <= r.range.end()) {
      return r.bytes.data() + (address - r.range.start);
    }
  }
  return nullptr;
}

unsigned MemoryModel::kind_of(std::uint64_t address, std::uint64_t length) const {
  for (const Region& r : regions_) {
    if (address >= r.range.start && address + length <= r.range.end()) return r.kind;
  }
  return 0;
}

}  // namespace morvik::testing::sim
