/*
 * Drives AsyncFileHandler against real files in temporary folders and compares the names and
 * contents left on disk. The fixture builds a handler, feeds it numbered messages and produces the
 * text those messages should leave. Logging only queues a record, so written text is checked only
 * after wait_queue_writing, close or a switch has let the writer catch up. Several tests put a
 * plain file where a folder is needed, which makes opening fail.
 */
#include "logger/handler/async_file_handler.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "error/plain_errors.h"
#include "testing/archive_tools.h"
#include "testing/temp_dir.h"

namespace morvik::logger::handler {
namespace {

namespace fs = std::filesystem;
using morvik::testing::read_file;
using morvik::testing::ScopedCwd;
using morvik::testing::TempDir;
using morvik::testing::write_file;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class AsyncFileHandlerTest : public ::testing::Test {
 protected:
  // The settings are static members of the handler class, so a value set by one test would
  // otherwise carry over into the next one in the same process.
  void TearDown() override {
    AsyncFileHandler::set_compressor_type(LogCompressorType::NONE);
    AsyncFileHandler::set_del_log_after_compress(true);
  }

  // The lines hold the message alone, so that contents compare exactly.
  static std::shared_ptr<AsyncFileHandler> make(const fs::path& file, bool delay = true) {
    // Delay is the default here: no file or folder appears until the first record or a file
    // operation, which lets a test start from an empty folder.
    auto h = std::make_shared<AsyncFileHandler>(file.string(), "a", "utf-8", delay);
    h->set_formatter(std::make_shared<logging::StandardFormatter>("%(message)s"));
    return h;
  }

  static void log(logging::Handler& h, const std::string& message) {
    logging::LogRecord r;
    r.name = "test";
    r.levelno = logging::INFO;
    r.created = std::chrono::system_clock::now();
    r.message = message;
    h.handle(r);
  }

  static void log_range(logging::Handler& h, const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) log(h, fmt::format("{}{}", prefix, i));
  }

  static std::string lines(const std::string& prefix, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += fmt::format("{}{}\n", prefix, i);
    return s;
  }

  TempDir dir;
};

TEST_F(AsyncFileHandlerTest, OpensAtConstructionOnlyWithoutDelay) {
  for (const bool delay : {true, false}) {
    SCOPED_TRACE(delay);
    TempDir d;
    ScopedCwd cwd(d.path());
    auto h = make("sub/x.log", delay);
    // The name was given relative to the working directory and must come out absolute.
    EXPECT_EQ(h->baseFilename, (fs::current_path() / "sub" / "x.log").string());
    EXPECT_EQ(h->get_log_folder(), fs::current_path() / "sub");
    EXPECT_EQ(fs::exists(d / "sub/x.log"), !delay);
    EXPECT_EQ(fs::exists(d / "sub"), !delay);
    log(*h, "first");
    h->wait_queue_writing();
    h->close();
    EXPECT_EQ(read_file(d / "sub/x.log"), "first\n");
  }
}

TEST_F(AsyncFileHandlerTest, RecordsFromSeveralThreadsArriveInQueueOrder) {
  auto h = make(dir / "x.log");
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 250;
  std::mutex order;  // the record's number and its queueing happen together
  int next = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < PER_THREAD; ++i) {
        // Without this lock a thread could take number 5 and queue it after another thread's 6,
        // and the file would no longer match the counted sequence.
        std::lock_guard lock(order);
        log(*h, std::to_string(next++));
      }
    });
  }
  for (auto& t : threads) t.join();
  h->close();
  EXPECT_EQ(read_file(dir / "x.log"), lines("", THREADS * PER_THREAD));
}

TEST_F(AsyncFileHandlerTest, CloseWritesEverythingQueuedThenCompressesAndLaterRecordsAreNotWritten) {
  AsyncFileHandler::set_compressor_type(LogCompressorType::ZSTD);
  AsyncFileHandler::set_del_log_after_compress(true);
  auto h = make(dir / "x.log");
  log_range(*h, "r", 500);
  h->close();
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"x.log.zst"});
  EXPECT_EQ(morvik::testing::zstd_decompress(dir / "x.log.zst"), lines("r", 500));

  log(*h, "after close");
  h->wait_queue_writing();  // the writer has ended: nothing will write it, so no waiting
  // No stream is left to close, and the compression step runs again for a plain file that is
  // already deleted. That must not add a file or remove the finished copy.
  h->close();
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"x.log.zst"});
}

