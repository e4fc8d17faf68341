// The console formatter: "[HH:MM:SS] message", coloured by level when standard output is a
// terminal. The level name is never shown.
#pragma once

#include <string>
#include <string_view>

#include "logger/logging.h"

namespace morvik::logger {

class ColorFormatter : public logging::Formatter {
 public:
  static constexpr std::string_view COLOR_DEBUG = "\x1b[90m";
  static constexpr std::string_view COLOR_INFO = "\x1b[0m";
  static constexpr std::string_view COLOR_WARNING = "\x1b[93m";
  static constexpr std::string_view COLOR_ERROR = "\x1b[91m";
  static constexpr std::string_view COLOR_RESET = "\x1b[0m";
  // The sequence for a level name; names without an entry (CRITICAL) take INFO's.
  static std::string_view color_for(std::string_view level_name);

  // Decides once, here, whether to colour: exactly when standard output is a terminal. A POSIX
  // terminal needs no preparation to show the sequences.
  ColorFormatter();
  // For tests: a fixed decision.
  explicit ColorFormatter(bool use_colors) : use_colors(use_colors) {}

  static bool _supports_color();
  std::string format(const logging::LogRecord& record) const override;

  const bool use_colors;
};

}  // namespace morvik::logger
