/*
 * Drives the logging functions against real files, in the order a run uses them, and checks the
 * resulting folders, file contents and console text. The fixture gives each test its own working
 * folder and afterwards resets the logging state that all tests in the process share. Tests that
 * loop over several set-ups must also clean up between rounds, because the fixture does so only at
 * the end of a test. The disk-full cases run in child processes, which keeps their mounts and
 * changed working folder away from the other tests.
 */
#include "logger/log_session.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio_ext.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "error/plain_errors.h"
#include "testing/archive_tools.h"
#include "testing/child_step.h"
#include "testing/temp_dir.h"

namespace morvik::logger {
namespace {

namespace fs = std::filesystem;
using handler::AsyncFileHandler;
using handler::LogCompressorType;
using morvik::testing::read_file;
using morvik::testing::write_file;

// Returns a set because directory iteration has no fixed order. Subfolders count as names too, and
// a missing folder throws.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A final newline adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives the first match in handler order, or null when the root has no file handler.
std::shared_ptr<AsyncFileHandler> root_file_handler() {
  for (const auto& h : logging::root_logger().handlers()) {
    if (auto f = std::dynamic_pointer_cast<AsyncFileHandler>(h)) return f;
  }
  return nullptr;
}

// The log's bytes read back from its compressed copy with the real tool; for 7z also checks
// that the archive holds exactly one LZMA2 entry named after the log.
std::string unpack(const fs::path& compressed) {
  if (compressed.extension() == ".zst") return morvik::testing::zstd_decompress(compressed);
  const auto entries = morvik::testing::seven_zip_list(compressed);
  // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function. The
  // size test below then guards the access to the first entry.
  EXPECT_EQ(entries.size(), 1u);
  if (entries.size() == 1) {
    // The stem drops only the last extension, so tool_detail.log.7z must hold tool_detail.log.
    EXPECT_EQ(entries[0].path, compressed.stem().string());
    EXPECT_TRUE(entries[0].method.starts_with("LZMA2")) << entries[0].method;
  }
  return morvik::testing::seven_zip_extract(compressed);
}

// Each test runs in its own working folder; the process-wide logging set-up is restored after it.
class ZorvaneLoggerTest : public ::testing::Test {
 protected:
  ZorvaneLoggerTest() : cwd_(dir.path()) {}
  // The compressor settings are static, so without this one test's choice would carry over into
  // the next.
  void TearDown() override {
    logging::reset_configuration();
    AsyncFileHandler::set_compressor_type(LogCompressorType::NONE);
    AsyncFileHandler::set_del_log_after_compress(true);
  }

  // Must stay declared ahead of cwd_: members are built in this order and destroyed in reverse, so
  // the working folder is entered after the directory exists and let go before it is destroyed.
  morvik::testing::TempDir dir;