TEST_F(AsyncFileHandlerTest, SwitchFinishesTheOldFileAndOpensTheNewOneAtOnce) {
  AsyncFileHandler::set_compressor_type(LogCompressorType::ZSTD);
  // Keeping the plain file lets its content be compared with that of the compressed copy.
  AsyncFileHandler::set_del_log_after_compress(false);
  auto h = make(dir / "a/tool_detail.log");
  log_range(*h, "old", 300);
  // No explicit wait is needed: the switch itself waits for the 300 queued records before it
  // closes the old file.
  h->switch_file(dir / "a/retry_2.log");
  EXPECT_EQ(read_file(dir / "a/tool_detail.log"), lines("old", 300));
  EXPECT_EQ(morvik::testing::zstd_decompress(dir / "a/tool_detail.log.zst"), lines("old", 300));
  EXPECT_TRUE(fs::exists(dir / "a/retry_2.log"));
  EXPECT_EQ(read_file(dir / "a/retry_2.log"), "");

  h->switch_folder(dir / "b/c");  // made with its parents; the file keeps its name
  EXPECT_EQ(h->baseFilename, (dir / "b/c/retry_2.log").string());
  EXPECT_TRUE(fs::exists(dir / "b/c/retry_2.log"));
  EXPECT_FALSE(fs::exists(dir / "a/retry_2.log.zst"));  // it was empty
  log(*h, "new");
  h->close();
  EXPECT_EQ(read_file(dir / "b/c/retry_2.log"), "new\n");
}

TEST_F(AsyncFileHandlerTest, SwitchBeforeAnythingWasWrittenFinishesNothing) {
  AsyncFileHandler::set_compressor_type(LogCompressorType::ZSTD);
  auto h = make(dir / "start.log");
  // With delay and no record, no stream is open, so the switch skips the compression and start.log
  // never comes into being.
  h->switch_file(dir / "next.log");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"next.log"});
  h->close();
}

TEST_F(AsyncFileHandlerTest, MoveKeepsContentAndQueuedRecordsFollowWithoutCompression) {
  AsyncFileHandler::set_compressor_type(LogCompressorType::ZSTD);
  auto h = make(dir / "startup.log");
  log_range(*h, "r", 2000);  // many of them still queued when the move starts
  // A move does not drain the queue. It holds the emit lock, so it falls between two records:
  // lines already written travel with the renamed file and the rest are appended at the new place.
  h->move_file(dir / "session/tool_detail.log");
  log(*h, "after");
  h->wait_queue_writing();
  // Names are checked before close, because close would compress the moved file and delete the
  // plain one.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"session"});
  EXPECT_EQ(names_in(dir / "session"), std::set<std::string>{"tool_detail.log"});
  EXPECT_EQ(read_file(dir / "session/tool_detail.log"), lines("r", 2000) + "after\n");
  h->close();
}

TEST_F(AsyncFileHandlerTest, MoveBeforeAnythingWasWrittenCreatesTheTarget) {
  auto h = make(dir / "startup.log");
  // There is no file to rename yet, so the handler only changes its place and creates the target
  // there, empty.
  h->move_file(dir / "session/tool_detail.log");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"session"});
  EXPECT_EQ(read_file(dir / "session/tool_detail.log"), "");
  h->close();
}

TEST_F(AsyncFileHandlerTest, MoveNeverReplacesAnExistingFileAndTakesTheNextFreeName) {
  write_file(dir / "tool_detail.log", "earlier run\n");
  auto h = make(dir / "startup.log");
  log(*h, "before");
  // Makes sure startup.log exists with its line, so that the move renames a real file instead of
  // just creating the target.
  h->wait_queue_writing();
  h->move_file(dir / "tool_detail.log");
  EXPECT_EQ(h->baseFilename, (dir / "tool_detail_2.log").string());
  log(*h, "after");
  h->close();
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"tool_detail.log", "tool_detail_2.log"}));
  EXPECT_EQ(read_file(dir / "tool_detail.log"), "earlier run\n");
  EXPECT_EQ(read_file(dir / "tool_detail_2.log"), "before\nafter\n");
}

TEST_F(AsyncFileHandlerTest, FailedSwitchGoesOnInAFreshFileWithoutReplacingFinishedLogs) {
  AsyncFileHandler::set_compressor_type(LogCompressorType::ZSTD);
  AsyncFileHandler::set_del_log_after_compress(true);
  auto h = make(dir / "tool_detail.log");
  log(*h, "first");
  write_file(dir / "blocked", "a file where the folder should be");  // the new file cannot be made
  // Recovery looks for a name in the old folder based on the intended target, retry_2.log. This
  // copy makes that name count as taken, so the fresh file becomes retry_2_2.log.
  write_file(dir / "retry_2.log.zst", "earlier run");
  // When opening the new folder fails, tool_detail.log has already been closed, compressed and
  // deleted, so the handler cannot go back to it and needs a fresh file.
  EXPECT_THROW(h->switch_file(dir / "blocked/retry_2.log"), error::OsError);
  log(*h, "later");
  h->close();
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"tool_detail.log.zst", "blocked", "retry_2.log.zst", "retry_2_2.log.zst"}));
  EXPECT_EQ(morvik::testing::zstd_decompress(dir / "tool_detail.log.zst"), "first\n");
  EXPECT_EQ(read_file(dir / "retry_2.log.zst"), "earlier run");
  EXPECT_EQ(morvik::testing::zstd_decompress(dir / "retry_2_2.log.zst"), "later\n");
}

