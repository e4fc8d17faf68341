/*
 * Runs AsyncFileHandler::compress_log() on real files in a fresh temporary folder per case and
 * judges it by what is left there and what was printed. One test walks a table of settings and log
 * states and unpacks the results to compare them with the input; the other makes the output hit a
 * file size limit part-way. The compressor settings are static, so each row sets them anew and the
 * fixture resets them after each test.
 */
#include "logger/handler/log_compressor.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logger/handler/async_file_handler.h"
#include "testing/archive_tools.h"
#include "testing/file_size_limit.h"
#include "testing/temp_dir.h"

namespace morvik::logger::handler {
namespace {

namespace fs = std::filesystem;
using morvik::testing::read_file;
using morvik::testing::TempDir;
using morvik::testing::write_file;

// Several chunks of the zstd stream, with some UTF-8.
std::string sample_log() {
  std::string s;
  // The number after "café" varies from line to line: i = 1 gives 7919, i = 2 gives 15838 % 10007
  // = 5831. The whole text comes to more than 1 MiB.
  for (int i = 0; i < 20000; ++i) s += fmt::format("2025-09-01 13:45:02,123 - INFO - x.cpp:{} - café {}\n", i, i * 7919 % 10007);
  return s;
}

// Bytes that do not compress, so the compressed form is about as large as the input.
std::string incompressible(std::size_t n) {
  std::string s(n, '\0');
  // A fixed seed makes every run use the same bytes. It must not be zero, since shifts and xors
  // would then yield zeros for ever.
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class CompressionSettings : public ::testing::Test {
 protected:
  // Runs after a failed test as well, so settings do not leak into the next one.
  void TearDown() override {
    AsyncFileHandler::set_compressor_type(LogCompressorType::NONE);
    AsyncFileHandler::set_del_log_after_compress(true);
  }
};

using CompressLogTest = CompressionSettings;

TEST_F(CompressLogTest, PacksFinishedFilesAsTheSettingsSay) {
  // DIRECTORY puts a folder under the log's name: an entry that exists but cannot be compressed,
  // which drives the failure path.
  enum Log { MISSING, EMPTY, TEXT, DIRECTORY };
  struct Row {
    LogCompressorType type;
    bool del;
    Log log;
    bool stale_target;  // a compressed file of the target name exists before
    // The complete listing of the folder, so a leftover temporary file fails the row too.
    std::set<std::string> expect_files;
    std::string expect_stdout;
  };
  // An empty log yields no archive but still obeys `del`: it is gone in the ZSTD row and kept in
  // the SEVEN_ZIP row. A missing log prints nothing, whereas a directory prints the failure line
  // and stays despite `del`.
  const std::vector<Row> rows = {
      {LogCompressorType::NONE, true, TEXT, false, {"tool_detail.log"}, ""},
      {LogCompressorType::ZSTD, true, TEXT, true, {"tool_detail.log.zst"}, ""},
      {LogCompressorType::ZSTD, false, TEXT, false, {"tool_detail.log", "tool_detail.log.zst"}, ""},
      {LogCompressorType::SEVEN_ZIP, true, TEXT, true, {"tool_detail.log.7z"}, ""},
      {LogCompressorType::SEVEN_ZIP, false, TEXT, false, {"tool_detail.log", "tool_detail.log.7z"}, ""},
      {LogCompressorType::ZSTD, true, EMPTY, false, {}, ""},
      {LogCompressorType::SEVEN_ZIP, false, EMPTY, false, {"tool_detail.log"}, ""},
      {LogCompressorType::ZSTD, true, MISSING, false, {}, ""},
      {LogCompressorType::ZSTD, true, DIRECTORY, false, {"tool_detail.log"}, "Compress log to zstd failed\n"},
      {LogCompressorType::SEVEN_ZIP, true, DIRECTORY, false, {"tool_detail.log"}, "Compress log to 7z failed\n"},
  };
  const std::string content = sample_log();
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("type {} del {} log {}", enum_name(row.type), row.del, static_cast<int>(row.log)));
    TempDir dir;
    const fs::path log = dir / "tool_detail.log";
    if (row.log == EMPTY) write_file(log, "");
    if (row.log == TEXT) write_file(log, content);
    if (row.log == DIRECTORY) fs::create_directory(log);
    // The NONE row also gets ".zst", which has no effect because it asks for no stale target.
    const std::string suffix = row.type == LogCompressorType::SEVEN_ZIP ? ".7z" : ".zst";
    if (row.stale_target) write_file(dir / ("tool_detail.log" + suffix), "stale");

    // The MISSING row expects an empty folder at the end, so building the handler must not create
    // the log.
    AsyncFileHandler handler(log.string(), "a", "utf-8", /*delay=*/true);
    AsyncFileHandler::set_compressor_type(row.type);
    AsyncFileHandler::set_del_log_after_compress(row.del);
    ::testing::internal::CaptureStdout();
    // Failures are expected as a line on stdout; an exception escaping from here would fail the
    // test.
    handler.compress_log();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.expect_stdout);

    EXPECT_EQ(names_in(dir.path()), row.expect_files);
    if (row.log == TEXT && row.type == LogCompressorType::ZSTD) {
      EXPECT_EQ(morvik::testing::zstd_decompress(dir / "tool_detail.log.zst"), content);
    }
    if (row.log == TEXT && row.type == LogCompressorType::SEVEN_ZIP) {
      const auto entries = morvik::testing::seven_zip_list(dir / "tool_detail.log.7z");
      // Fatal on mismatch, because entries[0] is read next.
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].path, "tool_detail.log");
      // Only the start is compared, so the listing may add details after the method name.
      EXPECT_TRUE(entries[0].method.starts_with("LZMA2")) << entries[0].method;
      EXPECT_EQ(morvik::testing::seven_zip_extract(dir / "tool_detail.log.7z"), content);
    }
    if (!row.del && row.log == TEXT) {
      EXPECT_EQ(read_file(log), content);
    }
  }
}

TEST_F(CompressLogTest, FailurePartWayLeavesNoPartialFileUnderAnyName) {
  struct Row {
    LogCompressorType type;
    std::string message;
  };
  const std::vector<Row> rows = {
      {LogCompressorType::ZSTD, "Compress log to zstd failed\n"},
      {LogCompressorType::SEVEN_ZIP, "Compress log to 7z failed\n"},
  };
  // 1 MiB that hardly shrinks is about sixteen times the 64 KiB limit below, so both formats must
  // run into it.
  const std::string content = incompressible(1 << 20);
  for (const auto& row : rows) {
    SCOPED_TRACE(enum_name(row.type));
    TempDir dir;
    const fs::path log = dir / "retry_2.log";
    write_file(log, content);
    AsyncFileHandler handler(log.string(), "a", "utf-8", /*delay=*/true);
    AsyncFileHandler::set_compressor_type(row.type);
    AsyncFileHandler::set_del_log_after_compress(true);
    ::testing::internal::CaptureStdout();
    {
      // The inner block confines the limit to the compression; it is lifted before the results are
      // checked.
      const morvik::testing::FileSizeLimit limit(64 * 1024);  // the compressed output fails part-way
      handler.compress_log();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.message);
    // Deletion is switched on, yet a failed run must keep the log, since no compressed copy exists
    // to replace it.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"retry_2.log"});
    EXPECT_EQ(read_file(log), content);
  }
}

}  // namespace
}  // namespace morvik::logger::handler
