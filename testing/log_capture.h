// Captures log records in memory for tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logging.h"

namespace morvik::testing {

class CaptureHandler : public logging::Handler {
 public:
  explicit CaptureHandler(int level = logging::NOTSET) : Handler(level) {}
  void emit(const logging::LogRecord& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  std::vector<logging::LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.message);
    return out;
  }
  // Messages of records from loggers with this name.
  std::vector<std::string> messages_of(const std::string& logger) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (r.name == logger) out.push_back(r.message);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<logging::LogRecord> records_;
};

// Attaches a capture handler to a logger (the root by default) for the scope of a test, with
// that logger's level lowered to DEBUG.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(const std::string& logger = "")
      : logger_(logging::get_logger(logger)), old_level_(logger_.level()) {
    handler = std::make_shared<CaptureHandler>();
    logger_.add_handler(handler);
    logger_.set_level(logging::DEBUG);
  }
  ~ScopedLogCapture() {
    logger_.remove_handler(handler);
    logger_.set_level(old_level_);
  }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::shared_ptr<CaptureHandler> handler;

 private:
  logging::Logger& logger_;
  int old_level_;
};

}  // namespace morvik::testing
