// morvikhost started with standard streams closed, as a service manager or a script with
// ">&- 2>&-" starts it: the files it opens must not take those numbers, so nothing meant for the
// console lands in the session log or on the serial port.
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/archive_tools.h"
#include "testing/device_run.h"
#include "testing/host_process.h"
#include "testing/morvikhost_run.h"
#include "testing/temp_dir.h"

namespace morvik::app {
namespace {

namespace fs = std::filesystem;
using testing::sim::ReceivedItem;

// Runs the program given after it with the descriptors named in `closing` (shell redirections
// such as ">&- 2>&-") closed; `before` runs first in the same shell (e.g. a ulimit).
testing::Wrapper with_closed(const std::string& closing, const std::string& before = ":") {
  return {"/bin/sh", "-c", before + "; exec \"$0\" \"$@\" " + closing};
}

// The lines of a session log that are not log records: a console line ("[hh:mm:ss] text",
// "Exit code: 0") or anything else that was written to the log's descriptor from outside.
std::vector<std::string> foreign_lines(const std::string& log) {
  static const std::regex record(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - [A-Z]+ - .*)");
  std::vector<std::string> foreign;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_match(line, record)) foreign.push_back(line);
  }
  return foreign;
}

TEST(ClosedStandardStreams, ConsoleLinesOfAShowStayOutOfTheSessionLog) {
  testing::TempDir dir;
  testing::make_qvr_fixture("meta_only", dir / "meta.qvr");
  for (const std::string closing : {">&- 2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closing);
    fs::remove_all(dir / "logs");
    const testing::HostResult r =
        testing::run_host({"qvr_show", "--qvr-path", "meta.qvr"}, dir.path(), std::chrono::seconds(120),
                          with_closed(closing));
    EXPECT_EQ(r.status, 0);
    const fs::path session = testing::only_folder(dir / "logs/tool", "_qvr_show_PID");
    ASSERT_FALSE(session.empty());
    const std::string log = testing::zstd_decompress(session / "tool_detail.log.zst");
    EXPECT_THAT(log, ::testing::HasSubstr("=== TaskShowQvr Task Started ==="));
    EXPECT_THAT(foreign_lines(log), ::testing::IsEmpty());
  }
}

TEST(ClosedStandardStreams, ChipSeesOnlyProtocolBytesWithAllThreeClosed) {
  struct Case {
    const char* name;
    std::string before;
    bool completes;  // the run programs the image and ends 0
  };
  const std::vector<Case> cases = {
      {"plain", ":", true},
      // Every log write fails, so error text goes to standard error: it must go nowhere.
      {"file-size limit of one block", "ulimit -f 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DeviceRun run(testing::resident_loader_config());
    const Bytes image = testing::random_bytes(20000, 5);
    run.write("image.bin", image);
    run.wrapper = with_closed("<&- >&- 2>&-", c.before);
    const testing::HostResult r =
        run.host({"prog_bin", "--bin-path", "image.bin", "--target-address", "0x200000", "--morvik-mode", "rram"});
    EXPECT_GT(run.chip->bytes_received(), 0u);
    // Bytes the chip could not take as any command: text that was meant for a console.
    std::string stray;
    for (const ReceivedItem& item : run.chip->received()) {
      if (item.kind == ReceivedItem::Kind::DISCARDED) stray.append(item.bytes.begin(), item.bytes.end());
    }
    EXPECT_EQ(stray, "");
    if (c.completes) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(run.chip->read_memory(0x200000, image.size()), image);
      EXPECT_THAT(foreign_lines(run.main_log()), ::testing::IsEmpty());
    }
  }
}

}  // namespace
}  // namespace morvik::app
