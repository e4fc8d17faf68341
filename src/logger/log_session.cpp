/*
 * Builds the process's logging from a table of names, then steers the root's file handlers through
 * a run: start-up log, session folder, retry logs, closing, copy of a failed run. The set-up must
 * come first, because the later functions keep no handler list and ask the loggers for their
 * handlers each time. A session gives the handlers a new folder, while a retry changes only the
 * file name inside the current one. Closing leaves the handlers attached, so the fail copy that
 * follows can still ask them for their folder.
 */
#include "logger/log_session.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "error/os_error.h"
#include "error/plain_errors.h"
#include "logger/color_format.h"
#include "lib/text_utils.h"
#include "platform/exclusive_folder.h"
#include "platform/folder_copy.h"
#include "platform/make_folders.h"

namespace morvik::logger {
namespace {

namespace fs = std::filesystem;
using handler::AsyncFileHandler;

// Local time to the second, such as 20250901_134503. Two calls within one second give the same
// text, so callers add what makes a name unique.
std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// The match is exact: "info" or an empty name throws, so callers test for an empty level first.
int level_by_name(const std::string& name) {
  static const std::map<std::string, int, std::less<>> levels = {
      {"NOTSET", logging::NOTSET}, {"DEBUG", logging::DEBUG},   {"INFO", logging::INFO},
      {"WARNING", logging::WARNING}, {"ERROR", logging::ERROR}, {"CRITICAL", logging::CRITICAL},
  };
  const auto it = levels.find(name);
  if (it == levels.end()) throw error::ValueError(fmt::format("Unknown level: '{}'", name));
  return it->second;
}

std::vector<std::shared_ptr<AsyncFileHandler>> file_handlers_of(const logging::Logger& logger) {
  std::vector<std::shared_ptr<AsyncFileHandler>> out;
  for (const auto& h : logger.handlers()) {
    if (auto f = std::dynamic_pointer_cast<AsyncFileHandler>(h)) out.push_back(std::move(f));
  }
  return out;
}

void set_handlers(logging::Logger& logger, const std::vector<std::string>& names,
                  const std::map<std::string, std::shared_ptr<logging::Handler>, std::less<>>& handlers) {
  // All names are looked up before the logger is touched, so an unknown name leaves its old
  // handlers in place.
  std::vector<std::shared_ptr<logging::Handler>> chosen;
  for (const auto& name : names) {
    const auto it = handlers.find(name);
    if (it == handlers.end()) throw error::ValueError(fmt::format("Unable to add handler '{}'", name));
    chosen.push_back(it->second);
  }
  for (const auto& h : logger.handlers()) logger.remove_handler(h);
  for (auto& h : chosen) logger.add_handler(std::move(h));
}

using morvik::lib::print_line;

}  // namespace

// Works in stages, since handlers look up formatters by name and loggers look up handlers. A bad
// formatter or handler entry throws before any logger changes; a bad logger entry throws after the
// loggers listed ahead of it are already set.
void apply_logging_config(const LoggingConfig& config) {
  if (config.version != 1) throw error::ValueError(fmt::format("Unsupported version: {}", config.version));
  std::map<std::string, std::shared_ptr<logging::Formatter>, std::less<>> formatters;
  for (const auto& f : config.formatters) {
    formatters[f.name] = f.factory ? f.factory() : std::make_shared<logging::StandardFormatter>(f.format);
  }
  std::map<std::string, std::shared_ptr<logging::Handler>, std::less<>> handlers;
  for (const auto& h : config.handlers) {
    std::shared_ptr<logging::Formatter> formatter;
    if (!h.formatter.empty()) {
      const auto it = formatters.find(h.formatter);
      if (it == formatters.end()) throw error::ValueError(fmt::format("Unable to set formatter '{}'", h.formatter));
      formatter = it->second;
    }
    // An empty level means NOTSET for a handler, whereas for a logger it keeps the present level.
    const int level = h.level.empty() ? logging::NOTSET : level_by_name(h.level);
    std::shared_ptr<logging::Handler> built;
    // Standard output wins when an entry has both the flag and a factory.
    if (h.stdout_stream) {
      built = std::make_shared<logging::StreamHandler>(stdout);
    } else if (h.factory) {
      built = h.factory(h);
    } else {
      throw error::ValueError(fmt::format("Unable to configure handler '{}'", h.name));
    }
    built->set_level(level);
    if (formatter) built->set_formatter(formatter);
    // When a name is listed twice, the later entry replaces the earlier one.
    handlers[h.name] = std::move(built);
  }
  for (const auto& [name, lc] : config.loggers) {
    auto& logger = logging::get_logger(name);
    if (!lc.level.empty()) logger.set_level(level_by_name(lc.level));
    set_handlers(logger, lc.handlers, handlers);
    logger.set_propagate(lc.propagate);
  }
  auto& root = logging::root_logger();
  if (!config.root.level.empty()) root.set_level(level_by_name(config.root.level));
  set_handlers(root, config.root.handlers, handlers);
}

LoggingConfig get_logging_config() {
  const fs::path base(BASE_LOG_FOLDER);
  // The process id keeps two runs started in the same second on separate files.
  const std::string startup_log =
      (base / fmt::format("importing_{}_PID{}.log", local_stamp(), static_cast<long>(::getpid()))).string();
  platform::make_folders(base);

  LoggingConfig config;
  config.formatters = {
      {.name = "color_console", .factory = [] { return std::make_shared<ColorFormatter>(); }},
      {.name = "detailed", .format = std::string(DETAILED_FORMAT)},
      {.name = "raw", .format = "%(message)s"},
  };
  config.handlers = {
      {.name = "console", .level = "INFO", .formatter = "color_console", .stdout_stream = true},
      {.name = "tool_detail_file",
       .level = "DEBUG",
       .formatter = "detailed",
       .factory =
           [](const HandlerConfig& h) {
             return std::make_shared<AsyncFileHandler>(h.filename, h.mode, h.encoding, h.delay);
           },
       .filename = startup_log,
       .mode = "a",
       .encoding = "utf-8",
       .delay = true},
  };
  // With no handlers and no propagation, records of these two and of children such as
  // packet.packet_module go nowhere until a handler is attached here.
  config.loggers = {
      {"uart", LoggerConfig{.level = "DEBUG", .handlers = {}, .propagate = false}},
      {"packet", LoggerConfig{.level = "DEBUG", .handlers = {}, .propagate = false}},
  };
  // The root lets DEBUG through so that each handler's own level decides: the file takes it, the
  // console starts at INFO.
  config.root = LoggerConfig{.level = "DEBUG", .handlers = {"console", "tool_detail_file"}, .propagate = true};
  return config;
}

// The ignored signal is process-wide and survives exec, so programs started later inherit it
// unless they reset it.
void setup_config() {
  // A console that is a closed pipe must make writes fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  apply_logging_config(get_logging_config());
}

std::string session_folder_name(std::string_view stamp, std::string_view title) {
  std::string name = fmt::format("{}_{}", stamp, title);
  // One folder directly under logs/tool: port names such as /dev/ttyUSB0 carry separators. The
  // name always starts with the stamp, so it can never be "." or "..".
  for (char& c : name) {
    // A NUL would end the path early in a system call. The title "prog_bin_/dev/ttyUSB0" becomes
    // "prog_bin__dev_ttyUSB0", its first slash giving the second underscore.
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  return name;
}

void start_new_session(const std::optional<std::string>& title) {
  const auto handlers = file_handlers_of(logging::root_logger());
  // Returns before any folder is made when the root has no file handler.
  if (handlers.empty()) return;
  // Made by this run alone: a run in the same second, or planted by someone else, takes "_2", ...
  const auto base = platform::ExclusiveFolder::open(BASE_LOG_FOLDER);
  const auto session =
      base->make_folder(session_folder_name(local_stamp(), title ? std::string_view(*title) : "None"));
  if (handlers.size() == 1) {
    const auto& h = handlers.front();
    // A handler still directly in logs/tool takes its file along, so records from before the
    // session end up in the session's log. One already in another folder finishes its file there
    // and starts a new one.
    if (h->get_log_folder() == base->path()) {
      h->move_file(session, "tool_detail.log");
    } else {
      h->switch_file(session, "tool_detail.log");
    }
  } else {
    // Several handlers cannot share the one fixed name, so each keeps its own file name in the new
    // folder.
    for (const auto& h : handlers) h->switch_folder(session);
  }
}

void start_retry_session(const std::string& retry_lable) {
  for (const auto& h : file_handlers_of(logging::root_logger())) {
    h->switch_file(h->get_log_folder() / (retry_lable + ".log"));
  }
}

void set_console_log_level(int level) {
  for (const auto& h : logging::root_logger().handlers()) {
    if (dynamic_cast<logging::FileHandler*>(h.get())) continue;  // its stream is its file
    const auto* stream = dynamic_cast<logging::StreamHandler*>(h.get());
    if (stream && stream->stream() == stdout) h->set_level(level);
  }
}

void close_all_handler() {
  std::exception_ptr first;
  // Flush and close are tried separately, so a failed flush does not skip the close. A handler
  // attached to several loggers passes through here once for each.
  const auto finish = [&first](logging::Handler& h) {
    try {
      h.flush();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    try {
      h.close();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  for (const auto& h : logging::root_logger().handlers()) finish(*h);
  for (logging::Logger* logger : logging::all_loggers()) {
    for (const auto& h : logger->handlers()) finish(*h);
  }
  if (first) std::rethrow_exception(first);
}

void copy_fail_logs(const AsyncFileHandler& handler, int error_code) {
  const fs::path source = handler.get_log_folder();
  // Other users of a shared working folder can write to logs/tool_fail: the copy must not write
  // through anything they leave there. The source is the folder the handler holds open, whatever
  // stands at its path now.
  const fs::path fail_folder = fs::path(FAIL_LOG_FOLDER).lexically_relative(ROOT_LOG_FOLDER);
  const fs::path destination = fail_folder / std::to_string(error_code) / source.filename();
  // When the handler holds no open folder, the copy finds the source by its path instead.
  const auto open_folder = handler.log_folder();
  const platform::FolderCopyResult copied =
      open_folder ? platform::copy_folder(open_folder->fd(), source, ROOT_LOG_FOLDER, destination)
                  : platform::copy_folder(source, ROOT_LOG_FOLDER, destination);
  // The handlers are closed by now: the console is all that is left to say it on.
  if (!copied.too_deep.empty()) {
    print_line(fmt::format("Fail copy left out the folders deeper than {} levels, from '{}' on",
                           platform::MAX_COPY_DEPTH, lib::escape_controls(copied.too_deep.string())));
  }
}

// The first copy that fails ends the loop with its exception. Handlers sharing a folder copy it
// again to the same destination.
void copy_fail_log_to_fail_folder(int error_code) {
  print_line(fmt::format("Copy fail log to fail folder {}", error_code));
  for (const auto& h : file_handlers_of(logging::root_logger())) copy_fail_logs(*h, error_code);
  for (logging::Logger* logger : logging::all_loggers()) {
    for (const auto& h : file_handlers_of(*logger)) copy_fail_logs(*h, error_code);
  }
}

}  // namespace morvik::logger