TEST_F(AsyncFileHandlerTest, NewFileNextToAnEarlierCompressedCopyTakesAFreeName) {
  // A session folder of the same name from a run in the same second.
  AsyncFileHandler::set_compressor_type(LogCompressorType::ZSTD);
  write_file(dir / "retry_2.log.zst", "earlier run");
  auto h = make(dir / "tool_detail.log");
  log(*h, "a");
  // No plain retry_2.log exists; its compressed copy alone is enough to push the new file to
  // retry_2_2.log.
  h->switch_file(dir / "retry_2.log");
  log(*h, "b");
  h->close();
  EXPECT_EQ(read_file(dir / "retry_2.log.zst"), "earlier run");
  EXPECT_EQ(morvik::testing::zstd_decompress(dir / "retry_2_2.log.zst"), "b\n");

  // Switching onto the file just finished must not compress a new one over its copy either.
  auto again = make(dir / "x.log");
  log(*again, "one");
  // The old x.log is compressed and deleted before the new file is created, so x.log.zst already
  // blocks the name and the handler continues in x_2.log.
  again->switch_file(dir / "x.log");
  log(*again, "two");
  again->close();
  EXPECT_EQ(morvik::testing::zstd_decompress(dir / "x.log.zst"), "one\n");
  EXPECT_EQ(morvik::testing::zstd_decompress(dir / "x_2.log.zst"), "two\n");
}

TEST_F(AsyncFileHandlerTest, CopyHoldsWhatWasWrittenAndLaterRecordsGoOnlyToTheOwnFile) {
  auto h = make(dir / "x.log");
  log(*h, "one");
  // copy_file flushes but does not wait for the queue, so without this wait "one" could be missing
  // from the copy.
  h->wait_queue_writing();
  ::testing::internal::CaptureStdout();
  h->copy_file(dir / "copies/x.log");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Copy log to " + (dir / "copies/x.log").string() + "\n");
  log(*h, "two");
  h->wait_queue_writing();

  // A failed copy leaves the handler writing its own file.
  write_file(dir / "blocked", "a file where the folder should be");
  // The handler's stream is closed before the copy is tried. After the failure it is opened again
  // for appending, so the earlier lines stay and "three" follows them.
  EXPECT_THROW(h->copy_file(dir / "blocked/x.log"), error::OsError);
  log(*h, "three");
  h->close();
  EXPECT_EQ(read_file(dir / "copies/x.log"), "one\n");
  EXPECT_EQ(read_file(dir / "x.log"), "one\ntwo\nthree\n");
}

TEST_F(AsyncFileHandlerTest, WriterSurvivesAFailedOpen) {
  write_file(dir / "blocked", "a file where the folder should be");
  // Construction succeeds because the delayed open is left to the writer thread, which meets the
  // failure at the first record.
  auto h = make(dir / "blocked/x.log");
  ::testing::internal::CaptureStderr();
  log(*h, "lost");
  // A record whose write failed still counts as written, so this wait returns instead of hanging.
  h->wait_queue_writing();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("--- Logging error ---"), std::string::npos);
  fs::remove(dir / "blocked");
  // The writer tries the open again for this record and now can make the folder; the record that
  // failed earlier is not retried.
  log(*h, "kept");
  h->close();
  EXPECT_EQ(read_file(dir / "blocked/x.log"), "kept\n");
}

// Marks a file immutable, so that not even root can delete it; false where the file system or
// the process cannot.
bool set_immutable(const fs::path& p, bool on) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first so that setting or clearing the immutable bit leaves the
  // others as they were.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(AsyncFileHandlerTest, UndeletableLogIsReportedAndTheSwitchCarriesOn) {
  AsyncFileHandler::set_compressor_type(LogCompressorType::ZSTD);
  AsyncFileHandler::set_del_log_after_compress(true);
  auto h = make(dir / "tool_detail.log");
  log(*h, "one");
  // The file has to be on disk before it can be marked immutable.
  h->wait_queue_writing();
  if (!set_immutable(dir / "tool_detail.log", true)) GTEST_SKIP() << "cannot make a file undeletable here";
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(h->switch_file(dir / "retry_2.log"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Cleared before the checks, so that the temporary folder can be removed whatever their outcome.
  set_immutable(dir / "tool_detail.log", false);
  EXPECT_EQ(out, "Delete log after compress failed: " + (dir / "tool_detail.log").string() + "\n");
  log(*h, "two");
  h->close();
  // An immutable file can still be read, so the compression succeeds and only the deletion fails.
  EXPECT_EQ(morvik::testing::zstd_decompress(dir / "tool_detail.log.zst"), "one\n");
  EXPECT_EQ(morvik::testing::zstd_decompress(dir / "retry_2.log.zst"), "two\n");
}

}  // namespace
}  // namespace morvik::logger::handler
