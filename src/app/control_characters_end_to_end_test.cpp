// Names and option values that hold control characters (ESC, BEL, a line feed): the built
// morvikhost shows them escaped on the console and in its logs, so that no terminal obeys a
// sequence of them and no line of theirs passes for one of the program's.
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/archive_tools.h"
#include "testing/host_process.h"
#include "testing/temp_dir.h"

namespace morvik::app {
namespace {

namespace fs = std::filesystem;

// Every log file that a run left below `dir`/logs (a fail copy too), compressed or not.
std::string all_logs(const fs::path& dir) {
  std::string logs;
  for (const auto& e : fs::recursive_directory_iterator(dir / "logs")) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".log")) logs += testing::read_file(e.path());
    if (name.ends_with(".log.zst")) logs += testing::zstd_decompress(e.path());
  }
  return logs;
}

// What a terminal would see of `text` once the program's own colours (on the exit code line) are
// taken out: no ESC, no BEL, and no line that starts with `forged`.
void expect_harmless(const std::string& where, const std::string& text, const std::string& forged) {
  static const std::regex colour("\x1b\\[[0-9;]*m");
  const std::string plain = std::regex_replace(text, colour, "");
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << where << ":\n" << text;
  EXPECT_EQ(plain.find('\x07'), std::string::npos) << where << ":\n" << text;
  std::istringstream lines(plain);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind(forged, 0), 0u) << where << ": a forged line: " << line;
  }
}

TEST(ControlCharactersEndToEnd, NamesAndOptionValuesReachTheConsoleAndTheLogsEscaped) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    long long code;
    std::string shown;  // the value as the console or a log shows it
    std::string forged;
  };
  const std::string archive_name = "bad\x1b]0;TITLE\x07\nFAKE.qvr";
  const std::string extra_info = "app\x1b[2J\nFORGED-INFO";
  const std::string port = "port\x1b[2J\nFORGED-PORT";
  const std::vector<Case> cases = {
      // The parse error names the archive.
      {"an archive's file name",
       {"qvr_show", "--qvr-path", archive_name},
       1000000,
       "Error parsing message with type 'Archive' from 'bad\\x1b]0;TITLE\\x07\\nFAKE.qvr'",
       "FAKE.qvr"},
      // The log's "Args: Namespace(...)" line shows every option value.
      {"an --extra-info",
       {"qvr_append_rram_bin", "--input-qvr-path", "in.qvr", "--output-qvr-path", "out.qvr", "--bin-path", "in.bin",
        "--address", "0", "--extra-info", extra_info},
       0,
       "extra_info='app\\x1b[2J\\x0aFORGED-INFO'",
       "FORGED-INFO"},
      // "Morvik serial: ..." and the error of the port that cannot be opened.
      {"a --serial",
       {"prog_bin", "--bin-path", "in.bin", "--target-address", "0x200000", "--morvik-mode", "rram", "--serial", port,
        "--max-full-process-retry-times", "0"},
       102001,
       "Morvik serial: port\\x1b[2J\\x0aFORGED-PORT",
       "FORGED-PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::write_file(dir / archive_name, "\x0e");  // wire type 6: not an archive
    testing::make_qvr_fixture("meta_only", dir / "in.qvr");
    testing::write_file(dir / "in.bin", "abc");
    fs::create_directory(dir / "binfile");
    testing::write_file(dir / "binfile" / "morvik.bin", "loader");
    const testing::HostResult r = testing::run_host(c.args, dir.path());
    EXPECT_EQ(r.code, c.code) << r.text();
    const std::string logs = all_logs(dir.path());
    EXPECT_NE((r.out + logs).find(c.shown), std::string::npos) << r.text() << logs;
    expect_harmless("standard output", r.out, c.forged);
    expect_harmless("standard error", r.err, c.forged);
    expect_harmless("the logs", logs, c.forged);
  }
}

}  // namespace
}  // namespace morvik::app
