// Base of the background threads that run a short piece of work again and again: polling(),
// then a 5 ms pause, until the object's own stop flag or the process-wide stop flag ends the
// loop. A stopped object can be started again.
//
// Subclasses whose polling() uses their own members must call stop() in their destructor:
// the base destructor runs after the subclass part is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace morvik::deviceio {

inline constexpr double POLLING_INTERVAL_S = 0.005;

class PollingThreadBase {
 public:
  using Target = std::function<void()>;

  explicit PollingThreadBase(Target target = nullptr, std::optional<std::string> name = std::nullopt,
                             bool daemon = true);
  virtual ~PollingThreadBase();
  PollingThreadBase(const PollingThreadBase&) = delete;
  PollingThreadBase& operator=(const PollingThreadBase&) = delete;

  // Class-wide flags, one value for every polling thread of the process.
  static std::atomic<bool> is_need_all_polling_thread_stopped;
  static std::atomic<bool> is_any_thread_exception;

  // Starts the thread. When the object has run already or no thread can be created, the base
  // part is re-initialised (fresh name, no target, run flag set) and started once more; a
  // second refusal is a RuntimeError.
  void start();
  void stop() noexcept;
  void trigger_stop() noexcept { is_thread_not_stop_.store(false, std::memory_order_relaxed); }
  // Waits for the thread to end; RuntimeError when it was never started or is the caller.
  void join();
  bool is_alive() const { return alive_.load(std::memory_order_acquire); }
  std::string name() const;
  bool daemon() const { return daemon_; }

  // The class name that log lines show (the subclass's name).
  virtual std::string class_name() const { return "PollingThreadBase"; }

 protected:
  // One cycle of work; the default calls the target, if any. Must return promptly.
  virtual void polling();
  // Called by stop() after the thread has ended.
  virtual void final() {}
  // Creates the system thread; throws std::system_error when none can be created. Tests
  // override it to make creation fail.
  virtual std::thread create_thread(std::function<void()> body);

 private:
  void init(Target target, std::optional<std::string> name, bool daemon);
  // One attempt: RuntimeError when the object has run already or no thread could be created.
  void start_once();
  void run();

  Target target_;
  std::string name_;
  bool daemon_ = true;
  std::atomic<bool> is_thread_not_stop_{true};
  std::atomic<bool> alive_{false};
  bool started_ = false;
  std::thread thread_;
  mutable std::mutex name_mutex_;
};

}  // namespace morvik::deviceio
