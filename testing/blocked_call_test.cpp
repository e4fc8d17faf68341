#include "testing/blocked_call.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "testing/child_step.h"
#include "testing/wait.h"

namespace morvik::testing {
namespace {

// Both kinds of id: a child process blocked in a read of a pipe, and a thread of this process
// blocked in a sleep.
TEST(BlockedCall, NamesTheCallAProcessOrAThreadWaitsIn) {
  int feed[2];
  ASSERT_EQ(::pipe2(feed, O_CLOEXEC), 0);
  ChildStep reader([&] {
    ::close(feed[1]);
    char c = 0;
    return ::read(feed[0], &c, 1) == 1 ? std::string(1, c) : std::string("no byte");
  });
  ::close(feed[0]);
  EXPECT_TRUE(wait_until([&] { return blocked_in(reader.pid(), SYS_read); }));
  EXPECT_FALSE(blocked_in(reader.pid(), SYS_nanosleep) || blocked_in(reader.pid(), SYS_clock_nanosleep));
  ASSERT_EQ(::write(feed[1], "x", 1), 1);
  ::close(feed[1]);
  EXPECT_EQ(reader.result(), "x");

  std::atomic<pid_t> tid{0};
  std::atomic<bool> stop{false};
  std::thread sleeper([&] {
    tid = ::gettid();
    while (!stop) ::usleep(100000);
  });
  EXPECT_TRUE(wait_until([&] { return tid != 0 && (blocked_in(tid, SYS_nanosleep) || blocked_in(tid, SYS_clock_nanosleep)); }));
  stop = true;
  sleeper.join();
}

}  // namespace
}  // namespace morvik::testing
