/*
 * Pins the exact text of the two printable records and the zero start of the skip counters.
 */
#include "agent/morvik_agent_types.h"

#include <gtest/gtest.h>

namespace morvik::agent {
namespace {

TEST(MorvikAgentTypes, PrintedForms) {
  EXPECT_EQ(
      fmt::format(
          "{}",
          DeviceInfo{.app_version = 0x12, .protocol_version = 1, .ram_buffer_start = 0x200, .ram_buffer_size = 0x100}),
      "DeviceInfo(app_ver=0x0012, protocol_ver=0x0001, ram_buffer=0x00000200+0x00000100)");
  // Values wider than the padding must print whole: five digits against a minimum of four, nine
  // against eight.
  EXPECT_EQ(DeviceInfo({.app_version = 0x12345,
                        .protocol_version = 0xABCD,
                        .ram_buffer_start = 0x20000,
                        .ram_buffer_size = 0x123456789})
                .str(),
            "DeviceInfo(app_ver=0x12345, protocol_ver=0xABCD, ram_buffer=0x00020000+0x123456789)");
  EXPECT_EQ(fmt::format("{}", DiagnoTputResult{1, 20, 300}),
            "DiagnoTputResult(write_time_ram=1, erase_time_storage=20, write_time_storage=300)");
  // The recipe only adds to these counters, so a default-made record has to start at zero.
  const ProgramResult fresh;
  EXPECT_EQ(fresh.skiped_ff_size + fresh.skiped_ff_packets + fresh.skiped_ff_chunks, 0);
}

}  // namespace
}  // namespace morvik::agent
