/*
 * Checks the logging core and the console formatter, with capture handlers or a temporary file as
 * the outlet. The registry is process-wide and keeps its loggers, so the LoggingCore tests use
 * logger names of their own, and the fixture puts levels, handlers and propagate flags back after
 * each one.
 */
#include "logger/logging.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "error/zorvane_error.h"
#include "logger/color_format.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace morvik::logging {
namespace {

class LoggingCore : public ::testing::Test {
 protected:
  void TearDown() override { reset_configuration(); }
};

TEST_F(LoggingCore, DottedHierarchyLevelsAndPropagation) {
  // A child created before its parent is re-attached to it.
  Logger& child = get_logger("lt_a.b.c");
  Logger& parent = get_logger("lt_a.b");
  EXPECT_EQ(child.parent(), &parent);
  EXPECT_EQ(parent.parent(), &root_logger());

  auto root_cap = std::make_shared<testing::CaptureHandler>();
  auto parent_cap = std::make_shared<testing::CaptureHandler>(WARNING);
  root_logger().add_handler(root_cap);
  root_logger().set_level(INFO);
  parent.add_handler(parent_cap);

  // child and parent have no level of their own, so the root's INFO (20) applies and the debug
  // call (10) is dropped at once. The info record reaches root_cap but not parent_cap, whose own
  // level is 30.
  child.debug("hidden {}", 1);
  child.info("shown {}", 2);
  child.warning("both");
  EXPECT_EQ(root_cap->messages(), (std::vector<std::string>{"shown 2", "both"}));
  EXPECT_EQ(parent_cap->messages(), std::vector<std::string>{"both"});

  parent.set_propagate(false);
  child.error("stops at parent");
  EXPECT_EQ(root_cap->messages().size(), 2u);
  EXPECT_EQ(parent_cap->messages().back(), "stops at parent");
}

TEST_F(LoggingCore, NoTextIsBuiltForALoggerWithoutOutlet) {
  Logger& quiet = get_logger("lt_quiet");
  quiet.set_level(DEBUG);
  quiet.set_propagate(false);
  // With no handler in reach the last-resort level counts, so the threshold is max(10, 30) = 30
  // although the logger itself admits DEBUG.
  EXPECT_FALSE(quiet.is_enabled_for(DEBUG));
  auto cap = std::make_shared<testing::CaptureHandler>();
  quiet.add_handler(cap);
  EXPECT_TRUE(quiet.is_enabled_for(DEBUG));
  // A change to a handler, not just to the logger, must also drop the cached threshold, which goes
  // from 10 to 20.
  cap->set_level(INFO);
  EXPECT_FALSE(quiet.is_enabled_for(DEBUG));
  EXPECT_TRUE(quiet.is_enabled_for(INFO));
}

TEST_F(LoggingCore, RegistryKeepsFirstUseOrder) {
  get_logger("lt_order.first");
  get_logger("lt_order.second");
  get_logger("lt_order.first");
  std::vector<std::string> names;
  for (Logger* l : all_loggers()) {
    // Loggers made by other tests stay in the registry, so the list is narrowed to this test's
    // prefix.
    if (l->name().rfind("lt_order.", 0) == 0) names.push_back(l->name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"lt_order.first", "lt_order.second"}));
}

TEST_F(LoggingCore, RecordsCarrySourcePositionAndAttachedErrors) {
  testing::ScopedLogCapture capture("lt_src");
  auto& log = get_logger("lt_src");
  // Must stay directly above the log call, whose line it predicts.
  const int line = __LINE__ + 1;
  log.info("here");
  try {
    throw error::PacketModuleError("Timeout waiting for packet", error::PacketModuleErrorCode::READ_UNTIL_TIMEOUT);
  } catch (...) {
    log.exception("failed");
  }
  const auto records = capture.handler->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].filename(), "logging_test.cpp");
  EXPECT_EQ(records[0].lineno, line);
  ASSERT_TRUE(records[1].exc_info);
  EXPECT_EQ(records[1].exc_info->report(), "PacketModuleError: [Error #104001] Timeout waiting for packet");
}

