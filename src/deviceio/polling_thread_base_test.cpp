/*
 * Drives PollingThreadBase through restarts, both stop flags, failing cycles, refused thread
 * creation and stop() calls at odd moments, and checks cycle counts and log lines. Small
 * subclasses count their cycles in atomics, because polling() runs on the started thread while the
 * test thread watches through wait_until. Their destructors call stop(), so the thread is joined
 * while those counters still exist. The process-wide stop flag is shared by all tests and is reset
 * after each one; left set, it would keep later threads from running a cycle.
 */
#include "deviceio/polling_thread_base.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "error/plain_errors.h"
#include "testing/log_capture.h"
#include "testing/wait.h"

namespace morvik::deviceio {
namespace {

using morvik::testing::wait_until;

using namespace std::chrono_literals;


class Counter : public PollingThreadBase {
 public:
  ~Counter() override { stop(); }
  std::string class_name() const override { return "Counter"; }
  std::atomic<int> cycles{0};
  std::atomic<bool> fail{false};
  int marker = 7;  // a subclass field that a restart must keep

 protected:
  void polling() override {
    // Counted before the throw, so a failing cycle is included: one failure leaves the count at 1.
    cycles.fetch_add(1);
    if (fail.load()) throw error::ValueError("boom");
  }
};

// The class-wide stop flag is never cleared in a run; tests that set it restore it.
class PollingThreadTest : public ::testing::Test {
 protected:
  void TearDown() override { PollingThreadBase::is_need_all_polling_thread_stopped = false; }
};

// Counts the cycles of the base's own polling (which calls the target, if any).
struct CycleCounter : PollingThreadBase {
  using PollingThreadBase::PollingThreadBase;
  ~CycleCounter() override { stop(); }
  std::atomic<int> cycles{0};
  void polling() override {
    PollingThreadBase::polling();
    // Counts whether or not a target is set, which shows that the loop still runs after a restart
    // has dropped the target.
    cycles.fetch_add(1);
  }
};

TEST_F(PollingThreadTest, RestartRunsCyclesAgainWithANewNameAndNoTarget) {
  std::atomic<int> calls{0};
  CycleCounter t([&] { calls.fetch_add(1); }, std::string("first"));
  EXPECT_EQ(t.name(), "first");
  EXPECT_TRUE(t.daemon());
  t.start();
  ASSERT_TRUE(wait_until([&] { return calls.load() >= 3; }));
  t.stop();
  EXPECT_FALSE(t.is_alive());
  // Taken after stop() has joined the thread, so no call can still be under way and the number is
  // final.
  const int after_stop = calls.load();

  t.start();  // restart: base re-initialised, the target is gone
  EXPECT_NE(t.name(), "first");
  const int cycles_at_restart = t.cycles.load();
  // The counter belongs to the subclass and is not reset by a restart, so progress is measured
  // from the value just read.
  ASSERT_TRUE(wait_until([&] { return t.cycles.load() >= cycles_at_restart + 3; }));
  EXPECT_EQ(calls.load(), after_stop);
  EXPECT_TRUE(t.is_alive());
  t.stop();
}

TEST_F(PollingThreadTest, RestartKeepsSubclassFieldsAndPollsAgain) {
  Counter c;
  c.marker = 42;
  c.start();
  ASSERT_TRUE(wait_until([&] { return c.cycles.load() >= 2; }));
  c.stop();
  const int before = c.cycles.load();
  c.start();
  ASSERT_TRUE(wait_until([&] { return c.cycles.load() > before; }));
  // Re-initialising touches the base's own fields only.
  EXPECT_EQ(c.marker, 42);
  c.stop();
}

TEST_F(PollingThreadTest, TriggerStopEndsAfterTheCycleAndStopLogsClosedAgain) {
  testing::ScopedLogCapture capture("lib.polling_thread_base");
  Counter c;
  c.start();
  ASSERT_TRUE(wait_until([&] { return c.cycles.load() >= 1; }));
  // Only clears the run flag and does not wait. The thread finishes its cycle and its pause, logs
  // the first "closed" line and ends.
  c.trigger_stop();
  ASSERT_TRUE(wait_until([&] { return !c.is_alive(); }));
  // Joining a thread that has already ended succeeds, so stop() adds the second "closed" line.
  c.stop();
  const auto lines = capture.handler->messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Counter has been closed"), 2);
}

TEST_F(PollingThreadTest, GlobalStopEndsRunningThreadsAndStartedOnesRunNoCycle) {
  testing::ScopedLogCapture capture("lib.polling_thread_base");
  Counter a;
  a.start();
  ASSERT_TRUE(wait_until([&] { return a.cycles.load() >= 1; }));
  PollingThreadBase::is_need_all_polling_thread_stopped = true;
  ASSERT_TRUE(wait_until([&] { return !a.is_alive(); }));

  Counter b;
  // The loop tests the flags before its first cycle, so this thread starts, runs nothing and ends.
  b.start();
  ASSERT_TRUE(wait_until([&] { return !b.is_alive(); }));
  EXPECT_EQ(b.cycles.load(), 0);
  EXPECT_TRUE(PollingThreadBase::is_need_all_polling_thread_stopped.load());
}

TEST_F(PollingThreadTest, FailureInACycleIsLoggedAndTheThreadCanBeRestarted) {
  testing::ScopedLogCapture capture("lib.polling_thread_base");
  Counter c;
  c.fail = true;
  c.start();
  ASSERT_TRUE(wait_until([&] { return !c.is_alive(); }));
  // The exception leaves the loop, not just the cycle, so there is no second one.
  EXPECT_EQ(c.cycles.load(), 1);
  EXPECT_TRUE(PollingThreadBase::is_any_thread_exception.load());
  // The records are complete by now: run() clears the alive flag only after it has logged both the
  // failure and the "closed" line.
  const auto records = capture.handler->records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Counter: run failed: boom");
  EXPECT_EQ(records[0].levelno, logging::ERROR);
  ASSERT_TRUE(records[0].exc_info);
  EXPECT_EQ(records[0].exc_info->kind, "ValueError");
  EXPECT_EQ(records[1].message, "Counter has been closed");

  c.fail = false;
  // Failing does not make the object unstarted. The first attempt is refused, start() joins the
  // ended thread, re-initialises and starts a new one.
  c.start();
  ASSERT_TRUE(wait_until([&] { return c.cycles.load() >= 3; }));
  c.stop();
}

TEST_F(PollingThreadTest, StopOfANeverStartedThreadLogsTheExceptionBlock) {
  testing::ScopedLogCapture capture("lib.polling_thread_base");
  Counter c;
  // join() throws because no thread was started; stop() catches that and logs it as a block. The
  // throw comes ahead of the "closed" line, which is why there is just one record.
  c.stop();  // must not throw
  const auto records = capture.handler->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].levelno, logging::ERROR);
  EXPECT_EQ(records[0].message,
            "\n===== Exception Counter.stop =======\n"
            "RuntimeError: cannot join thread before it is started\n"
            "===== Exception Counter.stop END ===");
  // The run flag stays cleared: a first start runs no cycle.
  c.start();
  ASSERT_TRUE(wait_until([&] { return !c.is_alive(); }));
  EXPECT_EQ(c.cycles.load(), 0);
}

