/*
 * Builds the console text of a record from its local time, message and any exception text, wrapped
 * in the level's colour and a reset when colours are on.
 */
#include "logger/color_format.h"

#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "lib/text_utils.h"

namespace morvik::logger {

std::string_view ColorFormatter::color_for(std::string_view level_name) {
  if (level_name == "DEBUG") return COLOR_DEBUG;
  if (level_name == "WARNING") return COLOR_WARNING;
  if (level_name == "ERROR") return COLOR_ERROR;
  return COLOR_INFO;
}

ColorFormatter::ColorFormatter() : use_colors(_supports_color()) {}

bool ColorFormatter::_supports_color() { return isatty(STDOUT_FILENO) == 1; }

std::string ColorFormatter::format(const logging::LogRecord& record) const {
  const std::time_t tt = std::chrono::system_clock::to_time_t(record.created);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char time_text[16];
  std::strftime(time_text, sizeof time_text, "%H:%M:%S", &tm);

  std::string message = record.message;
  if (record.exc_info) {
    message += '\n';
    message += format_exception(*record.exc_info);
  }
  // Runs after the exception text is appended, so that both parts become valid UTF-8.
  message = lib::sanitize_utf8(message);
  if (use_colors) {
    // The reset comes last so the colour does not run into whatever the terminal shows next.
    return fmt::format("{}[{}] {}{}", color_for(record.levelname()), time_text, message, COLOR_RESET);
  }
  return fmt::format("[{}] {}", time_text, message);
}

}  // namespace morvik::logger