TEST_F(LoggingCore, DetailedLayoutAndFileHandler) {
  testing::TempDir dir;
  auto handler = std::make_shared<FileHandler>((dir / "sub.log").string(), "a", "utf-8", true);
  EXPECT_FALSE(std::filesystem::exists(dir / "sub.log"));  // delayed open
  handler->set_formatter(
      std::make_shared<StandardFormatter>("%(asctime)s - %(levelname)s - %(filename)s:%(lineno)d - %(message)s"));
  auto& log = get_logger("lt_file");
  log.set_level(DEBUG);
  log.add_handler(handler);
  log.debug("first");
  log.warning("second");
  // The logger holds the handler until TearDown, so the file is closed by hand before it is read.
  handler->close();
  const std::string text = testing::read_file(dir / "sub.log");
  const std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (DEBUG|WARNING) - logging_test\.cpp:\d+ - (first|second)\n)");
  std::smatch m;
  std::string rest = text;
  int lines = 0;
  // match_continuous ties each match to the start of rest, so stray text between lines ends the
  // loop and shows up in the checks below.
  while (std::regex_search(rest, m, line, std::regex_constants::match_continuous)) {
    rest = m.suffix();
    ++lines;
  }
  EXPECT_EQ(lines, 2) << text;
  EXPECT_TRUE(rest.empty()) << rest;
}

// A log file that cannot be opened is named as every error text names a path: quoted, with its
// control characters escaped.
TEST_F(LoggingCore, ALogFileThatCannotBeOpenedIsNamedEscaped) {
  testing::TempDir dir;
  try {
    // delay is false by default, so the constructor opens the file itself and fails: the directory
    // in the path was never created.
    FileHandler handler((dir / "no\x1b[2J\nsuch" / "x.log").string());
    ADD_FAILURE() << "opened";
  } catch (const error::OsError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[Errno 2] No such file or directory: '" + dir.path().string() + "/no\\x1b[2J\\nsuch/x.log'");
  }
}

TEST_F(LoggingCore, RecordsFromManyThreadsAllArrive) {
  testing::ScopedLogCapture capture("lt_threads");
  auto& log = get_logger("lt_threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.debug("{} {}", t, i);
    });
  }
  // The writers must finish before the count: 4 threads times 200 records make 800.
  for (auto& t : threads) t.join();
  EXPECT_EQ(capture.handler->records().size(), 800u);
}

TEST(ColorFormatter, ConsoleTextsByLevel) {
  LogRecord r;
  std::tm tm{};
  tm.tm_year = 125, tm.tm_mon = 0, tm.tm_mday = 2, tm.tm_hour = 9, tm.tm_min = 5, tm.tm_sec = 3;
  // With -1, mktime works out daylight saving itself, so the local time 09:05:03 comes back
  // unchanged in the formatted text whatever the time zone.
  tm.tm_isdst = -1;
  r.created = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  r.message = "ready";
  const logger::ColorFormatter plain(false);
  const logger::ColorFormatter colour(true);
  struct Row {
    int level;
    const char* prefix;
  };
  for (const Row& row : std::vector<Row>{{DEBUG, "\x1b[90m"},
                                         {INFO, "\x1b[0m"},
                                         {WARNING, "\x1b[93m"},
                                         {ERROR, "\x1b[91m"},
                                         {CRITICAL, "\x1b[0m"}}) {
    r.levelno = row.level;
    EXPECT_EQ(plain.format(r), "[09:05:03] ready");
    EXPECT_EQ(colour.format(r), std::string(row.prefix) + "[09:05:03] ready\x1b[0m");
  }
  r.levelno = ERROR;
  r.exc_info = ExceptionInfo{"ValueError", "bad"};
  EXPECT_EQ(colour.format(r), "\x1b[91m[09:05:03] ready\nValueError: bad\x1b[0m");
  r.exc_info.reset();
  // These three bytes are not valid UTF-8, and the expected text has one question mark for each.
  r.message = "bad \xed\xa0\x80 end";
  EXPECT_EQ(plain.format(r), "[09:05:03] bad ??? end");
}

}  // namespace
}  // namespace morvik::logging