TEST_F(PollingThreadTest, StopFromThePollingThreadItselfIsLoggedNotThrown) {
  testing::ScopedLogCapture capture("lib.polling_thread_base");
  std::atomic<bool> done{false};
  PollingThreadBase* self = nullptr;
  PollingThreadBase t([&] {
    // stop() clears the run flag before its join is refused, so the loop ends after this cycle
    // even though nothing was joined.
    if (!done.exchange(true)) self->stop();
  });
  // Set before start(), so the new thread sees the pointer in its first cycle.
  self = &t;
  t.start();
  ASSERT_TRUE(wait_until([&] { return !t.is_alive(); }));
  bool found = false;
  for (const auto& m : capture.handler->messages()) {
    found |= m.find("RuntimeError: cannot join current thread") != std::string::npos;
  }
  EXPECT_TRUE(found);
  // From outside the polling thread the join is allowed and completes the stop.
  t.stop();
}

// Its first `failures` thread creations fail as they do when the system has no thread to give.
class FailingCreation : public Counter {
 public:
  explicit FailingCreation(int failures) : failures_(failures) {}
  std::string class_name() const override { return "FailingCreation"; }
  // Needs no atomic: start() calls create_thread on the caller's own thread.
  int attempts = 0;

 protected:
  std::thread create_thread(std::function<void()> body) override {
    // The old value is compared, so with failures_ = 1 the first call (0 < 1) throws and the
    // second (1 < 1) creates the thread.
    if (attempts++ < failures_) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return PollingThreadBase::create_thread(std::move(body));
  }

 private:
  int failures_;
};

TEST_F(PollingThreadTest, FailedThreadCreationIsRetriedOnceAfterReinitialising) {
  testing::ScopedLogCapture capture("lib.polling_thread_base");
  FailingCreation once(1);
  const std::string first_name = once.name();
  once.trigger_stop();  // the retry re-initialises, which sets the run flag again
  once.start();
  // One refused attempt and the one after re-initialising, which also gave the object its new
  // name.
  EXPECT_EQ(once.attempts, 2);
  EXPECT_NE(once.name(), first_name);
  ASSERT_TRUE(wait_until([&] { return once.cycles.load() >= 2; }));
  once.stop();
  EXPECT_EQ(capture.handler->records().size(), 2u);  // closed by the thread and by stop; no error

  // Two failures use up both attempts, so the second error reaches the caller.
  FailingCreation never(2);
  try {
    never.start();
    ADD_FAILURE() << "no error";
  } catch (const error::RuntimeError& e) {
    // Only the beginning is compared, as the rest is the system's own error text.
    EXPECT_EQ(std::string(e.what()).rfind("can't start new thread: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(never.attempts, 2);
  // A failed creation takes back the alive flag that was set ahead of it.
  EXPECT_FALSE(never.is_alive());
  // No thread was ever created, so stop reports the failed wait instead of a closed line.
  never.stop();
  const auto records = capture.handler->records();
  // The capture still holds the two "closed" lines of `once`, so the block from `never` is the
  // third record.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].levelno, logging::ERROR);
  EXPECT_EQ(records[2].message,
            "\n===== Exception FailingCreation.stop =======\n"
            "RuntimeError: cannot join thread before it is started\n"
            "===== Exception FailingCreation.stop END ===");
}

}  // namespace
}  // namespace morvik::deviceio
