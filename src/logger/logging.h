// The logging core: dotted loggers with levels, handlers and a propagate flag; the root logger;
// a registry of named loggers in first-use order; records, formatters and handlers.
//
// A logging call builds no text unless some handler will receive the record:
//   static auto& log = morvik::logging::get_logger("deviceio.device_io_module");
//   log.debug("[MR] {}", bytes_to_hex(data));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace morvik::logging {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", ...; "Level N" for other values.
std::string level_name(int level);

// An error attached to a record: its kind and its text, plus the lines of its report.
struct ExceptionInfo {
  std::string kind;
  std::string message;
  // The formatted report: "Kind: message" (C++ keeps no call trace to show).
  std::string report() const;
  // Captures the exception being handled (call inside a catch block).
  static ExceptionInfo from_current();
  static ExceptionInfo from(const std::exception_ptr& e);
};

struct LogRecord {
  std::string name;  // the logger's name ("root" for the root)
  int levelno = NOTSET;
  std::chrono::system_clock::time_point created;
  const char* pathname = "";  // the source file as the compiler gave it
  int lineno = 0;
  std::string message;
  std::optional<ExceptionInfo> exc_info;

  std::string levelname() const { return level_name(levelno); }
  std::string_view filename() const;  // base name of pathname
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string format(const LogRecord& record) const;
  // The rendering of an attached error, without a final newline.
  virtual std::string format_exception(const ExceptionInfo& info) const;
};

// A formatter driven by a %-style layout with the keys asctime, levelname, filename, lineno,
// name, message and levelno, e.g. "%(asctime)s - %(levelname)s - %(message)s". The time is
// local, "YYYY-mm-dd HH:MM:SS,mmm". An attached error follows the text on the next line(s).
class StandardFormatter : public Formatter {
 public:
  explicit StandardFormatter(std::string layout = "%(message)s");
  std::string format(const LogRecord& record) const override;

 private:
  struct Piece {
    enum Kind { TEXT, ASCTIME, LEVELNAME, FILENAME, LINENO, NAME, MESSAGE, LEVELNO } kind;
    std::string text;
  };
  std::vector<Piece> pieces_;
};

// Local time of a record as "YYYY-mm-dd HH:MM:SS,mmm".
std::string format_asctime(std::chrono::system_clock::time_point t);

class Handler {
 public:
  explicit Handler(int level = NOTSET);
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  int level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(int level);
  void set_formatter(std::shared_ptr<const Formatter> formatter);
  std::shared_ptr<const Formatter> formatter() const;
  std::string format(const LogRecord& record) const;

  // Passes the record to emit() under the handler's lock when it passes the level.
  void handle(const LogRecord& record);
  virtual void emit(const LogRecord& record) = 0;
  virtual void flush() {}
  virtual void close() {}
  // Report of a failed emit: a "--- Logging error ---" block on standard error.
  virtual void handle_error(const LogRecord& record, const std::exception_ptr& error);

  std::recursive_mutex& lock() { return lock_; }

 private:
  std::atomic<int> level_;
  mutable std::mutex formatter_mutex_;
  std::shared_ptr<const Formatter> formatter_;
  std::recursive_mutex lock_;
};

// Writes each record as one line to a C stream; close() leaves the stream open.
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(std::FILE* stream = stdout, int level = NOTSET);
  void emit(const LogRecord& record) override;
  void flush() override;
  std::FILE* stream() const { return stream_; }

 protected:
  void write_line(const LogRecord& record);  // format, write, newline, flush; throws on failure
  std::FILE* stream_;
};

// Writes records to a file, opened at the first record when delay is set.
class FileHandler : public StreamHandler {
 public:
  FileHandler(const std::string& filename, std::string mode = "a", std::string encoding = "utf-8",
              bool delay = false, int level = NOTSET);
  ~FileHandler() override;
  void emit(const LogRecord& record) override;
  void close() override;

