/*
 * Carries a log call from the level check to the output. A Logger asks a cached threshold whether
 * a record can reach an outlet, builds it, and gathers the handlers of itself and its ancestors;
 * each handler then filters by its own level, formats and writes. One process-wide registry mutex
 * guards parent links and handler lists, while levels and propagate flags are atomics. A change to
 * any of these raises a generation counter, which makes cached thresholds stale. Handlers run
 * outside the registry mutex, under their own lock.
 */
#include "logger/logging.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <shared_mutex>
#include <utility>

#include "error/plain_errors.h"
#include "error/zorvane_error.h"
#include "error/os_error.h"

namespace morvik::logging {

std::string level_name(int level) {
  switch (level) {
    case NOTSET: return "NOTSET";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
    default: return fmt::format("Level {}", level);
  }
}

std::string ExceptionInfo::report() const {
  return message.empty() ? kind : kind + ": " + message;
}

ExceptionInfo ExceptionInfo::from_current() {
  return from(std::current_exception());
}

ExceptionInfo ExceptionInfo::from(const std::exception_ptr& e) {
  // A null pointer, which from_current() passes on when no exception is being handled, reports as
  // "NoneType: None".
  if (!e) return {"NoneType", "None"};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return {error::exception_kind(ex), error::exception_text(ex)};
  } catch (const error::BaseException& ex) {
    return {ex.kind(), ""};
  } catch (...) {
    return {"unknown exception", ""};
  }
}