 private:
  morvik::testing::ScopedCwd cwd_;
};

// Matches the start of a detail line up to the level, such as "2025-09-01 13:45:03,123 - ".
const std::string DETAIL_PREFIX = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - )";

// Follows one run from set-up to fail copy, once for each compressor. The exact line counts near
// the end also prove that nothing unexpected was logged.
TEST_F(ZorvaneLoggerTest, LifeOfARunsLogs) {
  struct Row {
    LogCompressorType type;
    bool del;
    std::string suffix;
  };
  // Two rows cover both compressors and both delete settings without trying every combination.
  const std::vector<Row> rows = {
      {LogCompressorType::ZSTD, true, ".zst"},
      {LogCompressorType::SEVEN_ZIP, false, ".7z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.suffix);
    // The second round starts in the same working folder, and the count of entries in logs/tool
    // below needs it empty.
    fs::remove_all("logs");
    ::testing::internal::CaptureStdout();  // before set-up: the console is then not a terminal
    setup_config();
    auto file = root_file_handler();
    ASSERT_TRUE(file);
    // Copied now, because the handler's baseFilename changes when the session starts.
    const fs::path startup(file->baseFilename);
    EXPECT_EQ(startup.parent_path(), fs::absolute("logs/tool"));
    // The braces are doubled for fmt: \d{{8}} reaches the regex as \d{8}.
    EXPECT_TRUE(std::regex_match(startup.filename().string(),
                                 std::regex(fmt::format(R"(importing_\d{{8}}_\d{{6}}_PID{}\.log)", ::getpid()))))
        << startup;
    EXPECT_FALSE(fs::exists(startup));  // opened with the first record

    auto& log = logging::get_logger("app.zorvane_test");
    log.info("before session");
    log.debug("debug before session");
    // These two records must turn up neither on the console nor in the detail file. The second
    // also shows that a child's record stops at its parent "packet".
    logging::get_logger("uart").debug("[W] 01 02");
    logging::get_logger("packet.packet_module").info("[PW] HciCommand(01)");

    // Set before the handler finishes its first file, which happens when the retry log takes over.
    AsyncFileHandler::set_compressor_type(row.type);
    AsyncFileHandler::set_del_log_after_compress(row.del);
    start_new_session("prog_bin_/dev/ttyUSB0");
    const auto tool_entries = names_in("logs/tool");
    ASSERT_EQ(tool_entries.size(), 1u);  // the session folder, and no start-up log
    const std::string session_name = *tool_entries.begin();
    EXPECT_TRUE(std::regex_match(session_name, std::regex(R"(\d{8}_\d{6}_prog_bin__dev_ttyUSB0)"))) << session_name;
    const fs::path session = fs::path("logs/tool") / session_name;
    EXPECT_EQ(file->get_log_folder(), fs::absolute(session));

    log.info("attempt 1");
    start_retry_session("retry_2");
    log.warning("attempt 2");
    // Closing first means the copy finds the finished, compressed files.
    close_all_handler();
    copy_fail_log_to_fail_folder(1000000);
    const std::string console = ::testing::internal::GetCapturedStdout();

    const std::vector<std::string> console_lines = split_lines(console);
    // Three records of INFO or above plus the fail-copy line; the debug record stays below the
    // console's level.
    ASSERT_EQ(console_lines.size(), 4u) << console;
    const std::vector<std::string> console_messages = {"before session", "attempt 1", "attempt 2"};
    for (std::size_t i = 0; i < console_messages.size(); ++i) {
      // The whole line has to match, so a colour code around the message would fail the test.
      EXPECT_TRUE(std::regex_match(console_lines[i], std::regex(R"(\[\d{2}:\d{2}:\d{2}\] )" + console_messages[i])))
          << console_lines[i];
    }
    EXPECT_EQ(console_lines[3], "Copy fail log to fail folder 1000000");

    std::set<std::string> expect_files = {"tool_detail.log" + row.suffix, "retry_2.log" + row.suffix};
    // With deletion off, each plain log stays beside its compressed copy, giving four files
    // instead of two.
    if (!row.del) expect_files.insert({"tool_detail.log", "retry_2.log"});
    EXPECT_EQ(names_in(session), expect_files);

    const std::string detail = unpack(session / ("tool_detail.log" + row.suffix));
    const std::vector<std::string> detail_lines = split_lines(detail);
    // Both records from before the session moved along with the file, then came "attempt 1".
    // "attempt 2" belongs to the retry log alone.
    ASSERT_EQ(detail_lines.size(), 3u) << detail;
    EXPECT_TRUE(std::regex_match(detail_lines[0],
                                 std::regex(DETAIL_PREFIX + R"(INFO - log_session_test\.cpp:\d+ - before session)")))
        << detail_lines[0];
    EXPECT_TRUE(std::regex_match(detail_lines[1], std::regex(DETAIL_PREFIX + R"(DEBUG - \S+:\d+ - debug before session)")));
    EXPECT_TRUE(std::regex_match(detail_lines[2], std::regex(DETAIL_PREFIX + R"(INFO - \S+:\d+ - attempt 1)")));
    const std::string retry = unpack(session / ("retry_2.log" + row.suffix));
    EXPECT_TRUE(std::regex_match(retry, std::regex(DETAIL_PREFIX + R"(WARNING - \S+:\d+ - attempt 2\n)"))) << retry;
    if (!row.del) {
      EXPECT_EQ(read_file(session / "tool_detail.log"), detail);
      EXPECT_EQ(read_file(session / "retry_2.log"), retry);
    }

    const fs::path copy = fs::path("logs/tool_fail/1000000") / session_name;
    EXPECT_EQ(names_in(copy), expect_files);
    for (const auto& name : expect_files) EXPECT_EQ(read_file(copy / name), read_file(session / name)) << name;
    // TearDown runs only after the last row, so the handlers of this one are dropped here.
    logging::reset_configuration();
  }
}

TEST_F(ZorvaneLoggerTest, SessionWithoutEarlierRecordsAndASecondSession) {
  setup_config();
  auto file = root_file_handler();
  AsyncFileHandler::set_compressor_type(LogCompressorType::ZSTD);
  start_new_session();
  auto first = names_in("logs/tool");
  ASSERT_EQ(first.size(), 1u);  // no start-up log was ever made
  const fs::path first_session = fs::path("logs/tool") / *first.begin();
  EXPECT_TRUE(std::regex_match(first_session.filename().string(), std::regex(R"(\d{8}_\d{6}_None)")));
  // The session's log exists although nothing was logged, unlike the start-up log, which waits for
  // its first record.
  EXPECT_EQ(names_in(first_session), std::set<std::string>{"tool_detail.log"});

  logging::get_logger("app.zorvane_test").info("in the first session");
  start_new_session("second");
  // The handler is no longer directly in logs/tool, so the second session switches files: the
  // first log is finished and compressed where it lies instead of moving on.
  EXPECT_EQ(names_in(first_session), std::set<std::string>{"tool_detail.log.zst"});
  EXPECT_EQ(fs::path(file->baseFilename).filename(), "tool_detail.log");
  EXPECT_TRUE(fs::path(file->baseFilename).parent_path().filename().string().ends_with("_second"));
  close_all_handler();
}

// Without a session the handler's folder is logs/tool itself, so the copy is named "tool" and
// takes in the folders of earlier runs as well.
TEST_F(ZorvaneLoggerTest, RunEndingBeforeItsSessionCopiesTheWholeToolFolder) {
  fs::create_directories("logs/tool/20250901_134503_prog_bin_COM3");
  write_file("logs/tool/20250901_134503_prog_bin_COM3/tool_detail.log.zst", "earlier run");
  setup_config();
  logging::get_logger("app.zorvane_test").error("usage error");
  start_retry_session("retry_2");  // still on the start-up log: the retry log lands in logs/tool
  EXPECT_EQ(root_file_handler()->baseFilename, fs::absolute("logs/tool/retry_2.log").string());
  close_all_handler();
  ::testing::internal::CaptureStdout();
  copy_fail_log_to_fail_folder(2);
  // Comparing the full output also shows that no line about folders left out for their depth was
  // printed.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Copy fail log to fail folder 2\n");

  const fs::path copy = "logs/tool_fail/2/tool";
  EXPECT_EQ(names_in(copy), names_in("logs/tool"));
  EXPECT_EQ(read_file(copy / "20250901_134503_prog_bin_COM3/tool_detail.log.zst"), "earlier run");

  // A second failure with the same code merges into the copy: same names replaced, others kept.
  write_file(copy / "kept.txt", "kept");
  write_file("logs/tool/20250901_134503_prog_bin_COM3/tool_detail.log.zst", "changed");
  ::testing::internal::CaptureStdout();
  // Works a second time after closing, since closed handlers stay attached to the root.
  copy_fail_log_to_fail_folder(2);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(copy / "kept.txt"), "kept");
  EXPECT_EQ(read_file(copy / "20250901_134503_prog_bin_COM3/tool_detail.log.zst"), "changed");
}

TEST_F(ZorvaneLoggerTest, SessionWithNoneOrSeveralFileHandlers) {
  // Zero handlers takes the early return, and two takes the branch where each handler keeps its
  // own file name.
  for (const int count : {0, 2}) {
    SCOPED_TRACE(count);
    fs::remove_all("logs");
    LoggingConfig config;
    config.formatters = {{.name = "raw", .format = "%(message)s"}};
    for (int i = 0; i < count; ++i) {
      config.handlers.push_back(
          {.name = fmt::format("file{}", i),
           .level = "DEBUG",
           .formatter = "raw",
           .factory = [](const HandlerConfig& h) { return std::make_shared<AsyncFileHandler>(h.filename, "a", "utf-8", true); },
           .filename = fmt::format("logs/tool/f{}.log", i)});
      config.root.handlers.push_back(fmt::format("file{}", i));
    }
    config.root.level = "DEBUG";
    apply_logging_config(config);
    // The table is built by hand, so get_logging_config() has not made logs/tool. With two
    // handlers, the text goes into both files.
    logging::get_logger("app.zorvane_test").info("before");
    start_new_session("x");
    if (count == 0) {
      EXPECT_FALSE(fs::exists("logs"));  // no folder is made
    } else {
      std::set<std::string> folders;
      for (const auto& name : names_in("logs/tool")) {
        // The finished f0.log and f1.log lie beside the session folder, so plain files have to be
        // left out of the count.
        if (fs::is_directory(fs::path("logs/tool") / name)) folders.insert(name);
      }
      ASSERT_EQ(folders.size(), 1u);
      EXPECT_EQ(names_in(fs::path("logs/tool") / *folders.begin()), (std::set<std::string>{"f0.log", "f1.log"}));
      EXPECT_EQ(read_file("logs/tool/f0.log"), "before\n");  // finished in its place
    }
    close_all_handler();
    ::testing::internal::CaptureStdout();
    copy_fail_log_to_fail_folder(5);
    // The line appears even with no file handler, when there is nothing to copy.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Copy fail log to fail folder 5\n");
    logging::reset_configuration();
  }
}

TEST_F(ZorvaneLoggerTest, ConsoleLevelChangesOnlyTheStandardOutputHandler) {
  setup_config();
  set_console_log_level(logging::WARNING);
  const auto handlers = logging::root_logger().handlers();
  // The root keeps the table's order: the console is first, the detail file second.
  ASSERT_EQ(handlers.size(), 2u);
  EXPECT_EQ(handlers[0]->level(), logging::WARNING);
  EXPECT_EQ(handlers[1]->level(), logging::DEBUG);
  close_all_handler();
}

// Counts its calls and writes nothing. As it is no AsyncFileHandler, sessions and fail copies pass
// it by.
class CountingHandler : public logging::Handler {
 public:
  void emit(const logging::LogRecord&) override {}
  void flush() override { ++flushed; }
  void close() override { ++closed; }
  int flushed = 0;
  int closed = 0;
};

TEST_F(ZorvaneLoggerTest, ClosingGoesOnPastAFailingConsoleAndReportsTheFailure) {
  setup_config();
  AsyncFileHandler::set_compressor_type(LogCompressorType::ZSTD);
  auto mirror = std::make_shared<CountingHandler>();
  // The root's handlers are closed before those of named loggers, so this one is reached only if
  // closing goes on past the console's failure.
  logging::get_logger("uart").add_handler(mirror);
  // A debug record stays below the console's level, so only the file receives it.
  logging::get_logger("app.zorvane_test").debug("kept in the file");

  // Standard output becomes a pipe that nobody reads any more.
  ::testing::internal::CaptureStderr();  // the failed console write is reported there
  // Empties the buffer while standard output is still intact, so that earlier test output does not
  // end up in the broken pipe.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  ::dup2(pipe_fds[1], STDOUT_FILENO);
  ::close(pipe_fds[1]);
  // Left in the buffer so that the flush inside close_all_handler() has something to write and
  // fails. setup_config() ignores SIGPIPE, without which that write would end the test process.
  std::fputs("waiting in the buffer", stdout);
  // The result is kept in a flag and checked later, because standard output has to be restored
  // before a failure can be reported on it.
  bool threw = false;
  try {
    close_all_handler();
  } catch (const error::OsError&) {
    threw = true;
  }
  ::testing::internal::GetCapturedStderr();
  // Drops the unwritten text, which would otherwise come out on the restored standard output, and
  // the next line clears the stream's error flag.
  __fpurge(stdout);
  std::clearerr(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  EXPECT_TRUE(threw);
  const fs::path startup(root_file_handler()->baseFilename);
  EXPECT_FALSE(fs::exists(startup));
  // The file was finished and compressed although the console failed.
  EXPECT_NE(morvik::testing::zstd_decompress(startup.string() + ".zst").find("kept in the file"), std::string::npos);
  EXPECT_EQ(mirror->flushed, 1);
  EXPECT_EQ(mirror->closed, 1);
}

// Runs `step` in a child process whose working folder is a small tmpfs of its own, with every
// inode taken after `prepare` and before `step`, and returns the text of the
// OsError that `step` threw: "" when it threw none, "SKIP: ..." when no tmpfs could be mounted.
// The child is ended after a minute.
std::string error_on_full_disk(const fs::path& dir, const std::function<void()>& prepare,
                               const std::function<void()>& step) {
  return morvik::testing::run_in_child(
      [&]() -> std::string {
        // The private mount namespace keeps the tmpfs out of the parent's view. The chdir has to
        // follow the mount, since a working folder entered earlier would still be the one
        // underneath.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,nr_inodes=64") != 0 || ::chdir(dir.c_str()) != 0) {
          return fmt::format("SKIP: no private tmpfs: {}", std::strerror(errno));
        }
        try {
          prepare();
          // Has no count limit and ends when a file can no longer be created. The fillers are
          // empty, so with nr_inodes=64 it is the inodes that run out, after fewer than 64 of
          // them.
          for (int i = 0;; ++i) {
            const int fd =
                ::open(fmt::format("filler{}", i).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) break;
            ::close(fd);
          }
          step();
        } catch (const error::OsError& e) {
          return e.what();
        } catch (const std::exception& e) {
          // The prefix keeps an exception of another type from matching the expected message.
          return std::string("not an OsError: ") + e.what();
        }
        return "";
      },
      std::chrono::seconds(60));
}

// A full disk at start-up reads as every other file error does, whichever folder cannot be made.
TEST_F(ZorvaneLoggerTest, FoldersThatCannotBeMadeAtStartUpAreOsErrors) {
  struct Case {
    const char* name;
    std::function<void()> prepare;  // before the disk is full
    std::function<void()> step;     // after
    std::string message;            // a pattern
  };
  // Errno 28 is ENOSPC on Linux. The first two cases fail at different levels, yet both must name
  // logs/tool. The third makes that folder in advance, so only the session folder fails, and it is
  // reported by its absolute path.
  const std::vector<Case> cases = {
      {"nothing there yet", [] {}, [] { get_logging_config(); },
       R"(\[Errno 28\] No space left on device: 'logs/tool')"},
      {"logs there", [] { fs::create_directory("logs"); }, [] { get_logging_config(); },
       R"(\[Errno 28\] No space left on device: 'logs/tool')"},
      {"the session folder", [] { setup_config(); }, [] { start_new_session("x"); },
       R"(\[Errno 28\] No space left on device: '/.*/logs/tool/\d{8}_\d{6}_x')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    morvik::testing::TempDir mount_point;
    const std::string text = error_on_full_disk(mount_point.path(), c.prepare, c.step);
    // Skipping returns from the whole test, so the remaining cases are not tried either.
    if (text.starts_with("SKIP: ")) GTEST_SKIP() << text;
    EXPECT_TRUE(std::regex_match(text, std::regex(c.message))) << text;
  }
}

}  // namespace
}  // namespace morvik::logger
