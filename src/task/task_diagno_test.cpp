/*
 * Checks the diagnosis result lines as exact text, then runs both subcommands against a simulated
 * chip whose loader fails the diagnosis command. The first test needs no device; the second sets
 * up a new chip configuration and device run for each case.
 */
#include "task/task_diagno.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/device_run.h"
#include "testing/sim_chip/wire_codec.h"

namespace morvik::task {
namespace {

TEST(DiagnoLines, RatesOnlyWhereATimeWasMeasured) {
  EXPECT_EQ(diagno_tput_line(250.0, 10000), "Diagno throughput time: 250.000 ms (40.000 kB/s)");
  EXPECT_EQ(diagno_tput_line(0.0, 0), "Diagno throughput time: 0.000 ms");
  // 4096 / 3.5 is 1170.2857, shown with three decimals, while the time itself keeps one.
  EXPECT_EQ(diagno_latency_average_line("write_time_ram", 3.5, 4096), "  write_time_ram: 3.5 ms(1170.286 kB/s)");
  EXPECT_EQ(diagno_latency_average_line("erase_time_storage", 0.0, 4096), "  erase_time_storage: 0.0 ms");
}

// A loader that answers a diagnosis command with a failing status fails the task with that
// status's error and code, for the throughput test as for the latency test.
TEST(DiagnoStatus, AFailingStatusEndsTheTaskWithTheStatusError) {
  struct Case {
    std::vector<std::string> args;
    std::uint16_t opcode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"diagno_tput", "--data-len", "1000", "--count-group-packets", "2"},
       testing::sim::wire::OP_THROUGHPUT,
       "DiagnoTput response with status: 12"},
      {{"diagno_latency", "--rram-address", "0"}, testing::sim::wire::OP_LATENCY, "DiagnoLatency request with status: 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    testing::sim::ChipConfig config = testing::resident_loader_config();
    // Only the opcode of the case gets the failing status; 0x0C is the 12 in the expected
    // messages. The latency case passes RRAM address 0, which skips the RRAM rounds, so its
    // failing request comes from the flash rounds.
    config.faults.status_for_opcode[c.opcode] = 0x0C;
    testing::DeviceRun run(config);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--morvik-mode", "rram", "--max-full-process-retry-times", "0"});
    const testing::HostResult r = run.host(args);
    EXPECT_EQ(r.code, 101012) << r.text();
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find(c.error), std::string::npos) << r.text();
    // A failed run must print neither a result nor a completion line, as either would read as
    // success.
    EXPECT_EQ(r.out.find("Diagno throughput time"), std::string::npos) << r.text();
    EXPECT_EQ(r.out.find("Task Completed"), std::string::npos) << r.text();
  }
}

}  // namespace
}  // namespace morvik::task