std::string_view LogRecord::filename() const {
  // The result is a view into pathname, so that text must outlive it. Without a slash the whole
  // path is the name.
  std::string_view p = pathname ? pathname : "";
  const auto slash = p.find_last_of("/\\");
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string format_asctime(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  // The cast to seconds truncates toward zero, so a time before 1970 leaves a negative remainder
  // (-1.25 s gives -1 s and -250 ms), which would spoil the three-digit field.
  if (ms < 0) ms = 0;
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{},{:03d}", buf, static_cast<int>(ms));
}

// ---- formatters ----

std::string Formatter::format(const LogRecord& record) const {
  std::string s = record.message;
  if (record.exc_info) {
    s += '\n';
    s += format_exception(*record.exc_info);
  }
  return s;
}

std::string Formatter::format_exception(const ExceptionInfo& info) const {
  return info.report();
}

StandardFormatter::StandardFormatter(std::string layout) {
  static const std::map<std::string, Piece::Kind, std::less<>> keys = {
      {"asctime", Piece::ASCTIME}, {"levelname", Piece::LEVELNAME}, {"filename", Piece::FILENAME},
      {"lineno", Piece::LINENO},   {"name", Piece::NAME},           {"message", Piece::MESSAGE},
      {"levelno", Piece::LEVELNO},
  };
  std::string text;
  for (std::size_t i = 0; i < layout.size();) {
    if (layout.compare(i, 2, "%(") == 0) {
      const auto close = layout.find(')', i + 2);
      // A key needs its closing parenthesis and one character after it. For "%(lineno)d" at i = 0,
      // close is 8, the key is the 6 characters from index 2, and i moves on to 10. A missing end
      // or an unknown key falls through to the throw.
      if (close != std::string::npos && close + 1 < layout.size()) {
        const auto it = keys.find(std::string_view(layout).substr(i + 2, close - i - 2));
        if (it != keys.end()) {
          if (!text.empty()) pieces_.push_back({Piece::TEXT, std::exchange(text, {})});
          pieces_.push_back({it->second, {}});
          i = close + 2;  // skip the conversion letter (s or d)
          continue;
        }
      }
      throw error::ValueError(fmt::format("Invalid format '{}' for '%' style", layout));
    }
    if (layout.compare(i, 2, "%%") == 0) {
      text.push_back('%');
      i += 2;
      continue;
    }
    text.push_back(layout[i++]);
  }
  if (!text.empty()) pieces_.push_back({Piece::TEXT, std::move(text)});
}

std::string StandardFormatter::format(const LogRecord& record) const {
  std::string s;
  for (const auto& p : pieces_) {
    switch (p.kind) {
      case Piece::TEXT: s += p.text; break;
      case Piece::ASCTIME: s += format_asctime(record.created); break;
      case Piece::LEVELNAME: s += record.levelname(); break;
      case Piece::FILENAME: s += record.filename(); break;
      case Piece::LINENO: s += std::to_string(record.lineno); break;
      case Piece::NAME: s += record.name; break;
      case Piece::MESSAGE: s += record.message; break;
      case Piece::LEVELNO: s += std::to_string(record.levelno); break;
    }
  }
  if (record.exc_info) {
    // The error starts on its own line, with no blank line when the text already ends in a
    // newline.
    if (s.empty() || s.back() != '\n') s += '\n';
    s += format_exception(*record.exc_info);
  }
  return s;
}

// ---- registry ----

namespace {
std::atomic<std::uint32_t> g_generation{1};
void bump_generation() { g_generation.fetch_add(1, std::memory_order_acq_rel); }
}  // namespace

// Holds the tree of loggers. They are never deleted, so references handed out stay valid. Hold
// mutex_ to touch parent_ links, handler lists, by_name_ or order_. root_ is in neither container,
// which is why reset_configuration() treats it separately.
class Registry {
 public:
  static Registry& instance() {
    // Never destroyed: loggers are used by threads that may run during static destruction.
    static Registry* r = new Registry;
    return *r;
  }

  Logger& get(std::string_view name) {
    if (name.empty() || name == "root") return *root_;
    {
      std::shared_lock lock(mutex_);
      if (auto it = by_name_.find(name); it != by_name_.end()) return *it->second;
    }
    // Another thread may have created the logger between the two locks, so the lookup is repeated
    // before anything is added.
    std::unique_lock lock(mutex_);
    if (auto it = by_name_.find(name); it != by_name_.end()) return *it->second;
    auto* logger = new Logger(std::string(name), NOTSET);
    // Parent: the nearest existing ancestor by dotted name, else the root.
    logger->parent_ = root_;
    // For "a.b.c" this tries "a.b", then "a". A dot at index 0 must end the walk, since dot - 1
    // would wrap round and search from the end again.
    for (auto dot = name.rfind('.'); dot != std::string_view::npos; dot = name.rfind('.', dot - 1)) {
      if (auto it = by_name_.find(name.substr(0, dot)); it != by_name_.end()) {
        logger->parent_ = it->second;
        break;
      }
      if (dot == 0) break;
    }
    // Existing descendants whose parent lies above the new logger now hang below it.
    const std::string prefix = std::string(name) + ".";
    // When "a.b" arrives, "a.b.c" hanging below "a" moves to it, while "a.b.c.d" below "a.b.c"
    // stays, its parent's name being longer. The dot in the prefix keeps "a.bc" out.
    for (Logger* other : order_) {
      if (other->name_.compare(0, prefix.size(), prefix) == 0 &&
          (other->parent_ == root_ || other->parent_->name_.size() < name.size())) {
        other->parent_ = logger;
      }
    }
    by_name_.emplace(logger->name_, logger);
    order_.push_back(logger);
    bump_generation();
    return *logger;
  }

  std::shared_mutex mutex_;
  Logger* root_ = new Logger("root", WARNING);
  std::map<std::string, Logger*, std::less<>> by_name_;
  std::vector<Logger*> order_;
};

Logger& get_logger(std::string_view name) { return Registry::instance().get(name); }
Logger& root_logger() { return *Registry::instance().root_; }

std::vector<Logger*> all_loggers() {
  auto& r = Registry::instance();
  std::shared_lock lock(r.mutex_);
  return r.order_;
}

// Loggers and their parent links stay. The fields are written directly, so that one generation
// bump after all the changes covers the lot.
void reset_configuration() {
  auto& r = Registry::instance();
  {
    std::unique_lock lock(r.mutex_);
    r.root_->handlers_.clear();
    r.root_->level_ = WARNING;
    for (Logger* l : r.order_) {
      l->handlers_.clear();
      l->level_ = NOTSET;
      l->propagate_ = true;
    }
  }
  bump_generation();
}

// ---- logger ----

Logger::Logger(std::string name, int level) : name_(std::move(name)), level_(level) {}

// The store comes before the bump; the other way round, a thread could cache a threshold from the
// old level under the new generation.
void Logger::set_level(int level) {
  level_.store(level, std::memory_order_relaxed);
  bump_generation();
}

// The first level other than NOTSET on the way up wins, whatever the propagate flags say: they
// govern handlers, not levels.
int Logger::effective_level() const {
  std::shared_lock lock(Registry::instance().mutex_);
  for (const Logger* l = this; l; l = l->parent_) {
    if (const int lv = l->level(); lv != NOTSET) return lv;
  }
  return NOTSET;
}

void Logger::set_propagate(bool propagate) {
  propagate_.store(propagate, std::memory_order_relaxed);
  bump_generation();
}

Logger* Logger::parent() const {
  std::shared_lock lock(Registry::instance().mutex_);
  return parent_;
}

// Handlers are told apart by pointer; adding one twice changes nothing and leaves the generation
// alone.
void Logger::add_handler(std::shared_ptr<Handler> handler) {
  {
    std::unique_lock lock(Registry::instance().mutex_);
    for (const auto& h : handlers_) {
      if (h == handler) return;
    }
    handlers_.push_back(std::move(handler));
  }
  bump_generation();
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  {
    std::unique_lock lock(Registry::instance().mutex_);
    std::erase(handlers_, handler);
  }
  bump_generation();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::shared_lock lock(Registry::instance().mutex_);
  return handlers_;
}

namespace {
// The last-resort outlet for records that find no handler at all, as the usual facilities do.
constexpr int LAST_RESORT_LEVEL = WARNING;
}  // namespace

// The threshold is the higher of the effective level and the lowest handler level in reach: a
// DEBUG (10) logger with one INFO (20) handler gives 20. While the generation stands, a call costs
// two atomic loads and takes no lock.
bool Logger::is_enabled_for(int level) const {
  // Read before the tree is examined: a change that comes in meanwhile bumps the counter, so the
  // result is stored under an outdated generation and computed again.
  const std::uint32_t gen = g_generation.load(std::memory_order_acquire);
  std::uint64_t cached = threshold_cache_.load(std::memory_order_acquire);
  if (static_cast<std::uint32_t>(cached >> 32) != gen) {
    int threshold;
    {
      std::shared_lock lock(Registry::instance().mutex_);
      int effective = NOTSET;
      for (const Logger* l = this; l; l = l->parent_) {
        if (const int lv = l->level(); lv != NOTSET) {
          effective = lv;
          break;
        }
      }
      int lowest_handler = std::numeric_limits<int>::max();
      bool found = false;
      for (const Logger* l = this; l; l = l->parent_) {
        for (const auto& h : l->handlers_) {
          found = true;
          lowest_handler = std::min(lowest_handler, h->level());
        }
        if (!l->propagate()) break;
      }
      if (!found) lowest_handler = LAST_RESORT_LEVEL;
      threshold = std::max(effective, lowest_handler);
    }
    cached = (static_cast<std::uint64_t>(gen) << 32) | static_cast<std::uint32_t>(threshold);
    threshold_cache_.store(cached, std::memory_order_release);
  }
  // The low half holds the threshold; the double cast brings a negative level back intact.
  return level >= static_cast<int>(static_cast<std::uint32_t>(cached));
}

void Logger::log_message(int level, std::string message, const char* file, int line, const ExceptionInfo* exc) {
  LogRecord record;
  record.name = name_;
  record.levelno = level;
  record.created = std::chrono::system_clock::now();
  record.pathname = file;
  record.lineno = line;
  record.message = std::move(message);
  if (exc) record.exc_info = *exc;
  handle(record);
}

// Logger levels are not checked here. is_enabled_for() does that for the formatting calls, so
// direct callers of log_message() or handle() meet just the handler levels.
void Logger::handle(const LogRecord& record) {
  std::vector<std::shared_ptr<Handler>> targets;
  {
    // The copied shared_ptrs keep handlers alive if they are removed meanwhile, and let them run
    // without the registry lock. A handler attached to two loggers of the chain gets the record
    // twice.
    std::shared_lock lock(Registry::instance().mutex_);
    for (const Logger* l = this; l; l = l->parent_) {
      targets.insert(targets.end(), l->handlers_.begin(), l->handlers_.end());
      if (!l->propagate()) break;
    }
  }
  if (targets.empty()) {
    if (record.levelno >= LAST_RESORT_LEVEL) {
      std::string line = Formatter().format(record);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return;
  }
  for (const auto& h : targets) h->handle(record);
}

// ---- handlers ----

Handler::Handler(int level) : level_(level) {}

void Handler::set_level(int level) {
  level_.store(level, std::memory_order_relaxed);
  bump_generation();
}

void Handler::set_formatter(std::shared_ptr<const Formatter> formatter) {
  std::lock_guard lock(formatter_mutex_);
  formatter_ = std::move(formatter);
}

std::shared_ptr<const Formatter> Handler::formatter() const {
  // The caller gets its own shared_ptr, so a formatter replaced during format() lives until that
  // call ends.
  std::lock_guard lock(formatter_mutex_);
  return formatter_;
}

std::string Handler::format(const LogRecord& record) const {
  if (auto f = formatter()) return f->format(record);
  return Formatter().format(record);
}

void Handler::handle(const LogRecord& record) {
  if (record.levelno < level()) return;
  std::lock_guard lock(lock_);
  emit(record);
}

void Handler::handle_error(const LogRecord& record, const std::exception_ptr& error) {
  const ExceptionInfo info = ExceptionInfo::from(error);
  const std::string text = fmt::format("--- Logging error ---\n{}\nMessage: {}\nLogged from file {}, line {}\n",
                                       info.report(), record.message, record.filename(), record.lineno);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

StreamHandler::StreamHandler(std::FILE* stream, int level) : Handler(level), stream_(stream) {}

void StreamHandler::write_line(const LogRecord& record) {
  std::string text = format(record);
  text += '\n';
  if (!stream_) throw error::OsError("I/O operation on closed file.");
  if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size() || std::fflush(stream_) != 0) {
    // The error flag of a C stream is sticky; clearing it lets the next record start afresh.
    std::clearerr(stream_);
    throw error::OsError("write to log stream failed");
  }
}

void StreamHandler::emit(const LogRecord& record) {
  try {
    write_line(record);
  } catch (...) {
    handle_error(record, std::current_exception());
  }
}

void StreamHandler::flush() {
  // flush() can be called from outside handle(), so it locks for itself; the recursive mutex also
  // allows a call from within emit(). The new variable hides the method name, hence this->.
  std::lock_guard lock(this->lock());
  if (stream_ && std::fflush(stream_) != 0) {
    std::clearerr(stream_);
    throw error::OsError("flush of log stream failed");
  }
}

// The path is made absolute at once, so a later change of working directory does not move a file
// opened under delay.
FileHandler::FileHandler(const std::string& filename, std::string mode_, std::string encoding_, bool delay_,
                         int level)
    : StreamHandler(nullptr, level),
      baseFilename(std::filesystem::absolute(filename).lexically_normal().string()),
      mode(std::move(mode_)),
      encoding(std::move(encoding_)),
      delay(delay_) {
  if (!delay) stream_ = open_stream();
}

FileHandler::~FileHandler() {
  if (stream_) std::fclose(stream_);
}

std::FILE* FileHandler::open_stream() {
  // Close-on-exec ("e"): the log must not stay open in a child we start.
  const std::string open_mode = mode.find('e') == std::string::npos ? mode + "e" : mode;
  std::FILE* f = std::fopen(baseFilename.c_str(), open_mode.c_str());
  if (!f) throw error::os_error(errno, baseFilename);
  return f;
}

void FileHandler::close_stream() {
  if (!stream_) return;
  // stream_ is cleared before anything can fail, so after a throw the destructor does not close
  // the file again. fclose runs even when the flush failed.
  std::FILE* f = std::exchange(stream_, nullptr);
  const bool flushed = std::fflush(f) == 0;
  const bool closed = std::fclose(f) == 0;
  if (!flushed || !closed) {
    throw error::OsError(fmt::format("close of log file failed: {}", error::quote_literal(baseFilename)));
  }
}

void FileHandler::emit(const LogRecord& record) {
  if (!stream_) stream_ = open_stream();  // an open failure reaches the caller
  StreamHandler::emit(record);
}

void FileHandler::close() {
  std::lock_guard lock(this->lock());
  close_stream();
  closed_ = true;
}

}  // namespace morvik::logging