  std::string baseFilename;  // absolute path of the current file
  std::string mode;
  std::string encoding;
  bool delay;

 protected:
  virtual std::FILE* open_stream();  // opens baseFilename with mode; throws OsError
  void close_stream();               // flushes and closes the stream (throws OsError on failure)
  bool closed_ = false;
};

// Format string with the caller's source position captured where the call is written.
template <class... Args>
struct FormatWithLocation {
  fmt::format_string<Args...> fmt;
  const char* file;
  int line;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatWithLocation(const S& s, const char* f = __builtin_FILE(), int l = __builtin_LINE())
      : fmt(s), file(f), line(l) {}
};
template <class... Args>
using LogFormat = FormatWithLocation<std::type_identity_t<Args>...>;

class Logger {
 public:
  const std::string& name() const { return name_; }
  int level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(int level);
  int effective_level() const;
  bool propagate() const { return propagate_.load(std::memory_order_relaxed); }
  void set_propagate(bool propagate);
  Logger* parent() const;

  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const std::shared_ptr<Handler>& handler);
  std::vector<std::shared_ptr<Handler>> handlers() const;

  // True when a record of this level would reach at least one handler.
  bool is_enabled_for(int level) const;

  template <class... Args>
  void debug(LogFormat<Args...> f, Args&&... args) {
    log_fmt(DEBUG, nullptr, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(LogFormat<Args...> f, Args&&... args) {
    log_fmt(INFO, nullptr, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warning(LogFormat<Args...> f, Args&&... args) {
    log_fmt(WARNING, nullptr, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(LogFormat<Args...> f, Args&&... args) {
    log_fmt(ERROR, nullptr, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void critical(LogFormat<Args...> f, Args&&... args) {
    log_fmt(CRITICAL, nullptr, f, std::forward<Args>(args)...);
  }
  // ERROR with the exception being handled attached (call inside a catch block).
  template <class... Args>
  void exception(LogFormat<Args...> f, Args&&... args) {
    if (!is_enabled_for(ERROR)) return;
    const ExceptionInfo info = ExceptionInfo::from_current();
    log_fmt(ERROR, &info, f, std::forward<Args>(args)...);
  }
  // Any level, with an optional attached error.
  template <class... Args>
  void log(int level, const ExceptionInfo* exc, LogFormat<Args...> f, Args&&... args) {
    log_fmt(level, exc, f, std::forward<Args>(args)...);
  }

  // Builds and dispatches a record with a ready message.
  void log_message(int level, std::string message, const char* file, int line,
                   const ExceptionInfo* exc = nullptr);
  // Hands a record to the handlers of this logger and of its ancestors while propagate holds.
  void handle(const LogRecord& record);

 private:
  friend class Registry;
  friend void reset_configuration();
  explicit Logger(std::string name, int level);

  template <class... Args>
  void log_fmt(int level, const ExceptionInfo* exc, const LogFormat<Args...>& f, Args&&... args) {
    if (!is_enabled_for(level)) return;
    log_message(level, fmt::format(f.fmt, std::forward<Args>(args)...), f.file, f.line, exc);
  }

  std::string name_;
  std::atomic<int> level_;
  std::atomic<bool> propagate_{true};
  Logger* parent_ = nullptr;  // guarded by the registry's lock
  std::vector<std::shared_ptr<Handler>> handlers_;  // guarded by the registry's lock
  // Cached (generation << 32 | lowest level that reaches a handler).
  mutable std::atomic<std::uint64_t> threshold_cache_{0};
};

// The logger with this dotted name, created on first use; "" or "root" is the root logger.
// Loggers live for the whole process.
Logger& get_logger(std::string_view name);
Logger& root_logger();
// Every named logger (not the root) in the order its name was first used.
std::vector<Logger*> all_loggers();

// Removes every handler of every logger and restores the default levels and propagate flags
// (root WARNING, others NOTSET). For tests and for re-configuration.
void reset_configuration();

}  // namespace morvik::logging
