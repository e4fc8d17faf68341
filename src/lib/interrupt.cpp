#include "lib/interrupt.h"

#include <csignal>

#include <atomic>
#include <thread>

#include "error/plain_errors.h"

namespace morvik::lib {
namespace {
std::atomic<bool> g_pending{false};
// Set at the commit point of a run's output: signals no longer mark an interrupt.
std::atomic<bool> g_committed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");
// Static initialisation runs on the thread that starts the process.
std::thread::id g_main_thread = std::this_thread::get_id();

extern "C" void on_signal(int) {
  if (!g_committed.load(std::memory_order_relaxed)) g_pending.store(true, std::memory_order_relaxed);
}
}  // namespace

void request_interrupt() noexcept { g_pending.store(true, std::memory_order_relaxed); }
bool interrupt_pending() noexcept { return g_pending.load(std::memory_order_relaxed); }
void clear_interrupt() noexcept { g_pending.store(false, std::memory_order_relaxed); }
void set_main_thread() noexcept { g_main_thread = std::this_thread::get_id(); }
bool is_main_thread() noexcept { return std::this_thread::get_id() == g_main_thread; }

void check_interrupt() {
  if (!is_main_thread()) return;
  if (g_pending.exchange(false, std::memory_order_relaxed)) throw error::KeyboardInterrupt();
}

void sleep_for(std::chrono::steady_clock::duration d) {
  const auto deadline = deadline_after(d);
  for (;;) {
    check_interrupt();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, INTERRUPT_SLICE));
  }
}

void install_interrupt_handler() {
  g_committed.store(false, std::memory_order_relaxed);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR and see the flag
  // A closed terminal (HUP) or Ctrl+\ (QUIT) stops the run as Ctrl+C does, with its clean-up.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

void commit_run() noexcept {
  g_committed.store(true, std::memory_order_relaxed);
  g_pending.store(false, std::memory_order_relaxed);
}

}  // namespace morvik::lib
