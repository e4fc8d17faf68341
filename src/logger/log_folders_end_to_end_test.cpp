// The run's own log files and folders in a working folder that others may write to: links planted
// where the next runs put their logs are never written through, and runs that share a process id
// and a second (as in containers, where every run is process 1) each get a folder of their own.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "testing/archive_tools.h"
#include "testing/host_process.h"
#include "testing/temp_dir.h"

namespace morvik::testing {
namespace {

namespace fs = std::filesystem;

// Process 1 of a new process namespace, as a run in a container is.
const Wrapper AS_PROCESS_ONE = {"/usr/bin/unshare", "-p", "-f", "--mount-proc"};

// The stamps of the next seconds (and the last one), as a run names its logs by.
std::vector<std::string> stamps_around_now(int seconds) {
  std::vector<std::string> out;
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now - 1; t <= now + seconds; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    out.emplace_back(buf);
  }
  return out;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// The real folders under logs/tool whose names end with `ending`.
std::vector<fs::path> folders_ending(const fs::path& tool, const std::string& ending) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(tool)) {
    if (!e.is_symlink() && e.is_directory() && e.path().filename().string().ends_with(ending)) out.push_back(e.path());
  }
  return out;
}

class LogFoldersEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    make_qvr_fixture("meta_only", dir / "a.qvr");
    write_file(dir / "victim.txt", "another user's file\n");
    fs::permissions(dir / "victim.txt", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(dir / "victim_dir");
    fs::create_directories(dir / "logs/tool");
  }

  void expect_victims_untouched() {
    EXPECT_EQ(read_file(dir / "victim.txt"), "another user's file\n");
    EXPECT_EQ(names_in(dir / "victim_dir"), std::set<std::string>{});
  }

  TempDir dir;
};

TEST_F(LogFoldersEndToEnd, PlantedLinksAreNeverWrittenThroughAndTheRunTakesNamesOfItsOwn) {
  enum Plant { STARTUP_LOG_LINK, DETAIL_LOG_LINK, SESSION_FOLDER_LINK };
  struct Row {
    Plant plant;
    std::vector<std::string> args;
    int code;
  };
  const std::vector<Row> rows = {
      // A usage error is logged before any session opens: into the start-up log.
      {STARTUP_LOG_LINK, {"qvr_show", "--no-such-option"}, 2},
      {DETAIL_LOG_LINK, {"qvr_show", "--qvr-path", "a.qvr"}, 0},
      {SESSION_FOLDER_LINK, {"qvr_show", "--qvr-path", "a.qvr"}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.plant));
    fs::remove_all(dir / "logs");
    fs::create_directories(dir / "logs/tool");
    const fs::path tool = dir / "logs/tool";
    for (const std::string& stamp : stamps_around_now(10)) {
      const std::string session = stamp + "_qvr_show_PID1";
      switch (row.plant) {
        case STARTUP_LOG_LINK:
          fs::create_symlink(dir / "victim.txt", tool / fmt::format("importing_{}_PID1.log", stamp));
          break;
        case DETAIL_LOG_LINK:
          fs::create_directory(tool / session);
          fs::create_symlink(dir / "victim.txt", tool / session / "tool_detail.log");
          fs::create_symlink(dir / "victim.txt", tool / session / "tool_detail.log.zst");
          break;
        case SESSION_FOLDER_LINK:
          fs::create_directory_symlink(dir / "victim_dir", tool / session);
          break;
      }
    }
    const HostResult r = run_host(row.args, dir.path(), std::chrono::seconds(60), AS_PROCESS_ONE);
    EXPECT_EQ(r.code, row.code) << r.text();
    expect_victims_untouched();

    if (row.plant == STARTUP_LOG_LINK) {
      // The start-up log took the next name and holds the run's record.
      std::vector<fs::path> logs;
      for (const auto& e : fs::directory_iterator(tool)) {
        if (!e.is_symlink() && e.path().filename().string().ends_with("_PID1_2.log")) logs.push_back(e.path());
      }
      ASSERT_EQ(logs.size(), 1u) << fmt::format("{}", fmt::join(names_in(tool), " "));
      EXPECT_NE(read_file(logs[0]).find("System exit: 2"), std::string::npos);
    } else {
      const std::vector<fs::path> own = folders_ending(tool, "_qvr_show_PID1_2");
      ASSERT_EQ(own.size(), 1u) << fmt::format("{}", fmt::join(names_in(tool), " "));
      EXPECT_EQ(names_in(own[0]), std::set<std::string>{"tool_detail.log.zst"});
      EXPECT_NE(zstd_decompress(own[0] / "tool_detail.log.zst").find("=== Script Commands ==="), std::string::npos);
    }
    if (row.plant == DETAIL_LOG_LINK) {
      for (const fs::path& planted : folders_ending(tool, "_qvr_show_PID1")) {
        EXPECT_EQ(names_in(planted), (std::set<std::string>{"tool_detail.log", "tool_detail.log.zst"}));
      }
    }
  }
}

TEST_F(LogFoldersEndToEnd, RunsWithOneProcessIdStartedTogetherEachGetAFolder) {
  make_qvr_fixture("meta_only", dir / "b.qvr");
  constexpr int ROUNDS = 4;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    HostProcess a({"qvr_show", "--qvr-path", "a.qvr"}, dir.path(), AS_PROCESS_ONE);
    HostProcess b({"qvr_show", "--qvr-path", "b.qvr"}, dir.path(), AS_PROCESS_ONE);
    const HostResult ra = a.wait(std::chrono::seconds(60));
    const HostResult rb = b.wait(std::chrono::seconds(60));
    EXPECT_EQ(ra.code, 0) << ra.text();
    EXPECT_EQ(rb.code, 0) << rb.text();
  }
  // Each run's log is in a folder of its own, and holds that run alone.
  const std::vector<fs::path> folders = folders_ending(dir / "logs/tool", "");
  ASSERT_EQ(folders.size(), 2u * ROUNDS);
  int with_a = 0;
  int with_b = 0;
  for (const fs::path& folder : folders) {
    ASSERT_EQ(names_in(folder), std::set<std::string>{"tool_detail.log.zst"}) << folder;
    const std::string log = zstd_decompress(folder / "tool_detail.log.zst");
    const bool a = log.find("a.qvr") != std::string::npos;
    const bool b = log.find("b.qvr") != std::string::npos;
    EXPECT_NE(a, b) << log;
    with_a += a;
    with_b += b;
  }
  EXPECT_EQ(with_a, ROUNDS);
  EXPECT_EQ(with_b, ROUNDS);
}

}  // namespace
}  // namespace morvik::testing
