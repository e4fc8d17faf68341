/*
 * Checks that an interrupt surfaces as KeyboardInterrupt on the thread that called
 * set_main_thread, and that throwing it clears the pending state.
 */
#include "lib/interrupt.h"

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "error/plain_errors.h"

namespace morvik::lib {
namespace {

TEST(Interrupt, SignalInterruptsASleepOnTheMainThreadOnce) {
  set_main_thread();
  install_interrupt_handler();
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // raise delivers the signal to the calling thread, so the sleeping main thread is not the one
    // interrupted by the kernel.
    std::raise(SIGINT);
  });
  EXPECT_THROW(sleep_for(std::chrono::seconds(30)), error::KeyboardInterrupt);
  sender.join();
  EXPECT_FALSE(interrupt_pending());
  EXPECT_NO_THROW(sleep_for(std::chrono::milliseconds(1)));
  std::signal(SIGINT, SIG_DFL);
}

TEST(Interrupt, OtherThreadsNeverReceiveIt) {
  set_main_thread();
  request_interrupt();
  std::thread other([] { EXPECT_NO_THROW(check_interrupt()); });
  other.join();
  // The other thread's check must not use up the request.
  EXPECT_TRUE(interrupt_pending());
  EXPECT_THROW(check_interrupt(), error::KeyboardInterrupt);
}

}  // namespace
}  // namespace morvik::lib
