#include "deviceio/polling_thread_base.h"

#include <system_error>

#include <fmt/format.h>

#include "error/plain_errors.h"
#include "logger/logging.h"

namespace morvik::deviceio {
namespace {
logging::Logger& log() {
  static logging::Logger& l = logging::get_logger("lib.polling_thread_base");
  return l;
}

// The object whose loop runs on this thread, so that a join from inside it is refused without
// touching the thread handle, which the starting thread may still be writing.
thread_local const PollingThreadBase* t_current = nullptr;

std::string next_thread_name() {
  static std::atomic<int> counter{0};
  return fmt::format("Thread-{}", counter.fetch_add(1) + 1);
}
}  // namespace

std::atomic<bool> PollingThreadBase::is_need_all_polling_thread_stopped{false};
std::atomic<bool> PollingThreadBase::is_any_thread_exception{false};

PollingThreadBase::PollingThreadBase(Target target, std::optional<std::string> name, bool daemon) {
  init(std::move(target), std::move(name), daemon);
}

PollingThreadBase::~PollingThreadBase() {
  trigger_stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void PollingThreadBase::init(Target target, std::optional<std::string> name, bool daemon) {
  target_ = std::move(target);
  {
    std::lock_guard lock(name_mutex_);
    name_ = name ? std::move(*name) : next_thread_name();
  }
  daemon_ = daemon;
  started_ = false;
  is_thread_not_stop_.store(true, std::memory_order_relaxed);
}

std::string PollingThreadBase::name() const {
  std::lock_guard lock(name_mutex_);
  return name_;
}

void PollingThreadBase::start() {
  if (is_alive()) {
    // Two system threads must never run one object.
    throw error::RuntimeError("threads can only be started once");
  }
  try {
    start_once();
    return;
  } catch (const error::RuntimeError&) {
    // Refused: the object has run already, or no thread could be created. Re-initialise the
    // base part and try once more; a second refusal reaches the caller.
  }
  if (thread_.joinable()) thread_.join();
  init(nullptr, std::nullopt, true);
  start_once();
}

void PollingThreadBase::start_once() {
  if (started_) throw error::RuntimeError("threads can only be started once");
  // Both are set before the thread exists so that the thread sees them; a failed creation
  // clears them again, so the object counts as started only once a thread runs it.
  started_ = true;
  alive_.store(true, std::memory_order_release);
  try {
    thread_ = create_thread([this] { run(); });
  } catch (const std::system_error& e) {
    started_ = false;
    alive_.store(false, std::memory_order_release);
    throw error::RuntimeError(fmt::format("can't start new thread: {}", e.what()));
  }
}

std::thread PollingThreadBase::create_thread(std::function<void()> body) { return std::thread(std::move(body)); }

void PollingThreadBase::polling() {
  if (target_) target_();
}

void PollingThreadBase::run() {
  t_current = this;
  try {
    while (is_thread_not_stop_.load(std::memory_order_relaxed) &&
           !is_need_all_polling_thread_stopped.load(std::memory_order_relaxed)) {
      polling();
      std::this_thread::sleep_for(std::chrono::duration<double>(POLLING_INTERVAL_S));
    }
  } catch (const std::exception& e) {
    const auto info = logging::ExceptionInfo::from_current();
    log().log(logging::ERROR, &info, "{}: run failed: {}", class_name(), e.what());
    is_any_thread_exception.store(true);
  } catch (...) {
    const auto info = logging::ExceptionInfo::from_current();
    log().log(logging::ERROR, &info, "{}: run failed: {}", class_name(), info.message);
    is_any_thread_exception.store(true);
  }
  log().debug("{} has been closed", class_name());
  target_ = nullptr;
  t_current = nullptr;
  alive_.store(false, std::memory_order_release);
}

void PollingThreadBase::join() {
  if (!started_) throw error::RuntimeError("cannot join thread before it is started");
  if (t_current == this) throw error::RuntimeError("cannot join current thread");
  if (thread_.joinable()) thread_.join();
}

void PollingThreadBase::stop() noexcept {
  try {
    trigger_stop();
    join();
    final();
    log().debug("{} has been closed", class_name());
  } catch (...) {
    try {
      const auto info = logging::ExceptionInfo::from_current();
      std::string block = fmt::format("\n===== Exception {}.stop =======\n", class_name());
      // Only the first report of a chain: stop before the first empty line.
      const std::string report = info.report();
      std::size_t start = 0;
      while (start <= report.size()) {
        auto end = report.find('\n', start);
        if (end == std::string::npos) end = report.size();
        const std::string line = report.substr(start, end - start);
        if (line.empty()) break;
        block += line + "\n";
        start = end + 1;
      }
      block += fmt::format("===== Exception {}.stop END ===", class_name());
      log().error("{}", block);
    } catch (...) {
      // stop() never lets an error reach the caller.
    }
  }
}

}  // namespace morvik::deviceio
