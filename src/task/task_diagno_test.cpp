#include "task/task_diagno.h"

#include <gtest/gtest.h>

namespace morvik::task {
namespace {

TEST(DiagnoLines, RatesOnlyWhereATimeWasMeasured) {
  EXPECT_EQ(diagno_tput_line(250.0, 10000), "Diagno throughput time: 250.000 ms (40.000 kB/s)");
  EXPECT_EQ(diagno_tput_line(0.0, 0), "Diagno throughput time: 0.000 ms");
  EXPECT_EQ(diagno_latency_average_line("write_time_ram", 3.5, 4096), "  write_time_ram: 3.5 ms(1170.286 kB/s)");
  EXPECT_EQ(diagno_latency_average_line("erase_time_storage", 0.0, 4096), "  erase_time_storage: 0.0 ms");
}

}  // namespace
}  // namespace morvik::task
