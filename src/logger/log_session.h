// The process's logging set-up and the layout of its log folders: the configuration table
// (console on standard output, the asynchronous detail file, the silent trace loggers `uart`
// and `packet`), the start-up log, log sessions and retry logs, closing every handler at the end
// of a run, and the copies of a failed run's logs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/handler/async_file_handler.h"
#include "logger/logging.h"

namespace morvik::logger {

// Relative to the working directory at the time of use.
inline constexpr std::string_view ROOT_LOG_FOLDER = "logs";
inline constexpr std::string_view BASE_LOG_FOLDER = "logs/tool";
inline constexpr std::string_view FAIL_LOG_FOLDER = "logs/tool_fail";

// The layout of the lines of the log files.
inline constexpr std::string_view DETAILED_FORMAT = "%(asctime)s - %(levelname)s - %(filename)s:%(lineno)d - %(message)s";

// The configuration table: formatters, handlers and loggers by name, applied by
// apply_logging_config().
struct FormatterConfig {
  std::string name{};
  // Made by the factory when there is one, else a standard formatter with this layout.
  std::function<std::shared_ptr<logging::Formatter>()> factory{};
  std::string format{};
};

struct HandlerConfig {
  std::string name{};
  std::string level{};      // "DEBUG", "INFO", ...
  std::string formatter{};  // a formatter's name
  // A stream handler on standard output, or a handler made by the factory from these settings.
  bool stdout_stream = false;
  std::function<std::shared_ptr<logging::Handler>(const HandlerConfig&)> factory{};
  std::string filename{};
  std::string mode{};
  std::string encoding{};
  bool delay = false;
};

struct LoggerConfig {
  std::string level{};  // empty: left as it is
  std::vector<std::string> handlers{};
  bool propagate = true;
};

struct LoggingConfig {
  int version = 1;
  bool disable_existing_loggers = false;
  std::vector<FormatterConfig> formatters{};
  std::vector<HandlerConfig> handlers{};
  std::vector<std::pair<std::string, LoggerConfig>> loggers{};
  LoggerConfig root{};
};

// Builds the formatters and handlers of the table, sets the listed loggers (their handlers
// exactly as listed) and gives the root exactly the listed handlers, in order. Loggers that exist
// stay enabled. Throws ValueError for an unknown level, formatter or handler name.
void apply_logging_config(const LoggingConfig& config);

// Creates logs/tool (a failure is an OsError naming logs/tool) and returns the table with the start-up log
// logs/tool/importing_<%Y%m%d_%H%M%S>_PID<pid>.log as the detail file.
LoggingConfig get_logging_config();
// Applies get_logging_config(). Also makes writing to a closed pipe an error instead of the end of
// the process.
void setup_config();

// Opens the session folder logs/tool/<%Y%m%d_%H%M%S>_<title> (no title: "None"; the name is one
// folder: path separators in the title become "_") and moves or switches the file handlers of
// the root into it.
void start_new_session(const std::optional<std::string>& title = std::nullopt);
// Switches every file handler of the root to <retry_lable>.log in the folder of its current file.
void start_retry_session(const std::string& retry_lable);
// Sets the level of the root's handlers that write to standard output.
void set_console_log_level(int level);
// Flushes and closes every handler of the root, then of every named logger. Every handler is
// flushed and closed even when one fails (a console on a closed pipe must not leave the detail
// log unfinished and uncompressed); the first failure is thrown at the end.
void close_all_handler();
// Copies the folder of the handler's current file to logs/tool_fail/<error_code>/<folder name>
// with platform::copy_folder: nothing that stands there is written through, links are copied as
// links. Failures are OsError. A tree deeper than the copy follows is copied as far as it goes,
// with one line on standard output naming where it stopped.
void copy_fail_logs(const handler::AsyncFileHandler& handler, int error_code);
// Prints "Copy fail log to fail folder <code>" and copies the folder of every file handler.
void copy_fail_log_to_fail_folder(int error_code);

// The session folder's name for a time stamp text and a title: one path component.
std::string session_folder_name(std::string_view stamp, std::string_view title);

}  // namespace morvik::logger
