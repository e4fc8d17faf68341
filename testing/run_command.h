// Runs a shell command and collects its standard output (for checking files with real tools).
#pragma once

#include <string>
#include <string_view>

namespace morvik::testing {

struct CommandResult {
  int exit_code = -1;  // -1 when the command did not exit normally
  std::string output;  // standard output only
};

CommandResult run_command(const std::string& command);

// The text as one single-quoted shell word.
std::string shell_quote(std::string_view text);

}  // namespace morvik::testing
